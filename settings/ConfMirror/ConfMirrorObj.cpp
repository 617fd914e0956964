/*
 * Passes COM calls on to one mirror object, whose life follows this one: FinalConstruct starts the
 * watcher and FinalRelease stops it. Reads go straight to the mirror, while the two reload calls
 * hold the object lock.
 */
#include "settings/ConfMirror/ConfMirrorObj.h"

#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsLog.h"

namespace {

// The stored length is used, so embedded null characters survive; a null BSTR counts as empty.
std::wstring Text(BSTR text) {
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

// Holds the object lock for one call. Lookups do without it: the mirror's map has a
// reader lock of its own, and every thread of a process reads through this object.
class ObjectLock {
public:
    explicit ObjectLock(CConfMirrorObj* object) : m_object(object) { m_object->Lock(); }
    ~ObjectLock() { m_object->Unlock(); }

private:
    CConfMirrorObj* m_object;
};

HRESULT Report(const char* method, HRESULT hr) {
    if (FAILED(hr))
        SETTINGS_LOG_ERROR(method, hr);
    return hr;
}

} // namespace

HRESULT CConfMirrorObj::FinalConstruct() {
    settings_log::InitModule();
    // The results are not passed on: the object comes up even if a root is missing, and lookups
    // below that root then fail.
    m_impl.SetBaseKey({SettingNames::SuiteRoot, SettingNames::AppRoot});
    m_impl.Start();
    return S_OK;
}

void CConfMirrorObj::FinalRelease() {
    m_impl.Stop();
}

HRESULT CConfMirrorObj::GetValue(BSTR bstrKey, VARIANT* pvrn) {
    // A caller without a place for the value gets S_OK and no lookup.
    if (!pvrn)
        return S_OK;
    // A view spares the copy; it is valid for this call, as long as the BSTR is.
    std::wstring_view key = bstrKey ? std::wstring_view(bstrKey, SysStringLen(bstrKey)) : std::wstring_view();
    return Report("CConfMirrorObj::GetValue", m_impl.GetValue(key, pvrn));
}

HRESULT CConfMirrorObj::LoadSettings(BSTR bstrKey, SAFEARRAY** psaValues) {
    return Report("CConfMirrorObj::LoadSettings", m_impl.LoadSettings(Text(bstrKey), psaValues));
}

HRESULT CConfMirrorObj::EnumValues(BSTR bstrKey, SAFEARRAY** psaValues) {
    return Report("CConfMirrorObj::EnumValues", m_impl.EnumValues(Text(bstrKey), psaValues));
}

HRESULT CConfMirrorObj::ReloadCache() {
    ObjectLock lock(this);
    m_impl.ReloadCacheMap();
    return S_OK;
}

HRESULT CConfMirrorObj::ReloadCacheAsync() {
    ObjectLock lock(this);
    m_impl.RequestReload();
    return S_OK;
}
