/*
 * Carries a COM call over to the CStoreAlertImpl the object owns, turning BSTRs and the SAFEARRAY
 * into C++ strings and exceptions into HRESULTs. FinalConstruct makes that implementation once, so
 * its sessions last from call to call. Both interface methods differ only in the name they log and
 * in whether they pass a file list.
 */
#include "alerts/StoreAlert/StoreAlertObj.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/GetDefaultLogFileName.h"
#include "Common/HRX.h"
#include "Common/Singleton.h"
#include "alerts/TextArgs.h"

#include <new>

// The do-while makes the macro a single statement, so it can stand under an if without braces, as
// in Send.
#define STORE_LOG(level, expr)                                                                               \
    do {                                                                                                     \
        CFileLogger& storeLogger_ = stdex::singleton<CFileLogger>::Instance();                               \
        if (storeLogger_.IsEnabled(level))                                                                   \
            storeLogger_.Write(__FILE__, __LINE__, MakeLogMessage() << expr, nullptr);                       \
    } while (0)

using alerts::Text;

HRESULT CStoreAlertObj::FinalConstruct() {
    try {
        // A log that cannot be opened must not keep the notifier from being created, so failures
        // here are swallowed.
        stdex::singleton<CFileLogger>::Instance().Init(GetDefaultLogFileName());
    } catch (...) {
    }
    try {
        m_impl = std::make_unique<CStoreAlertImpl>();
    } catch (...) {
        // Whatever the constructor throws is reported as this one code, and ATL then discards the
        // object.
        return E_OUTOFMEMORY;
    }
    STORE_LOG(1, "*************************** Log started ***************************");
    return S_OK;
}

// withFiles, not a null test of files, decides whether a list is passed, so a null array given by
// SendSimpleAttachMessage still goes through SafeArrayToStringVector.
HRESULT CStoreAlertObj::Send(const char* method, BSTR to, BSTR subject, BSTR body, SAFEARRAY* files,
                             bool withFiles) {
    HRESULT result = S_OK;
    // Each catch falls through to the Unlock below. A return added between the two would leave the
    // object locked and block the next send from another thread.
    Lock();
    try {
        std::vector<std::wstring> list;
        if (withFiles)
            SafeArrayToStringVector(files, list);
        m_impl->SendSimpleAttachMessage(Text(to), Text(subject), Text(body), withFiles ? &list : nullptr);
    } catch (const HRXEx& e) {
        result = e.GetHr();
    } catch (const std::bad_alloc&) {
        result = E_OUTOFMEMORY;
    } catch (...) {
        result = E_UNEXPECTED;
    }
    Unlock();
    // Logged after the unlock, so writing the line does not hold up another send.
    if (FAILED(result))
        STORE_LOG(3, "Error in " << method << ": " << int(result));
    return result;
}

HRESULT CStoreAlertObj::SendSimpleMessage(BSTR bstrTo, BSTR bstrSubject, BSTR bstrBody) {
    CFunctionTracer trace("CStoreAlertObj::SendSimpleMessage", __FILE__, __LINE__);
    return Send("CStoreAlertObj::SendSimpleMessage", bstrTo, bstrSubject, bstrBody, nullptr, false);
}

HRESULT CStoreAlertObj::SendSimpleAttachMessage(BSTR bstrTo, BSTR bstrSubject, BSTR bstrBody,
                                                SAFEARRAY* psaAttachFiles) {
    CFunctionTracer trace("CStoreAlertObj::SendSimpleAttachMessage", __FILE__, __LINE__);
    return Send("CStoreAlertObj::SendSimpleAttachMessage", bstrTo, bstrSubject, bstrBody, psaAttachFiles,
                true);
}
