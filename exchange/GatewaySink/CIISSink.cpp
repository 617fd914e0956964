/*
 * Routes both transport events into one routine that handles one message at a time per object and
 * runs the check at most twice. The two runs share one Attempt record, so the second continues
 * from what the first stored there. Exceptions thrown by the check end here, and the transport
 * gets S_OK.
 */
#include "exchange/GatewaySink/CIISSink.h"

#include "exchange/GatewaySink/GatewaySinkLog.h"

#include "Common/GetDefaultLogFileName.h"
#include "Common/HRX.h"
#include "Common/NamedSync.h"

#include "platform/smtp/MailMsgProps.h"

#include <cstdio>

CIISSink::CIISSink() {
    InitializeCriticalSection(&m_cs);
}

CIISSink::~CIISSink() {
    DeleteCriticalSection(&m_cs);
}

// An HRXEx from setting up the log is dropped, so that failure does not stop the object from being
// created.
HRESULT CIISSink::FinalConstruct() {
    try {
        stdex::singleton<CFileLogger>::Instance().Init(GetDefaultLogFileName());
    } catch (const HRXEx&) {
    }
    GATEWAY_LOG(1, "*************************** Log started ***************************");
    return S_OK;
}

HRESULT CIISSink::OnSmtpInCommand(IUnknown*, IUnknown*, IMailMsgProperties* pMsg,
                                  ISmtpInCommandContext* pContext) {
    return Run("CIISSink::OnSmtpInCommand", "Fatal error in OnSmtpInCommand!", pMsg, pContext);
}

// With a null context, a delete action later goes to AbortSubmission instead of
// AcceptAndDeleteMessage.
HRESULT CIISSink::OnMessageSubmission(IMailMsgProperties* pIMailMsg, IMailMsgNotify*, void*) {
    return Run("CIISSink::OnMessageSubmission", "Fatal error in OnMessageSubmission!", pIMailMsg, nullptr);
}

HRESULT CIISSink::IsCacheable() {
    return S_OK;
}

HRESULT CIISSink::Run(const char* name, const char* fatalText, IMailMsgProperties* msg,
                      ISmtpInCommandContext* context) {
    CFunctionTracer tracer(name, __FILE__, __LINE__);
    CCriticalSectionLock lock(m_cs);
    CIISSinkImpl::Attempt attempt;
    try {
        try {
            return m_impl.OnMessageSubmission(msg, context, &attempt);
        } catch (const HRXEx& e) {
            GATEWAY_LOG(3, "Error: " << int(e.GetHr()) << " Trying one more time");
        }
        return m_impl.OnMessageSubmission(msg, context, &attempt);
    } catch (...) {
        GATEWAY_LOG(3, fatalText);
        // An exception while the status is written is caught as well: the pointer value is logged
        // and the event still returns normally.
        try {
            HRXEx hr = msg->PutDWORD(IMMPID_MP_MESSAGE_STATUS, MP_STATUS_RETRY);
        } catch (...) {
            wchar_t text[32];
            std::swprintf(text, 32, L"0x%llX",
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(msg)));
            GATEWAY_LOG(3, "IMailMsgProperties* pMailMsg = " << text);
        }
        return S_OK;
    }
}
