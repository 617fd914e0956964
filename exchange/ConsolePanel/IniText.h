// The UI text file. Every text the console control shows (captions, labels, messages)
// comes from ConsolePanel.ini beside the module, one section per page, dialog or
// message family and one key per control or message, read with the private-profile
// rules (case-insensitive names, surrounding quotes removed, first match wins).
//
// Two readers:
//   CIniText::GetText  the process-wide UI-text object: the current section of the
//                      application's profile file (the module's base name + ".ini"),
//                      at most 4095 characters, the default text for a missing key.
//   ReadIniText        always "ConsolePanel.ini" in the module's folder, at most 998
//                      characters, ".ini file ERROR" for a missing key.
// The current section is one shared value: a routine selects it and reads its keys
// right away, with no call in between that could select another.
#pragma once

#include <string>

inline constexpr const wchar_t* kIniErrorText = L".ini file ERROR";

class CIniText {
public:
    static CIniText& Instance();

    void SetProfileFile(const std::wstring& path);
    const std::wstring& GetProfileFile() const { return m_profileFile; }
    void SetDefaultText(const std::wstring& text) { m_defaultText = text; }
    const std::wstring& GetDefaultText() const { return m_defaultText; }
    void SetSection(const std::wstring& section) { m_section = section; }
    const std::wstring& GetSection() const { return m_section; }
    std::wstring GetText(const std::wstring& key) const;

private:
    std::wstring m_section;
    std::wstring m_defaultText;
    std::wstring m_profileFile;
};

std::wstring ReadIniText(const std::wstring& section, const std::wstring& key);

// The module file whose folder holds the UI text file: the loaded ConsolePanel library
// unless a host or a test names another.
std::wstring GetModuleFile();
void SetModuleFile(const std::wstring& path);

// The application's start-up: the profile file becomes the module's folder, its base
// name and ".ini", and the default text ".ini file ERROR".
struct CConsolePanelApp {
    static void InitInstance();
};
