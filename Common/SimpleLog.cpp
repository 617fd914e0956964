/*
 * Refuses an empty name with E_INVALIDARG and passes each text to one writer, which the first
 * write creates and later writes reuse.
 */
#include "Common/SimpleLog.h"

#include "Common/HRX.h"
#include "Common/PreserveFile.h"

#include "platform/base/WinError.h"
#include "platform/file/File.h"

SimpleLog::SimpleLog(const std::wstring& name) : m_name(name) {
    if (m_name.empty())
        throw HRXEx(E_INVALIDARG);
}

void SimpleLog::Write(const std::wstring& text) {
    // If opening throws, m_writer stays null and the next Write tries again.
    if (!m_writer)
        m_writer = std::make_shared<PreserveFile>(m_name, GENERIC_READ | GENERIC_WRITE,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    m_writer->Write(text);
}
