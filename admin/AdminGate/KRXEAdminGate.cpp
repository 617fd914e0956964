/*
 * Puts an HRESULT interface in front of the CAdminGateImpl singleton, which does the work and
 * reports failures by throwing HRXEx. A typical call opens a tracer, wraps the matching singleton
 * call in a lambda and returns what Run makes of it. Initialize, Shutdown and the two Fire methods
 * do without Run and take the object's lock themselves through ObjectLock. FinalConstruct prepares
 * the shared log and touches neither the lock nor the singleton. Arguments and result pointers are
 * handed on with hardly any change, so the rules for paths, names and ownership are those of the
 * implementation.
 */
#include "admin/AdminGate/KRXEAdminGate.h"

#include "admin/AdminGate/AdminGateImpl.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/GetDefaultLogFileName.h"
#include "Common/Singleton.h"

namespace {
// The object lock for one call.
struct ObjectLock {
    // Locks on construction and unlocks on destruction, so the early returns inside the catch
    // blocks release the object as well. It keeps a plain pointer and no reference, so the object
    // must outlive the guard.
    explicit ObjectLock(CKRXEAdminGate* object) : object_(object) { object_->Lock(); }
    ~ObjectLock() { object_->Unlock(); }
    CKRXEAdminGate* object_;
};
} // namespace

// Runs once while the object is being created. A log that cannot be opened is ignored, because
// returning a failure here would stop the console from getting an object at all.
HRESULT CKRXEAdminGate::FinalConstruct() {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    try {
        logger.Init(GetDefaultLogFileName());
    } catch (const HRXEx&) {
    }
    // Asked before the message is built, so nothing is formatted when the level is off.
    if (logger.IsEnabled(1))
        logger.Write(__FILE__, __LINE__,
                     MakeLogMessage()
                         << "*************************** Log started ***************************",
                     nullptr);
    return S_OK;
}

// A null name becomes an empty string, since a std::wstring cannot be built from a null pointer. A
// thrown HRXEx is turned into its code, because a C++ exception must not cross a COM boundary.
HRESULT CKRXEAdminGate::Initialize(BSTR bstrAppName) {
    ObjectLock lock(this);
    try {
        CAdminGateImpl::Instance().Initialize(bstrAppName ? bstrAppName : L"");
    } catch (const HRXEx& e) {
        return e.GetHr();
    }
    return S_OK;
}

HRESULT CKRXEAdminGate::Shutdown() {
    // Declared before the lock and therefore destroyed after it, so the traced span includes the
    // wait for the lock and its release.
    CFunctionTracer tracer("CKRXEAdminGate::Shutdown", __FILE__, __LINE__);
    ObjectLock lock(this);
    try {
        CAdminGateImpl::Instance().Shutdown();
    } catch (const HRXEx& e) {
        // Unlike in Initialize, the failure is also written to the log before its code is
        // returned.
        CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
        if (logger.IsEnabled(3))
            logger.Write(__FILE__, __LINE__,
                         MakeLogMessage() << "Error in "
                                          << "CKRXEAdminGate::Shutdown"
                                          << ": " << e.GetHr(),
                         nullptr);
        return e.GetHr();
    }
    return S_OK;
}

// Answers S_OK whenever the implementation returns, so the sender learns nothing about how the
// event was handled. The lock is held for the whole call.
HRESULT CKRXEAdminGate::FireOnIncindent(SAFEARRAY* saInfo) {
    ObjectLock lock(this);
    CAdminGateImpl::Instance().FireOnIncindent(saInfo);
    return S_OK;
}

// Follows the same path as FireOnIncindent and differs only in the implementation method it
// reaches.
HRESULT CKRXEAdminGate::FireOnMessage(SAFEARRAY* saInfo) {
    ObjectLock lock(this);
    CAdminGateImpl::Instance().FireOnMessage(saInfo);
    return S_OK;
}

HRESULT CKRXEAdminGate::CheckConnection() {
    // The tracer outlives the call to Run in this and the following methods, as it is destroyed
    // only after the return value has been formed.
    CFunctionTracer tracer("CKRXEAdminGate::CheckConnection", __FILE__, __LINE__);
    // The lambda captures by reference, which avoids copying but ties it to this call: Run has to
    // finish it before returning, as the parameters are gone afterwards. The other methods rely on
    // the same rule.
    return Run([&] { CAdminGateImpl::Instance().CheckConnection(); });
}

HRESULT CKRXEAdminGate::DisConnect() {
    CFunctionTracer tracer("CKRXEAdminGate::DisConnect", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().DisConnect(); });
}

HRESULT CKRXEAdminGate::CheckLoginParameters(BSTR bstrUserName, BSTR bstrPassword, LONG* isValid) {
    // Only the method's name is given to the tracer; keep it so, as the arguments include a
    // password.
    CFunctionTracer tracer("CKRXEAdminGate::CheckLoginParameters", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().CheckLoginParameters(bstrUserName, bstrPassword, isValid); });
}

// The names are relative to the profile's registry path and may themselves contain backslashes.
// Refusal concerns the request as a whole, not single entries.
HRESULT CKRXEAdminGate::SetSettings(BSTR bstrProfileName, SAFEARRAY* saSettings) {
    CFunctionTracer tracer("CKRXEAdminGate::SetSettings", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().SetSettings(bstrProfileName, saSettings); });
}

// The array returned belongs to the caller, who destroys it. It is null when there is nothing to
// report, so a null result is not a failure.
HRESULT CKRXEAdminGate::GetSettings(BSTR bstrProfileName, SAFEARRAY* saSettings, SAFEARRAY** psaValues) {
    CFunctionTracer tracer("CKRXEAdminGate::GetSettings", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetSettings(bstrProfileName, saSettings, psaValues); });
}

// Success does not prove that each text was stored: the implementation logs an entry that fails
// and goes on with the next. Only a refused name or an error outside the single entries reaches
// this method as an exception.
HRESULT CKRXEAdminGate::SetProtectedSettings(BSTR bstrProfileName, SAFEARRAY* saInfo) {
    CFunctionTracer tracer("CKRXEAdminGate::SetProtectedSettings", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().SetProtectedSettings(bstrProfileName, saInfo); });
}

// The console gets names paired with empty texts. To show whether a secret is set it must test for
// the name, and it must not write the empty text back as if it were the value.
HRESULT CKRXEAdminGate::GetProtectedSettings(BSTR bstrProfileName, SAFEARRAY* saSettings,
                                             SAFEARRAY** ppsaValues) {
    CFunctionTracer tracer("CKRXEAdminGate::GetProtectedSettings", __FILE__, __LINE__);
    return Run(
        [&] { CAdminGateImpl::Instance().GetProtectedSettings(bstrProfileName, saSettings, ppsaValues); });
}

HRESULT CKRXEAdminGate::SimpleResolveObject(BSTR bstrKeyAttrValue, BSTR bstrRequiredAttr, BSTR* pbstrResult) {
    CFunctionTracer tracer("CKRXEAdminGate::SimpleResolveObject", __FILE__, __LINE__);
    return Run([&] {
        CAdminGateImpl::Instance().SimpleResolveObject(bstrKeyAttrValue, bstrRequiredAttr, pbstrResult);
    });
}

HRESULT CKRXEAdminGate::GetObjectGUID(BSTR bstrKeyAttrValue, BSTR* pbstrResult) {
    CFunctionTracer tracer("CKRXEAdminGate::GetObjectGUID", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetObjectGUID(bstrKeyAttrValue, pbstrResult); });
}

HRESULT CKRXEAdminGate::GetADGroupList(BSTR* pbstrGroupList) {
    CFunctionTracer tracer("CKRXEAdminGate::GetADGroupList", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetADGroupList(pbstrGroupList); });
}

// The result is a VARIANT supplied by the caller, who also has to clear it after use.
HRESULT CKRXEAdminGate::GetAttrByGUID(BSTR bstrObjectGUID, BSTR bstrAttrName, VARIANT* pvrnRes) {
    CFunctionTracer tracer("CKRXEAdminGate::GetAttrByGUID", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetAttrByGUID(bstrObjectGUID, bstrAttrName, pvrnRes); });
}

// The path is relative to HKEY_LOCAL_MACHINE and may begin with a backslash. It has to lie below
// one of the product roots.
HRESULT CKRXEAdminGate::DeleteRegKey(BSTR bstrRegKey) {
    CFunctionTracer tracer("CKRXEAdminGate::DeleteRegKey", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().DeleteRegKey(bstrRegKey); });
}

// Both paths must lie below a product root, though not necessarily the same one. After a failure
// the target may hold part of the copy, since nothing is rolled back.
HRESULT CKRXEAdminGate::CopyRegKey(BSTR bstrSource, BSTR bstrTarget) {
    CFunctionTracer tracer("CKRXEAdminGate::CopyRegKey", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().CopyRegKey(bstrSource, bstrTarget); });
}

// The key and the value name are separate arguments here, while GetDirectRegDWORDValue expects
// them joined in one path.
HRESULT CKRXEAdminGate::DeleteRegValue(BSTR bstrRegKey, BSTR bstrRegValue) {
    CFunctionTracer tracer("CKRXEAdminGate::DeleteRegValue", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().DeleteRegValue(bstrRegKey, bstrRegValue); });
}

// The registry number is unsigned and comes back as a signed LONG, so 0xFFFFFFFF arrives as -1.
// The target is written only after a successful read.
HRESULT CKRXEAdminGate::GetDirectRegDWORDValue(BSTR bstrRegKey, LONG* lVal) {
    CFunctionTracer tracer("CKRXEAdminGate::GetDirectRegDWORDValue", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetDirectRegDWORDValue(bstrRegKey, lVal); });
}

HRESULT CKRXEAdminGate::GetRulesList(BSTR bstrSource, SAFEARRAY** psaRules) {
    CFunctionTracer tracer("CKRXEAdminGate::GetRulesList", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetRulesList(bstrSource, psaRules); });
}

HRESULT CKRXEAdminGate::GetRule(BSTR bstrSource, SAFEARRAY** psaRules) {
    CFunctionTracer tracer("CKRXEAdminGate::GetRule", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetRule(bstrSource, psaRules); });
}

HRESULT CKRXEAdminGate::DeleteRule(BSTR bstrSource) {
    CFunctionTracer tracer("CKRXEAdminGate::DeleteRule", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().DeleteRule(bstrSource); });
}

HRESULT CKRXEAdminGate::GetStat(BSTR bstrProfileName, SAFEARRAY** ppsaRes) {
    CFunctionTracer tracer("CKRXEAdminGate::GetStat", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetStat(bstrProfileName, ppsaRes); });
}

// The position goes in by value and the next one comes back through plNewPos, so this method keeps
// no paging state; the caller carries it from one call to the next.
HRESULT CKRXEAdminGate::GetItems(BSTR bstrProfile, LONG lCurrentPos, LONG cFetch, SAFEARRAY** ppsaRes,
                                 LONG* plNewPos) {
    CFunctionTracer tracer("CKRXEAdminGate::GetItems", __FILE__, __LINE__);
    return Run(
        [&] { CAdminGateImpl::Instance().GetItems(bstrProfile, lCurrentPos, cFetch, ppsaRes, plNewPos); });
}

HRESULT CKRXEAdminGate::DeleteItems(BSTR bstrProfileName, SAFEARRAY* psaEIDs) {
    CFunctionTracer tracer("CKRXEAdminGate::DeleteItems", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().DeleteItems(bstrProfileName, psaEIDs); });
}

HRESULT CKRXEAdminGate::ScaningItems(BSTR bstrProfileName, SAFEARRAY* psaEIDs) {
    CFunctionTracer tracer("CKRXEAdminGate::ScaningItems", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().ScaningItems(bstrProfileName, psaEIDs); });
}

HRESULT CKRXEAdminGate::GetItem(BSTR bstrProfile, BSTR bstrEID, BSTR* pbstrRes) {
    CFunctionTracer tracer("CKRXEAdminGate::GetItem", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetItem(bstrProfile, bstrEID, pbstrRes); });
}

HRESULT CKRXEAdminGate::GetItem2(BSTR bstrProfile, BSTR bstrEID, SAFEARRAY** ppsaRes) {
    CFunctionTracer tracer("CKRXEAdminGate::GetItem2", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetItem2(bstrProfile, bstrEID, ppsaRes); });
}

HRESULT CKRXEAdminGate::Purge(BSTR bstrProfile, LONG lMaxAge) {
    CFunctionTracer tracer("CKRXEAdminGate::Purge", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().Purge(bstrProfile, lMaxAge); });
}

HRESULT CKRXEAdminGate::ClearStat(BSTR bstrProfile) {
    CFunctionTracer tracer("CKRXEAdminGate::ClearStat", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().ClearStat(bstrProfile); });
}

// Pages like GetItems, but the mask stands between the paging arguments and the results.
HRESULT CKRXEAdminGate::GetIncidents(LONG lCurrentPos, LONG cFetch, SAFEARRAY* psaTablMask,
                                     SAFEARRAY** ppsaRes, LONG* pnewPos) {
    CFunctionTracer tracer("CKRXEAdminGate::GetIncidents", __FILE__, __LINE__);
    return Run(
        [&] { CAdminGateImpl::Instance().GetIncidents(lCurrentPos, cFetch, psaTablMask, ppsaRes, pnewPos); });
}

// The VARIANT is passed by value yet remains the caller's to clear, as usual for COM input. The
// lambda only refers to it, so no second copy is made here.
HRESULT CKRXEAdminGate::ClearIncidents(VARIANT varTime, LONG Priority) {
    CFunctionTracer tracer("CKRXEAdminGate::ClearIncidents", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().ClearIncidents(varTime, Priority); });
}

HRESULT CKRXEAdminGate::GetProfilesList(BSTR bstrProfile, SAFEARRAY** psaProfiles) {
    CFunctionTracer tracer("CKRXEAdminGate::GetProfilesList", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetProfilesList(bstrProfile, psaProfiles); });
}

HRESULT CKRXEAdminGate::CreateNewProfile(BSTR bstrProfileName) {
    CFunctionTracer tracer("CKRXEAdminGate::CreateNewProfile", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().CreateNewProfile(bstrProfileName); });
}

// The old name comes first. Both arguments have the same type, so the compiler would not notice a
// swap; RenameGroup uses the same order.
HRESULT CKRXEAdminGate::RenameProfile(BSTR bstrOldProfileName, BSTR bstrNewProfileName) {
    CFunctionTracer tracer("CKRXEAdminGate::RenameProfile", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().RenameProfile(bstrOldProfileName, bstrNewProfileName); });
}

HRESULT CKRXEAdminGate::DeleteProfile(BSTR bstrProfileName) {
    CFunctionTracer tracer("CKRXEAdminGate::DeleteProfile", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().DeleteProfile(bstrProfileName); });
}

HRESULT CKRXEAdminGate::GetGroupsList(BSTR bstrProfile, SAFEARRAY** psaGroups) {
    CFunctionTracer tracer("CKRXEAdminGate::GetGroupsList", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetGroupsList(bstrProfile, psaGroups); });
}

HRESULT CKRXEAdminGate::CreateNewGroup(BSTR bstrGroupName) {
    CFunctionTracer tracer("CKRXEAdminGate::CreateNewGroup", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().CreateNewGroup(bstrGroupName); });
}

HRESULT CKRXEAdminGate::RenameGroup(BSTR bstrOldGroupName, BSTR bstrNewGroupName) {
    CFunctionTracer tracer("CKRXEAdminGate::RenameGroup", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().RenameGroup(bstrOldGroupName, bstrNewGroupName); });
}

HRESULT CKRXEAdminGate::DeleteGroup(BSTR bstrGroupName) {
    CFunctionTracer tracer("CKRXEAdminGate::DeleteGroup", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().DeleteGroup(bstrGroupName); });
}

HRESULT CKRXEAdminGate::GetReportsList(BSTR bstrProfile, SAFEARRAY** psaReports) {
    CFunctionTracer tracer("CKRXEAdminGate::GetReportsList", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetReportsList(bstrProfile, psaReports); });
}

HRESULT CKRXEAdminGate::SetReport(SAFEARRAY* Structure) {
    CFunctionTracer tracer("CKRXEAdminGate::SetReport", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().SetReport(Structure); });
}

// Two separate arrays are returned and the caller has to free both. They share a type, so their
// order has to match the implementation's.
HRESULT CKRXEAdminGate::GetReportTriggers(BSTR bstrNameReport, SAFEARRAY** psaStructTriggers,
                                          SAFEARRAY** psaStringTriggers) {
    CFunctionTracer tracer("CKRXEAdminGate::GetReportTriggers", __FILE__, __LINE__);
    return Run([&] {
        CAdminGateImpl::Instance().GetReportTriggers(bstrNameReport, psaStructTriggers, psaStringTriggers);
    });
}

// The state travels as a LONG and not as a boolean, in both directions; neither this method nor
// SetTaskEnabled narrows it to 0 or 1.
HRESULT CKRXEAdminGate::GetTaskEnabled(BSTR bstrTaskName, LONG* plEnabled) {
    CFunctionTracer tracer("CKRXEAdminGate::GetTaskEnabled", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetTaskEnabled(bstrTaskName, plEnabled); });
}

HRESULT CKRXEAdminGate::SetTaskEnabled(BSTR bstrTaskName, LONG lEnabled) {
    CFunctionTracer tracer("CKRXEAdminGate::SetTaskEnabled", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().SetTaskEnabled(bstrTaskName, lEnabled); });
}

HRESULT CKRXEAdminGate::ForceTaskExecution(BSTR bstrTaskName) {
    CFunctionTracer tracer("CKRXEAdminGate::ForceTaskExecution", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().ForceTaskExecution(bstrTaskName); });
}

// Takes a bare file name without any folder. The implementation stores the full path in the
// setting, and that path is what GetFileAsSetting expects later.
HRESULT CKRXEAdminGate::SetFileAsSetting(BSTR bstrProfile, BSTR bstrSettingName, BSTR bstrFileName,
                                         BSTR bstrFileContent) {
    CFunctionTracer tracer("CKRXEAdminGate::SetFileAsSetting", __FILE__, __LINE__);
    return Run([&] {
        CAdminGateImpl::Instance().SetFileAsSetting(bstrProfile, bstrSettingName, bstrFileName,
                                                    bstrFileContent);
    });
}

// Needs the full path, not the bare name given to SetFileAsSetting. The content is a byte buffer
// in a BSTR, so its size has to be taken with SysStringByteLen; the caller frees it.
HRESULT CKRXEAdminGate::GetFileAsSetting(BSTR bstrFileName, BSTR* bstrFileContent) {
    CFunctionTracer tracer("CKRXEAdminGate::GetFileAsSetting", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetFileAsSetting(bstrFileName, bstrFileContent); });
}

// All four arguments are BSTRs, so only their order tells recipient, subject, body and file apart.
HRESULT CKRXEAdminGate::SendSimpleAttachMessage(BSTR bstrTo, BSTR bstrSubject, BSTR bstrBody, BSTR filePath) {
    CFunctionTracer tracer("CKRXEAdminGate::SendSimpleAttachMessage", __FILE__, __LINE__);
    return Run(
        [&] { CAdminGateImpl::Instance().SendSimpleAttachMessage(bstrTo, bstrSubject, bstrBody, filePath); });
}

// Writes straight into the file and then raises the changed flag for the global list, whichever
// file was written. SetFileAsSetting is the way to replace a file together with the setting that
// names it.
HRESULT CKRXEAdminGate::WriteFileContents(BSTR bstrFileName, BSTR bstrFileContent) {
    CFunctionTracer tracer("CKRXEAdminGate::WriteFileContents", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().WriteFileContents(bstrFileName, bstrFileContent); });
}

// The result pointer comes first here, whereas AppendGroupsInfo has it last; LoadConfig takes the
// text in the same first place.
HRESULT CKRXEAdminGate::SaveConfig(BSTR* pbstrConfig, BSTR bstrAppPath) {
    CFunctionTracer tracer("CKRXEAdminGate::SaveConfig", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().SaveConfig(pbstrConfig, bstrAppPath); });
}

HRESULT CKRXEAdminGate::LoadConfig(BSTR bstrConfig, BSTR bstrAppPath) {
    CFunctionTracer tracer("CKRXEAdminGate::LoadConfig", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().LoadConfig(bstrConfig, bstrAppPath); });
}

HRESULT CKRXEAdminGate::AppendGroupsInfo(BSTR bstrAppPath, BSTR* pbstrConfigFileBuffer) {
    CFunctionTracer tracer("CKRXEAdminGate::AppendGroupsInfo", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().AppendGroupsInfo(bstrAppPath, pbstrConfigFileBuffer); });
}

HRESULT CKRXEAdminGate::EraseGroupsInfo(BSTR* pbstrConfigFileBuffer) {
    CFunctionTracer tracer("CKRXEAdminGate::EraseGroupsInfo", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().EraseGroupsInfo(pbstrConfigFileBuffer); });
}

HRESULT CKRXEAdminGate::GetProductInfo(SAFEARRAY** psaProductInfo) {
    CFunctionTracer tracer("CKRXEAdminGate::GetProductInfo", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetProductInfo(psaProductInfo); });
}

HRESULT CKRXEAdminGate::GetServerName(BSTR* bstrName) {
    CFunctionTracer tracer("CKRXEAdminGate::GetServerName", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetServerName(bstrName); });
}

HRESULT CKRXEAdminGate::GetADGCServerName(BSTR* pbstrADGCName) {
    CFunctionTracer tracer("CKRXEAdminGate::GetADGCServerName", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetADGCServerName(pbstrADGCName); });
}

HRESULT CKRXEAdminGate::CheckAccountExistence(BSTR bstrUPNUser, BSTR bstrPassword, ULONG* pdwCheckRes) {
    CFunctionTracer tracer("CKRXEAdminGate::CheckAccountExistence", __FILE__, __LINE__);
    return Run([&] {
        // The interface has a ULONG where the implementation expects a LONG. Both have the same
        // width, and C++ lets the signed and unsigned forms of a type refer to the same memory, so
        // the result lands directly in the caller's variable. A result of -1 would read there as
        // 4294967295.
        CAdminGateImpl::Instance().CheckAccountExistence(bstrUPNUser, bstrPassword,
                                                         reinterpret_cast<LONG*>(pdwCheckRes));
    });
}

HRESULT CKRXEAdminGate::GetExchangeVersion(BSTR* pbstrVersion) {
    CFunctionTracer tracer("CKRXEAdminGate::GetExchangeVersion", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetExchangeVersion(pbstrVersion); });
}

// Returns two arrays through pointers of the same type, the profiles first and the full names
// second; each is freed by the caller.
HRESULT CKRXEAdminGate::GetExchStoresList(BSTR bstrProfile, SAFEARRAY** psaProfiles,
                                          SAFEARRAY** psaFullNames) {
    CFunctionTracer tracer("CKRXEAdminGate::GetExchStoresList", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetExchStoresList(bstrProfile, psaProfiles, psaFullNames); });
}

HRESULT CKRXEAdminGate::GetSelectedNotificator(BSTR* pbstrNotifierCLSID) {
    CFunctionTracer tracer("CKRXEAdminGate::GetSelectedNotificator", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().GetSelectedNotificator(pbstrNotifierCLSID); });
}

// The identifier is handed on as text and is not parsed here, so a malformed one is not noticed in
// this method.
HRESULT CKRXEAdminGate::SetSelectedNotificator(BSTR bstrNotifierCLSID) {
    CFunctionTracer tracer("CKRXEAdminGate::SetSelectedNotificator", __FILE__, __LINE__);
    return Run([&] { CAdminGateImpl::Instance().SetSelectedNotificator(bstrNotifierCLSID); });
}

HRESULT CKRXEAdminGate::SendTestMessage(BSTR bstrNotifierCLSID, SAFEARRAY* psaParameters,
                                        SAFEARRAY* psaAttachments) {
    CFunctionTracer tracer("CKRXEAdminGate::SendTestMessage", __FILE__, __LINE__);
    // The notifier is named in the call itself, so this method does not go through
    // SetSelectedNotificator. The two input arrays stay the property of the caller.
    return Run([&] {
        CAdminGateImpl::Instance().SendTestMessage(bstrNotifierCLSID, psaParameters, psaAttachments);
    });
}
