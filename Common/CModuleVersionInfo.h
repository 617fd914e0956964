// The twelve string fields of a module's version block, by index:
// 0 Comments, 1 InternalName, 2 ProductName, 3 CompanyName, 4 LegalCopyright,
// 5 ProductVersion, 6 FileDescription, 7 LegalTrademarks, 8 PrivateBuild,
// 9 FileVersion, 10 OriginalFilename, 11 SpecialBuild.
// A load that finds no block (or no translation entry) leaves the fields as they were.
#pragma once

#include <map>
#include <string>

class CModuleVersionInfo {
public:
    static constexpr int kFieldCount = 12;

    // Name of the field in the version block, or null outside 0..11.
    static const wchar_t* FieldName(int index);
    // Label of the field in the module information block ("Comments: "), or null.
    static const char* FieldLabel(int index);

    void LoadOwnModule();
    void LoadFromFile(const std::wstring& folder, const std::wstring& fileName);
    std::wstring GetField(int index) const;

private:
    void LoadFromPath(const wchar_t* path);

    std::map<int, std::wstring> m_fields;
};
