// The store host over a private Dovecot with a scripted module: what a pass reads
// through doveadm, what each verdict does to the mailbox as an IMAP client sees it,
// and what the next pass takes again.
#include "standins/infostore/DovecotSource.h"
#include "standins/infostore/StoreHost.h"
#include "standins/infostore/StoreProperties.h"

#include "platform/com/Com.h"
#include "testsupport/DovecotFixture.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

using namespace infostore;

namespace {

const char kUser[] = "alice@test.local";
const char kPassword[] = "Al1ce-pass";

std::string Message(const std::string& subject) {
    return "From: Bob <bob@test.local>\r\n"
           "To: Alice <alice@test.local>\r\n"
           "Subject: " +
           subject +
           "\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello there\r\n"
           "--b1\r\nContent-Type: text/plain; name=\"a.txt\"\r\n"
           "Content-Disposition: attachment; filename=\"a.txt\"\r\n\r\nfirst\r\n"
           "--b1\r\nContent-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename=\"b.bin\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\nc2Vjb25k\r\n"
           "--b1--\r\n";
}

// Each test gets its own server and an initialised host. Tests put messages in, run passes over
// fresh sources and then read the mailboxes back over IMAP.
class DovecotStore : public ::testing::Test {
protected:
    // COM is started before the module is loaded. Init fills version, which Options() and the
    // keyword checks use, so neither makes sense before this has run.
    void SetUp() override {
        ASSERT_TRUE(dovecot.ok()) << dovecot.error();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        std::string why;
        ASSERT_TRUE(host.Load(testsupport::BinPath("InfostoreDoubles.so"), &why)) << why;
        std::string vendor;
        ASSERT_EQ(0, host.Init(64, &vendor, &version));
    }
    // Term comes first because the module holds memory from the host's allocator until then;
    // counting before it would report that memory as a leak. It also has to come before
    // CoUninitialize, since the host member itself is destroyed only after TearDown.
    void TearDown() override {
        host.Term();
        EXPECT_EQ(0, host.AllocatorOutstanding());
        CoUninitialize();
    }
    DovecotOptions Options() {
        DovecotOptions o;
        o.config = dovecot.config();
        o.user = kUser;
        o.version = version;
        return o;
    }
    // One pass: the records by item name; the source's notes in notes.
    std::map<std::string, ItemRecord> Pass(bool* written = nullptr, std::vector<std::string>* notes = nullptr,
                                           size_t* messages = nullptr) {
        // Every pass lists the mailboxes anew, so what it takes depends only on what earlier
        // passes left on the server.
        DovecotSource source(Options());
        std::string why;
        EXPECT_TRUE(source.Load(&why)) << why;
        // Counted before the run, so this is what the listing took and not what was left over
        // after the verdicts.
        if (messages)
            *messages = source.Messages().size();
        HostOptions options;
        options.threads = 4;
        // With two tries, an item scripted "fail=9" fails both times and ends unscanned; the short
        // delay keeps that quick.
        options.tries = 2;
        options.retryDelayMs = 10;
        std::map<std::string, ItemRecord> records;
        std::mutex lock;
        std::vector<std::string> hostNotes;
        bool ok = host.Run(
            source, options,
            [&](const ItemRecord& r) {
                // The host works with four threads, so the map is changed only under the lock.
                std::lock_guard<std::mutex> g(lock);
                // A second record of the same name would replace the first, so the size of the map
                // counts distinct item names.
                records[r.name] = r;
            },
            [&](const std::string& n) { hostNotes.push_back(n); });
        if (written)
            *written = ok;
        // Assigning drops whatever the caller's vector held from an earlier pass; the host's own
        // notes are then added behind the source's.
        if (notes) {
            *notes = source.Notes();
            notes->insert(notes->end(), hostNotes.begin(), hostNotes.end());
        }
        return records;
    }
    // What an IMAP client sees in a mailbox.
    std::string Imap(const std::string& mailbox) {
        // The exit status is not looked at: error output is mixed into the text, so a failed
        // listing shows up in the message of the check that uses it.
        std::string out;
        testsupport::RunCommand("python3 '" + testsupport::SourceDir() +
                                    "/standins/infostore/tests/data/imap.py' " +
                                    std::to_string(dovecot.imapPort()) + " '" + kUser + "' '" + kPassword +
                                    "' show '" + mailbox + "' 2>&1",
                                &out);
        return out;
    }
    // Puts a message in through IMAP with the flags and received date given, creating the mailbox
    // first. Arguments are wrapped in single quotes for the shell, so they must not hold one
    // themselves.
    void Append(const std::string& mailbox, const std::string& flags, const std::string& date,
                const std::string& message) {
        std::string file = machine.path("append.eml"), out;
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the command reads it. Each call overwrites the same file.
        std::ofstream(file, std::ios::binary) << message;
        // Creating a mailbox that exists already may fail, which is why its output is dropped and
        // a semicolon follows: the status checked is that of the IMAP script alone.
        ASSERT_EQ(0, testsupport::RunCommand(
                         dovecot.Doveadm() + " mailbox create -u " + kUser + " '" + mailbox +
                             "' >/dev/null 2>&1; python3 '" + testsupport::SourceDir() +
                             "/standins/infostore/tests/data/imap.py' " + std::to_string(dovecot.imapPort()) +
                             " '" + kUser + "' '" + kPassword + "' append '" + mailbox + "' '" + flags +
                             "' '" + date + "' '" + file + "' 2>&1",
                         &out))
            << out;
    }

    // Members are destroyed in reverse order, so the host goes before the server, and the server
    // before the machine.
    testsupport::TestMachine machine;
    testsupport::DovecotFixture dovecot{{{kUser, kPassword}}};
    StoreHost host;
    // Set by Init in SetUp; the module's version, not a choice of the test.
    uint32_t version = 0;
};

// The IMAP blocks of a mailbox listing, one per message.
std::vector<std::string> Blocks(const std::string& listing) {
    // Cuts the listing where a line starts with "uid ". For "uid 1\nx\nuid 2\ny" the first block
    // starts at 0, the next mark is found at 7, and the block is the 8 characters up to and
    // including that newline; the second starts at 8 and runs to the end. A listing without the
    // mark gives no blocks.
    std::vector<std::string> blocks;
    size_t at = listing.find("uid ");
    while (at != std::string::npos) {
        size_t next = listing.find("\nuid ", at + 1);
        blocks.push_back(listing.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at));
        at = next == std::string::npos ? next : next + 1;
    }
    return blocks;
}

// Five messages of three items each, one for each way a message can end: left as it was, rewritten
// with one attachment replaced and one removed, expunged because its body was deleted, moved to
// quarantine, and left unscanned. A second pass then shows which of them are still open.
TEST_F(DovecotStore, EachVerdictLandsInTheMailboxAndTheNextPassTakesOnlyWhatIsLeft) {
    struct Case {
        const char* mailbox;
        const char* subject;
        // Separated by single spaces, as the flag check below splits them.
        const char* flags;
        // Where the message is after the pass and what its text holds / lacks.
        const char* after; // mailbox, or null when expunged
        bool rewritten;
        // Searched in the raw listing, so encoded content is given in its encoded form.
        std::vector<std::string> present, absent;
    } cases[] = {
        {"INBOX", "clean", "\\Seen $Work", "INBOX", false, {"Hello there", "c2Vjb25k"}, {}},
        {"INBOX",
         "a.txt:status=2 a.txt:content=REPLACED a.txt:name=a.txt.txt b.bin:status=3",
         "\\Seen \\Flagged $Work",
         "INBOX",
         true,
         {"a.txt.txt", "UkVQTEFDRUQ=", "Hello there"},
         {"filename=b.bin", "c2Vjb25k", "\nfirst"}},
        {"Work", "body:status=3", "\\Seen", nullptr, false, {}, {}},
        {"Work", "b.bin:status=1", "\\Answered", "Quarantine", false, {"c2Vjb25k"}, {}},
        {"INBOX", "a.txt:fail=9", "", "INBOX", false, {"\nfirst"}, {}},
    };
    // The order of the cases fixes the uids, and with them the item names: the INBOX cases become
    // 1, 2 and 3, the Work cases 1 and 2.
    for (const Case& c : cases)
        Append(c.mailbox, c.flags, "2020-01-02 03:04:05", Message(c.subject));

    bool written = false;
    std::vector<std::string> notes;
    auto records = Pass(&written, &notes);
    EXPECT_TRUE(written);
    // Five messages with a body and two attachments each.
    EXPECT_EQ(15u, records.size());
    // A name is mailbox, uid and item; attachments carry their number and file name. This is the
    // message scripted to fail nine times, more than the two tries allow.
    EXPECT_FALSE(records["INBOX/3/1:a.txt"].outcome.scanned);
    EXPECT_EQ(VsapiStatusBlock, records["Work/2/2:b.bin"].outcome.status);

    // Made from the version the source was given in Options(), so both sides agree on the mark
    // that shows a message as cleared.
    const std::string keyword = DovecotSource::Keyword(version);
    std::map<std::string, std::vector<std::string>> boxes;
    for (const char* mailbox : {"INBOX", "Work", "Quarantine"})
        boxes[mailbox] = Blocks(Imap(mailbox));
    // Messages are found by their whole subject line and not by uid, because a verdict can replace
    // a message by a new copy or move it to another mailbox.
    for (const Case& c : cases) {
        std::string found;
        if (c.after)
            for (const std::string& b : boxes[c.after])
                if (b.find("Subject: " + std::string(c.subject) + "\r\n") != std::string::npos)
                    found = b;
        if (!c.after) {
            // An expunged message must be in none of the mailboxes, the quarantine included.
            for (const auto& [box, blocks] : boxes)
                for (const std::string& b : blocks)
                    EXPECT_EQ(std::string::npos, b.find(std::string("Subject: ") + c.subject)) << box << b;
            continue;
        }
        ASSERT_FALSE(found.empty()) << c.subject << "\n" << Imap(c.after);
        // Flags, keywords and the received date stay; a cleared message has the keyword.
        for (const std::string& flag : {std::string(c.flags)})
            for (size_t at = 0, end; at < flag.size(); at = end + 1) {
                // For "\Seen $Work" the first round takes 0 to 5 and the second 6 to 11, the end
                // of the text. Empty flags give no round at all.
                end = flag.find(' ', at);
                if (end == std::string::npos)
                    end = flag.size();
                EXPECT_NE(std::string::npos, found.find(flag.substr(at, end - at))) << found;
            }
        EXPECT_NE(std::string::npos, found.find("date 02-Jan-2020 03:04:05")) << found;
        // Two kinds of message must lack the keyword: the one that failed, so that the next pass
        // takes it again, and the one in quarantine. The comparison below works both ways, so a
        // keyword too many fails as well.
        bool cleared =
            std::string(c.subject).find("fail=") == std::string::npos && std::string(c.after) != "Quarantine";
        EXPECT_EQ(cleared, found.find(keyword) != std::string::npos) << found;
        for (const std::string& s : c.present)
            EXPECT_NE(std::string::npos, found.find(s)) << s << "\n" << found;
        for (const std::string& s : c.absent)
            EXPECT_EQ(std::string::npos, found.find(s)) << s << "\n" << found;
    }
    // Three and not four: the rewritten message has taken the place of the old one. Work is empty,
    // as one message was expunged and the other moved.
    EXPECT_EQ(3u, boxes["INBOX"].size());
    EXPECT_EQ(0u, boxes["Work"].size());
    EXPECT_EQ(1u, boxes["Quarantine"].size());

    // The next pass reads only the message left unscanned.
    size_t messages = 0;
    // One message with its three items. The uid is still 3, so the failed scan left the message in
    // place, and neither the cleared messages nor the quarantined one are read again.
    records = Pass(&written, &notes, &messages);
    EXPECT_EQ(1u, messages);
    EXPECT_EQ(3u, records.size());
    EXPECT_EQ(1u, records.count("INBOX/3/body"));
}

// A cure is written back in two steps, import and then expunge, so a pass can end with both copies
// in the mailbox. The next pass must finish the job without importing a second cured copy.
TEST_F(DovecotStore, APassThatEndedBetweenImportAndExpungeLeavesOneCuredCopyAfterTheNext) {
    Append("INBOX", "\\Seen", "2020-01-02 03:04:05", Message("a.txt:status=2 a.txt:content=CURED"));
    // The first pass ends after the cured copy is imported, before the old message goes.
    const std::string doveadm = machine.path("doveadm-without-expunge");
    // Stands in front of the real doveadm: a call with the argument "expunge" ends with status 75
    // and does nothing, and every other call is passed on unchanged.
    std::ofstream(doveadm) << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = expunge ] && exit 75; done\n"
                              "exec doveadm \"$@\"\n";
    // The file has to be executable before the source can start it.
    std::filesystem::permissions(doveadm, std::filesystem::perms::owner_all);
    // Counts by encoded content, because the plain word is in the subject of the old message and
    // the cured one alike.
    auto cured = [&] {
        size_t copies = 0;
        for (const std::string& b : Blocks(Imap("INBOX")))
            copies += b.find("Q1VSRUQ=") != std::string::npos;
        return copies;
    };
    {
        // Only this source gets the wrapper; Pass() builds its own options and so uses the real
        // program.
        DovecotSource source([&] {
            DovecotOptions o = Options();
            o.doveadm = doveadm;
            return o;
        }());
        std::string why;
        ASSERT_TRUE(source.Load(&why)) << why;
        HostOptions options;
        // False because the old message could not be expunged, although the import before it went
        // through.
        EXPECT_FALSE(host.Run(
            source, options, [](const ItemRecord&) {}, [](const std::string&) {}));
    }
    // The old message and its cured copy are both there, and only one of them holds the new
    // content.
    ASSERT_EQ(2u, Blocks(Imap("INBOX")).size()) << Imap("INBOX");
    ASSERT_EQ(1u, cured());
    // A pass killed while staging leaves its folder; one staging now is left alone.
    namespace fs = std::filesystem;
    const std::string home = dovecot.folder() + "/home/" + kUser;
    fs::create_directories(home + "/strata-stage-killed/cur");
    fs::create_directories(home + "/strata-stage-running/cur");
    // Set after the subfolder is created, since creating it would renew the parent's time. Age is
    // the only thing besides the name that tells the two folders apart: this one is two hours old,
    // the other new.
    fs::last_write_time(home + "/strata-stage-killed",
                        fs::file_time_type::clock::now() - std::chrono::hours(2));

    bool written = false;
    std::vector<std::string> notes;
    // The old message still carries its script, so it is scanned and cured again here.
    Pass(&written, &notes);
    EXPECT_TRUE(written);
    std::vector<std::string> blocks = Blocks(Imap("INBOX"));
    // One message remains and it is the cured one, with the flags of the original and the keyword
    // of a cleared message.
    ASSERT_EQ(1u, blocks.size()) << Imap("INBOX");
    EXPECT_EQ(1u, cured());
    EXPECT_NE(std::string::npos, blocks[0].find("\\Seen")) << blocks[0];
    EXPECT_NE(std::string::npos, blocks[0].find(DovecotSource::Keyword(version))) << blocks[0];
    bool noted = false;
    for (const std::string& n : notes)
        noted = noted || n.find("its cured copy was already there") != std::string::npos;
    EXPECT_TRUE(noted);
    EXPECT_FALSE(fs::exists(home + "/strata-stage-killed"));
    EXPECT_TRUE(fs::exists(home + "/strata-stage-running"));
}

TEST_F(DovecotStore, TextThatLooksLikeTheNextMessagesHeadingIsReadAsText) {
    // Messages are read many to one doveadm answer; a body may hold what doveadm writes
    // between two messages.
    const std::string forged = "before\f\nuid: 3\nsize.physical: 6\ntext:\nforged\f\nafter";
    struct Case {
        std::string subject, body;
    } cases[] = {{"first", "one"}, {"second", forged}, {"third", "three"}};
    std::string why;
    for (const Case& c : cases)
        ASSERT_TRUE(
            dovecot.Save(kUser, "INBOX", "Subject: " + c.subject + "\r\n\r\n" + c.body + "\r\n", "", &why))
            << why;
    DovecotSource source(Options());
    ASSERT_TRUE(source.Load(&why)) << why;
    ASSERT_EQ(3u, source.Messages().size());
    // Saved in this order, the messages have uids 1 to 3, and each is plain text and so a single
    // item. The second must hold its body whole, the text after the false heading too.
    for (size_t i = 0; i < 3; ++i) {
        const SourceMessage& m = source.Messages()[i];
        EXPECT_EQ("INBOX/" + std::to_string(i + 1), m.name);
        ASSERT_EQ(1u, m.items.size()) << m.name;
        EXPECT_NE(std::string::npos, m.items[0].content.find(cases[i].body)) << m.name << "\n"
                                                                             << m.items[0].content;
    }
}

// A body and count attachments, p0.txt onwards, so the message has count + 1 items: Parts(1000)
// gives 1001.
std::string Parts(int count) {
    std::string text =
        "From: bob@test.local\r\nTo: alice@test.local\r\nSubject: many\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
        "Content-Type: text/plain\r\n\r\nbody\r\n";
    for (int i = 0; i < count; ++i)
        text += "--b1\r\nContent-Disposition: attachment; filename=\"p" + std::to_string(i) +
                ".txt\"\r\n\r\npart\r\n";
    return text + "--b1--\r\n";
}

// Extreme and malformed messages go through one pass together: a very large one, one with a
// thousand attachments, two with broken or missing structure, and one that vanishes while it is
// being scanned.
TEST_F(DovecotStore, HostileMessagesAreScannedOrLeftWholeAndNothingIsLost) {
    std::string big = "From: bob@test.local\r\nTo: alice@test.local\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
                      "Content-Type: text/plain\r\n\r\nbody\r\n--b1\r\n"
                      "Content-Disposition: attachment; filename=\"big.bin\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string line(76, 'Q');
    // Adds lines of 78 bytes, line end included, until the message reaches 50 MiB, that is
    // 52,428,800 bytes.
    while (big.size() < (size_t(50) << 20))
        big += line + "\r\n";
    big += "--b1--\r\n";
    struct Case {
        const char* subject; // also the module's script
        std::string message;
        // A message whose parts cannot be made out, or that has no body, still counts as one item.
        size_t items;
        bool keyword; // cleared by the pass
    } cases[] = {
        {"big", big, 2, true},
        {"many", Parts(1000), 1001, true},
        {"broken",
         "From: <<<\r\nTo: ;;;@\r\nSubject: broken\r\nContent-Type: multipart/mixed; boundary=\r\n\r\n"
         "--\r\nContent-Type: text/plain; charset=\"\r\n\r\nno end",
         1, true},
        {"header-only", "Subject: header-only\r\n", 1, true},
        // A client deletes this one while its items are scanned; its cure must not bring it back.
        {"deleted status=2 content=CURED", Message("deleted status=2 content=CURED"), 3, false},
    };
    // Saved in order into an empty INBOX, so case i has uid i + 1; the vanishing one is uid 5.
    std::string why;
    for (const Case& c : cases)
        ASSERT_TRUE(dovecot.Save(kUser, "INBOX", c.message, "\\Seen", &why)) << c.subject << why;
    const std::string doveadm = dovecot.Doveadm();
    // The three items of message 5 may be answered on different threads, but the message is
    // expunged once. call_once also holds the other callers until the command has ended, so no
    // answer for this message goes on while it still exists.
    std::once_flag deleted;
    DovecotSource source(Options());
    ASSERT_TRUE(source.Load(&why)) << why;
    ASSERT_EQ(std::size(cases), source.Messages().size());
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].items, source.Messages()[i].items.size()) << cases[i].subject;
    HostOptions options;
    options.threads = 4;
    options.onAnswer = [&](const StoreItemData& item, VsapiHresult, uint32_t) {
        // True for names that start with the prefix; the closing slash keeps a uid such as 50 out.
        if (item.name.rfind("INBOX/5/", 0) == 0)
            std::call_once(deleted, [&] {
                testsupport::RunCommand(doveadm + " expunge -u " + kUser + " mailbox INBOX uid 5");
            });
    };
    size_t records = 0;
    // A message that a client removed is not a failed write, so the run still succeeds, and its
    // items still get their records.
    EXPECT_TRUE(host.Run(
        source, options, [&](const ItemRecord&) { ++records; }, [](const std::string&) {}));
    // In the order many is 1001, big 2, deleted 3, and broken and header-only 1 each: 1008
    // together.
    EXPECT_EQ(1 + 1001 + 2 + 1 + 3u, records);
    bool noted = false;
    for (const std::string& n : source.Notes())
        noted = noted || n.find("INBOX/5: expunged during the pass") != std::string::npos;
    EXPECT_TRUE(noted);

    std::string out;
    testsupport::RunCommand(
        doveadm + " -f tab fetch -u " + kUser + " 'uid flags size.physical' mailbox INBOX all", &out);
    const std::string keyword = DovecotSource::Keyword(version);
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string uid = std::to_string(i + 1) + "\t";
        // The newline before and the tab after the uid pin the match to the start of a row, so 1
        // does not match 11. The first row is also preceded by a newline, as a line of column
        // names comes before it.
        size_t at = out.find("\n" + uid);
        if (!cases[i].keyword) {
            EXPECT_EQ(std::string::npos, at) << out; // gone, and not written back
            continue;
        }
        ASSERT_NE(std::string::npos, at) << cases[i].subject << "\n" << out;
        // The row without its newlines, so flags of a neighbouring message cannot satisfy the
        // checks.
        std::string row = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
        EXPECT_NE(std::string::npos, row.find(keyword)) << row;
        EXPECT_NE(std::string::npos, row.find("\\Seen")) << row;
    }
    // A copy written back would get the next uid, 6, which shows that no message was imported
    // anew.
    EXPECT_EQ(std::string::npos, out.find("\n6\t")) << out;
}

} // namespace
