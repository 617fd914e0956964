// The properties the store answers for an item, by the names the store module's log
// and the fixtures use.
#pragma once

#include "exchange/StoreScan/Vsapi.h"

#include <string_view>

namespace infostore {

struct StoreProperty {
    // Matched exactly, case included, by StoreTag.
    const char* name;
    // The high 16 bits are the property's id, the low 16 its type: 0x0037001F is property 0x0037
    // of type 0x001F, a wide string.
    uint32_t tag;
};

inline constexpr StoreProperty kStoreProperties[] = {
    {"PR_SUBJECT", 0x0037001F},
    {"PR_ATTACH_FILENAME", 0x3707001F},
    {"PR_DISPLAY_TO", 0x0E04001F},
    {"PR_ADDR_TO", 0x0E97001F},
    {"PR_DISPLAY_CC", 0x0E03001F},
    {"PR_ADDR_CC", 0x0E98001F},
    {"PR_SENDER_NAME", 0x0C1A001F},
    {"PR_SENDER_ADDRTYPE", 0x0C1E001F},
    {"PR_SENDER_EMAIL_ADDRESS", 0x0C1F001F},
    {"PR_CONTENT_LENGTH", 0x00090003},
    {"MessageMailbox", 0x661C001F},
    {"MessageFolder", 0x66B5001F},
    {"ContentType", 0x370E001F},
    {"CodePage", 0x3FFD0003},
    {"ReceivedByName", 0x0040001F},
    {"ReceivedByAddress", 0x0076001F},
    {"VirusStatus", 0x0E870003},
    {"VirusScannerVendor", 0x0E85001E},
};

// Lets a range-for walk the table. The end comes from the array's size, so a new row needs no
// change here.
struct StorePropertyList {
    const StoreProperty* begin() const { return kStoreProperties; }
    const StoreProperty* end() const {
        return kStoreProperties + sizeof(kStoreProperties) / sizeof(kStoreProperties[0]);
    }
};
inline StorePropertyList StoreProperties() {
    return {};
}

// Goes through the rows in order and answers 0 when no name matches. The name must not be null, as
// a string_view is built from it.
inline uint32_t StoreTag(const char* name) {
    for (const StoreProperty& p : StoreProperties())
        if (std::string_view(name) == p.name)
            return p.tag;
    return 0;
}

} // namespace infostore
