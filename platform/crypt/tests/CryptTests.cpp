/*
 * Checks data protection, machine seals and digests through their public functions, using the real
 * key file under the current machine root. Protect and Unprotect turn the pointer-based calls into
 * plain values, so most tests protect a text, change one condition and compare the resulting error
 * or text. Two tests switch to another machine root for a while and must restore the first one
 * before they end.
 */
#include "platform/crypt/Crypt.h"

#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Memory.h"
#include "platform/base/WinError.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

namespace {

std::wstring Entropy() {
    return L"{0F6C2E53-6A3B-4C47-9E1D-2B8A5F7C9D10}";
}

// The blob points into text and copies nothing, so the string must outlive it. The const_cast is
// needed because DATA_BLOB has no const form.
DATA_BLOB Blob(const std::wstring& text) {
    // Wide text as UTF-16 code units plus NUL is what the callers protect; the layer
    // only sees bytes, so any byte string does here.
    DATA_BLOB b;
    // The terminator is counted, so Unprotect can read the result as a C string and even an empty
    // text protects one wchar_t.
    b.cbData = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    b.pbData = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(text.c_str()));
    return b;
}

struct Protected {
    std::vector<BYTE> bytes;
};

// Machine scope is the default here. Unprotect needs no matching flag, because the scope is read
// from the blob.
Protected Protect(const std::wstring& text, const std::wstring& entropy, const wchar_t* description,
                  DWORD flags = CRYPTPROTECT_LOCAL_MACHINE) {
    DATA_BLOB in = Blob(text);
    DATA_BLOB ent = Blob(entropy);
    DATA_BLOB out{};
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // If the call fails, out stays zeroed and the result is empty.
    EXPECT_TRUE(CryptProtectData(&in, description, &ent, nullptr, nullptr, flags, &out));
    Protected p;
    p.bytes.assign(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return p;
}

// Decrypts; returns the last error (0 on success) and fills text and description.
DWORD Unprotect(const std::vector<BYTE>& bytes, const std::wstring& entropy, std::wstring* text,
                std::wstring* description) {
    DATA_BLOB in{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
    DATA_BLOB ent = Blob(entropy);
    DATA_BLOB out{};
    LPWSTR desc = nullptr;
    // Cleared first, so that an error left by an earlier call cannot be taken for this one.
    SetLastError(0);
    // The description is requested only when the caller wants it; otherwise desc stays null and
    // the LocalFree below does nothing.
    if (!CryptUnprotectData(&in, description ? &desc : nullptr, &ent, nullptr, nullptr, 0, &out))
        return GetLastError();
    // Reads up to the NUL that Blob included in the protected bytes.
    if (text)
        *text = std::wstring(reinterpret_cast<wchar_t*>(out.pbData));
    if (description)
        *description = desc;
    LocalFree(out.pbData);
    LocalFree(desc);
    return 0;
}

TEST(CryptProtectData, RoundTripKeepsTextAndDescription) {
    // The texts run from a lone terminator to 5001 wide characters, with letters outside ASCII
    // between.
    for (const std::wstring& text : {std::wstring(), std::wstring(L"p"),
                                     std::wstring(L"s3cr\u00e9t w\u00f6rd"), std::wstring(5000, L'x')}) {
        Protected p = Protect(text, Entropy(), L"Stored secret of the settings component abc");
        std::wstring back, desc;
        ASSERT_EQ(0u, Unprotect(p.bytes, Entropy(), &back, &desc));
        EXPECT_EQ(text, back);
        EXPECT_EQ(L"Stored secret of the settings component abc", desc);
    }
}

TEST(CryptProtectData, BlobDoesNotCarryThePlainText) {
    std::wstring text = L"PlainPassword";
    Protected p = Protect(text, Entropy(), L"d");
    std::string raw(p.bytes.begin(), p.bytes.end());
    // The raw wide bytes are searched for as well as the narrow spelling, because the wide form is
    // what was actually protected.
    std::string needle(reinterpret_cast<const char*>(text.c_str()), text.size() * sizeof(wchar_t));
    EXPECT_EQ(std::string::npos, raw.find(needle));
    EXPECT_EQ(std::string::npos, raw.find("PlainPassword"));
    // Two protections of the same text differ (fresh salt and nonce).
    EXPECT_NE(p.bytes, Protect(text, Entropy(), L"d").bytes);
}

TEST(CryptUnprotectData, RefusesWrongEntropyTamperingAndGarbage) {
    Protected p = Protect(L"secret", Entropy(), L"desc");
    struct Case {
        const char* name;
        std::vector<BYTE> bytes;
        std::wstring entropy;
    };
    std::vector<Case> cases;
    cases.push_back({"other entropy", p.bytes, L"{00000000-0000-0000-0000-000000000000}"});
    // The offsets hit the magic (0), the scope (5), the salt (10), the first description byte (40)
    // and the end of the tag. The first two are refused by the header check, as scope 1 turns into
    // 0; the others fail authentication.
    for (size_t at : {size_t(0), size_t(5), size_t(10), size_t(40), p.bytes.size() - 1}) {
        Case c{"flipped byte", p.bytes, Entropy()};
        c.bytes[at] ^= 0x01;
        cases.push_back(c);
    }
    cases.push_back({"cut", std::vector<BYTE>(p.bytes.begin(), p.bytes.end() - 1), Entropy()});
    // A size of 0 is a valid argument, so this must report bad data and not a bad parameter.
    cases.push_back({"empty", {}, Entropy()});
    // 20 bytes are fewer than the 56 that a header and tag need.
    cases.push_back({"short", std::vector<BYTE>(p.bytes.begin(), p.bytes.begin() + 20), Entropy()});
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), Unprotect(c.bytes, c.entropy, nullptr, nullptr))
            << c.name;
}

TEST(CryptUnprotectData, AnotherMachineKeyCannotRead) {
    std::string first = platform::MachineRoot();
    Protected p = Protect(L"bound to this machine", Entropy(), L"desc");
    {
        // Relies on TestMachine moving the machine root to a place with a key of its own. The
        // first root is set again before the block ends.
        testsupport::TestMachine other;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), Unprotect(p.bytes, Entropy(), nullptr, nullptr));
        platform::SetMachineRoot(first);
    }
    std::wstring back;
    // The same blob opens again under the first root, which proves that the key and not the blob
    // caused the refusal.
    EXPECT_EQ(0u, Unprotect(p.bytes, Entropy(), &back, nullptr));
    EXPECT_EQ(L"bound to this machine", back);
}

TEST(MachineSeal, DependsOnDataPurposeAndMachine) {
    const std::string data = "sealed content";
    std::vector<BYTE> a, again, otherPurpose, otherData, otherMachine;
    ASSERT_TRUE(platform::MachineSeal("stamp", data.data(), data.size(), &a));
    ASSERT_TRUE(platform::MachineSeal("stamp", data.data(), data.size(), &again));
    ASSERT_TRUE(platform::MachineSeal("other", data.data(), data.size(), &otherPurpose));
    // Only the case of the last letter differs, so data.size() fits this text too.
    ASSERT_TRUE(platform::MachineSeal("stamp", "sealed contenT", data.size(), &otherData));
    EXPECT_EQ(32u, a.size());
    // A seal has no random part, unlike a protected blob, so it can be checked by making it again
    // and comparing.
    EXPECT_EQ(a, again);
    EXPECT_NE(a, otherPurpose);
    EXPECT_NE(a, otherData);
    std::string first = platform::MachineRoot();
    {
        testsupport::TestMachine other;
        ASSERT_TRUE(platform::MachineSeal("stamp", data.data(), data.size(), &otherMachine));
        platform::SetMachineRoot(first);
    }
    EXPECT_NE(a, otherMachine);
}

TEST(CryptProtectData, KeyFileIsPrivateToItsOwner) {
    // Called only so that the key file exists; the blob is dropped.
    Protect(L"x", Entropy(), L"d");
    struct stat st {};
    ASSERT_EQ(0, stat(platform::MachinePath("keys/machine.key").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(32, st.st_size);
    ASSERT_EQ(0, stat(platform::MachinePath("keys").c_str(), &st));
    // Only the bits for group and others are tested, where the file above must match 0600 exactly.
    EXPECT_EQ(0u, st.st_mode & 0077);
}

TEST(CryptProtectData, NullArgumentsFailWithInvalidParameter) {
    DATA_BLOB out{};
    EXPECT_FALSE(CryptProtectData(nullptr, L"d", nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // Three bytes announced with no pointer to them; the call has to refuse before reading.
    DATA_BLOB in{3, nullptr};
    EXPECT_FALSE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(Digests, Md5AndBase64MatchTheirStandards) {
    struct Case {
        std::string input, md5base64;
    };
    // RFC 1321 test suite digests, written in Base64.
    for (const Case& c : {Case{"", "1B2M2Y8AsgTpgAmY7PhCfg=="}, Case{"abc", "kAFQmDzST7DWlj99KOF/cg=="},
                          Case{"message digest", "+WtpfXy3k41SWi8xqvFh0A=="}}) {
        // A 16-byte digest leaves one byte over after five groups of three, hence the 24
        // characters ending in "==".
        std::vector<BYTE> d = platform::Md5(c.input.data(), c.input.size());
        EXPECT_EQ(c.md5base64, platform::Base64Encode(d.data(), d.size())) << c.input;
    }
    struct B64 {
        std::string plain, encoded;
    };
    // One, two and three bytes cover two, one and no padding characters; six bytes cover more than
    // one group.
    for (const B64& c :
         {B64{"", ""}, B64{"f", "Zg=="}, B64{"fo", "Zm8="}, B64{"foo", "Zm9v"}, B64{"foobar", "Zm9vYmFy"}}) {
        EXPECT_EQ(c.encoded, platform::Base64Encode(c.plain.data(), c.plain.size()));
        std::vector<BYTE> back;
        ASSERT_TRUE(platform::Base64Decode(c.encoded, &back)) << c.encoded;
        EXPECT_EQ(c.plain, std::string(back.begin(), back.end()));
    }
    std::vector<BYTE> bytes;
    // Three characters fail the length rule; the next text has a valid length but a character
    // outside the alphabet.
    EXPECT_FALSE(platform::Base64Decode("Zm9", &bytes));
    EXPECT_FALSE(platform::Base64Decode("Zm9*", &bytes));
}

} // namespace
