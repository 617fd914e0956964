/*
 * Logs a scope's entry and exit through the module's one logger, with the exit line written by the
 * destructor, so an early return or an exception still produces it.
 */
#include "Common/CFunctionTracer.h"

#include "Common/CFileLogger.h"

CFunctionTracer::CFunctionTracer(const char* functionName, const char* sourceFile, int line,
                                 const wchar_t* otherFileName)
    : m_functionName(functionName), m_sourceFile(sourceFile), m_line(line), m_otherFileName(otherFileName) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(m_sourceFile, m_line, MakeLogMessage() << "Entering " << m_functionName,
                     m_otherFileName);
}

CFunctionTracer::~CFunctionTracer() {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    // Asked anew here, so a threshold changed meanwhile can leave one line without the other.
    if (logger.IsEnabled(3))
        logger.Write(m_sourceFile, m_line, MakeLogMessage() << "Exiting " << m_functionName, m_otherFileName);
}
