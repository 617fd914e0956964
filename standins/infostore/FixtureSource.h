// Items from a fixture folder: one subfolder per item (each its own message), in name
// order, holding item.json and the item's content. item.json:
//
//   {
//     "properties": {                       store properties by name or by "0x<tag>"
//       "PR_SUBJECT": "hello",              texts (a JSON string)
//       "PR_CONTENT_LENGTH": "12",          integers, for tags of the integer type
//       "CodePage": {"error": "0x80040102"} an error value the store answers with
//     },
//     "content": "content",                 the content's file in the folder (default
//                                           "content"; no file: empty content)
//     "fill": {"size": "5242881", "byte": "A"},  content made of one repeated byte
//     "faults": {"WriteContent": "0x80004005",    every call of the entry fails
//                "ReadContent": {"code": "5", "times": "1"}}  the first call fails
//   }
//
// The names are those of the store module's property table. With an output folder,
// Apply writes each item's final content to <out>/<item>.content (removed when the
// item is deleted) and its new attachment name to <out>/<item>.name.
#pragma once

#include "standins/infostore/ItemSource.h"

namespace infostore {

class FixtureSource : public ItemSource {
public:
    // False with the reason when the folder or an item cannot be read.
    bool Load(const std::string& folder, const std::string& outFolder, std::string* why);
    std::vector<SourceMessage>& Messages() override { return messages_; }
    bool Apply(SourceMessage& message, const std::vector<ItemOutcome>& outcomes, std::string* why) override;

    // The tag of a property name of the module's table, or of "0x<hex>"; 0 if none.
    static uint32_t TagByName(const std::string& name);

private:
    std::vector<SourceMessage> messages_;
    std::string out_;
};

} // namespace infostore
