/*
 * Reads one user's mail through the doveadm command and writes scan results back the same way.
 * Load lists the messages that lack the current version's keyword, fetches their texts on several
 * threads and fills messages_ and stored_ in step. Apply finds a message's mailbox data by its
 * position in those two, then leaves, quarantines, expunges, replaces or clears it. Cleared
 * messages wait in pending_ until a batch is full or Finish is called, so a pass has to end with
 * Finish for the last ones to get their keyword. lock_ guards pending_ and the account data that
 * Import looks up once.
 */
#include "standins/infostore/DovecotSource.h"

#include "standins/infostore/MimeItems.h"

#include "Common/Helpers/ScanStamp.h"
#include "standins/infostore/StoreProperties.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

extern char** environ;

namespace fs = std::filesystem;

namespace infostore {

namespace {

// The version number is appended: version 12 gives "$VirusScanned12". Comparisons use sizeof minus
// 1 to leave out the terminating null and so match the keyword of any version.
const char kKeywordPrefix[] = "$VirusScanned";
// Cleared messages whose keyword is set in one doveadm call.
const size_t kKeywordBatch = 200;
// Messages read in one doveadm call, and their bytes at most.
const size_t kFetchBatch = 64;
// 8 MiB. The limit only stops a batch from growing; a larger message still goes in a batch of its
// own.
const unsigned long long kFetchBatchBytes = 8ull << 20;

// Keeps empty fields, so columns stay in place. getline reports no empty field after a final
// separator, hence the extra push: "a,b," split by a comma gives "a", "b" and "". Empty text gives
// no fields at all.
std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(text);
    while (std::getline(in, field, by))
        out.push_back(field);
    if (!text.empty() && text.back() == by)
        out.push_back("");
    return out;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// IMAP system flags begin with a backslash; everything else in a flag list is a keyword.
bool IsSystemFlag(const std::string& flag) {
    return !flag.empty() && flag[0] == '\\';
}

// A Maildir file name's flag letters, in the order Maildir wants them.
std::string MaildirLetters(const std::string& flags) {
    // The outer loop runs over the table, so the result follows its order and not that of the
    // input: "\Seen \Flagged" gives "FS". Keywords match no entry and drop out.
    std::string letters;
    for (const auto& [flag, letter] : {std::pair<const char*, char>{"\\Draft", 'D'},
                                       {"\\Flagged", 'F'},
                                       {"\\Answered", 'R'},
                                       {"\\Seen", 'S'},
                                       {"\\Deleted", 'T'}})
        for (const std::string& f : Split(flags, ' '))
            if (strcasecmp(f.c_str(), flag) == 0)
                letters += letter;
    return letters;
}

// Mailbox names come from the store; as folders of the staging Maildir they must stay
// inside it.
bool SafeFolder(const std::string& mailbox) {
    // "Work/2024" passes, while "../x", "a//b" and "a/" do not; the last fails because Split
    // reports the empty part after the slash. Hidden names are refused as well.
    if (mailbox.empty() || mailbox[0] == '/')
        return false;
    for (const std::string& part : Split(mailbox, '/'))
        if (part.empty() || part == "." || part == ".." || part[0] == '.')
            return false;
    return true;
}

// Accepts a number or an account name: "1000" is used as it is, without a lookup. For an unknown
// name it returns false and leaves *id alone. getpwnam and getgrnam return shared static data, so
// the id is copied out at once; Import calls this while holding lock_.
bool Owner(const std::string& text, bool group, unsigned* id) {
    char* end = nullptr;
    unsigned long n = std::strtoul(text.c_str(), &end, 10);
    if (!text.empty() && !*end) {
        *id = unsigned(n);
        return true;
    }
    if (group) {
        struct group* g = ::getgrnam(text.c_str());
        if (g)
            *id = g->gr_gid;
        return g != nullptr;
    }
    struct passwd* p = ::getpwnam(text.c_str());
    if (p)
        *id = p->pw_uid;
    return p != nullptr;
}

} // namespace

// Runs a program to its end and collects both output streams. Returns its exit status, or -1 if it
// could not be started or was ended by a signal. argv must hold at least the program name. There
// is no time limit, so a child that hangs blocks the caller.
int RunProgram(const std::vector<std::string>& argv, std::string* out, std::string* err) {
    int o[2], e[2];
    // Load's threads spawn children at the same time. Without O_CLOEXEC a child could inherit
    // another's write end and hold back its end of file. The copies made by dup2 below do not
    // carry the flag, so the child keeps its own output.
    if (::pipe2(o, O_CLOEXEC) != 0)
        return -1;
    if (::pipe2(e, O_CLOEXEC) != 0) {
        ::close(o[0]);
        ::close(o[1]);
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Spawned, not forked: a pass holds whole mailboxes in memory, and copying its page
    // tables for every doveadm call cost more than the call itself.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, o[1], 1);
    posix_spawn_file_actions_adddup2(&actions, e[1], 2);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, and pid is not reliable after
    // a failure, so it is reset for the test below.
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    // The parent's write ends are closed next: while they stay open, the reads below never see end
    // of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(o[1]);
    ::close(e[1]);
    if (pid < 0) {
        ::close(o[0]);
        ::close(e[0]);
        return -1;
    }
    out->clear();
    err->clear();
    // Both pipes are drained together. Reading one to its end first could hang once the child
    // fills the other and stops to wait for a reader.
    pollfd fds[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
    std::string* into[2] = {out, err};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, since its result of 0 or an error is what
            // closes the pipe and counts it off.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Something is still open here only if poll itself failed.
    for (pollfd& f : fds)
        if (f.fd >= 0)
            ::close(f.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

DovecotSource::DovecotSource(const DovecotOptions& options) : options_(options) {
    InitMime();
}

std::string DovecotSource::Keyword(uint32_t version) {
    return kKeywordPrefix + std::to_string(version);
}

// On success *why is left alone. On failure it receives the arguments, the exit status and the
// trimmed error output, such as "doveadm mailbox list -u ann: exit 75: " and the message. The
// configuration path is not part of that text.
bool DovecotSource::Doveadm(const std::vector<std::string>& args, std::string* out, std::string* why) const {
    std::vector<std::string> argv = {options_.doveadm};
    if (!options_.config.empty()) {
        argv.push_back("-c");
        argv.push_back(options_.config);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::string err;
    int status = RunProgram(argv, out, &err);
    if (status == 0)
        return true;
    std::string line;
    for (const std::string& a : args)
        line += (line.empty() ? "" : " ") + a;
    *why = "doveadm " + line + ": " + (status < 0 ? "did not run" : "exit " + std::to_string(status)) +
           (err.empty() ? "" : ": " + Trimmed(err));
    return false;
}

// Returns false only when a listing command fails. A message that cannot be read or parsed becomes
// a note and gets no keyword, so the next pass lists it again.
bool DovecotSource::Load(std::string* why) {
    std::string out;
    if (!Doveadm({"mailbox", "list", "-u", options_.user}, &out, why))
        return false;
    const std::string keyword = Keyword(options_.version);
    for (const std::string& mailbox : Split(Trimmed(out), '\n')) {
        if (mailbox.empty() || mailbox == options_.quarantineFolder)
            continue;
        std::string list;
        // The keyword carries the version, so a new version makes every message outside the
        // quarantine folder eligible again.
        if (!Doveadm({"-f", "tab", "fetch", "-u", options_.user,
                      "mailbox-guid uid flags date.received.unixtime size.physical", "mailbox", mailbox,
                      "NOT", "KEYWORD", keyword},
                     &list, why))
            return false;
        std::vector<std::string> rows = Split(Trimmed(list), '\n');
        std::vector<DovecotMessage> listed;
        std::vector<unsigned long long> sizes;
        // Row 0 is the column heading of the tab format.
        for (size_t r = 1; r < rows.size(); ++r) {
            std::vector<std::string> f = Split(rows[r], '\t');
            if (f.size() < 5)
                continue;
            DovecotMessage m;
            m.mailbox = mailbox;
            m.mailboxGuid = f[0];
            m.uid = unsigned(std::strtoul(f[1].c_str(), nullptr, 10));
            m.flags = f[2];
            m.received = std::strtoll(f[3].c_str(), nullptr, 10);
            // sizes and listed must grow together, as the batching below uses one index for both.
            sizes.push_back(std::strtoull(f[4].c_str(), nullptr, 10));
            listed.push_back(std::move(m));
        }
        // Read in batches of messages, several batches at once: every doveadm costs the
        // same start.
        std::vector<std::pair<size_t, size_t>> batches;
        for (size_t i = 0; i < listed.size();) {
            size_t end = i + 1;
            unsigned long long bytes = sizes[i];
            // A batch holds messages of one mailbox GUID, since FetchBatch names a single GUID in
            // its query. With sizes of 5, 2 and 2 MiB the first two make 7 MiB and the third,
            // which would make 9, opens the next batch.
            while (end < listed.size() && end - i < kFetchBatch && bytes + sizes[end] <= kFetchBatchBytes &&
                   listed[end].mailboxGuid == listed[i].mailboxGuid)
                bytes += sizes[end++];
            batches.emplace_back(i, end);
            i = end;
        }
        // Sized before a thread starts and not resized while they run. Each batch writes only its
        // own index range, so the workers need no lock.
        std::vector<std::string> texts(listed.size()), failures(listed.size());
        std::vector<Fetched> fetched(listed.size(), Fetched::Failed);
        std::atomic<size_t> next{0};
        auto fetch = [&] {
            // The atomic increment hands each batch to exactly one thread.
            for (size_t b; (b = next++) < batches.size();)
                FetchBatch(listed, batches[b].first, batches[b].second, texts, fetched, failures);
        };
        std::vector<std::thread> pool;
        // Counting starts at 1 because the calling thread fetches too: a setting of 4 with ten
        // batches starts three threads, and a single batch starts none.
        for (unsigned t = 1; t < std::min<size_t>(std::max(1u, options_.fetchThreads), batches.size()); ++t)
            pool.emplace_back(fetch);
        fetch();
        for (std::thread& t : pool)
            t.join();
        for (size_t i = 0; i < listed.size(); ++i) {
            DovecotMessage& m = listed[i];
            std::string& text = texts[i];
            std::string failed;
            if (fetched[i] == Fetched::Failed) {
                notes_.push_back(failures[i]);
                continue;
            }
            // A message expunged since the listing answers nothing: nothing to scan.
            if (fetched[i] == Fetched::Gone) {
                notes_.push_back(mailbox + "/" + std::to_string(m.uid) + ": gone before it was read");
                continue;
            }
            m.text.swap(text);
            std::string name = mailbox + "/" + std::to_string(m.uid);
            // Scanned on its way in with these signatures: the keyword is all it needs.
            if (scanstamp::Verify(m.text, options_.version)) {
                notes_.push_back(name + ": scanned at delivery");
                // This only queues the message; its keyword is set by Finish.
                Cleared(m);
                continue;
            }
            SourceMessage items;
            if (!MessageItems(m.text, name, options_.user, mailbox, &items, &failed)) {
                notes_.push_back(name + ": " + failed);
                continue;
            }
            // These two pushes belong together: Apply uses a message's position in messages_ to
            // index stored_.
            messages_.push_back(std::move(items));
            stored_.push_back(std::move(m));
        }
    }
    return true;
}

// Fills texts, fetched and failures for the range from begin up to end, which must share one
// mailbox GUID and have ascending uids. One call is tried for the whole range, and done moves past
// each message it settles; the rest are fetched singly.
void DovecotSource::FetchBatch(const std::vector<DovecotMessage>& listed, size_t begin, size_t end,
                               std::vector<std::string>& texts, std::vector<Fetched>& fetched,
                               std::vector<std::string>& failures) const {
    size_t done = begin;
    if (end - begin > 1) {
        std::string uids, out, failed;
        for (size_t i = begin; i < end; ++i)
            uids += (uids.empty() ? "" : ",") + std::to_string(listed[i].uid);
        // Each text comes after its own length: bytes inside a message that look like
        // the next message's heading are only text.
        if (Doveadm({"-f", "pager", "fetch", "-u", options_.user, "uid size.physical text", "mailbox-guid",
                     listed[begin].mailboxGuid, "uid", uids},
                    &out, &failed)) {
            // An entry looks like "uid: 7\nsize.physical: 5\ntext:\nhello", with "\f\n" before the
            // next. Here uidEnd is 6, sizeEnd is 23, the text starts at 30 and after is 35, the
            // end of the output.
            size_t at = 0;
            while (done < end && at < out.size()) {
                size_t uidEnd = out.find('\n', at);
                // The second search is skipped when the first found nothing, because npos + 1
                // would wrap round to the start of the output.
                size_t sizeEnd = uidEnd == std::string::npos ? uidEnd : out.find('\n', uidEnd + 1);
                if (sizeEnd == std::string::npos || out.compare(at, 5, "uid: ") != 0 ||
                    out.compare(uidEnd + 1, 15, "size.physical: ") != 0 ||
                    out.compare(sizeEnd + 1, 6, "text:\n") != 0)
                    break;
                unsigned uid = unsigned(std::strtoul(out.c_str() + at + 5, nullptr, 10));
                unsigned long long size = std::strtoull(out.c_str() + uidEnd + 16, nullptr, 10);
                size_t text = sizeEnd + 7;
                // Compared by subtraction so that a huge size cannot overflow a sum. The heading
                // just matched, so text is not beyond the end of the output.
                if (size > out.size() - text)
                    break;
                size_t after = text + size_t(size);
                bool last = after == out.size();
                if (!last && out.compare(after, 2, "\f\n") != 0)
                    break;
                // Messages expunged since the listing are left out of the answer.
                while (done < end && listed[done].uid < uid)
                    fetched[done++] = Fetched::Gone;
                // A uid that was not asked for, or comes out of order, ends the batch reading;
                // messages from done onwards are then read singly.
                if (done == end || listed[done].uid != uid)
                    break;
                texts[done].assign(out, text, size_t(size));
                fetched[done++] = Fetched::Read;
                at = last ? after : after + 2;
            }
            // The answer was read to its very end, so uids still waiting were not in it. An empty
            // answer counts too and marks the whole batch gone. After an early break at lies short
            // of the end, and nothing is concluded.
            if (at == out.size())
                while (done < end)
                    fetched[done++] = Fetched::Gone;
        }
    }
    // One at a time what a batch did not give in a form that reads back whole.
    for (size_t i = done; i < end; ++i) {
        // With a single message no length is needed: everything after the six heading bytes is
        // text. A successful call without the heading means the message no longer exists.
        std::string out;
        if (!Doveadm({"-f", "pager", "fetch", "-u", options_.user, "text", "mailbox-guid",
                      listed[i].mailboxGuid, "uid", std::to_string(listed[i].uid)},
                     &out, &failures[i]))
            fetched[i] = Fetched::Failed;
        else if (out.compare(0, 6, "text:\n") != 0)
            fetched[i] = Fetched::Gone;
        else {
            fetched[i] = Fetched::Read;
            texts[i] = out.substr(6);
        }
    }
}

// Adds the cured text to the old message's mailbox by way of a temporary Maildir. The original
// stays; Apply expunges it only after this returns true.
bool DovecotSource::Import(const DovecotMessage& old, const std::string& text, std::string* why) {
    if (!SafeFolder(old.mailbox) && old.mailbox != "INBOX") {
        *why = "the folder name " + old.mailbox + " cannot be staged";
        return false;
    }
    // Held during the lookup so that concurrent calls do it once. An empty home_ means it has not
    // been done.
    std::unique_lock<std::mutex> account(lock_);
    if (home_.empty()) {
        std::string home, uid, gid;
        if (!Doveadm({"user", "-f", "home", options_.user}, &home, why) ||
            !Doveadm({"user", "-f", "uid", options_.user}, &uid, why) ||
            !Doveadm({"user", "-f", "gid", options_.user}, &gid, why))
            return false;
        if (!Owner(Trimmed(uid), false, &userId_) || !Owner(Trimmed(gid), true, &groupId_)) {
            *why = "no account " + Trimmed(uid) + ":" + Trimmed(gid) + " for " + options_.user;
            return false;
        }
        // Set last, after both ids are known, so a failed lookup is tried again by the next call.
        home_ = Trimmed(home);
        // What a pass killed while it staged a message left behind; a pass running now
        // stages for seconds, not an hour.
        std::error_code ec;
        const auto stale = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (auto it = fs::directory_iterator(home_, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            std::error_code failed;
            // On an error last_write_time returns the earliest possible time, which would count as
            // stale; testing failed afterwards prevents a removal on that ground. The separate
            // error code keeps one bad entry from ending the sweep.
            if (it->path().filename().string().rfind("strata-stage-", 0) == 0 && it->is_directory(failed) &&
                it->last_write_time(failed) < stale && !failed)
                fs::remove_all(it->path(), failed);
        }
    }
    // Copied so that the slow steps below run without the lock. It also has to be released before
    // Note, which takes the same non-recursive mutex.
    const unsigned userId = userId_, groupId = groupId_;
    const std::string home = home_;
    account.unlock();
    // The cured copy's GUID names the message it replaces: a pass that ended between
    // the import and the expunge left the copy, and the next one must not add another.
    const std::string guid = "strata" + old.mailboxGuid + "U" + std::to_string(old.uid);
    std::string out;
    if (!Doveadm({"search", "-u", options_.user, "mailbox", old.mailbox, "guid", guid}, &out, why))
        return false;
    // The earlier pass may have ended before the keywords were set, so they are set again.
    // Returning true then lets Apply expunge the original.
    if (!out.empty()) {
        Note(old.mailbox + "/" + std::to_string(old.uid) + ": its cured copy was already there");
        return SetKeywords(old, guid, why);
    }
    // A Maildir of its own beside the user's mail, readable by the user's account only.
    std::string stage = home + "/strata-stage-XXXXXX";
    // mkdtemp replaces the six X characters in place, so stage holds the real path afterwards.
    if (!::mkdtemp(stage.data())) {
        *why = stage + ": " + std::strerror(errno);
        return false;
    }
    // The inbox is the root of the staged Maildir; with LAYOUT=fs, "Work/2024" is the directory
    // Work/2024 below it.
    fs::path folder = old.mailbox == "INBOX" ? fs::path(stage) : fs::path(stage) / old.mailbox;
    std::error_code ec;
    for (const char* sub : {"cur", "new", "tmp"})
        fs::create_directories(folder / sub, ec);
    fs::path file = folder / "cur" / (guid + ":2," + MaildirLetters(old.flags));
    bool ok = !ec;
    if (ok) {
        std::ofstream outFile(file, std::ios::binary);
        outFile << text;
        // Closing before the check makes a failed final flush count as an error. The file time,
        // which Maildir uses as the date received, is set after that because a later write would
        // change it.
        outFile.close();
        ok = bool(outFile);
        utimbuf times{time_t(old.received), time_t(old.received)};
        ok = ok && ::utime(file.c_str(), &times) == 0;
    }
    // mkdtemp creates a directory that only its owner can enter. If the pass runs under another
    // account, the user could not read the staged mail without this change of owner.
    for (auto it = fs::recursive_directory_iterator(stage, ec); ok && !ec && it != fs::end(it); ++it)
        ok = ::chown(it->path().c_str(), userId, groupId) == 0;
    ok = ok && ::chown(stage.c_str(), userId, groupId) == 0;
    if (!ok)
        *why = stage + ": cannot stage the rebuilt message";
    ok = ok && Doveadm({"import", "-u", options_.user, "maildir:" + stage + ":LAYOUT=fs", "", "mailbox",
                        old.mailbox, "all"},
                       &out, why);
    // Removed whether or not the import worked. If removal fails, the sweep for stale directories
    // can pick it up in a later pass.
    fs::remove_all(stage, ec);
    return ok && SetKeywords(old, guid, why);
}

// System flags already travelled as letters in the file name. With version 12, "\Seen $Work
// $VirusScanned11" gives "$Work $VirusScanned12"; without the new keyword, Load would list the
// cured copy again.
bool DovecotSource::SetKeywords(const DovecotMessage& old, const std::string& guid, std::string* why) {
    // Keywords do not travel with a Maildir file's name: set them on the new message.
    std::string out, keywords;
    for (const std::string& f : Split(old.flags, ' '))
        if (!f.empty() && !IsSystemFlag(f) && f.compare(0, sizeof kKeywordPrefix - 1, kKeywordPrefix) != 0)
            keywords += f + " ";
    keywords += Keyword(options_.version);
    return Doveadm({"flags", "add", "-u", options_.user, keywords, "mailbox", old.mailbox, "guid", guid},
                   &out, why);
}

// The order of the checks decides: an unscanned item outweighs a blocked one, and a blocked one
// outweighs a rebuild. True means no step failed, which includes a message left for the next pass.
bool DovecotSource::Apply(SourceMessage& message, const std::vector<ItemOutcome>& outcomes,
                          std::string* why) {
    // The position is worked out from the address, so the caller must pass the element of
    // messages_ itself and not a copy.
    size_t index = size_t(&message - messages_.data());
    if (index >= stored_.size()) {
        *why = "not a message of this source";
        return false;
    }
    const DovecotMessage& m = stored_[index];
    const std::vector<std::string> self = {"mailbox-guid", m.mailboxGuid, "uid", std::to_string(m.uid)};
    // Appends the query that selects exactly this message, since doveadm expects it after the
    // command's own arguments.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), self.begin(), self.end());
        return args;
    };
    std::string out;
    if (std::any_of(outcomes.begin(), outcomes.end(), [](const ItemOutcome& o) { return !o.scanned; })) {
        Note(message.name + ": left for the next pass (not every item was scanned)");
        return true;
    }
    if (std::any_of(outcomes.begin(), outcomes.end(),
                    [](const ItemOutcome& o) { return o.status == VsapiStatusBlock; })) {
        // Creating the folder fails whenever it already exists, so the result is ignored; a real
        // problem shows up in the move.
        std::string exists;
        Doveadm({"mailbox", "create", "-u", options_.user, options_.quarantineFolder}, &out, &exists);
        return Doveadm(with({"move", "-u", options_.user, options_.quarantineFolder}), &out, why);
    }
    Rebuilt result = Rebuilt::Unchanged;
    std::string rebuilt;
    if (!RebuildMessage(m.text, outcomes, &result, &rebuilt, why)) {
        *why = message.name + ": " + *why;
        return false;
    }
    switch (result) {
    case Rebuilt::Removed:
        return Doveadm(with({"expunge", "-u", options_.user}), &out, why);
    case Rebuilt::Rewritten:
        // A message a client expunged during the pass must not come back as its cured copy.
        if (!Doveadm(with({"search", "-u", options_.user}), &out, why))
            return false;
        if (out.empty()) {
            Note(message.name + ": expunged during the pass; not written back");
            return true;
        }
        // The expunge runs only after the import and its keywords succeed. A failure in between
        // can leave both copies but not lose the message, and the next pass recognises the copy by
        // its GUID.
        return Import(m, rebuilt, why) && Doveadm(with({"expunge", "-u", options_.user}), &out, why);
    case Rebuilt::Unchanged:
        break;
    }
    Cleared(m);
    std::unique_lock<std::mutex> guard(lock_);
    if (pending_.size() < kKeywordBatch)
        return true;
    // Finish locks the same mutex, so it must be free first. If two threads arrive here together,
    // the later one may find nothing pending and simply succeeds.
    guard.unlock();
    return Finish(why);
}

void DovecotSource::Note(const std::string& note) {
    std::lock_guard<std::mutex> guard(lock_);
    notes_.push_back(note);
}

// Also records keywords left by earlier versions, so that Finish can take them off and they do not
// pile up on the message.
void DovecotSource::Cleared(const DovecotMessage& m) {
    Pending p;
    p.mailboxGuid = m.mailboxGuid;
    p.uid = m.uid;
    for (const std::string& f : Split(m.flags, ' '))
        if (f.compare(0, sizeof kKeywordPrefix - 1, kKeywordPrefix) == 0)
            p.oldKeywords.push_back(f);
    std::lock_guard<std::mutex> guard(lock_);
    pending_.push_back(std::move(p));
}

bool DovecotSource::Finish(std::string* why) {
    // The version's keyword for the cleared messages, a doveadm call per mailbox: a
    // pass that ends before it only leaves them to be scanned again.
    std::vector<Pending> pending;
    {
        // Taking the whole list at once keeps the lock short and lets other threads queue messages
        // while doveadm runs.
        std::lock_guard<std::mutex> guard(lock_);
        pending.swap(pending_);
    }
    std::map<std::string, std::pair<std::string, std::set<std::string>>> byMailbox;
    for (const Pending& p : pending) {
        // Old keywords are merged per mailbox: uid 3 with $VirusScanned10 and uid 8 with
        // $VirusScanned11 give one removal of both keywords from "3,8", then one add.
        auto& [uids, old] = byMailbox[p.mailboxGuid];
        uids += (uids.empty() ? "" : ",") + std::to_string(p.uid);
        old.insert(p.oldKeywords.begin(), p.oldKeywords.end());
    }
    bool ok = true;
    std::string out, failed;
    for (const auto& [guid, set] : byMailbox) {
        const auto& [uids, old] = set;
        std::string remove;
        for (const std::string& k : old)
            remove += (remove.empty() ? "" : " ") + k;
        bool done =
            (remove.empty() ||
             Doveadm({"flags", "remove", "-u", options_.user, remove, "mailbox-guid", guid, "uid", uids},
                     &out, &failed)) &&
            Doveadm({"flags", "add", "-u", options_.user, Keyword(options_.version), "mailbox-guid", guid,
                     "uid", uids},
                    &out, &failed);
        // One failing mailbox does not stop the others, and *why keeps the last failure. Its
        // messages are not queued again; lacking the current keyword, they are listed by the next
        // Load.
        if (!done) {
            ok = false;
            *why = failed;
        }
    }
    return ok;
}

} // namespace infostore
