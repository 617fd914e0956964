/*
 * Reads the text fields of a file's version resource into a map keyed by field index. The loaders
 * only work out a path and hand it to LoadFromPath, which queries each field in the language and
 * code page the resource names. Names, labels and stored values share one index, so a caller can
 * loop from 0 to kFieldCount and pair each label with its value.
 */
#include "Common/CModuleVersionInfo.h"

#include <cwchar>
#include "platform/resources/Module.h"
#include "platform/resources/Version.h"

#include <vector>

namespace {

// Must stay in step with kLabels: index 5 is ProductVersion in both.
const wchar_t* const kNames[CModuleVersionInfo::kFieldCount] = {
    L"Comments",       L"InternalName",   L"ProductName",      L"CompanyName",
    L"LegalCopyright", L"ProductVersion", L"FileDescription",  L"LegalTrademarks",
    L"PrivateBuild",   L"FileVersion",    L"OriginalFilename", L"SpecialBuild"};

const char* const kLabels[CModuleVersionInfo::kFieldCount] = {
    "Comments: ",       "InternalName: ",   "ProductName: ",      "CompanyName: ",
    "LegalCopyright: ", "ProductVersion: ", "FileDescription: ",  "LegalTrademarks: ",
    "PrivateBuild: ",   "FileVersion: ",    "OriginalFilename: ", "SpecialBuild: "};

// Its address lies inside the module this code is linked into, which leads to that module's file
// rather than the process's executable.
void OwnModuleAnchor() {}

} // namespace

const wchar_t* CModuleVersionInfo::FieldName(int index) {
    return index >= 0 && index < kFieldCount ? kNames[index] : nullptr;
}

const char* CModuleVersionInfo::FieldLabel(int index) {
    return index >= 0 && index < kFieldCount ? kLabels[index] : nullptr;
}

void CModuleVersionInfo::LoadOwnModule() {
    wchar_t path[260] = {};
    HMODULE own = platform::ModuleOfAddress(reinterpret_cast<const void*>(&OwnModuleAnchor));
    DWORD length = GetModuleFileNameW(own, path, 260);
    // A length equal to the buffer size means the path was cut short; the fields then stay as they
    // were.
    if (length == 0 || length >= 260)
        return;
    LoadFromPath(path);
}

void CModuleVersionInfo::LoadFromFile(const std::wstring& folder, const std::wstring& fileName) {
    std::wstring path = folder + L"\\" + fileName;
    LoadFromPath(path.c_str());
}

// Each early return leaves the earlier fields untouched. Once the loop is reached every field is
// replaced, with empty text for one the file lacks.
void CModuleVersionInfo::LoadFromPath(const wchar_t* path) {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0)
        return;
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(path, 0, size, block.data()))
        return;
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translation = nullptr;
    UINT translationLength = 0;
    // Points into the block, as the values below do, so the block must outlive the loop. Only the
    // first language pair is used.
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation),
                        &translationLength) ||
        !translation || translationLength < sizeof(Translation))
        return;
    for (int index = 0; index < kFieldCount; ++index) {
        wchar_t query[128];
        // Language 0x0409 with code page 0x04B0 gives \StringFileInfo\040904b0\ProductName for
        // index 2.
        swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language, translation->codePage,
                 kNames[index]);
        wchar_t* value = nullptr;
        UINT valueLength = 0;
        if (VerQueryValueW(block.data(), query, reinterpret_cast<LPVOID*>(&value), &valueLength) && value &&
            valueLength != 0)
            m_fields[index] = std::wstring(value);
        else
            m_fields[index] = std::wstring();
    }
}

std::wstring CModuleVersionInfo::GetField(int index) const {
    auto found = m_fields.find(index);
    return found == m_fields.end() ? std::wstring() : found->second;
}
