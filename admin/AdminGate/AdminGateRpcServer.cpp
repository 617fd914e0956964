// The RPC manager routines of the administration interface: each checks that the
// caller may administer this server, then calls the operation of the same name.
#include "admin/AdminGate/AdminGateAuth.h"
#include "admin/AdminGate/AdminGateImpl.h"

#include "Common/CFunctionTracer.h"

#include "AdminRpc_rpc.h"

// Receives the calls of the administration interface and forwards them to the one CAdminGateImpl
// instance. A typical routine opens a tracer under its own name, hands the binding to
// AdminGateAuthorize, and then calls the member with the remaining arguments unchanged. On a
// normal return the outputs set by the member go back to the client; an HRXEx that escapes the
// member is caught and passed to RaiseRpcFault, which ends the call with a fault. CheckConnection
// leaves out the authorization step, and Reserved40 does nothing but raise a fault. The routines
// keep no state between calls.
void CheckConnection(handle_t hBinding) {
    CFunctionTracer tracer("CheckConnection", __FILE__, __LINE__);
    (void)hBinding;
    try {
        // The binding is not passed on, so an operation cannot tell from its arguments which
        // client is calling.
        CAdminGateImpl::Instance().CheckConnection();
    } catch (const HRXEx& e) {
        // Does not return, so control leaves the routine from inside the handler. The fault
        // carries the low word of the HRESULT: E_ACCESSDENIED, 0x80070005, reaches the client as
        // 5.
        RaiseRpcFault(e);
    }
}

void DisConnect(handle_t hBinding) {
    // Declared before the authorization and the operation, so the tracer's lifetime spans both.
    CFunctionTracer tracer("DisConnect", __FILE__, __LINE__);
    // Has to stay ahead of the operation, since nothing later in the routine checks the caller. It
    // also stands outside the try block, so whatever it raises is not converted by the handler
    // below.
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().DisConnect();
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// The name and password to check are ordinary arguments, separate from the identity behind the
// binding that is authorized first. The answer comes back through isValid, which has a meaning
// only after a normal return; a fault says that the operation itself failed.
void CheckLoginParameters(handle_t hBinding, BSTR bstrUserName, BSTR bstrPassword, LONG* isValid) {
    // The tracer is given the routine's name and source position but none of the arguments, so the
    // password is not handed to it. Keep it that way when changing this line.
    CFunctionTracer tracer("CheckLoginParameters", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().CheckLoginParameters(bstrUserName, bstrPassword, isValid);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// This call may stay parked inside the member for a long time, occupying its server thread and
// keeping the tracer open. CAdminGateImpl::Shutdown releases the parked waits, which lets these
// calls finish before the listener is joined.
void WaitForCallbacks(handle_t hBinding) {
    CFunctionTracer tracer("WaitForCallbacks", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().WaitForCallbacks();
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Authorization of the caller is not the whole test for a write: the implementation class has
// CheckWritableSetting, which refuses installation-owned settings with an HRXEx. Such a refusal
// leaves through the handler below as a fault.
void SetSettings(handle_t hBinding, BSTR bstrProfileName, SAFEARRAY* saSettings) {
    CFunctionTracer tracer("SetSettings", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().SetSettings(bstrProfileName, saSettings);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// The array placed in psaValues belongs to the caller once the member returns normally. This
// routine must not destroy it, because the RPC stub still has to marshal it to the client.
void GetSettings(handle_t hBinding, BSTR bstrProfileName, SAFEARRAY* saSettings, SAFEARRAY** psaValues) {
    CFunctionTracer tracer("GetSettings", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetSettings(bstrProfileName, saSettings, psaValues);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// The input array belongs to the RPC server stub and lasts for this call only. An operation that
// needs the data after it returns has to take a copy.
void SetProtectedSettings(handle_t hBinding, BSTR bstrProfileName, SAFEARRAY* saInfo) {
    CFunctionTracer tracer("SetProtectedSettings", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().SetProtectedSettings(bstrProfileName, saInfo);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Takes the same kinds of arguments as GetSettings, so the compiler would accept either member
// here. The member name decides which of the two reads takes place.
void GetProtectedSettings(handle_t hBinding, BSTR bstrProfileName, SAFEARRAY* saSettings,
                          SAFEARRAY** ppsaValues) {
    CFunctionTracer tracer("GetProtectedSettings", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetProtectedSettings(bstrProfileName, saSettings, ppsaValues);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void SimpleResolveObject(handle_t hBinding, BSTR bstrKeyAttrValue, BSTR bstrRequiredAttr, BSTR* pbstrResult) {
    CFunctionTracer tracer("SimpleResolveObject", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().SimpleResolveObject(bstrKeyAttrValue, bstrRequiredAttr, pbstrResult);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// The path goes on exactly as received. The rule that console paths lie under the product roots is
// kept by a helper of CAdminGateImpl, not by this layer.
void DeleteRegKey(handle_t hBinding, BSTR bstrRegKey) {
    CFunctionTracer tracer("DeleteRegKey", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().DeleteRegKey(bstrRegKey);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Source first, target second. Both are BSTRs, so a swapped pair would compile and copy in the
// wrong direction.
void CopyRegKey(handle_t hBinding, BSTR bstrSource, BSTR bstrTarget) {
    CFunctionTracer tracer("CopyRegKey", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().CopyRegKey(bstrSource, bstrTarget);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// The result is a BSTR that the member allocates; it has to come from the SysAllocString family,
// because that is how BSTR marshalling releases it.
void GetObjectGUID(handle_t hBinding, BSTR bstrKeyAttrValue, BSTR* pbstrResult) {
    CFunctionTracer tracer("GetObjectGUID", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetObjectGUID(bstrKeyAttrValue, pbstrResult);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void GetStat(handle_t hBinding, BSTR bstrProfileName, SAFEARRAY** ppsaRes) {
    CFunctionTracer tracer("GetStat", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetStat(bstrProfileName, ppsaRes);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Paging is driven by the client: it sends a start position and a count and gets the next position
// in plNewPos. No cursor is kept here between calls, and zero or negative numbers reach the member
// as sent.
void GetItems(handle_t hBinding, BSTR bstrProfile, LONG lCurrentPos, LONG cFetch, SAFEARRAY** ppsaRes,
              LONG* plNewPos) {
    CFunctionTracer tracer("GetItems", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetItems(bstrProfile, lCurrentPos, cFetch, ppsaRes, plNewPos);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// There is no output, so after a fault the client cannot tell from the reply how many of the
// listed items were already handled.
void DeleteItems(handle_t hBinding, BSTR bstrProfileName, SAFEARRAY* psaEIDs) {
    CFunctionTracer tracer("DeleteItems", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().DeleteItems(bstrProfileName, psaEIDs);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// The spelling is part of the interface: the generated stub refers to the routine by this name, so
// it can change only together with the interface definition and the class member.
void ScaningItems(handle_t hBinding, BSTR bstrProfileName, SAFEARRAY* psaEIDs) {
    CFunctionTracer tracer("ScaningItems", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().ScaningItems(bstrProfileName, psaEIDs);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void GetItem(handle_t hBinding, BSTR bstrProfile, BSTR bstrEID, BSTR* pbstrRes) {
    CFunctionTracer tracer("GetItem", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetItem(bstrProfile, bstrEID, pbstrRes);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Takes the same inputs as GetItem but returns an array instead of one string. A different result
// type needs a procedure of its own, because clients already built against GetItem expect its wire
// format.
void GetItem2(handle_t hBinding, BSTR bstrProfile, BSTR bstrEID, SAFEARRAY** ppsaRes) {
    CFunctionTracer tracer("GetItem2", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetItem2(bstrProfile, bstrEID, ppsaRes);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// No range check is made on lMaxAge at this level; zero and negative ages are left for the member
// to interpret.
void Purge(handle_t hBinding, BSTR bstrProfile, LONG lMaxAge) {
    CFunctionTracer tracer("Purge", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().Purge(bstrProfile, lMaxAge);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void GetProfilesList(handle_t hBinding, BSTR bstrProfile, SAFEARRAY** psaProfiles) {
    CFunctionTracer tracer("GetProfilesList", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetProfilesList(bstrProfile, psaProfiles);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Has the same parameter types as GetProfilesList and GetGroupsList, so calling the wrong member
// would not be caught by the compiler. When copying one of these routines, change the tracer text
// and the member name together.
void GetReportsList(handle_t hBinding, BSTR bstrProfile, SAFEARRAY** psaReports) {
    CFunctionTracer tracer("GetReportsList", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetReportsList(bstrProfile, psaReports);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void GetGroupsList(handle_t hBinding, BSTR bstrProfile, SAFEARRAY** psaGroups) {
    CFunctionTracer tracer("GetGroupsList", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetGroupsList(bstrProfile, psaGroups);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void GetExchangeVersion(handle_t hBinding, BSTR* pbstrVersion) {
    CFunctionTracer tracer("GetExchangeVersion", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetExchangeVersion(pbstrVersion);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Works by position and count like GetItems, with an extra input array, psaTablMask, between the
// count and the outputs. Both ppsaRes and pnewPos are to be used only after a normal return.
void GetIncidents(handle_t hBinding, LONG lCurrentPos, LONG cFetch, SAFEARRAY* psaTablMask,
                  SAFEARRAY** ppsaRes, LONG* pnewPos) {
    CFunctionTracer tracer("GetIncidents", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetIncidents(lCurrentPos, cFetch, psaTablMask, ppsaRes, pnewPos);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// varTime arrives by value and is bound to the member's const reference, so no further copy is
// made. Its type tag is not examined here: a VT_EMPTY or a text reaches the member just as a date
// does.
void ClearIncidents(handle_t hBinding, VARIANT varTime, LONG Priority) {
    CFunctionTracer tracer("ClearIncidents", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().ClearIncidents(varTime, Priority);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void ClearStat(handle_t hBinding, BSTR bstrProfile) {
    CFunctionTracer tracer("ClearStat", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().ClearStat(bstrProfile);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Four BSTRs in a row, in the order profile, setting name, file name, content. The compiler cannot
// notice two of them being exchanged, so compare the order with the class declaration after any
// change.
void SetFileAsSetting(handle_t hBinding, BSTR bstrProfile, BSTR bstrSettingName, BSTR bstrFileName,
                      BSTR bstrFileContent) {
    CFunctionTracer tracer("SetFileAsSetting", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().SetFileAsSetting(bstrProfile, bstrSettingName, bstrFileName,
                                                    bstrFileContent);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Here bstrFileContent is the output, despite sharing its name with the input of SetFileAsSetting.
// The file name alone selects what is read; no profile is passed.
void GetFileAsSetting(handle_t hBinding, BSTR bstrFileName, BSTR* bstrFileContent) {
    CFunctionTracer tracer("GetFileAsSetting", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetFileAsSetting(bstrFileName, bstrFileContent);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// The value comes back in a VARIANT, so the client has to look at its type tag before reading it
// and clear it afterwards.
void GetAttrByGUID(handle_t hBinding, BSTR bstrObjectGUID, BSTR bstrAttrName, VARIANT* pvrnRes) {
    CFunctionTracer tracer("GetAttrByGUID", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetAttrByGUID(bstrObjectGUID, bstrAttrName, pvrnRes);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Returns one string rather than the SAFEARRAY that GetGroupsList uses, so the layout of the list
// inside the text is settled between the member and the client.
void GetADGroupList(handle_t hBinding, BSTR* pbstrGroupList) {
    CFunctionTracer tracer("GetADGroupList", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetADGroupList(pbstrGroupList);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void CreateNewProfile(handle_t hBinding, BSTR bstrProfileName) {
    CFunctionTracer tracer("CreateNewProfile", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().CreateNewProfile(bstrProfileName);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Old name first, new name second, as in RenameGroup. An empty or unchanged new name is not
// filtered out at this level.
void RenameProfile(handle_t hBinding, BSTR bstrOldProfileName, BSTR bstrNewProfileName) {
    CFunctionTracer tracer("RenameProfile", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().RenameProfile(bstrOldProfileName, bstrNewProfileName);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void DeleteProfile(handle_t hBinding, BSTR bstrProfileName) {
    CFunctionTracer tracer("DeleteProfile", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().DeleteProfile(bstrProfileName);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Success has no output to report, so a normal return is the client's whole confirmation; an HRXEx
// from the member becomes the fault.
void CreateNewGroup(handle_t hBinding, BSTR bstrGroupName) {
    CFunctionTracer tracer("CreateNewGroup", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().CreateNewGroup(bstrGroupName);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void RenameGroup(handle_t hBinding, BSTR bstrOldGroupName, BSTR bstrNewGroupName) {
    CFunctionTracer tracer("RenameGroup", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().RenameGroup(bstrOldGroupName, bstrNewGroupName);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void DeleteGroup(handle_t hBinding, BSTR bstrGroupName) {
    CFunctionTracer tracer("DeleteGroup", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().DeleteGroup(bstrGroupName);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void GetRulesList(handle_t hBinding, BSTR bstrSource, SAFEARRAY** psaRules) {
    CFunctionTracer tracer("GetRulesList", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetRulesList(bstrSource, psaRules);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Differs from GetRulesList in the member called, not in its parameter types; bstrSource is handed
// on without being parsed.
void GetRule(handle_t hBinding, BSTR bstrSource, SAFEARRAY** psaRules) {
    CFunctionTracer tracer("GetRule", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetRule(bstrSource, psaRules);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void DeleteRule(handle_t hBinding, BSTR bstrSource) {
    CFunctionTracer tracer("DeleteRule", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().DeleteRule(bstrSource);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// The layout of the array is not verified before the call, so its dimensions and element type are
// the member's to check.
void SetReport(handle_t hBinding, SAFEARRAY* Structure) {
    CFunctionTracer tracer("SetReport", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().SetReport(Structure);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Keeps a procedure number occupied. Counting the routines from CheckConnection as 0, SetReport is
// 39, this one 40 and GetReportTriggers 41. Dropping the entry from the interface would move each
// later procedure down by one, and existing clients would then reach the wrong operation.
void Reserved40(handle_t hBinding) {
    (void)hBinding;
    // The status that RPC uses for a procedure number the interface does not have, so a client
    // sees this slot as an unsupported call. It is raised directly, without the low-word reduction
    // of RaiseRpcFault, and no authorization comes first because no operation follows.
    RpcRaiseException(RPC_S_PROCNUM_OUT_OF_RANGE);
}

// Two arrays come back from one call, the structures before the strings. They have the same
// pointer type, so exchanging them would compile and give the client each list in the other's
// place.
void GetReportTriggers(handle_t hBinding, BSTR bstrNameReport, SAFEARRAY** psaStructTriggers,
                       SAFEARRAY** psaStringTriggers) {
    CFunctionTracer tracer("GetReportTriggers", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetReportTriggers(bstrNameReport, psaStructTriggers, psaStringTriggers);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void GetTaskEnabled(handle_t hBinding, BSTR bstrTaskName, LONG* plEnabled) {
    CFunctionTracer tracer("GetTaskEnabled", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetTaskEnabled(bstrTaskName, plEnabled);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// lEnabled is a LONG and is not reduced to 0 or 1 on the way, so a value such as 2 reaches the
// member as 2.
void SetTaskEnabled(handle_t hBinding, BSTR bstrTaskName, LONG lEnabled) {
    CFunctionTracer tracer("SetTaskEnabled", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().SetTaskEnabled(bstrTaskName, lEnabled);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Nothing but success or a fault is reported; the reply has no field for a result of the task
// itself.
void ForceTaskExecution(handle_t hBinding, BSTR bstrTaskName) {
    CFunctionTracer tracer("ForceTaskExecution", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().ForceTaskExecution(bstrTaskName);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void SaveConfig(handle_t hBinding, BSTR* pbstrConfig, BSTR bstrAppPath) {
    CFunctionTracer tracer("SaveConfig", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().SaveConfig(pbstrConfig, bstrAppPath);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// The configuration text comes first and the path second. Unlike SaveConfig, where the first is a
// BSTR*, both are plain BSTRs, so a swap would go unnoticed by the compiler.
void LoadConfig(handle_t hBinding, BSTR bstrConfig, BSTR bstrAppPath) {
    CFunctionTracer tracer("LoadConfig", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().LoadConfig(bstrConfig, bstrAppPath);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void AppendGroupsInfo(handle_t hBinding, BSTR bstrAppPath, BSTR* pbstrConfigFileBuffer) {
    CFunctionTracer tracer("AppendGroupsInfo", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().AppendGroupsInfo(bstrAppPath, pbstrConfigFileBuffer);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// The pointer goes straight to the member; this routine neither frees nor replaces the string
// behind it.
void EraseGroupsInfo(handle_t hBinding, BSTR* pbstrConfigFileBuffer) {
    CFunctionTracer tracer("EraseGroupsInfo", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().EraseGroupsInfo(pbstrConfigFileBuffer);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void GetProductInfo(handle_t hBinding, SAFEARRAY** psaProductInfo) {
    CFunctionTracer tracer("GetProductInfo", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetProductInfo(psaProductInfo);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void GetADGCServerName(handle_t hBinding, BSTR* pbstrADGCName) {
    CFunctionTracer tracer("GetADGCServerName", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetADGCServerName(pbstrADGCName);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// pdwCheckRes carries the outcome of the check and a fault means that the check could not be
// completed, so a client should keep the two apart. As in CheckLoginParameters, the password is
// not given to the tracer.
void CheckAccountExistence(handle_t hBinding, BSTR bstrUPNUser, BSTR bstrPassword, LONG* pdwCheckRes) {
    CFunctionTracer tracer("CheckAccountExistence", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().CheckAccountExistence(bstrUPNUser, bstrPassword, pdwCheckRes);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// What crosses the wire is a path, not the file's bytes, so filePath has to make sense on the
// server and not on the client's machine.
void SendSimpleAttachMessage(handle_t hBinding, BSTR bstrTo, BSTR bstrSubject, BSTR bstrBody, BSTR filePath) {
    CFunctionTracer tracer("SendSimpleAttachMessage", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().SendSimpleAttachMessage(bstrTo, bstrSubject, bstrBody, filePath);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void WriteFileContents(handle_t hBinding, BSTR bstrFileName, BSTR bstrFileContent) {
    CFunctionTracer tracer("WriteFileContents", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().WriteFileContents(bstrFileName, bstrFileContent);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void GetServerName(handle_t hBinding, BSTR* bstrName) {
    CFunctionTracer tracer("GetServerName", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetServerName(bstrName);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Returns two separate arrays, psaProfiles before psaFullNames; both belong to the caller after a
// normal return.
void GetExchStoresList(handle_t hBinding, BSTR bstrProfile, SAFEARRAY** psaProfiles,
                       SAFEARRAY** psaFullNames) {
    CFunctionTracer tracer("GetExchStoresList", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetExchStoresList(bstrProfile, psaProfiles, psaFullNames);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void DeleteRegValue(handle_t hBinding, BSTR bstrRegKey, BSTR bstrRegValue) {
    CFunctionTracer tracer("DeleteRegValue", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().DeleteRegValue(bstrRegKey, bstrRegValue);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// Takes a single string for the location, where DeleteRegValue has the key and the value name
// apart. The result is a signed LONG, so a DWORD above 0x7FFFFFFF does not fit as a positive
// number: 0xFFFFFFFF with its bits kept reads as -1.
void GetDirectRegDWORDValue(handle_t hBinding, BSTR bstrRegKey, LONG* lVal) {
    CFunctionTracer tracer("GetDirectRegDWORDValue", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetDirectRegDWORDValue(bstrRegKey, lVal);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

void GetSelectedNotificator(handle_t hBinding, BSTR* pbstrNotifierCLSID) {
    CFunctionTracer tracer("GetSelectedNotificator", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().GetSelectedNotificator(pbstrNotifierCLSID);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// The class id travels as text. It is not parsed here, so malformed text is for the member to
// reject.
void SetSelectedNotificator(handle_t hBinding, BSTR bstrNotifierCLSID) {
    CFunctionTracer tracer("SetSelectedNotificator", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().SetSelectedNotificator(bstrNotifierCLSID);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}

// The notifier is named in the call itself; this routine does not look up the one returned by
// GetSelectedNotificator. Parameters come before attachments, and as both are SAFEARRAY pointers,
// their order needs care.
void SendTestMessage(handle_t hBinding, BSTR bstrNotifierCLSID, SAFEARRAY* psaParameters,
                     SAFEARRAY* psaAttachments) {
    CFunctionTracer tracer("SendTestMessage", __FILE__, __LINE__);
    AdminGateAuthorize(hBinding);
    try {
        CAdminGateImpl::Instance().SendTestMessage(bstrNotifierCLSID, psaParameters, psaAttachments);
    } catch (const HRXEx& e) {
        RaiseRpcFault(e);
    }
}
