// Where the store host's items come from and where their verdicts go. A source hands
// the host messages, each a list of items (the message body and one item per
// attachment); an item is what the store shows the module: its properties by tag,
// its content bytes, and the failures the store should answer with (for tests). Once
// every item of a message has its final outcome, the host gives the outcomes back to
// the source, which writes them to wherever the message lives. A source that cannot
// write them says why; the message then stays as it was.
//
// A new source (a real mail store) implements ItemSource: it fills SourceMessage with
// StoreItemData and carries out Apply. The host knows nothing of file formats.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace infostore {

struct ItemProperty {
    enum Kind { Text, Number, Error };
    Kind kind = Text;
    std::wstring text;
    int32_t number = 0; // the integer or the error code
};

// The item tables' entries, for injected failures.
enum class ItemOp { ReadContent, WriteContent, ResetContent, GetProps, SetProp };
const char* ItemOpName(ItemOp op);
bool ItemOpByName(const std::string& name, ItemOp* op);

struct ItemFault {
    int32_t code = 0;
    // How many calls fail before the entry works again; negative: every call.
    int times = -1;
};

struct StoreItemData {
    // The item's name in the host's records ("<message>/body", "<message>/<n>:<file>").
    std::string name;
    // By MAPI tag; a tag the store is asked for and does not hold is answered as an
    // error value (not found).
    std::map<uint32_t, ItemProperty> properties;
    std::string content;
    std::map<ItemOp, ItemFault> faults;
};

// What the module decided for one item, as the host carries it out.
struct ItemOutcome {
    uint32_t status = 0;
    std::string virusText;
    // Set for status 2 when the module wrote content / a new attachment name.
    bool contentReplaced = false;
    std::string content;
    bool nameReplaced = false;
    std::wstring name;
    // False when the module never answered S_OK within the tries allowed.
    bool scanned = false;
    unsigned tries = 0;
    // How long the module took over the last scan of the item.
    double lastScanMs = 0;
};

struct SourceMessage {
    std::string name;
    std::vector<StoreItemData> items;
};

class ItemSource {
public:
    virtual ~ItemSource() = default;
    virtual std::vector<SourceMessage>& Messages() = 0;
    // outcomes[i] belongs to message.items[i]. Items that were not scanned are left
    // as they are.
    virtual bool Apply(SourceMessage& message, const std::vector<ItemOutcome>& outcomes,
                       std::string* why) = 0;
    // Once every message had its Apply: what a source kept back to write in one go.
    virtual bool Finish(std::string* /*why*/) { return true; }
    // True when Apply may run for several messages at once (on the host's threads).
    virtual bool ThreadSafeApply() const { return false; }
};

} // namespace infostore
