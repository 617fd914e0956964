// The configuration tree: one registry subtree below HKEY_LOCAL_MACHINE held in
// memory as a key map (XmlConfigDocument.h), moved between the registry, the
// configuration XML as a string or a file, and a registry script file.
//
// Export: construct, ReadFromRegistry, SaveToXmlString. Import: construct,
// LoadFromXmlString, ApplyMachineValues, WriteToRegistry. A tree serves one
// operation of one thread and takes no lock.
//
// What a caller may rely on:
// - Exported: REG_DWORD values as "dword:%08x", REG_SZ values of any length (but the
//   string values named Build, Version and SubVersion). Other types are left out.
// - On import a text is a DWORD only when it is exactly "dword:" and 8 hex digits.
// - WriteToRegistry replaces the application key's contents in one registry
//   transaction: either the whole configuration is in place afterwards or the
//   registry is as it was. Keys outside the application path are refused before
//   anything changes; "GROUP_INFO_FILE_<n>" entries (group list files carried in the
//   text) are never written as keys.
// - Machine values (InstallPath, Version, SubVersion, Build of the root; the default
//   profile's disk quarantine Path; Settings\UIDB) keep what this machine holds; when
//   this machine lacks one, the received text stays. The default profile's disk
//   quarantine path goes into every profile that has a subkey. Key and value names
//   are matched without case here, as the registry matches them.
// - LoadFromXmlString and LoadFromXmlFile fail with CONFTREE_E_FAILED for a text or
//   file that holds no configuration document, leaving the key map empty; ErrorText()
//   then says why.
// - Registry scripts are UTF-8, in the layout `reg import` reads: "\" and "\"" in
//   names and texts are escaped as in that layout, lines may be of any length.
#pragma once

#include "platform/automation/OleAuto.h"
#include "settings/ConfPorter/XmlConfigDocument.h"

#include <string>

// The engine's failure code, and that of a registry script that cannot be opened.
#define CONFTREE_E_FAILED ((HRESULT)0xFFE17B7FL)
#define CONFTREE_E_REGFILE ((HRESULT)0xFFF0BDBFL)

// Name prefix of the key elements that carry group list files.
#define GROUP_INFO_FILE_PREFIX L"GROUP_INFO_FILE_"

class CConfigTree {
public:
    explicit CConfigTree(const std::wstring& applicationPath);

    HRESULT ReadFromRegistry();
    HRESULT ReadKey(const std::wstring& keyPath);
    HRESULT ApplyMachineValues();
    HRESULT SpreadQuarantinePath(const std::wstring& pathText);
    HRESULT WriteToRegistry();
    // out may be null; the caller frees the string.
    HRESULT SaveToXmlString(BSTR* out);
    HRESULT LoadFromXmlString(BSTR text);
    HRESULT SaveToXmlFile(const std::wstring& filePath);
    HRESULT LoadFromXmlFile(const std::wstring& filePath);
    HRESULT SaveToRegFile(const std::wstring& filePath);
    HRESULT LoadFromRegFile(const std::wstring& filePath);

    CConfKeyMap& KeyMap() { return m_KeyMap; }
    const CConfKeyMap& KeyMap() const { return m_KeyMap; }
    const std::wstring& ApplicationPath() const { return m_strApplicationPath; }
    // Why the last failing operation failed.
    const std::wstring& ErrorText() const { return m_strError; }

private:
    HRESULT Fail(const std::wstring& why);
    bool BuildDocument(CXmlConfigDocument& document) const;

    CConfKeyMap m_KeyMap;
    std::wstring m_strApplicationPath;
    std::wstring m_strError;
};

std::wstring DwordToText(DWORD value);
// The hex number after the first six characters; 0 when there is none.
DWORD TextToDword(const std::wstring& text);
// "dword:" followed by exactly 8 hexadecimal digits.
bool IsDwordText(const std::wstring& text);
