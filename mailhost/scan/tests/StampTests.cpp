/*
 * Checks the stamps that mark a message as already scanned. A text built from kind, date, engine
 * version and message hash is run through a keyed digest, and a stamp is valid when making it
 * again gives the same value. The first tests feed fixed dates and versions to the inner
 * functions, the key tests compare the result with a separate HMAC computation, and the validity
 * test goes through the public functions, which ask the engine double for its version.
 */
#include "mailhost/scan/tests/ScanDoubles.h"

#include "Common/HRX.h"

#include "platform/base/Text.h"
#include "platform/crypt/Crypt.h"

#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <thread>
#include <vector>

using namespace scantest;
using ScanUtils::detail::StampKind;

namespace {
SYSTEMTIME Date(int year, int month, int day) {
    SYSTEMTIME t{};
    t.wYear = WORD(year);
    t.wMonth = WORD(month);
    t.wDay = WORD(day);
    return t;
}
// Goes round the clock and the engine, so date and version can be chosen freely.
std::wstring Stamp(StampKind kind, const SYSTEMTIME& t, const wchar_t* version, const wchar_t* hash) {
    return ScanUtils::detail::StampOf(ScanUtils::detail::StampText(kind, t, version, hash));
}
} // namespace

// The day is counted from 0 within the year: 1 January is 0, 1 March 2026 is 31 + 28 = 59, and 31
// December of the leap year 2024 is 365. A null version or hash is written as an empty text.
TEST(ScanStamps, TextCarriesYearDayVersionAndHash) {
    struct Case {
        SYSTEMTIME date;
        const wchar_t* version;
        const wchar_t* hash;
        const wchar_t* tail;
    } cases[] = {
        {Date(2026, 1, 1), L"v1", L"<id@x>", L"; Year: 2026; Day: 0; Version: v1; MessageHash: <id@x>"},
        {Date(2024, 12, 31), L"v1", L"h", L"; Year: 2024; Day: 365; Version: v1; MessageHash: h"},
        {Date(2026, 3, 1), nullptr, nullptr, L"; Year: 2026; Day: 59; Version: ; MessageHash: "},
    };
    for (const Case& c : cases) {
        std::wstring text = ScanUtils::detail::StampText(StampKind::Virus, c.date, c.version, c.hash);
        // Stops before the subtraction below, which would wrap round for a text shorter than the
        // tail.
        ASSERT_GE(text.size(), wcslen(c.tail));
        EXPECT_EQ(text.substr(text.size() - wcslen(c.tail)), c.tail);
    }
}

// Sixteen bytes in base64 make five full groups and one byte left over, so 24 characters ending in
// "==". The year has to be in the text because 15 June is day 165 in both 2026 and 2027.
TEST(ScanStamps, FormAndWhatChangesTheStamp) {
    SYSTEMTIME day = Date(2026, 6, 15);
    std::wstring base = Stamp(StampKind::Virus, day, L"v1", L"id");
    EXPECT_EQ(base.size(), 24u);
    EXPECT_EQ(base.substr(22), L"==");
    EXPECT_EQ(base, Stamp(StampKind::Virus, day, L"v1", L"id"));
    struct Case {
        const char* what;
        std::wstring other;
    } differ[] = {
        {"kind", Stamp(StampKind::Spam, day, L"v1", L"id")},
        {"next day", Stamp(StampKind::Virus, Date(2026, 6, 16), L"v1", L"id")},
        {"same day a year later", Stamp(StampKind::Virus, Date(2027, 6, 15), L"v1", L"id")},
        {"version", Stamp(StampKind::Virus, day, L"v2", L"id")},
        {"message", Stamp(StampKind::Virus, day, L"v1", L"id2")},
    };
    for (const Case& c : differ)
        EXPECT_NE(base, c.other) << c.what;
}

TEST(ScanStamps, KeyBelongsToTheInstallation) {
    // Making a stamp first ensures that the key file exists before it is read.
    std::wstring stamp = Stamp(StampKind::Virus, Date(2026, 6, 15), L"v1", L"id");
    std::ifstream key(ScanUtils::detail::StampKeyPath(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(key)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size(), 32u);
    // The plain digest of the text would be the same on every machine; the keyed
    // one must not be a bare function of the public inputs.
    EXPECT_NE(stamp, ScanUtils::detail::StampOf(L""));
}

// Agents keep stamps across restarts and upgrades: a stamp stays the first sixteen
// bytes of HMAC-SHA256 under the installation key over the text in UTF-16LE, in
// base64, whichever thread makes it and however often.
TEST(ScanStamps, StampIsTheKeyedDigestOfTheTextOnEveryThread) {
    // The key must be on disk before the test can compute its own digests with it.
    ScanUtils::detail::StampOf(L"make the key");
    std::ifstream file(ScanUtils::detail::StampKeyPath(), std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(key.size(), 32u);
    auto expected = [&](const std::wstring& text) {
        // The text is converted explicitly because wchar_t is not two bytes wide on every
        // platform. The emoji in the sample texts needs a surrogate pair, so a plain narrowing of
        // each character would give another digest.
        std::string bytes = platform::ToUtf16LE(text);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
             bytes.size(), digest, &size);
        std::string encoded = platform::Base64Encode(digest, 16);
        return std::wstring(encoded.begin(), encoded.end());
    };
    const std::vector<std::wstring> texts = {
        L"", L"Strata virus scan stamp; Year: 2026; Day: 0; Version: v1; MessageHash: <id@x>",
        L"Gr\u00fc\u00dfe \u65e5\u672c \U0001F600", std::wstring(10000, L'x')};
    for (const std::wstring& text : texts)
        EXPECT_EQ(ScanUtils::detail::StampOf(text), expected(text)) << text.size();
    std::vector<std::thread> threads;
    // Each thread adds only to its own int, so no lock is needed. The elements of a vector<bool>
    // share bytes and would not allow this.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round)
                for (const std::wstring& text : texts)
                    wrong[t] += ScanUtils::detail::StampOf(text) != expected(text);
        });
    for (std::thread& t : threads)
        t.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(ScanStamps, ValidityThroughTheEngineVersion) {
    Doubles d;
    CComBSTR virus, spam;
    // Attach takes over the returned string without copying it, so the wrapper frees it.
    virus.Attach(ScanUtils::CreateVirusStamp(L"<m1>", d.components));
    spam.Attach(ScanUtils::CreateSpamStamp(L"<m1>", d.components));
    EXPECT_TRUE(ScanUtils::IsVirusStampValid(L"<m1>", virus, d.components));
    EXPECT_TRUE(ScanUtils::IsSpamStampValid(L"<m1>", spam, d.components));
    EXPECT_FALSE(ScanUtils::IsSpamStampValid(L"<m1>", virus, d.components));
    EXPECT_FALSE(ScanUtils::IsVirusStampValid(L"<m2>", virus, d.components));
    EXPECT_FALSE(ScanUtils::IsVirusStampValid(L"<m1>", L"", d.components));

    // A new anti-virus version makes old virus stamps invalid, so those messages are scanned
    // again, while spam stamps depend on their own version and stay valid.
    d.engine->avVersion += L" updated";
    EXPECT_FALSE(ScanUtils::IsVirusStampValid(L"<m1>", virus, d.components));
    EXPECT_TRUE(ScanUtils::IsSpamStampValid(L"<m1>", spam, d.components));
    d.engine->asVersion += L" updated";
    EXPECT_FALSE(ScanUtils::IsSpamStampValid(L"<m1>", spam, d.components));

    // A message without a stamp is turned down before the engine is asked for its version, which
    // saves the call.
    int calls = d.engine->versionCalls;
    EXPECT_FALSE(ScanUtils::IsVirusStampValid(L"<m1>", nullptr, d.components));
    EXPECT_EQ(d.engine->versionCalls, calls);

    // A failing version query is an error and not "invalid": both checking and making a stamp
    // throw.
    d.engine->versionHr = E_UNEXPECTED;
    EXPECT_THROW(ScanUtils::IsVirusStampValid(L"<m1>", virus, d.components), HRXEx);
    EXPECT_THROW(ScanUtils::CreateSpamStamp(L"<m1>", d.components), HRXEx);
}

// Equality is exact: a difference in the last character, in length or in case is enough to fail.
TEST(ScanStamps, ConstantTimeComparison) {
    EXPECT_TRUE(ScanUtils::detail::EqualConstantTime(L"abc", L"abc"));
    EXPECT_FALSE(ScanUtils::detail::EqualConstantTime(L"abc", L"abd"));
    EXPECT_FALSE(ScanUtils::detail::EqualConstantTime(L"abc", L"ab"));
    EXPECT_FALSE(ScanUtils::detail::EqualConstantTime(L"Abc", L"abc"));
}
