// A settings component for the proxy's tests: values by profile and name, every read
// and write recorded in order, and the product root's values for the version line.
#pragma once

#include "Common/Helpers/CVariantArray.h"
#include "Common/Helpers/ServiceUtils.h"
#include "platform/com/Atl.h"
#include "settings/ConfStore/ConfStore.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

// Answers the settings interface from in-memory maps, so a test can prepare values and afterwards
// check what the code under test read or wrote. Tests use Set, Get and Reads, while that code
// comes in through the COM methods; both sides share the values and the log under one mutex. Set
// and Get leave no log entry. EnumValues takes no lock, so productRoot and enumFailure should be
// set before calls begin.
class CFakeStore : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IConfStore> {
public:
    BEGIN_COM_MAP(CFakeStore)
    COM_INTERFACE_ENTRY(IConfStore)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::mutex mutex;
    // Keyed by profile, then name; both must match exactly, including case.
    std::map<std::pair<std::wstring, std::wstring>, CComVariant> values;
    PropertyMap productRoot;
    std::vector<std::wstring> log; // "get <name>" / "set <name>=<value>" in call order
    HRESULT enumFailure = S_OK;

    static std::wstring T(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

    void Set(const std::wstring& profile, const std::wstring& name, const CComVariant& v) {
        std::lock_guard<std::mutex> lock(mutex);
        values[{profile, name}] = v;
    }
    CComVariant Get(const std::wstring& profile, const std::wstring& name) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = values.find({profile, name});
        return it == values.end() ? CComVariant() : it->second;
    }
    // Counts reads of a name across all profiles, since the log holds no profile. Failed reads
    // count too.
    size_t Reads(const std::wstring& name) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& l : log)
            n += l == L"get " + name;
        return n;
    }

    HRESULT STDMETHODCALLTYPE GetSetting(BSTR profile, BSTR name, VARIANT* v) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Logged before the lookup, so a read of a missing setting still leaves a trace.
        log.push_back(L"get " + T(name));
        auto it = values.find({T(profile), T(name)});
        if (it == values.end())
            return E_INVALIDARG;
        return VariantCopy(v, &it->second);
    }
    HRESULT STDMETHODCALLTYPE SetSetting(BSTR profile, BSTR name, VARIANT* v) override {
        std::lock_guard<std::mutex> lock(mutex);
        CComVariant text;
        VariantChangeType(&text, v, 0, VT_BSTR);
        log.push_back(L"set " + T(name) + L"=" + T(text.bstrVal));
        // Stores the value in its original type; only the log uses text. An integer 5 is logged as
        // "5" but stays an integer.
        values[{T(profile), T(name)}] = *v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumValues(BSTR profile, BSTR base, SAFEARRAY** out) override {
        *out = nullptr;
        if (FAILED(enumFailure))
            return enumFailure;
        // Only the product root with an empty base is served.
        if (T(profile) != L"SOFTWARE\\Norvane\\Kyrix for Exchange" || !T(base).empty())
            return E_INVALIDARG;
        CVariantArray array;
        ServiceUtils::Map2SafeArray(productRoot, array);
        *out = array.parray;
        // The caller now owns the array through out, so the local variant must let go of it.
        array.vt = VT_EMPTY;
        array.parray = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LoadSettings(BSTR, BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ResolveEmailToProfile(BSTR, BSTR, BSTR*, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteSettings(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutProtectedText(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProtectedText(BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    // Succeeds without doing anything, as reads go straight to the map.
    HRESULT STDMETHODCALLTYPE ReloadInternalCache() override { return S_OK; }
};
