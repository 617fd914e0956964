/*
 * Checks version blocks, the record parser, module lookup and string tables, mostly against the
 * ResourceProbe.so module. The version tests read images from disk: BlockOf makes the size call
 * and then the read call, and Field looks up one string in the result. The module and string tests
 * first map the probe with LoadProbe, look up its handle by name or address, and unload it at the
 * end.
 */
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/resources/Module.h"
#include "platform/resources/ResourceBlob.h"
#include "platform/resources/Strings.h"
#include "platform/resources/Version.h"
#include "testsupport/TestMachine.h"

#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::wstring ProbePath() {
    return platform::FromUtf8(testsupport::BinPath("ResourceProbe.so"));
}

std::wstring Field(const std::vector<unsigned char>& block, const std::wstring& name) {
    wchar_t* value = nullptr;
    UINT length = 0;
    std::wstring query = L"\\StringFileInfo\\040904b0\\" + name;
    if (!VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<LPVOID*>(&value), &length) || !value)
        return L"<none>";
    // The reported length includes the terminator: "Norvane" must give 8.
    EXPECT_EQ(length, std::wcslen(value) + 1) << platform::ToUtf8(name);
    return value;
}

std::vector<unsigned char> BlockOf(const std::wstring& path) {
    // Starts at 1 so that the check for 0 proves the call wrote to it.
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<unsigned char> block(size);
    // With size 0 the vector stays empty, and callers test for that before they query it.
    if (size) {
        EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    }
    return block;
}

// The caller must dlclose the result once it has finished with handles and strings from the
// module.
void* LoadProbe() {
    // RTLD_NOW resolves function symbols at load time, so an unresolved one fails here and not at
    // a later call.
    void* module = dlopen(testsupport::BinPath("ResourceProbe.so").c_str(), RTLD_NOW);
    EXPECT_NE(module, nullptr) << dlerror();
    return module;
}

} // namespace

// Nine fields have values and three have none; the comma and semicolon in Comments must come
// through unchanged.
TEST(VersionBlock, ReadsEveryFieldOfAFileWithoutLoadingIt) {
    std::vector<unsigned char> block = BlockOf(ProbePath());
    ASSERT_FALSE(block.empty());
    struct Case {
        const wchar_t* name;
        std::wstring value;
    } cases[] = {
        {L"CompanyName", L"Norvane"},
        {L"ProductName", L"Kyrix Strata Suite"},
        {L"FileDescription", L"Resource probe, for tests"},
        {L"Comments", L"a, b; c"},
        {L"OriginalFilename", L"ResourceProbe.so"},
        {L"InternalName", L"ResourceProbe"},
        {L"LegalCopyright", L"Copyright (c) Norvane"},
        {L"FileVersion", L"8.2.1.0"},
        {L"ProductVersion", L"8.2.1.0"},
        {L"PrivateBuild", L"<none>"},
        {L"SpecialBuild", L"<none>"},
        {L"LegalTrademarks", L"<none>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Field(block, c.name), c.value) << platform::ToUtf8(c.name);

    // The code page in upper case, as some callers write it, finds the same strings.
    wchar_t* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\ProductName",
                               reinterpret_cast<LPVOID*>(&value), &length));
    EXPECT_STREQ(value, L"Kyrix Strata Suite");
    // The field exists, but under another translation, so the full key does not match.
    EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\04070000\\ProductName",
                                reinterpret_cast<LPVOID*>(&value), &length));
    // The successful query above left 19 here; a failed query must reset it.
    EXPECT_EQ(length, 0u);
}

TEST(VersionBlock, WindowsImageNamesFindTheImagesOfThisPlatform) {
    std::wstring probe = ProbePath();
    // Cuts off ".so", leaving a stem to which other extensions can be added.
    std::wstring stem = probe.substr(0, probe.size() - 3);
    EXPECT_GT(GetFileVersionInfoSizeW((stem + L".dll").c_str(), nullptr), 0u);
    EXPECT_GT(GetFileVersionInfoSizeW((stem + L".DLL").c_str(), nullptr), 0u);
    // A program has no extension here, so "reg.exe" must lead to "reg".
    std::wstring program = platform::FromUtf8(testsupport::BinPath("reg"));
    EXPECT_GT(GetFileVersionInfoSizeW((program + L".exe").c_str(), nullptr), 0u);
    // An extension without a mapping is left in place, and no file has that name.
    EXPECT_EQ(GetFileVersionInfoSizeW((stem + L".sys").c_str(), nullptr), 0u);
}

TEST(VersionBlock, TranslationAndFixedInformation) {
    std::vector<unsigned char> block = BlockOf(ProbePath());
    ASSERT_FALSE(block.empty());
    // Reads the stored DWORD as two words; in little-endian memory the low word, the language,
    // comes first.
    struct Translation {
        WORD language, codePage;
    }* translation = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<LPVOID*>(&translation), &length));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation->language, 0x0409);
    EXPECT_EQ(translation->codePage, 0x04b0);

    VS_FIXEDFILEINFO* fixed = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &length));
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed->dwFileVersionMS, (8u << 16) | 2u);
    EXPECT_EQ(fixed->dwFileVersionLS, (1u << 16) | 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwFileType, VFT_DLL);

    // A block copied elsewhere still answers: it holds no pointers.
    std::vector<unsigned char> copy = block;
    // Zeroing the original would break the copy's answers if they still depended on it.
    block.assign(block.size(), 0);
    EXPECT_EQ(Field(copy, L"CompanyName"), L"Norvane");
}

TEST(VersionBlock, FilesWithoutABlockGiveNone) {
    testsupport::TestMachine machine;
    std::string notElf = machine.path("text.so");
    // The text is long enough to hold an ELF header, so its content and not its length must cause
    // the refusal.
    std::ofstream(notElf) << "just text, longer than an ELF header would be............................";
    std::string truncated = machine.path("cut.so");
    {
        // The first half still begins with the ELF header, and the expected error is a missing
        // block, not a bad format. The inner scope closes the output stream, so the bytes are on
        // disk before the file is read.
        std::ifstream in(testsupport::BinPath("ResourceProbe.so"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    char self[4096] = {};
    // readlink adds no terminator; the zeroed array and the spare byte supply it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The test program itself serves as a valid image without a block, and the machine's root as a
    // directory.
    struct Case {
        std::string path;
        DWORD error;
    } cases[] = {
        {self, ERROR_RESOURCE_TYPE_NOT_FOUND},      {notElf, ERROR_BAD_FORMAT},
        {truncated, ERROR_RESOURCE_TYPE_NOT_FOUND}, {machine.path("missing.so"), ERROR_FILE_NOT_FOUND},
        {machine.root(), ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        // Cleared so that an error left by the previous case cannot satisfy the check.
        SetLastError(0);
        DWORD handle = 0;
        EXPECT_EQ(GetFileVersionInfoSizeW(platform::FromUtf8(c.path).c_str(), &handle), 0u) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
}

TEST(VersionBlock, MalformedBlobsAreRefused) {
    // The explicit length keeps the trailing NUL, which is part of the 12-byte magic.
    const std::string magic("STRATARSRC1\0", 12);
    auto withLength = [&](uint32_t n, const std::string& payload) {
        std::string b = magic;
        // Writes the length low byte first: 100 becomes 64 00 00 00 in hex.
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        return b + payload;
    };
    // A record is a key and a value, each ended by a NUL, so the eight-byte payload holds two.
    // Refused blobs must also leave no records behind.
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        size_t records;
    } cases[] = {
        {"empty", "", false, 0},
        {"bad magic", withLength(0, "").replace(0, 1, "X"), false, 0},
        {"no payload", withLength(0, ""), true, 0},
        {"two records", withLength(8, std::string("T\0a\0K\0b\0", 8)), true, 2},
        {"length past the end", withLength(100, std::string("T\0a\0", 4)), false, 0},
        {"value without its NUL", withLength(3, std::string("T\0a", 3)), false, 0},
        {"key without its NUL", withLength(1, "T"), false, 0},
    };
    for (const Case& c : cases) {
        platform::resources::Records records;
        EXPECT_EQ(platform::resources::ParseBlob(c.bytes, &records), c.ok) << c.name;
        EXPECT_EQ(records.size(), c.records) << c.name;
    }
}

TEST(Modules, HandleFileNameAndAddressAgree) {
    void* library = LoadProbe();
    ASSERT_NE(library, nullptr);
    // The function returns its own address, which lies inside the probe and so identifies that
    // module.
    auto anchor = reinterpret_cast<const void* (*)()>(dlsym(library, "ResourceProbeAnchor"));
    ASSERT_NE(anchor, nullptr);
    HMODULE probe = platform::ModuleOfAddress(anchor());
    ASSERT_NE(probe, nullptr);
    // The Windows name, a bare lower-case name and the real file name must all give one handle.
    EXPECT_EQ(GetModuleHandleW(L"ResourceProbe.dll"), probe);
    EXPECT_EQ(GetModuleHandleW(L"resourceprobe"), probe);
    EXPECT_EQ(GetModuleHandleW(L"ResourceProbe.so"), probe);
    EXPECT_EQ(GetModuleHandleW(L"NoSuchModule.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    wchar_t path[4096];
    DWORD n = GetModuleFileNameW(probe, path, 4096);
    EXPECT_EQ(std::wstring(path, n), ProbePath());

    HMODULE self = GetModuleHandleW(nullptr);
    // A function of this test program belongs to the main program, whose handle a NULL name
    // returns.
    EXPECT_EQ(platform::ModuleOfAddress(reinterpret_cast<const void*>(&LoadProbe)), self);
    EXPECT_NE(self, probe);
    n = GetModuleFileNameW(nullptr, path, 4096);
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(platform::ToUtf8(std::wstring(path, n)), exe);

    wchar_t small[5];
    SetLastError(0);
    // When the path does not fit, the result is the buffer size, and the buffer holds four
    // characters and a terminator.
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::wstring(small), platform::FromUtf8(std::string(exe, 4)));
    // An arbitrary value that is no module handle gives length 0.
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x10), path, 4096), 0u);
    EXPECT_EQ(platform::ModuleOfAddress(nullptr), nullptr);
    dlclose(library);
}

TEST(Strings, LoadStringCopiesOrPointsAtTheText) {
    void* library = LoadProbe();
    ASSERT_NE(library, nullptr);
    // The lookup by name relies on LoadProbe having mapped the module first.
    HMODULE probe = GetModuleHandleW(L"ResourceProbe");
    ASSERT_NE(probe, nullptr);
    // The last text checks that a backslash followed by "u00e9" stays six characters while a real
    // accented letter also survives.
    struct Case {
        UINT id;
        const wchar_t* text;
    } cases[] = {
        {100, L"Kyrix Strata Suite"},
        {101, L"Kyrix Strata Suite Core On-Access Anti-Virus Monitor"},
        {102, L"Line one\r\nLine two\ttabbed \\ done"},
        {7, L"\\u00e9 stays as written: \u00e9"},
    };
    for (const Case& c : cases) {
        wchar_t buffer[128];
        EXPECT_EQ(LoadStringW(probe, c.id, buffer, 128), static_cast<int>(std::wcslen(c.text)));
        EXPECT_STREQ(buffer, c.text);
        const wchar_t* direct = nullptr;
        // With size 0 the buffer argument is really the address of a pointer, hence the cast.
        EXPECT_EQ(LoadStringW(probe, c.id, reinterpret_cast<LPWSTR>(&direct), 0),
                  static_cast<int>(std::wcslen(c.text)));
        ASSERT_NE(direct, nullptr);
        EXPECT_STREQ(direct, c.text);
    }
    wchar_t small[6];
    // Six places hold five characters and the terminator.
    EXPECT_EQ(LoadStringW(probe, 100, small, 6), 5);
    EXPECT_STREQ(small, L"Kyrix");
    // Starts non-empty so that the check below shows a missing id empties the buffer.
    wchar_t buffer[16] = L"x";
    EXPECT_EQ(LoadStringW(probe, 55306, buffer, 16), 0);
    EXPECT_STREQ(buffer, L"");
    EXPECT_EQ(LoadStringW(nullptr, 100, buffer, 16), 0); // the test program has no table
    dlclose(library);
}
