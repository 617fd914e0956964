// CAdminGateImpl: the one object of the process that carries out every procedure of
// the administration interface. The RPC manager routines (AdminGateRpcServer.cpp) call
// these members with the wire arguments unchanged.
//
// Convention of the operations: a member returns normally on success, with its
// outputs set (the caller owns them), and throws HRXEx on failure. Operations whose
// failures the caller must not see (logged or silent ones) catch and return normally
// themselves. The manager routine turns an escaping HRXEx into the RPC fault
// (RaiseRpcFault); the COM face turns it into the returned HRESULT. Members may call
// each other (GetSettings, SetSettings, CopyRegKey); a throw ends the outer operation.
#pragma once

#include "Common/HRX.h"
#include "platform/automation/OleAuto.h"
#include "platform/base/WinTypes.h"
#include "platform/registry/Registry.h"

#include <string>
#include <vector>

class CAdminGateImpl {
public:
    static CAdminGateImpl& Instance();
    ~CAdminGateImpl();
    CAdminGateImpl(const CAdminGateImpl&) = delete;
    CAdminGateImpl& operator=(const CAdminGateImpl&) = delete;

    // ---- The frame
    // Starts the listener and waits for its start check (throws HRXEx).
    void Initialize(const std::wstring& appName);
    // Stops listening, releases the parked waits and joins the listener.
    void Shutdown();
    void FireOnIncindent(SAFEARRAY* saInfo);
    void FireOnMessage(SAFEARRAY* saInfo);
    // The application name given to Initialize (the profile key of the frame's setting).
    static std::wstring AppName();

    // ---- The operations, in the order of their procedure numbers
    void CheckConnection();
    void DisConnect();
    void CheckLoginParameters(BSTR bstrUserName, BSTR bstrPassword, LONG* isValid);
    void WaitForCallbacks();
    void SetSettings(BSTR bstrProfileName, SAFEARRAY* saSettings);
    void GetSettings(BSTR bstrProfileName, SAFEARRAY* saSettings, SAFEARRAY** psaValues);
    void SetProtectedSettings(BSTR bstrProfileName, SAFEARRAY* saInfo);
    void GetProtectedSettings(BSTR bstrProfileName, SAFEARRAY* saSettings, SAFEARRAY** ppsaValues);
    void SimpleResolveObject(BSTR bstrKeyAttrValue, BSTR bstrRequiredAttr, BSTR* pbstrResult);
    void DeleteRegKey(BSTR bstrRegKey);
    void CopyRegKey(BSTR bstrSource, BSTR bstrTarget);
    void GetObjectGUID(BSTR bstrKeyAttrValue, BSTR* pbstrResult);
    void GetStat(BSTR bstrProfileName, SAFEARRAY** ppsaRes);
    void GetItems(BSTR bstrProfile, LONG lCurrentPos, LONG cFetch, SAFEARRAY** ppsaRes, LONG* plNewPos);
    void DeleteItems(BSTR bstrProfileName, SAFEARRAY* psaEIDs);
    void ScaningItems(BSTR bstrProfileName, SAFEARRAY* psaEIDs);
    void GetItem(BSTR bstrProfile, BSTR bstrEID, BSTR* pbstrRes);
    void GetItem2(BSTR bstrProfile, BSTR bstrEID, SAFEARRAY** ppsaRes);
    void Purge(BSTR bstrProfile, LONG lMaxAge);
    void GetProfilesList(BSTR bstrProfile, SAFEARRAY** psaProfiles);
    void GetReportsList(BSTR bstrProfile, SAFEARRAY** psaReports);
    void GetGroupsList(BSTR bstrProfile, SAFEARRAY** psaGroups);
    void GetExchangeVersion(BSTR* pbstrVersion);
    void GetIncidents(LONG lCurrentPos, LONG cFetch, SAFEARRAY* psaTablMask, SAFEARRAY** ppsaRes,
                      LONG* pnewPos);
    void ClearIncidents(const VARIANT& varTime, LONG Priority);
    void ClearStat(BSTR bstrProfile);
    void SetFileAsSetting(BSTR bstrProfile, BSTR bstrSettingName, BSTR bstrFileName, BSTR bstrFileContent);
    void GetFileAsSetting(BSTR bstrFileName, BSTR* bstrFileContent);
    void GetAttrByGUID(BSTR bstrObjectGUID, BSTR bstrAttrName, VARIANT* pvrnRes);
    void GetADGroupList(BSTR* pbstrGroupList);
    void CreateNewProfile(BSTR bstrProfileName);
    void RenameProfile(BSTR bstrOldProfileName, BSTR bstrNewProfileName);
    void DeleteProfile(BSTR bstrProfileName);
    void CreateNewGroup(BSTR bstrGroupName);
    void RenameGroup(BSTR bstrOldGroupName, BSTR bstrNewGroupName);
    void DeleteGroup(BSTR bstrGroupName);
    void GetRulesList(BSTR bstrSource, SAFEARRAY** psaRules);
    void GetRule(BSTR bstrSource, SAFEARRAY** psaRules);
    void DeleteRule(BSTR bstrSource);
    void SetReport(SAFEARRAY* Structure);
    void GetReportTriggers(BSTR bstrNameReport, SAFEARRAY** psaStructTriggers, SAFEARRAY** psaStringTriggers);
    void GetTaskEnabled(BSTR bstrTaskName, LONG* plEnabled);
    void SetTaskEnabled(BSTR bstrTaskName, LONG lEnabled);
    void ForceTaskExecution(BSTR bstrTaskName);
    void SaveConfig(BSTR* pbstrConfig, BSTR bstrAppPath);
    void LoadConfig(BSTR bstrConfig, BSTR bstrAppPath);
    void AppendGroupsInfo(BSTR bstrAppPath, BSTR* pbstrConfigFileBuffer);
    void EraseGroupsInfo(BSTR* pbstrConfigFileBuffer);
    void GetProductInfo(SAFEARRAY** psaProductInfo);
    void GetADGCServerName(BSTR* pbstrADGCName);
    void CheckAccountExistence(BSTR bstrUPNUser, BSTR bstrPassword, LONG* pdwCheckRes);
    void SendSimpleAttachMessage(BSTR bstrTo, BSTR bstrSubject, BSTR bstrBody, BSTR filePath);
    void WriteFileContents(BSTR bstrFileName, BSTR bstrFileContent);
    void GetServerName(BSTR* bstrName);
    void GetExchStoresList(BSTR bstrProfile, SAFEARRAY** psaProfiles, SAFEARRAY** psaFullNames);
    void DeleteRegValue(BSTR bstrRegKey, BSTR bstrRegValue);
    void GetDirectRegDWORDValue(BSTR bstrRegKey, LONG* lVal);
    void GetSelectedNotificator(BSTR* pbstrNotifierCLSID);
    void SetSelectedNotificator(BSTR bstrNotifierCLSID);
    void SendTestMessage(BSTR bstrNotifierCLSID, SAFEARRAY* psaParameters, SAFEARRAY* psaAttachments);

    // ---- Helpers for the operations
    // The two roots every registry path of the console must lie under (case-insensitive,
    // root plus a backslash); throws HRXEx(E_ACCESSDENIED) otherwise.
    static void CheckInsideProductRoots(const std::wstring& keyPath);
    // As above, and refuses the installation-owned values and keys that decide what the
    // service runs or where it writes (components, start-up list, paths, logging,
    // the administration transport, the watchdog). Used by every write of a setting.
    static void CheckWritableSetting(const std::wstring& profileKey, const std::wstring& settingName);
    // The folder of the setting files: <InstallPath of the application root>/Files
    // (throws HRXEx when InstallPath cannot be read or is empty).
    static std::wstring FilesFolder();
    // A list of texts as a SAFEARRAY(BSTR) in a VARIANT; VT_EMPTY for an empty list.
    static void StringVectorToSafeArray(const std::vector<std::wstring>& strings, VARIANT* out);

private:
    CAdminGateImpl();
    static unsigned ListenProc(void* startEvent);
    static unsigned ListenThreadStart(void* startEvent);

    HANDLE m_listener = nullptr;
};

// Copies the values and subkeys of the source key into the target key (created when
// missing); values of the target with other names stay. Returns a Win32 code.
LONG CopyRegistryTree(HKEY sourceRoot, HKEY targetRoot, const std::wstring& sourceSubkey,
                      const std::wstring& targetSubkey);

// The failure exit of an operation's RPC call: logs "Get an HRX: <hr>" at level 1 and
// raises the HRESULT's low word as the call's fault. Never returns.
[[noreturn]] void RaiseRpcFault(const HRXEx& error);

// The start check of a freshly started thread: waits for its start event, gives it a
// second, and throws the HRESULT it ended with, if any (STILL_ACTIVE means running).
void WaitForThreadStart(HANDLE thread, HANDLE startEvent);
