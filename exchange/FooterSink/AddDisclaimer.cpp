/*
 * Forwards the SMTP events and direct signing calls to the worker in m_impl. The three entry
 * points open a trace and call Run, which holds the object lock, makes a second attempt after an
 * HRXEx and turns a remaining failure into a retry status on the message. The caller gets S_OK
 * even then, so the outcome is to be read from the message and the log. FinalConstruct starts the
 * shared logger before the object is handed out.
 */
#include "exchange/FooterSink/AddDisclaimer.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/GetDefaultLogFileName.h"
#include "Common/HRX.h"
#include "Common/Singleton.h"
#include "platform/smtp/MailMsgProps.h"

#include <cstdint>

// The expression is evaluated only if the level is enabled, so it must have no side effects the
// caller relies on.
#define SINK_LOG(level, expr)                                                                                \
    do {                                                                                                     \
        CFileLogger& sinkLogger_ = stdex::singleton<CFileLogger>::Instance();                                \
        if (sinkLogger_.IsEnabled(level))                                                                    \
            sinkLogger_.Write(__FILE__, __LINE__, MakeLogMessage() << expr, nullptr);                        \
    } while (0)

namespace {

// Holds the object lock for a whole call, the retry and the restart gate included.
class ObjectLock {
public:
    explicit ObjectLock(CAddDisclaimer* object) : m_object(object) { m_object->Lock(); }
    ~ObjectLock() { m_object->Unlock(); }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    CAddDisclaimer* m_object;
};

} // namespace

HRESULT CAddDisclaimer::FinalConstruct() {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    // A failure to set up the log that arrives as HRXEx is dropped, so the object can still be
    // created.
    try {
        logger.Init(GetDefaultLogFileName());
    } catch (const HRXEx&) {
    }
    SINK_LOG(1, "*************************** Log started ***************************");
    return S_OK;
}

HRESULT CAddDisclaimer::Run(IMailMsgProperties* pMsg, const char* fatalText) {
    ObjectLock lock(this);
    try {
        try {
            return m_impl.SignMailMessage(pMsg);
        } catch (const HRXEx& e) {
            SINK_LOG(3, "Error: " << int(e.GetHr()) << " Trying one more time");
        }
        // This call stands outside the inner try block, so an HRXEx from the second attempt
        // reaches the outer handler and there is no third one. Other exceptions inside the worker
        // are handled there and come back as S_OK, without a second attempt.
        return m_impl.SignMailMessage(pMsg);
    } catch (...) {
        SINK_LOG(3, fatalText);
        try {
            // Setting the status can itself throw; the inner handler then logs the pointer value
            // and keeps the exception from crossing the COM boundary.
            if (pMsg)
                pMsg->PutDWORD(IMMPID_MP_MESSAGE_STATUS, MP_STATUS_RETRY);
        } catch (...) {
            std::wstring pointer;
            FormatString(pointer, L"0x%llX",
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pMsg)));
            SINK_LOG(3, "IMailMsgProperties* pMailMsg = " << pointer);
        }
    }
    return S_OK;
}

HRESULT CAddDisclaimer::OnSmtpOutCommand(IUnknown*, IUnknown*, IMailMsgProperties* pMsg,
                                         ISmtpOutCommandContext*) {
    CFunctionTracer tracer("CAddDisclaimer::OnSmtpOutCommand", __FILE__, __LINE__);
    return Run(pMsg, "Fatal error in OnSmtpOutCommand!");
}

HRESULT CAddDisclaimer::OnSmtpInCommand(IUnknown*, IUnknown*, IMailMsgProperties* pMsg,
                                        ISmtpInCommandContext*) {
    CFunctionTracer tracer("CAddDisclaimer::OnSmtpInCommand", __FILE__, __LINE__);
    return Run(pMsg, "Fatal error in OnSmtpInCommand!");
}

HRESULT CAddDisclaimer::SignMailMessage(IMailMsgProperties* pMailMsg) {
    CFunctionTracer tracer("CAddDisclaimer::SignMailMessage", __FILE__, __LINE__);
    return Run(pMailMsg, "Fatal error in SignMailMessage!");
}

HRESULT CAddDisclaimer::IsCacheable() {
    return S_OK;
}
