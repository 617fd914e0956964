// The job that writes one log line. The logging thread only builds it (the time is
// stamped then); the queue's thread lays out the columns and appends the line.
//
// Line bytes: 24-byte local time " | " 20-byte source (NUL-padded) "(line)" NUL-padded
// to 5 " | " thread id NUL-padded to 4 " | " UTF-8 message, NUL, CR LF.
//
// The file is opened for every line in append mode and closed again, so the log
// compressor can move it between two lines and several processes can append to it:
// each line goes out in one append. A file that a line creates starts with the
// module information block, written with that first line in the same append; the
// creator refuses write sharing meanwhile, and a line that meets the file so refused
// (or still empty) waits for the creator instead of being dropped.
#pragma once

#include "Common/IRequest.h"

#include "platform/base/WinTypes.h"

#include <string>

class CFileLogWorkerThread : public IRequest {
public:
    CFileLogWorkerThread(const std::wstring& path, const char* sourceFile, int line,
                         const std::string& message, const std::string& threadText);

    void Execute() override;
    void StampTime();

    // The assembled bytes of the line.
    std::string FormatLine() const;
    const std::string& TimeText() const { return m_timeText; }

    // Local time in the C run time's ctime layout, without the newline, day zero-padded.
    static std::string FormatTime(long long seconds);

private:
    int m_line;
    std::string m_sourceFile;
    std::string m_message;
    std::string m_timeText;
    std::string m_threadText;
    std::wstring m_path;
};
