// Directory and account questions: forwarded to the directory lookup, the computer
// name, the mail server's version and the service-account check.
#include "admin/AdminGate/ops/OpsCore.h"

#include "Common/CFunctionTracer.h"
#include "Common/CSystemInfo.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/Impersonation.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "Common/Singleton.h"
#include "directorylink/DirectoryLink.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

#include <unistd.h>

namespace AdminOps {
namespace {

const std::wstring kSuiteRoot = SettingNames::SuiteRoot;

CComPtr<IDirectoryLink> Directory() {
    CComPtr<IDirectoryLink> directory;
    ServiceUtils::GetInterface(CID_DIRECTORY_LINK, directory);
    return directory;
}

std::wstring Text(BSTR text) {
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

void Replace(BSTR* out, const wchar_t* text) {
    BSTR copy = SysAllocString(text);
    if (!copy)
        throw HRXEx(E_OUTOFMEMORY);
    SysFreeString(*out);
    *out = copy;
}

} // namespace

void SimpleResolveObject(BSTR keyValue, BSTR requiredAttr, BSTR* result) {
    CFunctionTracer tracer("CAdminGateImpl::SimpleResolveObject", __FILE__, __LINE__);
    HRXEx hr = Directory()->SimpleResolveObject(keyValue, requiredAttr, result);
}

void GetObjectGUID(BSTR keyValue, BSTR* result) {
    CFunctionTracer tracer("CAdminGateImpl::GetObjectGUID", __FILE__, __LINE__);
    HRXEx hr = Directory()->GetObjectGUID(keyValue, result);
}

void GetAttrByGUID(BSTR guid, BSTR attrName, VARIANT* result) {
    CFunctionTracer tracer("CAdminGateImpl::GetAttrByGUID", __FILE__, __LINE__);
    HRXEx hr = Directory()->GetAttrByGUID(guid, attrName, result);
}

void GetADGroupList(BSTR* result) {
    CFunctionTracer tracer("CAdminGateImpl::GetADGroupList", __FILE__, __LINE__);
    HRXEx hr = Directory()->GetGroupList(result);
}

void GetADGCServerName(BSTR* result) {
    CFunctionTracer tracer("CAdminGateImpl::GetADGCServerName", __FILE__, __LINE__);
    HRXEx hr = Directory()->GetGCServerName(result);
}

void GetExchStoresList(BSTR key, SAFEARRAY** stores, SAFEARRAY** fullNames) {
    if (!IsInsideProductRoots(Text(key)))
        throw HRXEx(E_ACCESSDENIED);
    *stores = GetSubkeyList(Text(key), L"");
    // The store keys are the answer even when the directory cannot name them.
    Directory()->GetExchangeStoreNames(*stores, fullNames);
}

void GetServerName(BSTR* name) {
    char host[261] = {};
    gethostname(host, 260);
    std::string text(host);
    size_t dot = text.find('.');
    if (dot != std::string::npos)
        text.resize(dot); // the computer name, not the DNS name
    Replace(name, platform::FromUtf8(text).c_str());
}

const wchar_t* ExchangeVersionTag(int flags) {
    if (flags == CSystemInfo::kExchange2000)
        return L"E2000";
    if (flags == CSystemInfo::kExchange2003)
        return L"E2003";
    if (flags & CSystemInfo::kExchange2007)
        return L"E2007";
    if (flags & CSystemInfo::kExchange2010)
        return L"E2010";
    return nullptr;
}

void GetExchangeVersion(BSTR* version) {
    // Without a known mail server the caller's string stays as it was.
    if (const wchar_t* tag = ExchangeVersionTag(stdex::singleton<CSystemInfo>::Instance().GetExchangeFlags()))
        Replace(version, tag);
}

void CheckAccountExistence(BSTR user, BSTR password, LONG* result) {
    *result = 0;
    if (stdex::singleton<CSystemInfo>::Instance().GetExchangeFlags() & CSystemInfo::kEdgeTransportRole)
        return;
    std::wstring account = Text(user);
    DWORD error = 0;
    if (!CheckUpnLogon(account, Text(password), &error)) {
        *result = LONG(error ? error : 1326);
        return;
    }
    CComPtr<IConfStore> store;
    ServiceUtils::GetInterface(CID_SETTINGS, store);
    if (SettingsHelpers::GetDWORDSetting(kSuiteRoot, SettingNames::SettingsADAccessibility, store) != 1)
        return;
    // The candidate binds the directory for this one lookup and is never stored: a
    // crash or a concurrent lookup cannot see it as the service account.
    CComPtr<IDirectoryLinkAccountCheck> check;
    HRXEx qi =
        Directory()->QueryInterface(IID_IDirectoryLinkAccountCheck, reinterpret_cast<void**>(&check.p));
    CComBSTR found;
    HRESULT hr = check->ResolveAsAccount(user, password, user, CComBSTR(L"sAMAccountName"), &found.m_str);
    if (FAILED(hr) || !found.m_str)
        *result = 1326;
}

} // namespace AdminOps
