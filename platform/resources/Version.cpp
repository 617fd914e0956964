/*
 * Builds a self-contained version block from the records kept in an image file and answers queries
 * against it. The size call and the read call both go through BuildBlock, which opens the file
 * anew each time, so nothing is cached between them; a caller asks for the size, allocates that
 * much and then reads. VerQueryValueW works on the caller's buffer alone and returns pointers into
 * it, so results last only as long as that buffer. In memory the header comes first, then the
 * entry table, then the text.
 */
#include "platform/resources/Version.h"

#include "platform/base/LastError.h"
#include "platform/base/StringApi.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/file/File.h"
#include "platform/resources/ResourceBlob.h"

#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The block handed to callers; every offset is from the block's start and every
// string is a NUL-terminated wchar_t array inside the block.
struct BlockHeader {
    char magic[8];
    // Size of the whole block in bytes, header included; VerQueryValueW uses it as the bound for
    // the entry offsets.
    DWORD size;
    DWORD count;
    VS_FIXEDFILEINFO fixed;
    // Language in the low word, code page in the high word: "040904b0" is stored as 0x04B00409.
    DWORD translation;
};
struct BlockEntry {
    DWORD keyOffset;
    DWORD valueOffset;
    DWORD valueChars; // with the terminator
};
// Seven characters and the terminator fill the eight bytes exactly.
constexpr char kBlockMagic[8] = "STRVER1";

// "8.2.1.0" -> the MS and LS words of a fixed version.
void ParseVersion(const std::string& text, DWORD* ms, DWORD* ls) {
    // Parts that the text lacks stay 0, so "8.2" reads as 8.2.0.0.
    unsigned parts[4] = {0, 0, 0, 0};
    size_t index = 0;
    for (char c : text) {
        if (c == '.' || c == ',') {
            // A fourth separator ends the scan, so a fifth part is ignored.
            if (++index == 4)
                break;
        } else if (c >= '0' && c <= '9') {
            // The mask keeps a part within its 16-bit word: 65537 becomes 1.
            parts[index] = (parts[index] * 10 + static_cast<unsigned>(c - '0')) & 0xFFFF;
        } else if (c != ' ') {
            // Spaces are skipped, so "8, 2, 1, 0" works too; other characters end the scan and
            // keep what was read.
            break;
        }
    }
    *ms = (parts[0] << 16) | parts[1];
    *ls = (parts[2] << 16) | parts[3];
}

// Callers name images the Windows way ("ScanBridge.dll", "MailHost.exe"); the images
// here are "ScanBridge.so" and "MailHost". A name that exists as given is taken as is.
std::string ImagePath(LPCWSTR fileName) {
    std::string path = platform::ToLinuxPath(fileName);
    struct stat info;
    if (::stat(path.c_str(), &info) == 0)
        return path;
    auto endsWith = [&](const char* ext) {
        size_t n = std::strlen(ext);
        // The strict comparison leaves a name that is nothing but the extension unchanged.
        return path.size() > n && strcasecmp(path.c_str() + path.size() - n, ext) == 0;
    };
    if (endsWith(".dll") || endsWith(".ocx"))
        return path.substr(0, path.size() - 4) + ".so";
    if (endsWith(".exe"))
        return path.substr(0, path.size() - 4);
    return path;
}

// On failure the last error is set and *block is left as it was.
bool BuildBlock(LPCWSTR fileName, std::vector<unsigned char>* block) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    platform::resources::Records records;
    DWORD error = 0;
    if (!platform::resources::ReadRecords(ImagePath(fileName), &records, &error)) {
        SetLastError(error);
        return false;
    }
    // These defaults describe a file that has no "T" or "K" record: translation 0409/04b0 and type
    // DLL.
    std::string translation = "040904b0";
    std::string fileVersion, productVersion, kind = "2";
    std::vector<std::pair<std::wstring, std::wstring>> strings;
    for (const auto& [key, value] : records) {
        if (key == "T")
            translation = value;
        else if (key == "K")
            kind = value;
        else if (key.rfind("V:", 0) == 0) {
            if (key == "V:FileVersion")
                fileVersion = value;
            if (key == "V:ProductVersion")
                productVersion = value;
            // The prefix is dropped, so "V:CompanyName" is stored as "CompanyName".
            strings.emplace_back(platform::FromUtf8(key.substr(2)), platform::FromUtf8(value));
        }
    }
    // The code below splits this text at position 4, so another length falls back to the default.
    if (translation.size() != 8)
        translation = "040904b0";
    std::wstring language = platform::FromUtf8(translation);

    // Text begins right after the table, so the list of strings must be complete here. With two
    // strings the header's 72 bytes and two 12-byte entries put it at 96.
    size_t offset = sizeof(BlockHeader) + strings.size() * sizeof(BlockEntry);
    std::vector<BlockEntry> entries;
    std::wstring text;
    for (const auto& [name, value] : strings) {
        std::wstring key = L"StringFileInfo\\" + language + L"\\" + name;
        BlockEntry entry{};
        // Offsets are bytes while text.size() counts characters. With text at 96, the first key
        // "StringFileInfo\040904b0\FileVersion" takes 36 characters with its NUL, or 144 bytes, so
        // its value starts at 240.
        entry.keyOffset = static_cast<DWORD>(offset + text.size() * sizeof(wchar_t));
        text += key;
        text.push_back(0);
        entry.valueOffset = static_cast<DWORD>(offset + text.size() * sizeof(wchar_t));
        entry.valueChars = static_cast<DWORD>(value.size() + 1);
        text += value;
        text.push_back(0);
        entries.push_back(entry);
    }
    BlockHeader header{};
    std::memcpy(header.magic, kBlockMagic, sizeof(kBlockMagic));
    header.size = static_cast<DWORD>(offset + text.size() * sizeof(wchar_t));
    header.count = static_cast<DWORD>(entries.size());
    header.fixed.dwSignature = VS_FFI_SIGNATURE;
    header.fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    ParseVersion(fileVersion, &header.fixed.dwFileVersionMS, &header.fixed.dwFileVersionLS);
    ParseVersion(productVersion, &header.fixed.dwProductVersionMS, &header.fixed.dwProductVersionLS);
    header.fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
    header.fixed.dwFileOS = VOS_NT_WINDOWS32;
    // Only "1" marks a program; other values count as a DLL.
    header.fixed.dwFileType = kind == "1" ? VFT_APP : VFT_DLL;
    unsigned long lang = std::strtoul(translation.substr(0, 4).c_str(), nullptr, 16);
    unsigned long codePage = std::strtoul(translation.substr(4).c_str(), nullptr, 16);
    header.translation = static_cast<DWORD>((codePage << 16) | (lang & 0xFFFF));

    block->assign(header.size, 0);
    std::memcpy(block->data(), &header, sizeof(header));
    if (!entries.empty())
        std::memcpy(block->data() + sizeof(header), entries.data(), entries.size() * sizeof(BlockEntry));
    if (!text.empty())
        std::memcpy(block->data() + offset, text.data(), text.size() * sizeof(wchar_t));
    return true;
}

bool EqualNoCase(const wchar_t* a, const std::wstring& b) {
    return _wcsicmp(a, b.c_str()) == 0;
}

} // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
    // The handle is cleared even when the call then fails.
    if (handle)
        *handle = 0;
    std::vector<unsigned char> block;
    if (!BuildBlock(fileName, &block))
        return 0;
    return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, LPVOID data) {
    std::vector<unsigned char> block;
    if (!data)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    if (!BuildBlock(fileName, &block))
        return FALSE;
    // A short buffer receives nothing, not a partial block.
    if (length < block.size())
        return platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(data, block.data(), block.size());
    return TRUE;
}

// Only a name that is not found sets the last error here, and a failed query leaves *buffer
// unchanged.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length) {
    if (length)
        *length = 0;
    if (!block || !subBlock || !buffer)
        return FALSE;
    const auto* bytes = static_cast<const unsigned char*>(block);
    // The header is copied out, so reading it does not depend on the buffer's alignment.
    BlockHeader header;
    std::memcpy(&header, bytes, sizeof(header));
    if (std::memcmp(header.magic, kBlockMagic, sizeof(kBlockMagic)) != 0 ||
        header.count > (header.size - sizeof(BlockHeader)) / sizeof(BlockEntry))
        return FALSE;
    std::wstring query = subBlock;
    for (wchar_t& c : query)
        if (c == L'/')
            c = L'\\';
    // Keys are stored without a leading backslash. Trimming both ends also turns "\" into the
    // empty query, which selects the fixed information.
    size_t start = query.find_first_not_of(L'\\');
    query = start == std::wstring::npos ? L"" : query.substr(start);
    while (!query.empty() && query.back() == L'\\')
        query.pop_back();
    auto* base = const_cast<unsigned char*>(bytes);
    if (query.empty()) {
        *buffer = base + offsetof(BlockHeader, fixed);
        // This length and the translation's are in bytes; a string's is in characters.
        if (length)
            *length = sizeof(VS_FIXEDFILEINFO);
        return TRUE;
    }
    if (EqualNoCase(L"VarFileInfo\\Translation", query)) {
        *buffer = base + offsetof(BlockHeader, translation);
        if (length)
            *length = sizeof(DWORD);
        return TRUE;
    }
    for (DWORD i = 0; i < header.count; ++i) {
        BlockEntry entry;
        std::memcpy(&entry, bytes + sizeof(BlockHeader) + i * sizeof(BlockEntry), sizeof(entry));
        // valueOffset is checked before it is subtracted from the size, so the subtraction cannot
        // go below zero.
        if (entry.keyOffset >= header.size || entry.valueOffset >= header.size ||
            entry.valueChars > (header.size - entry.valueOffset) / sizeof(wchar_t))
            return FALSE;
        const auto* key = reinterpret_cast<const wchar_t*>(bytes + entry.keyOffset);
        if (_wcsicmp(key, query.c_str()) == 0) {
            *buffer = base + entry.valueOffset;
            if (length)
                *length = entry.valueChars;
            return TRUE;
        }
    }
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
}
