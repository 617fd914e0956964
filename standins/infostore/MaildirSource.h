// Items from a Maildir folder of real messages (the files of cur/ and new/, in name
// order), parsed with GMime: each message gives a body item (its first text part that
// is no attachment) and one item per attachment, each with the message's envelope
// properties. The store here knows no store addresses: the recipients travel as the
// display lists (their SMTP addresses, which the directory resolves), the sender as
// an SMTP address.
//
// Apply rewrites a message only when a verdict changes it: a replaced item takes its
// new content (and attachment name), a deleted attachment leaves the message, a
// deleted body removes the whole message. The new message is written in tmp/,
// renamed into cur/ (keeping the old file's flags), and only then is the old file
// removed, so no message is ever lost or half written. A blocked item leaves the
// message as it is.
#pragma once

#include "standins/infostore/ItemSource.h"

#include <string>
#include <vector>

namespace infostore {

class MaildirSource : public ItemSource {
public:
    MaildirSource();
    ~MaildirSource() override;
    bool Load(const std::string& folder, std::string* why);
    std::vector<SourceMessage>& Messages() override { return messages_; }
    bool Apply(SourceMessage& message, const std::vector<ItemOutcome>& outcomes, std::string* why) override;

private:
    std::string folder_;
    std::vector<SourceMessage> messages_;
    // The file of each message, by message index.
    std::vector<std::string> files_;
};

} // namespace infostore
