// A text file kept open for its whole life that appends UTF-16LE text (no byte-order
// mark) at the end of the text already there. It may grow the file ahead of the text
// in large steps (LogEnlargeDelta), so the file's size changes seldom; the bytes
// beyond the text are zero, and the end of the text is found again as the position
// after the last non-zero 16-bit unit. The search looks at every byte of the zero
// tail, so a file whose text holds zero bytes of its own (a module log, whose lines
// carry NUL filler) is measured and cut at its real end. U+0000 cannot be stored: it
// is written as U+FFFD.
//
// Used by one thread at a time. Errors are thrown as HRXEx.
#pragma once

#include "Common/LogBase.h"

#include "platform/base/WinTypes.h"

#include <string>

class PreserveFile : public Writer {
public:
    // Opens (OPEN_ALWAYS) the file; a path without a folder lands in the logs folder.
    PreserveFile(const std::wstring& path, DWORD access, DWORD sharing);
    // Wraps an open handle without owning it, for measuring and cutting.
    explicit PreserveFile(HANDLE handle);
    ~PreserveFile() override;
    PreserveFile(const PreserveFile&) = delete;
    PreserveFile& operator=(const PreserveFile&) = delete;

    void Write(const std::wstring& text) override;
    ULONGLONG FindDataEnd();
    void EnsureSpace(const std::wstring& text);

    ULONGLONG GrowthStep() const { return m_growthStep; }
    ULONGLONG Position();
    const std::wstring& Path() const { return m_path; }

    // The allocation granularity the growth step and the views are aligned to.
    static DWORD AllocationGranularity();

private:
    void Open();
    void InitGrowthStep();
    void MoveTo(ULONGLONG offset);

    ULONGLONG m_growthStep;
    HANDLE m_handle;
    std::wstring m_path;
    bool m_ownsHandle;
    DWORD m_access;
    DWORD m_sharing;
};
