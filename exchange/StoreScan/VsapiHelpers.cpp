/*
 * Moves data between a store item and the scan: properties and content are read out of the item,
 * and a registered verdict becomes a store status plus any content or name that has to be written
 * back. LoadProps, ReadStream and ProceedResults reach the item through its function table and
 * pass each returned code to CheckItemCode, which turns a failure into an exception, so the steps
 * after a failed call do not run. LoadProps relies on the key table and the tag array having the
 * same order.
 */
#include "exchange/StoreScan/VsapiHelpers.h"

#include "exchange/StoreScan/StoreScanLog.h"

#include "Common/HRX.h"
#include "Common/Settings/SettingsHelpers.h"
#include "sharedtypes/SharedTypes.h"

#include "platform/base/StringApi.h"
#include "platform/base/Text.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr uint32_t kReadChunk = 0x500000;

// LoadProps matches answers to names by position, so the order here is the order of the request
// and of the returned values. The high 16 bits of a tag name the property and the low 16 bits its
// type: 0x0037001F is property 0x0037 as wide text (0x001F).
const vsapihelpers::PropertyKey kKeys[] = {
    {L"PR_SUBJECT", 0x0037001F},
    {L"PR_ATTACH_FILENAME", 0x3707001F},
    {L"PR_DISPLAY_TO", 0x0E04001F},
    {L"PR_ADDR_TO", 0x0E97001F},
    {L"PR_DISPLAY_CC", 0x0E03001F},
    {L"PR_ADDR_CC", 0x0E98001F},
    {L"PR_SENDER_NAME", 0x0C1A001F},
    {L"PR_SENDER_ADDRTYPE", 0x0C1E001F},
    {L"PR_SENDER_EMAIL_ADDRESS", 0x0C1F001F},
    {L"PR_CONTENT_LENGTH", 0x00090003},
    {L"MessageMailbox", 0x661C001F},
    {L"MessageFolder", 0x66B5001F},
    {L"ContentType", 0x370E001F},
    {L"CodePage", 0x3FFD0003},
    {L"ReceivedByName", 0x0040001F},
    {L"ReceivedByAddress", 0x0076001F},
    {L"VirusStatus", 0x0E870003},
    {L"VirusScannerVendor", 0x0E85001E},
};
constexpr uint32_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

// The tags as one array, as the store is asked for them.
struct TagArray {
    uint32_t tags[kKeyCount];
    TagArray() {
        for (uint32_t i = 0; i < kKeyCount; ++i)
            tags[i] = kKeys[i].tag;
    }
};

const TagArray& Tags() {
    static const TagArray tags;
    return tags;
}

std::wstring MapText(const PropertyMap& map, const wchar_t* name) {
    auto it = map.find(name);
    if (it == map.end() || it->second.vt != VT_BSTR || !it->second.bstrVal)
        return std::wstring();
    return std::wstring(it->second.bstrVal, SysStringLen(it->second.bstrVal));
}

// The registrator's replacement is its notice text; the store gets it as UTF-16LE, the
// bytes a text attachment carries on the store's own platform. A byte string of an
// odd length is no text and goes as it is.
std::string ReplacementBytes(BSTR body) {
    if (!body)
        return std::string();
    // The remainder decides: "notice!" as 7 bytes does not divide into wchar_t units and is copied
    // raw, while the text "notice" becomes 12 bytes of UTF-16LE.
    UINT bytes = SysStringByteLen(body);
    if (bytes % sizeof(wchar_t) != 0)
        return std::string(reinterpret_cast<const char*>(body), bytes);
    return platform::ToUtf16LE(std::wstring_view(body, SysStringLen(body)));
}

// Clears the item, then writes from offset 0. A failed reset throws before anything is written.
// Size 0 still runs both calls, which is how content is emptied.
void ReplaceContent(VsapiItem* item, const void* bytes, uint32_t size, uint32_t* written) {
    helpers::CheckItemCode(item->vtbl->ResetContent(item));
    helpers::CheckItemCode(item->vtbl->WriteContent(item, 0, bytes, size, written));
}

} // namespace

namespace helpers {

// The throw comes from assigning a failing HRESULT to HRXEx. A positive code is first given the
// failure bits, because a positive HRESULT would count as success: 5 becomes 0x80070005.
void CheckItemCode(int32_t code) {
    if (code == 0)
        return;
    HRXEx hr;
    if (code > 0)
        hr = HRESULT(0x80070000u | (uint32_t(code) & 0xFFFFu));
    else
        hr = HRESULT(code);
}

// The caller owns the returned VARIANT and has to clear it. A type outside the four handled here
// leaves it as VT_EMPTY.
VARIANT SafeGetValue(const VsapiPropValue& value, bool emptyOnError) {
    CComVariant result;
    const uint32_t type = VsapiPropTypeOf(value.ulPropTag);
    if (type == VsapiPtError) {
        wchar_t text[96];
        std::swprintf(text, sizeof(text) / sizeof(text[0]), L"ERROR: 0x%08X; func: %ls",
                      uint32_t(value.Value.err), L"helpers::SafeGetValue");
        STORESCAN_LOG(3, text);
        result = emptyOnError ? L"" : text;
    } else if (type == VsapiPtUnicode) {
        result = value.Value.lpszW ? value.Value.lpszW : L"";
    } else if (type == VsapiPtString8) {
        result = value.Value.lpszA ? platform::FromUtf8(value.Value.lpszA).c_str() : L"";
    } else if (type == VsapiPtLong) {
        // An integer 0 reads as the empty text, as a missing string does.
        if (value.Value.l == 0)
            result = L"";
        else
            result = LONG(value.Value.l);
    }
    VARIANT out;
    VariantInit(&out);
    result.Detach(&out);
    return out;
}

void ReadStream(VsapiItem* item, CComBSTR& bytes) {
    STORESCAN_TRACE("helpers::ReadStream");
    std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    std::string content;
    uint64_t offset = 0;
    for (;;) {
        uint32_t read = 0;
        // A read of 0 bytes is the only normal end, so an item of exactly one chunk takes two
        // calls.
        CheckItemCode(item->vtbl->ReadContent(item, offset, buffer.get(), kReadChunk, &read));
        if (read == 0)
            break;
        // A store that claims more than it was asked for is not believed.
        if (read > kReadChunk)
            CheckItemCode(int32_t(E_UNEXPECTED));
        offset += read;
        content.append(buffer.get(), read);
    }
    // Frees what the caller's string held, which would leak when m_str is overwritten directly.
    // The byte-length allocation keeps zero bytes inside the content.
    bytes.Empty();
    bytes.m_str = SysAllocStringByteLen(content.data(), static_cast<UINT>(content.size()));
    if (!bytes.m_str)
        CheckItemCode(int32_t(E_OUTOFMEMORY));
}

void MakeVirusesStr(SAFEARRAY* viruses, std::wstring& text) {
    STORESCAN_TRACE("helpers::MakeVirusesStr");
    VirusMap map;
    ServiceUtils::SafeArray2MultiMap(viruses, map);
    text.clear();
    size_t left = map.size();
    for (const auto& entry : map) {
        // Entries come in the map's key order, and left counts down so that no separator follows
        // the last one.
        text += MapText(entry.second, L"InfectionName");
        if (--left)
            text += L", ";
    }
}

void WriteText(const std::wstring& text, uint32_t size, char* buffer) {
    if (size == 0 || !buffer)
        return;
    std::string bytes = platform::ToUtf8(text);
    size_t cut = std::min<size_t>(bytes.size(), size - 1);
    // Back off to the start of a character so the store never shows half of one.
    if (cut < bytes.size())
        while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80)
            --cut;
    std::memcpy(buffer, bytes.data(), cut);
    buffer[cut] = 0;
    // The terminator sits where the store expects the last one too.
    buffer[size - 1] = 0;
}

} // namespace helpers

namespace vsapihelpers {

const PropertyKey* PropertyKeys(size_t* count) {
    if (count)
        *count = kKeyCount;
    return kKeys;
}

void LoadProps(VsapiItem* item, VsapiAllocator* allocator, PropertyMap& map) {
    STORESCAN_TRACE("vsapihelpers::LoadProps");
    map.clear();
    VsapiPropValue* values = nullptr;
    helpers::CheckItemCode(item->vtbl->GetProps(item, kKeyCount, Tags().tags, &values));
    STORESCAN_LOG(3, "getting props - OK");
    if (!values)
        helpers::CheckItemCode(int32_t(E_POINTER));
    // From here the property array goes back to the allocator on every exit, including a throw
    // inside the loop below.
    struct Give {
        VsapiAllocator* allocator;
        VsapiPropValue* values;
        ~Give() { allocator->vtbl->FreeProps(allocator, kKeyCount, values); }
    } give{allocator, values};
    for (uint32_t i = 0; i < kKeyCount; ++i) {
        // Matched by index and not by tag, since the type half of a returned tag can differ from
        // the one asked for when it reports an error.
        VARIANT v = helpers::SafeGetValue(values[i], true);
        CComVariant value;
        value.Attach(&v);
        map.emplace(kKeys[i].name, value);
    }
}

uint32_t ProceedResults(const std::wstring& profileKey, LONG type, VsapiItem* item, SAFEARRAY* updated,
                        BSTR data, bool haveData, IConfStore* settings) {
    STORESCAN_TRACE("vsapihelpers::ProceedResults");
    uint32_t status;
    LONG lower = 0;
    ULONG count = 0;
    // The order of the cases matters: clean passes whatever else is given, a non-empty replacement
    // array wins over cured data, and the action settings are read only when neither exists.
    if (type & rtClean) {
        status = VsapiStatusPass;
    } else if (updated && CVariantArray::VectorBounds(updated, &lower, &count) && count > 0) {
        PropertyMap replaced;
        ServiceUtils::SafeArrayPtr2Map(updated, replaced);
        auto body = replaced.find(L"FileBody");
        if (body != replaced.end() && body->second.vt == VT_BSTR) {
            STORESCAN_LOG(3, "Creating new stream");
            const std::string bytes = ReplacementBytes(body->second.bstrVal);
            uint32_t written = 0;
            ReplaceContent(item, bytes.data(), uint32_t(bytes.size()), &written);
            STORESCAN_LOG(3, "Written into new stream: " << unsigned(written));
        }
        auto name = replaced.find(L"FileName");
        if (name != replaced.end() && name->second.vt == VT_BSTR) {
            STORESCAN_LOG(3, "Trying to update properties");
            // text has to outlive SetProp, as the property value only points into it.
            std::wstring text = MapText(replaced, L"FileName");
            VsapiPropValue value{};
            value.ulPropTag = kTagAttachFileName;
            value.Value.lpszW = text.data();
            helpers::CheckItemCode(item->vtbl->SetProp(item, &value));
        }
        status = VsapiStatusReplaced;
    } else if (haveData) {
        STORESCAN_LOG(3, "Creating new stream for cured file");
        uint32_t written = 0;
        // haveData with a null data still counts: size 0 empties the content and the status is
        // Replaced.
        ReplaceContent(item, data, data ? SysStringByteLen(data) : 0, &written);
        STORESCAN_LOG(3, "Written cured: " << unsigned(written));
        status = VsapiStatusReplaced;
    } else if (type == rtSuspiciousObject) {
        // Reached for exactly rtSuspiciousObject. A type that combines it with another bit goes to
        // the uncurable action below, so it cannot take the pass of action 4.
        LONG action =
            SettingsHelpers::GetDWORDSetting(profileKey, L"Registrator\\SuspiciousAction", settings);
        if (action == 4) {
            STORESCAN_LOG(3, "Passing through");
            status = VsapiStatusPass;
        } else {
            STORESCAN_LOG(3, "Deleting or blocking");
            status = action == 3 ? VsapiStatusBlock : VsapiStatusDelete;
        }
    } else {
        LONG action = SettingsHelpers::GetDWORDSetting(profileKey, L"Registrator\\UncurableAction", settings);
        STORESCAN_LOG(3, "Deleting or blocking");
        status = action == 3 ? VsapiStatusBlock : VsapiStatusDelete;
    }
    STORESCAN_LOG(3, "RetVal: " << unsigned(status));
    return status;
}

} // namespace vsapihelpers
