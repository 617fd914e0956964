// CKRXExchAdminLink: one connection to one administration server. Connect starts the
// connection thread (binding, authentication, connection test, then one parked
// WaitForCallbacks call); every other method is one call of its procedure whose
// failure comes back as the server's HRESULT, or as 0x80010000 OR the transport status.
//
// Connect returns as soon as the first connection check has answered: S_OK when the
// server can be called (the call is parked right after), else the check's failure, so
// a refused logon (0x80010005) or an unreachable server is known at once.
// DisConnect asks the server to release the parked call until the connection thread
// has ended, so a DisConnect that overtakes the call on its way still ends it.
//
// Credentials: the network transport admits only callers it can check by name and
// password. A program that asked its user for them hands them in through
// IKRXExchAdminLinkLogon (kept in memory, never logged, wiped on release). Without
// them they are read from the file that STRATA_ADMIN_CREDENTIALS names, else the
// machine's own credentials file (first line the user, second the password; it must
// belong to the caller and be readable by nobody else). The endpoint is "8765"
// unless STRATA_ADMIN_ENDPOINT names another.
#pragma once

#include "admin/AdminLink/AdminLink.h"

#include "platform/com/Atl.h"
#include "platform/rpc/Rpc.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

class CKRXExchAdminLink : public CComObjectRootEx<CComMultiThreadModel>,
                          public CComCoClass<CKRXExchAdminLink, &CLSID_KRXExchAdminLink>,
                          public ISupportErrorInfoImpl<&IID_IKRXExchAdminLink>,
                          public IDispatchImpl<IKRXExchAdminLink>,
                          public IDispatchImpl<IKRXExchAdminLinkStatistics>,
                          public IKRXExchAdminLinkLogon {
public:
    DECLARE_REGISTRY_CLASS(L"KRXExchAdminLink Class", L"AdminLink.KRXExchAdminLink.1",
                           L"AdminLink.KRXExchAdminLink", L"Free", &LIBID_AdminLinkLib, true)
    DECLARE_PROTECT_FINAL_CONSTRUCT()
    DECLARE_AGGREGATABLE(CKRXExchAdminLink)

    BEGIN_COM_MAP(CKRXExchAdminLink)
    COM_INTERFACE_ENTRY(IKRXExchAdminLink)
    COM_INTERFACE_ENTRY2(IDispatch, IKRXExchAdminLink)
    COM_INTERFACE_ENTRY(IKRXExchAdminLinkStatistics)
    COM_INTERFACE_ENTRY(IKRXExchAdminLinkLogon)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT FinalConstruct();
    // Ends a connection still parked and joins the connection thread: the thread uses
    // the object until it ends.
    void FinalRelease();

    HRESULT STDMETHODCALLTYPE Connect(BSTR bstrServerName) override;
    HRESULT STDMETHODCALLTYPE CheckConnection() override;
    HRESULT STDMETHODCALLTYPE CheckLoginParameters(BSTR bstrUserName, BSTR bstrPassword,
                                                   INT* isValid) override;
    HRESULT STDMETHODCALLTYPE DisConnect() override;
    HRESULT STDMETHODCALLTYPE SetSettings(BSTR bstrProfileName, SAFEARRAY* saSettings) override;
    HRESULT STDMETHODCALLTYPE GetSettings(BSTR bstrProfileName, SAFEARRAY* saSettings,
                                          SAFEARRAY** psaValues) override;
    HRESULT STDMETHODCALLTYPE SetProtectedSettings(BSTR bstrProfileName, SAFEARRAY* saInfo) override;
    HRESULT STDMETHODCALLTYPE GetProtectedSettings(BSTR bstrProfileName, SAFEARRAY* saSettings,
                                                   SAFEARRAY** ppsaValues) override;
    HRESULT STDMETHODCALLTYPE SimpleResolveObject(BSTR bstrKeyAttrValue, BSTR bstrRequiredAttr,
                                                  BSTR* pbstrResult) override;
    HRESULT STDMETHODCALLTYPE GetObjectGUID(BSTR bstrKeyAttrValue, BSTR* pbstrResult) override;
    HRESULT STDMETHODCALLTYPE GetADGroupList(BSTR* pbstrGroupList) override;
    HRESULT STDMETHODCALLTYPE DeleteRegKey(BSTR bstrRegKey) override;
    HRESULT STDMETHODCALLTYPE CopyRegKey(BSTR bstrSource, BSTR bstrTarget) override;
    HRESULT STDMETHODCALLTYPE GetRulesList(BSTR bstrSource, SAFEARRAY** psaRules) override;
    HRESULT STDMETHODCALLTYPE GetRule(BSTR bstrSource, SAFEARRAY** psaRules) override;
    HRESULT STDMETHODCALLTYPE DeleteRule(BSTR bstrSource) override;
    HRESULT STDMETHODCALLTYPE GetIncidents(LONG lCurrentPos, LONG cFetch, SAFEARRAY* psaTablMask,
                                           SAFEARRAY** ppsaRes, LONG* pnewPos) override;
    HRESULT STDMETHODCALLTYPE ClearIncidents(VARIANT varTime, LONG Priority) override;
    HRESULT STDMETHODCALLTYPE GetProfilesList(BSTR bstrProfile, SAFEARRAY** psaProfiles) override;
    HRESULT STDMETHODCALLTYPE GetGroupsList(BSTR bstrProfile, SAFEARRAY** psaGroups) override;
    HRESULT STDMETHODCALLTYPE GetReportsList(BSTR bstrProfile, SAFEARRAY** psaReports) override;
    HRESULT STDMETHODCALLTYPE GetExchangeVersion(BSTR* pbstrVersion) override;
    HRESULT STDMETHODCALLTYPE SetFileAsSetting(BSTR bstrProfile, BSTR bstrSettingName, BSTR bstrFileName,
                                               BSTR bstrFileContent) override;
    HRESULT STDMETHODCALLTYPE GetFileAsSetting(BSTR bstrFileName, BSTR* bstrFileContent) override;
    HRESULT STDMETHODCALLTYPE GetAttrByGUID(BSTR bstrObjectGUID, BSTR bstrAttrName,
                                            VARIANT* pvrnRes) override;
    HRESULT STDMETHODCALLTYPE CreateNewProfile(BSTR bstrProfileName) override;
    HRESULT STDMETHODCALLTYPE RenameProfile(BSTR bstrOldProfileName, BSTR bstrNewProfileName) override;
    HRESULT STDMETHODCALLTYPE DeleteProfile(BSTR bstrProfileName) override;
    HRESULT STDMETHODCALLTYPE CreateNewGroup(BSTR bstrGroupName) override;
    HRESULT STDMETHODCALLTYPE RenameGroup(BSTR bstrOldGroupName, BSTR bstrNewGroupName) override;
    HRESULT STDMETHODCALLTYPE DeleteGroup(BSTR bstrGroupName) override;
    HRESULT STDMETHODCALLTYPE SetReport(SAFEARRAY* Structure) override;
    HRESULT STDMETHODCALLTYPE GetTaskEnabled(BSTR bstrTaskName, LONG* plEnabled) override;
    HRESULT STDMETHODCALLTYPE SetTaskEnabled(BSTR bstrTaskName, LONG lEnabled) override;
    HRESULT STDMETHODCALLTYPE ForceTaskExecution(BSTR bstrTaskName) override;
    HRESULT STDMETHODCALLTYPE GetReportTriggers(BSTR bstrNameReport, SAFEARRAY** psaStructTriggers,
                                                SAFEARRAY** psaStringTriggers) override;
    HRESULT STDMETHODCALLTYPE Reserved() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SendSimpleAttachMessage(BSTR bstrTo, BSTR bstrSubject, BSTR bstrBody,
                                                      BSTR filePath) override;
    HRESULT STDMETHODCALLTYPE SaveConfig(BSTR* pbstrConfig, BSTR bstrAppPath) override;
    HRESULT STDMETHODCALLTYPE LoadConfig(BSTR bstrConfig, BSTR bstrAppPath) override;
    HRESULT STDMETHODCALLTYPE AppendGroupsInfo(BSTR bstrAppPath, BSTR* pbstrConfigFileBuffer) override;
    HRESULT STDMETHODCALLTYPE EraseGroupsInfo(BSTR* pbstrConfigFileBuffer) override;
    HRESULT STDMETHODCALLTYPE GetProductInfo(SAFEARRAY** psaProductInfo) override;
    HRESULT STDMETHODCALLTYPE WriteFileContents(BSTR bstrFileName, BSTR bstrFileContent) override;
    HRESULT STDMETHODCALLTYPE GetServerName(BSTR* bstrName) override;
    HRESULT STDMETHODCALLTYPE GetExchStoresList(BSTR bstrProfile, SAFEARRAY** psaProfiles,
                                                SAFEARRAY** psaFullNames) override;
    HRESULT STDMETHODCALLTYPE DeleteRegValue(BSTR bstrRegKey, BSTR bstrRegValue) override;
    HRESULT STDMETHODCALLTYPE GetDirectRegDWORDValue(BSTR bstrRegKey, LONG* lVal) override;
    HRESULT STDMETHODCALLTYPE GetADGCServerName(BSTR* pbstrADGCName) override;
    HRESULT STDMETHODCALLTYPE CheckAccountExistence(BSTR bstrUPNUser, BSTR bstrPassword,
                                                    ULONG* pdwCheckRes) override;
    HRESULT STDMETHODCALLTYPE GetSelectedNotificator(BSTR* pbstrNotifierCLSID) override;
    HRESULT STDMETHODCALLTYPE SetSelectedNotificator(BSTR bstrNotifierCLSID) override;
    HRESULT STDMETHODCALLTYPE SendTestMessage(BSTR bstrNotifierCLSID, SAFEARRAY* psaParameters,
                                              SAFEARRAY* psaAttachments) override;
    HRESULT STDMETHODCALLTYPE GetStat(BSTR bstrProfileName, SAFEARRAY** ppsaRes) override;
    HRESULT STDMETHODCALLTYPE GetItems(BSTR bstrProfile, LONG lCurrentPos, LONG cFetch, SAFEARRAY** ppsaRes,
                                       LONG* plNewPos) override;
    HRESULT STDMETHODCALLTYPE DeleteItems(BSTR bstrProfileName, SAFEARRAY* psaEIDs) override;
    HRESULT STDMETHODCALLTYPE ScaningItems(BSTR bstrProfileName, SAFEARRAY* psaEIDs) override;
    HRESULT STDMETHODCALLTYPE GetItem(BSTR bstrProfile, BSTR bstrEID, BSTR* pbstrRes) override;
    HRESULT STDMETHODCALLTYPE GetItem2(BSTR bstrProfile, BSTR bstrEID, SAFEARRAY** ppsaRes) override;
    HRESULT STDMETHODCALLTYPE Purge(BSTR bstrProfile, LONG lMaxAge) override;
    HRESULT STDMETHODCALLTYPE ClearStat(BSTR bstrProfile) override;

    HRESULT STDMETHODCALLTYPE SetLogonCredentials(BSTR bstrUserName, BSTR bstrPassword) override;

private:
    static unsigned WaitForCallbacksProc(void* self);
    unsigned RunConnection();
    // Runs one stub call: S_OK, the server's HRESULT, or 0x80010000 OR the transport status.
    // One call on the binding; the binding is not freed while a call uses it.
    HRESULT Guard(const std::function<void()>& call);
    // Releases the parked call until the connection thread has ended (bounded).
    HRESULT EndConnection();
    // The credentials handed in, copied under the object's lock; false when none.
    bool TakeCredentials(std::wstring* user, std::wstring* password);
    void WipeCredentials();

    RPC_BINDING_HANDLE m_binding = nullptr;
    std::shared_mutex m_bindingLock;
    HANDLE m_thread = nullptr;
    HANDLE m_startEvent = nullptr;
    BSTR m_serverName = nullptr;
    // The first connection check's result, set before the start event.
    HRESULT m_checkResult = S_OK;
    // Set by DisConnect: a connection thread that has not parked yet does not park.
    std::atomic<bool> m_disconnecting{false};
    std::mutex m_credentialsLock;
    std::vector<wchar_t> m_user, m_password;
};
