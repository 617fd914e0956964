// The store host with a scripted module: what it reads from fixture folders and
// Maildirs, how it carries out each answer (content staged and taken only after S_OK
// with status 2, retries bounded), and how it writes messages back.
#include "standins/infostore/FixtureSource.h"
#include "standins/infostore/MaildirSource.h"
#include "standins/infostore/StoreHost.h"
#include "standins/infostore/StoreProperties.h"

#include "platform/com/Com.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using namespace infostore;

namespace {

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file,
// so a check that depends on the difference has to ask fs::exists as well.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so it is flushed and closed at the end of that statement and the
// bytes are on disk before a source loads the folder.
void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class Folder : public ::testing::Test {
protected:
    // A fixture that overrides SetUp has to call this one first; otherwise root stays an empty
    // path and the tests would work relative to the current directory.
    void SetUp() override { root = fs::path(machine.path("host-test")); }
    testsupport::TestMachine machine;
    fs::path root;
};

// ---------------------------------------------------------------- fixture folders

TEST_F(Folder, FixtureItemsReadEveryFormAndRefuseWhatTheyCannotMean) {
    // Each case is the item.json of a single item. The first mixes the accepted forms: text, a
    // number, an error code, a property given by its hexadecimal tag, and faults with and without
    // a count. The others each break one rule.
    struct Case {
        const char* json;
        // Only a fragment of the message is looked for, so the rest of its wording may change
        // without breaking the test.
        const char* error; // null: loads
    } cases[] = {
        {R"({"properties": {"PR_SUBJECT": "hi", "PR_CONTENT_LENGTH": "12", "CodePage": {"error": "0x80040102"},
             "0x66B5001F": "Inbox"}, "faults": {"WriteContent": "5", "ReadContent": {"code": "0x80004005",
             "times": "1"}}})",
         nullptr},
        {R"({"properties": {"PR_NOTHING": "x"}})", "unknown property PR_NOTHING"},
        {R"({"properties": {"PR_CONTENT_LENGTH": "twelve"}})", "is not a number"},
        {R"({"properties": {"CodePage": {"error": ""}}})", "needs an error code"},
        {R"({"faults": {"Rewind": "5"}})", "no item entry Rewind"},
        {R"({"faults": {"GetProps": "0"}})", "needs a nonzero code"},
        {R"({"content": "../outside"})", "must lie in the item's folder"},
        {R"({"fill": {"size": "99999999999"}})", "fill needs"},
        {R"({"properties": )", "item.json"},
    };
    for (const Case& c : cases) {
        // Without this the files of the previous case would still lie in the folder when the next
        // one loads.
        fs::remove_all(root);
        WriteFile(root / "one" / "item.json", c.json);
        // The content file is there in every case, so a refusal can only come from item.json. The
        // first case does not mention it and still expects its bytes, which shows that it is
        // picked up by default.
        WriteFile(root / "one" / "content", "bytes");
        FixtureSource source;
        std::string why;
        bool loaded = source.Load(root.string(), "", &why);
        if (!c.error) {
            // The assertion has to stop the test here, because the at(0) lookups that follow need
            // a loaded message with an item.
            ASSERT_TRUE(loaded) << why;
            const StoreItemData& item = source.Messages().at(0).items.at(0);
            EXPECT_EQ("bytes", item.content);
            EXPECT_EQ(L"hi", item.properties.at(StoreTag("PR_SUBJECT")).text);
            EXPECT_EQ(12, item.properties.at(StoreTag("PR_CONTENT_LENGTH")).number);
            EXPECT_EQ(ItemProperty::Error, item.properties.at(StoreTag("CodePage")).kind);
            // The code is above the largest int32_t, so it is held as a negative number:
            // 0x80040102 becomes -2147221246. The cast brings the expected value into the same
            // form.
            EXPECT_EQ(int32_t(0x80040102), item.properties.at(StoreTag("CodePage")).number);
            EXPECT_EQ(L"Inbox", item.properties.at(0x66B5001F).text);
            EXPECT_EQ(5, item.faults.at(ItemOp::WriteContent).code);
            // A fault written as a bare code has no count and loads as -1, while the object form
            // for ReadContent carries its own count of 1.
            EXPECT_EQ(-1, item.faults.at(ItemOp::WriteContent).times);
            EXPECT_EQ(1, item.faults.at(ItemOp::ReadContent).times);
        } else {
            EXPECT_FALSE(loaded) << c.json;
            EXPECT_NE(std::string::npos, why.find(c.error)) << why;
        }
    }
}

// ---------------------------------------------------------------- the host

class Host : public Folder {
protected:
    // COM is initialised before the module is loaded and started, and TearDown undoes this in
    // reverse. Vendor and version are handed back by Init, so the values checked here show that
    // the scripted module answered.
    void SetUp() override {
        Folder::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        std::string why;
        ASSERT_TRUE(host.Load(testsupport::BinPath("InfostoreDoubles.so"), &why)) << why;
        std::string vendor;
        uint32_t version = 0;
        ASSERT_EQ(0, host.Init(64, &vendor, &version));
        EXPECT_EQ("Scripted", vendor);
        EXPECT_EQ(9u, version);
    }
    void TearDown() override {
        host.Term();
        // Counted after Term, so memory that the module gives back only while shutting down is not
        // reported as outstanding.
        EXPECT_EQ(0, host.AllocatorOutstanding());
        CoUninitialize();
    }
    // Runs the whole source and returns the records by item name. Two records with one name would
    // collapse into one, which the callers notice by comparing the number of records. The result
    // of host.Run is passed on only when written is given.
    std::map<std::string, ItemRecord> Run(ItemSource& source, unsigned threads = 4, bool* written = nullptr) {
        HostOptions options;
        options.threads = threads;
        // Three tries is the bound that the scripts in the tests play against: fail=2 still
        // succeeds on the last try, fail=9 does not.
        options.tries = 3;
        options.retryDelayMs = 10;
        std::map<std::string, ItemRecord> records;
        std::mutex lock;
        bool ok = host.Run(
            source, options,
            [&](const ItemRecord& r) {
                // Records may arrive from several worker threads at once, and the map must not be
                // changed by two of them together.
                std::lock_guard<std::mutex> g(lock);
                records[r.name] = r;
            },
            [](const std::string&) {});
        if (written)
            *written = ok;
        return records;
    }
    StoreHost host;
};

TEST_F(Host, AnswersAreCarriedOutAndStagedContentIsTakenOnlyAfterSuccess) {
    // The subject is the script that the module follows for the item. In c-retried two tries fail
    // and the third answers status 0, hence pass after 3 tries. In b-failed-write BAD is staged
    // with status 2, but the write fails on every try, so the old content stays and the item ends
    // unscanned.
    struct Case {
        const char* name;
        const char* subject;
        const char* status;  // as the record says
        const char* content; // the item's content afterwards, null when deleted
        const char* newName; // null: none
        unsigned tries;
        const char* virus;
    } cases[] = {
        {"a-replace", "status=2 content=NEW name=n.txt", "replace", "NEW", "n.txt", 1, ""},
        {"b-failed-write", "content=BAD status=2 failwrite", "unscanned", "old", nullptr, 3, ""},
        {"c-retried", "fail=2 status=0", "pass", "old", nullptr, 3, ""},
        {"d-delete", "status=3 content=X", "delete", nullptr, nullptr, 1, ""},
        {"e-block", "status=1 text=Virus", "block", "old", nullptr, 1, "Virus"},
        {"f-written-but-passed", "content=X status=0", "pass", "old", nullptr, 1, ""},
        {"g-given-up", "fail=9", "unscanned", "old", nullptr, 3, ""},
    };
    for (const Case& c : cases) {
        // The subject is pasted between JSON quotes without escaping, so a script in the table
        // must not contain a quote or a backslash.
        WriteFile(root / "in" / c.name / "item.json",
                  std::string(R"({"properties": {"PR_SUBJECT": ")") + c.subject + "\"}}");
        WriteFile(root / "in" / c.name / "content", "old");
    }
    FixtureSource source;
    std::string why;
    ASSERT_TRUE(source.Load((root / "in").string(), (root / "out").string(), &why)) << why;
    auto records = Run(source);
    ASSERT_EQ(std::size(cases), records.size());
    for (const Case& c : cases) {
        // The index operator would add an empty record for an unknown name; the status check on
        // the formatted line then fails for it.
        const ItemRecord& r = records[c.name];
        std::string line = FormatRecord(r);
        // Position 0 ties the match to the start of the line, and the trailing space keeps a
        // status from matching a longer word that begins with it.
        EXPECT_EQ(0u, line.find(std::string("item \"") + c.name + "\" " + c.status + " ")) << line;
        EXPECT_EQ(c.tries, r.outcome.tries) << line;
        EXPECT_EQ(c.virus, r.outcome.virusText) << line;
        fs::path out = root / "out" / (std::string(c.name) + ".content");
        if (c.content) {
            // The output folder also receives the content of items that were not changed, so "old"
            // is expected here for every item that is neither replaced nor deleted.
            EXPECT_EQ(c.content, ReadFile(out)) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(out)) << c.name;
            EXPECT_EQ("-", r.contentMd5);
        }
        fs::path name = root / "out" / (std::string(c.name) + ".name");
        // Both sides become an empty string when no new name is expected and no .name file exists,
        // so one comparison covers items with and without a new name.
        EXPECT_EQ(c.newName ? c.newName : "", fs::exists(name) ? ReadFile(name) : std::string()) << c.name;
    }
    EXPECT_NE(std::string::npos, FormatRecord(records["a-replace"]).find(" name \"n.txt\" md5 "));
}

// ---------------------------------------------------------------- Maildirs

const char kMessage[] = "From: Bob <bob@test.local>\r\n"
                        "To: Alice <alice@test.local>, carol@test.local\r\n"
                        "Cc: dave@test.local\r\n"
                        "Subject: %SUBJECT%\r\n"
                        "MIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                        "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello there\r\n"
                        "--b1\r\nContent-Type: text/plain; name=\"a.txt\"\r\n"
                        "Content-Disposition: attachment; filename=\"a.txt\"\r\n\r\nfirst\r\n"
                        "--b1\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Disposition: attachment; filename=\"b.bin\"\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\nc2Vjb25k\r\n"
                        "--b1--\r\n";

std::string Message(const std::string& subject) {
    std::string text = kMessage;
    // The placeholder %SUBJECT% is 9 characters long and occurs once in the template.
    text.replace(text.find("%SUBJECT%"), 9, subject);
    return text;
}

std::vector<fs::path> Files(const fs::path& folder) {
    std::vector<fs::path> files;
    // With the error code a folder that does not exist gives an empty list instead of an
    // exception. The sort is needed because directory iteration has no defined order.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST_F(Folder, MaildirMessagesBecomeABodyItemAndOneItemPerAttachment) {
    WriteFile(root / "alice" / "cur" / "1.host:2,S", Message("hello"));
    fs::create_directories(root / "alice" / "new");
    MaildirSource source;
    std::string why;
    ASSERT_TRUE(source.Load((root / "alice").string(), &why)) << why;
    ASSERT_EQ(1u, source.Messages().size());
    const auto& items = source.Messages()[0].items;
    ASSERT_EQ(3u, items.size());
    // The body comes first, then the attachments numbered from 1 with their file names after the
    // colon.
    struct Expect {
        const char* name;
        const char* content;
        const wchar_t* file;
        const wchar_t* type;
    } expect[] = {{"1.host:2,S/body", "Hello there", L"", L"text/plain"},
                  {"1.host:2,S/1:a.txt", "first", L"a.txt", L"text/plain"},
                  {"1.host:2,S/2:b.bin", "second", L"b.bin", L"application/octet-stream"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(expect[i].name, items[i].name);
        EXPECT_EQ(expect[i].content, items[i].content) << expect[i].name;
        const auto& p = items[i].properties;
        EXPECT_EQ(expect[i].file, p.at(StoreTag("PR_ATTACH_FILENAME")).text);
        EXPECT_EQ(expect[i].type, p.at(StoreTag("ContentType")).text);
        // The length is that of the decoded content: "second" counts 6 bytes, although its base64
        // text in the message has 8.
        EXPECT_EQ(int32_t(std::strlen(expect[i].content)), p.at(StoreTag("PR_CONTENT_LENGTH")).number);
        EXPECT_EQ(L"hello", p.at(StoreTag("PR_SUBJECT")).text);
        EXPECT_EQ(L"alice@test.local;carol@test.local", p.at(StoreTag("PR_DISPLAY_TO")).text);
        EXPECT_EQ(L"dave@test.local", p.at(StoreTag("PR_DISPLAY_CC")).text);
        // The property has to be present with empty text, since at() throws for a missing one. The
        // recipients appear under PR_DISPLAY_TO instead.
        EXPECT_EQ(L"", p.at(StoreTag("PR_ADDR_TO")).text);
        EXPECT_EQ(L"bob@test.local", p.at(StoreTag("PR_SENDER_EMAIL_ADDRESS")).text);
        EXPECT_EQ(L"Bob", p.at(StoreTag("PR_SENDER_NAME")).text);
        EXPECT_EQ(L"alice", p.at(StoreTag("MessageMailbox")).text);
        EXPECT_EQ(L"Inbox", p.at(StoreTag("MessageFolder")).text);
    }
    // 65001 is the code page number of UTF-8, which the text part names as its charset.
    EXPECT_EQ(65001, items[0].properties.at(StoreTag("CodePage")).number);
}

TEST_F(Host, MaildirMessagesAreRewrittenThroughTmpAndNeverLost) {
    const fs::path box = root / "alice";
    struct Case {
        const char* file;
        // All three items of a message share its subject, so a prefix such as a.txt: or body: aims
        // an answer at one of them.
        const char* subject;
        // After the run: the message's file stays as it was, is replaced, or is gone.
        enum { Same, Rewritten, Gone } outcome;
        // Fragments to find or miss in the rewritten file. UkVQTEFDRUQ= is REPLACED in base64;
        // c2Vjb25k is the deleted attachment and "first" the text that was replaced.
        std::vector<std::string> present, absent;
    } cases[] = {
        {"1.host:2,S", "clean", Case::Same, {}, {}},
        {"2.host:2,RS",
         "a.txt:status=2 a.txt:content=REPLACED a.txt:name=a.txt.txt b.bin:status=3",
         Case::Rewritten,
         {"a.txt.txt", "UkVQTEFDRUQ=", "Hello there"},
         {"filename=b.bin", "c2Vjb25k", "first"}},
        {"3.host:2,", "body:status=3", Case::Gone, {}, {}},
        {"4.host:2,S", "b.bin:status=1", Case::Same, {}, {}},
        {"5.host:2,S", "a.txt:fail=9", Case::Same, {}, {}},
    };
    for (const Case& c : cases)
        WriteFile(box / "cur" / c.file, Message(c.subject));
    fs::create_directories(box / "new");
    fs::create_directories(box / "tmp");
    MaildirSource source;
    std::string why;
    ASSERT_TRUE(source.Load(box.string(), &why)) << why;
    bool written = false;
    auto records = Run(source, 3, &written);
    EXPECT_TRUE(written);
    // Five messages with a body and two attachments each give 15 records.
    EXPECT_EQ(15u, records.size());
    // A file still in tmp/ would be a rewrite that was begun but never moved into place.
    EXPECT_TRUE(Files(box / "tmp").empty());
    std::vector<fs::path> files = Files(box / "cur");
    for (const Case& c : cases) {
        bool same = fs::exists(box / "cur" / c.file);
        // Rewritten and Gone both lose the old file name. They are told apart below, where exactly
        // one new file may exist: a deleted message that left a file behind would make it two.
        EXPECT_EQ(c.outcome == Case::Same, same) << c.file;
        if (same) {
            EXPECT_EQ(Message(c.subject), ReadFile(box / "cur" / c.file)) << c.file;
        }
    }
    // The rewritten message: a new name in cur/ with the old flags.
    std::vector<fs::path> rewritten;
    for (const fs::path& f : files)
        if (f.filename().string().find(".host:") == std::string::npos)
            rewritten.push_back(f);
    ASSERT_EQ(1u, rewritten.size());
    // The last 5 characters are the flags suffix, carried over from 2.host:2,RS.
    EXPECT_EQ(":2,RS", rewritten[0].filename().string().substr(rewritten[0].filename().string().size() - 5));
    std::string text = ReadFile(rewritten[0]);
    for (const std::string& s : cases[1].present)
        EXPECT_NE(std::string::npos, text.find(s)) << s << "\n" << text;
    for (const std::string& s : cases[1].absent)
        EXPECT_EQ(std::string::npos, text.find(s)) << s << "\n" << text;
    // Message 5 ran out of tries on this attachment, so its file stays untouched and the record
    // says unscanned. The closing quote in the search ties the status to the end of the item name.
    EXPECT_NE(std::string::npos, FormatRecord(records["5.host:2,S/1:a.txt"]).find("\" unscanned "));
}

} // namespace
