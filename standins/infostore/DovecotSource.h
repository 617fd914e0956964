// Items from a user's mailboxes in Dovecot, read and written through doveadm only, so
// that Dovecot's indexes and its connected clients always see whole messages.
//
// Load lists the user's mailboxes (all but the quarantine folder) and, in each, the
// messages that lack the keyword of the scanner version given: those a pass with
// these signatures has not yet cleared. Apply then, per message:
//   - an item left unscanned: nothing changes; the next pass tries again;
//   - a blocked item: the message moves to the quarantine folder;
//   - a deleted body: the message is expunged;
//   - a replaced or deleted attachment: the rebuilt message is imported into the same
//     folder with the old flags, keywords and received date, and only then is the old
//     one expunged (a pass stopped in between leaves both, never neither; the copy's
//     GUID names the message it replaces, so the next pass only expunges the old one);
//   - otherwise the message gets the version's keyword (set for many at once; Finish
//     sets what is left).
// A message whose sealed header shows the delivery's scan of its present content with
// this version (Common/Helpers/ScanStamp.h) only gets the keyword.
#pragma once

#include "standins/infostore/ItemSource.h"

#include <mutex>
#include <string>
#include <vector>

namespace infostore {

struct DovecotOptions {
    std::string doveadm = "doveadm";
    // Dovecot's configuration file; empty: doveadm's own default.
    std::string config;
    std::string user;
    std::string quarantineFolder = "Quarantine";
    // The scanner version whose keyword marks a message as cleared.
    uint32_t version = 0;
    // doveadm fetches at once while the mailboxes are read.
    unsigned fetchThreads = 1;
};

struct DovecotMessage {
    std::string mailbox, mailboxGuid;
    unsigned uid = 0;
    std::string flags;
    long long received = 0;
    std::string text;
};

class DovecotSource : public ItemSource {
public:
    explicit DovecotSource(const DovecotOptions& options);
    bool Load(std::string* why);
    std::vector<SourceMessage>& Messages() override { return messages_; }
    bool Apply(SourceMessage& message, const std::vector<ItemOutcome>& outcomes, std::string* why) override;
    bool Finish(std::string* why) override;
    bool ThreadSafeApply() const override { return true; }

    // What doveadm answered, for the host's notes.
    const std::vector<std::string>& Notes() const { return notes_; }
    static std::string Keyword(uint32_t version);

private:
    bool Doveadm(const std::vector<std::string>& args, std::string* out, std::string* why) const;
    enum class Fetched { Failed, Gone, Read };
    void FetchBatch(const std::vector<DovecotMessage>& listed, size_t begin, size_t end,
                    std::vector<std::string>& texts, std::vector<Fetched>& fetched,
                    std::vector<std::string>& failures) const;
    bool Import(const DovecotMessage& old, const std::string& text, std::string* why);
    bool SetKeywords(const DovecotMessage& old, const std::string& guid, std::string* why);
    void Cleared(const DovecotMessage& m);
    void Note(const std::string& note);

    struct Pending {
        std::string mailboxGuid;
        unsigned uid = 0;
        std::vector<std::string> oldKeywords;
    };
    std::vector<Pending> pending_;

    DovecotOptions options_;
    std::vector<SourceMessage> messages_;
    std::vector<DovecotMessage> stored_;
    std::vector<std::string> notes_;
    // Guards what Apply changes (notes, pending keywords, the account) across threads.
    std::mutex lock_;
    // The user's home and mail account, looked up once.
    std::string home_;
    unsigned userId_ = 0, groupId_ = 0;
};

// Runs a program with its arguments (no shell), collecting what it writes to stdout and
// stderr; the exit status, or -1 when it could not run.
int RunProgram(const std::vector<std::string>& argv, std::string* out, std::string* err);

} // namespace infostore
