// CKRXEAdminGate: the COM face of the administration server, created by the main
// service's component host from the start-up list. All state is in CAdminGateImpl.
#pragma once

#include "admin/AdminGate/AdminGate.h"

#include "Common/HRX.h"
#include "platform/com/Atl.h"

// Presents the administration server to COM clients through four dispatch-based interfaces on one
// object, for start and stop, event callbacks, and the console's operations. The object keeps no
// data members: strings, arrays and results pass through the parameters, and Run stands between
// implementation code that throws HRXEx and interfaces that may only return an HRESULT. A query
// for plain IDispatch has to name one of the four bases, and the interface map settles it on
// IAdminGateCallbacks, so late-bound callers reach that interface's methods first. The order of
// the operations in the class has no effect on callers, since the interfaces fix the order of
// their slots.
class CKRXEAdminGate : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CKRXEAdminGate, &CLSID_KRXEAdminGate>,
                       public ISupportErrorInfoImpl<&IID_IKRXEInitialize>,
                       public IDispatchImpl<IKRXEInitialize>,
                       public IDispatchImpl<IKRXEShutdown>,
                       public IDispatchImpl<IAdminGateCallbacks>,
                       public IDispatchImpl<IKyrixUICOMServer> {
public:
    // "Free" lets calls arrive on several threads at once, with no apartment to put them in
    // sequence. It has to agree with CComMultiThreadModel in the base list, which makes the
    // reference count interlocked. The protect macro after it holds an extra reference during
    // FinalConstruct, so a pointer handed out and released there can't delete the half-built
    // object.
    DECLARE_REGISTRY_CLASS(L"KRXEAdminGate Class", L"AdminGate.KRXEAdminGate.1", L"AdminGate.KRXEAdminGate",
                           L"Free", &LIBID_AdminGateLib, true)
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CKRXEAdminGate)
    COM_INTERFACE_ENTRY(IKRXEInitialize)
    COM_INTERFACE_ENTRY(IKRXEShutdown)
    COM_INTERFACE_ENTRY(IAdminGateCallbacks)
    COM_INTERFACE_ENTRY2(IDispatch, IAdminGateCallbacks)
    COM_INTERFACE_ENTRY(IKyrixUICOMServer)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT FinalConstruct();

    HRESULT STDMETHODCALLTYPE Initialize(BSTR bstrAppName) override;
    HRESULT STDMETHODCALLTYPE Shutdown() override;
    // The spelling belongs to the interface. With override in place, a corrected name here alone
    // would not compile.
    HRESULT STDMETHODCALLTYPE FireOnIncindent(SAFEARRAY* saInfo) override;
    HRESULT STDMETHODCALLTYPE FireOnMessage(SAFEARRAY* saInfo) override;

    // IKyrixUICOMServer: the same operations for callers inside the main service. A
    // failure is returned as the operation's own HRESULT (never as an RPC fault).
    HRESULT STDMETHODCALLTYPE CheckConnection() override;
    HRESULT STDMETHODCALLTYPE DisConnect() override;
    // The verdict travels in isValid, apart from the HRESULT, which says only whether the check
    // itself ran.
    HRESULT STDMETHODCALLTYPE CheckLoginParameters(BSTR bstrUserName, BSTR bstrPassword,
                                                   LONG* isValid) override;
    HRESULT STDMETHODCALLTYPE SetSettings(BSTR bstrProfileName, SAFEARRAY* saSettings) override;
    // Results handed back through pointers follow the COM ownership rule here and in the methods
    // below: the caller frees a returned array with SafeArrayDestroy, a string with SysFreeString
    // and a VARIANT with VariantClear. Arrays and strings passed in stay the caller's.
    HRESULT STDMETHODCALLTYPE GetSettings(BSTR bstrProfileName, SAFEARRAY* saSettings,
                                          SAFEARRAY** psaValues) override;
    HRESULT STDMETHODCALLTYPE SetProtectedSettings(BSTR bstrProfileName, SAFEARRAY* saInfo) override;
    HRESULT STDMETHODCALLTYPE GetProtectedSettings(BSTR bstrProfileName, SAFEARRAY* saSettings,
                                                   SAFEARRAY** ppsaValues) override;
    HRESULT STDMETHODCALLTYPE SimpleResolveObject(BSTR bstrKeyAttrValue, BSTR bstrRequiredAttr,
                                                  BSTR* pbstrResult) override;
    HRESULT STDMETHODCALLTYPE GetObjectGUID(BSTR bstrKeyAttrValue, BSTR* pbstrResult) override;
    HRESULT STDMETHODCALLTYPE GetADGroupList(BSTR* pbstrGroupList) override;
    HRESULT STDMETHODCALLTYPE GetAttrByGUID(BSTR bstrObjectGUID, BSTR bstrAttrName,
                                            VARIANT* pvrnRes) override;
    HRESULT STDMETHODCALLTYPE DeleteRegKey(BSTR bstrRegKey) override;
    HRESULT STDMETHODCALLTYPE CopyRegKey(BSTR bstrSource, BSTR bstrTarget) override;
    HRESULT STDMETHODCALLTYPE DeleteRegValue(BSTR bstrRegKey, BSTR bstrRegValue) override;
    HRESULT STDMETHODCALLTYPE GetDirectRegDWORDValue(BSTR bstrRegKey, LONG* lVal) override;
    HRESULT STDMETHODCALLTYPE GetRulesList(BSTR bstrSource, SAFEARRAY** psaRules) override;
    HRESULT STDMETHODCALLTYPE GetRule(BSTR bstrSource, SAFEARRAY** psaRules) override;
    HRESULT STDMETHODCALLTYPE DeleteRule(BSTR bstrSource) override;
    HRESULT STDMETHODCALLTYPE GetStat(BSTR bstrProfileName, SAFEARRAY** ppsaRes) override;
    // The read position lives in the parameters. It comes in as lCurrentPos and goes back through
    // plNewPos, and CAdminGateImpl hands both on without storing them, so a caller must keep the
    // position between calls.
    HRESULT STDMETHODCALLTYPE GetItems(BSTR bstrProfile, LONG lCurrentPos, LONG cFetch, SAFEARRAY** ppsaRes,
                                       LONG* plNewPos) override;
    HRESULT STDMETHODCALLTYPE DeleteItems(BSTR bstrProfileName, SAFEARRAY* psaEIDs) override;
    HRESULT STDMETHODCALLTYPE ScaningItems(BSTR bstrProfileName, SAFEARRAY* psaEIDs) override;
    HRESULT STDMETHODCALLTYPE GetItem(BSTR bstrProfile, BSTR bstrEID, BSTR* pbstrRes) override;
    HRESULT STDMETHODCALLTYPE GetItem2(BSTR bstrProfile, BSTR bstrEID, SAFEARRAY** ppsaRes) override;
    HRESULT STDMETHODCALLTYPE Purge(BSTR bstrProfile, LONG lMaxAge) override;
    HRESULT STDMETHODCALLTYPE ClearStat(BSTR bstrProfile) override;
    HRESULT STDMETHODCALLTYPE GetIncidents(LONG lCurrentPos, LONG cFetch, SAFEARRAY* psaTablMask,
                                           SAFEARRAY** ppsaRes, LONG* pnewPos) override;
    // varTime is passed by value but still belongs to the caller. CAdminGateImpl takes it as a
    // const reference, so it is not cleared on this side.
    HRESULT STDMETHODCALLTYPE ClearIncidents(VARIANT varTime, LONG Priority) override;
    HRESULT STDMETHODCALLTYPE GetProfilesList(BSTR bstrProfile, SAFEARRAY** psaProfiles) override;
    HRESULT STDMETHODCALLTYPE CreateNewProfile(BSTR bstrProfileName) override;
    HRESULT STDMETHODCALLTYPE RenameProfile(BSTR bstrOldProfileName, BSTR bstrNewProfileName) override;
    HRESULT STDMETHODCALLTYPE DeleteProfile(BSTR bstrProfileName) override;
    HRESULT STDMETHODCALLTYPE GetGroupsList(BSTR bstrProfile, SAFEARRAY** psaGroups) override;
    HRESULT STDMETHODCALLTYPE CreateNewGroup(BSTR bstrGroupName) override;
    HRESULT STDMETHODCALLTYPE RenameGroup(BSTR bstrOldGroupName, BSTR bstrNewGroupName) override;
    HRESULT STDMETHODCALLTYPE DeleteGroup(BSTR bstrGroupName) override;
    HRESULT STDMETHODCALLTYPE GetReportsList(BSTR bstrProfile, SAFEARRAY** psaReports) override;
    // S_OK does not prove that the report was stored: CAdminGateImpl::SetReport absorbs an HRXEx.
    HRESULT STDMETHODCALLTYPE SetReport(SAFEARRAY* Structure) override;
    HRESULT STDMETHODCALLTYPE GetReportTriggers(BSTR bstrNameReport, SAFEARRAY** psaStructTriggers,
                                                SAFEARRAY** psaStringTriggers) override;
    HRESULT STDMETHODCALLTYPE GetTaskEnabled(BSTR bstrTaskName, LONG* plEnabled) override;
    HRESULT STDMETHODCALLTYPE SetTaskEnabled(BSTR bstrTaskName, LONG lEnabled) override;
    HRESULT STDMETHODCALLTYPE ForceTaskExecution(BSTR bstrTaskName) override;
    HRESULT STDMETHODCALLTYPE SetFileAsSetting(BSTR bstrProfile, BSTR bstrSettingName, BSTR bstrFileName,
                                               BSTR bstrFileContent) override;
    HRESULT STDMETHODCALLTYPE GetFileAsSetting(BSTR bstrFileName, BSTR* bstrFileContent) override;
    HRESULT STDMETHODCALLTYPE Reserved() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SendSimpleAttachMessage(BSTR bstrTo, BSTR bstrSubject, BSTR bstrBody,
                                                      BSTR filePath) override;
    HRESULT STDMETHODCALLTYPE WriteFileContents(BSTR bstrFileName, BSTR bstrFileContent) override;
    // S_OK does not prove success for this method, LoadConfig or SendSimpleAttachMessage. The
    // implementation logs their HRXEx failures and returns normally.
    HRESULT STDMETHODCALLTYPE SaveConfig(BSTR* pbstrConfig, BSTR bstrAppPath) override;
    HRESULT STDMETHODCALLTYPE LoadConfig(BSTR bstrConfig, BSTR bstrAppPath) override;
    HRESULT STDMETHODCALLTYPE AppendGroupsInfo(BSTR bstrAppPath, BSTR* pbstrConfigFileBuffer) override;
    HRESULT STDMETHODCALLTYPE EraseGroupsInfo(BSTR* pbstrConfigFileBuffer) override;
    HRESULT STDMETHODCALLTYPE GetProductInfo(SAFEARRAY** psaProductInfo) override;
    HRESULT STDMETHODCALLTYPE GetServerName(BSTR* bstrName) override;
    HRESULT STDMETHODCALLTYPE GetADGCServerName(BSTR* pbstrADGCName) override;
    // The implementation member takes LONG* for this result. C++ has no implicit conversion from
    // ULONG*, so the forwarding body must convert the pointer or use a local.
    HRESULT STDMETHODCALLTYPE CheckAccountExistence(BSTR bstrUPNUser, BSTR bstrPassword,
                                                    ULONG* pdwCheckRes) override;
    HRESULT STDMETHODCALLTYPE GetExchangeVersion(BSTR* pbstrVersion) override;
    HRESULT STDMETHODCALLTYPE GetExchStoresList(BSTR bstrProfile, SAFEARRAY** psaProfiles,
                                                SAFEARRAY** psaFullNames) override;
    HRESULT STDMETHODCALLTYPE GetSelectedNotificator(BSTR* pbstrNotifierCLSID) override;
    HRESULT STDMETHODCALLTYPE SetSelectedNotificator(BSTR bstrNotifierCLSID) override;
    // Unlike SendSimpleAttachMessage, this one reports a failed delivery to its caller, and it
    // accepts just the two notifier classes known to AdminOps.
    HRESULT STDMETHODCALLTYPE SendTestMessage(BSTR bstrNotifierCLSID, SAFEARRAY* psaParameters,
                                              SAFEARRAY* psaAttachments) override;

private:
    // Static, because it needs nothing from the object: the work reaches its arguments through
    // what the callable captures. If the callable throws HRXEx(E_ACCESSDENIED), the COM caller
    // receives E_ACCESSDENIED. Other exception types are not translated here.
    template <class F> static HRESULT Run(F&& f) {
        try {
            f();
        } catch (const HRXEx& e) {
            return e.GetHr();
        }
        // Reached whenever f returns normally. A value returned by f is dropped, so an operation
        // can report failure only by throwing HRXEx.
        return S_OK;
    }
};
