// The installation log: a small text log of the start, registration and
// installation steps of the service module, on only when the registry value
// HKLM\SOFTWARE\Norvane\Strata Suite\Logging\DumpInstallToLog is 1 at Open.
//
// Each line is opened, appended, flushed and closed, so other processes can read
// the file and append to it. Lines end with CR LF; text is UTF-8. Columns:
// [local "d\m\yyyy h:m:s:ms" padded to 22, " | "] [source file padded to 22, " | "]
// message (Write pads it to 80; WriteHResult appends " HRESULT: " and the code as
// 0x<lower-case hex>, 0 for zero). Windows paths ("C:\...") map into the machine's
// drive folders.
#pragma once

#include "platform/base/WinTypes.h"

#include <map>
#include <string>

class CServiceRegisterLogger {
public:
    CServiceRegisterLogger();
    virtual ~CServiceRegisterLogger();
    CServiceRegisterLogger(const CServiceRegisterLogger&) = delete;
    CServiceRegisterLogger& operator=(const CServiceRegisterLogger&) = delete;

    void Open(const std::wstring& path);
    void Write(const std::wstring& message);
    void WriteHResult(const std::wstring& message, const HRESULT& code);
    void SetSourceFile(const std::wstring& text);
    void Close();

    // The file the log writes to; empty while it is off.
    const std::wstring& Path() const { return m_path; }

private:
    bool BeginLine(std::string* line);
    void EndLine(std::string& line);

    std::map<std::wstring, int> m_options;
    std::wstring m_path;
    std::wstring m_sourceFile;
    int m_fd = -1;
};
