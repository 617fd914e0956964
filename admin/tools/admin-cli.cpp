// admin-cli: reads and writes settings of a server through the administration client
// object, as a console would.
//
//   admin-cli [-server NAME] get PROFILEKEY NAME...
//   admin-cli [-server NAME] set PROFILEKEY NAME TEXT
//   admin-cli [-server NAME] run-report REPORT      (enables the report's task, runs it now)
//
// Credentials and endpoint as for the client object (STRATA_ADMIN_CREDENTIALS,
// STRATA_ADMIN_ENDPOINT). Prints "NAME = VALUE" lines; the exit code is 0 on success,
// else 1 with the failing HRESULT on stderr.
#include "admin/AdminLink/AdminLink.h"

#include "Common/Helpers/ServiceUtils.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "platform/com/Com.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

int Fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "admin-cli: %s failed: 0x%08X\n", what, unsigned(hr));
    return 1;
}

std::string Text(const VARIANT& v) {
    CComVariant copy;
    if (v.vt == VT_EMPTY)
        return "(empty)";
    if (FAILED(VariantChangeType(&copy, &v, 0, VT_BSTR)) || copy.vt != VT_BSTR)
        return "(vt " + std::to_string(v.vt) + ")";
    return platform::ToUtf8(copy.bstrVal ? copy.bstrVal : L"");
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::wstring server = L"localhost";
    if (args.size() >= 2 && args[0] == "-server") {
        server = platform::FromUtf8(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    bool get = args.size() >= 3 && args[0] == "get";
    bool set = args.size() == 4 && args[0] == "set";
    bool report = args.size() == 2 && args[0] == "run-report";
    if (!get && !set && !report) {
        std::fprintf(stderr, "usage: admin-cli [-server NAME] get PROFILEKEY NAME...\n"
                             "       admin-cli [-server NAME] set PROFILEKEY NAME TEXT\n"
                             "       admin-cli [-server NAME] run-report REPORT\n");
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int rc = 0;
    {
        CComPtr<IKRXExchAdminLink> link;
        HRESULT hr = CoCreateInstance(CLSID_KRXExchAdminLink, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IKRXExchAdminLink, reinterpret_cast<void**>(&link.p));
        if (FAILED(hr))
            return Fail("creating the client object", hr);
        hr = link->Connect(CComBSTR(server.c_str()));
        if (FAILED(hr))
            return Fail("Connect", hr);
        CComBSTR profile(platform::FromUtf8(args[1]).c_str());
        if (report) {
            // The report's task: its name, enabled, no triggers; then started at once.
            SAFEARRAY* structure = SafeArrayCreateVector(VT_VARIANT, 0, 2);
            CComVariant name(profile), enabled(1L);
            LONG at = 0;
            SafeArrayPutElement(structure, &at, &name);
            at = 1;
            SafeArrayPutElement(structure, &at, &enabled);
            hr = link->SetReport(structure);
            SafeArrayDestroy(structure);
            if (FAILED(hr))
                rc = Fail("SetReport", hr);
            else if (FAILED(hr = link->ForceTaskExecution(profile)))
                rc = Fail("ForceTaskExecution", hr);
        } else if (set) {
            PropertyMap map;
            map[platform::FromUtf8(args[2])] = CComVariant(platform::FromUtf8(args[3]).c_str());
            CVariantArray pairs;
            hr = link->SetSettings(profile, ServiceUtils::Map2SafeArray(map, pairs));
            if (FAILED(hr))
                rc = Fail("SetSettings", hr);
        } else {
            SAFEARRAY* names = SafeArrayCreateVector(VT_BSTR, 0, ULONG(args.size() - 2));
            for (LONG i = 0; i < LONG(args.size() - 2); ++i) {
                CComBSTR name(platform::FromUtf8(args[size_t(i) + 2]).c_str());
                SafeArrayPutElement(names, &i, name.m_str);
            }
            SAFEARRAY* values = nullptr;
            hr = link->GetSettings(profile, names, &values);
            SafeArrayDestroy(names);
            if (FAILED(hr)) {
                rc = Fail("GetSettings", hr);
            } else {
                PropertyMap map;
                ServiceUtils::SafeArrayPtr2Map(values, map);
                SafeArrayDestroy(values);
                for (const auto& [name, value] : map)
                    std::printf("%s = %s\n", platform::ToUtf8(name).c_str(), Text(value).c_str());
            }
        }
        link->DisConnect();
    }
    CoUninitialize();
    return rc;
}
