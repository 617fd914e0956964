// confstore-get: reads settings through the settings component, as a module does.
//
//   confstore-get PROFILEKEY NAME       the value of one setting (number or text)
//   confstore-get -resolve APPROOT EMAIL  the profile and priority of an address
//   confstore-get -string APPROOT NAME  a localized text
//   confstore-get -reload ...           reload the cache first, then as above
//
// Exit status 0, or the low byte of the failing HRESULT (1 when that byte is 0); the
// full code is printed.
#include "platform/automation/AtlTypes.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "settings/ConfStore/ConfStore.h"

#include <cstdio>
#include <cstring>
#include <string>

STRATA_EXE_MODULE(_AtlModule)

namespace {

int Fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "confstore-get: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    int code = static_cast<int>(hr & 0xFF);
    return code ? code : 1;
}

std::string Utf8(BSTR text) {
    return text ? platform::ToUtf8(std::wstring(text)) : std::string();
}

int Usage() {
    std::fprintf(stderr, "usage: confstore-get [-reload] PROFILEKEY NAME\n"
                         "       confstore-get [-reload] -resolve APPROOT EMAIL\n"
                         "       confstore-get -string APPROOT NAME\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    int i = 1;
    bool reload = false;
    if (i < argc && std::strcmp(argv[i], "-reload") == 0) {
        reload = true;
        ++i;
    }
    std::string mode;
    if (i < argc && (std::strcmp(argv[i], "-resolve") == 0 || std::strcmp(argv[i], "-string") == 0))
        mode = argv[i++];
    if (argc - i != 2)
        return Usage();
    std::wstring first = platform::FromUtf8(argv[i]), second = platform::FromUtf8(argv[i + 1]);

    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        return Fail("CoInitializeEx", hr);
    int status = 0;
    {
        CComPtr<IConfStore> store;
        hr = store.CoCreateInstance(CLSID_ConfStore, nullptr, CLSCTX_INPROC_SERVER);
        if (FAILED(hr))
            return Fail("creating ConfStore", hr);
        if (reload && FAILED(hr = store->ReloadInternalCache()))
            return Fail("ReloadInternalCache", hr);
        if (mode == "-resolve") {
            CComBSTR profile;
            ULONG priority = 0;
            hr = store->ResolveEmailToProfile(CComBSTR(first), CComBSTR(second), &profile, &priority);
            if (FAILED(hr))
                return Fail("ResolveEmailToProfile", hr);
            std::printf("%s %u\n", Utf8(profile).c_str(), static_cast<unsigned>(priority));
        } else if (mode == "-string") {
            CComPtr<ILocalizeSupport> localize;
            hr = store.QueryInterface(&localize.p);
            CComBSTR text;
            if (SUCCEEDED(hr))
                hr = localize->GetString(CComBSTR(first), CComBSTR(second), &text);
            if (FAILED(hr))
                return Fail("GetString", hr);
            std::printf("%s\n", Utf8(text).c_str());
        } else {
            CComVariant value;
            hr = store->GetSetting(CComBSTR(first), CComBSTR(second), &value);
            if (FAILED(hr))
                return Fail("GetSetting", hr);
            if (value.vt == VT_I4)
                std::printf("%d\n", static_cast<int>(value.lVal));
            else if (value.vt == VT_BSTR)
                std::printf("%s\n", Utf8(value.bstrVal).c_str());
            else
                std::printf("(a value of type %u)\n", static_cast<unsigned>(value.vt));
        }
    }
    CoUninitialize();
    return status;
}
