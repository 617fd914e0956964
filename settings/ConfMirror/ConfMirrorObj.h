// CConfMirrorObj: the COM face of the settings cache. It carries the object lock and
// one CConfMirrorImpl watching the suite and application roots; each method takes
// the lock for its whole call, turns the key text into a wide string and hands the
// result over. Failures are logged as "Error in CConfMirrorObj::<method>: <hr>".
#pragma once

#include "platform/com/Atl.h"
#include "settings/ConfMirror/ConfMirror.h"
#include "settings/ConfMirror/ConfMirrorImpl.h"

class CConfMirrorObj : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CConfMirrorObj, &CLSID_ConfMirrorObj>,
                       public ISupportErrorInfoImpl<&IID_IConfMirror>,
                       public IDispatchImpl<IConfMirror> {
public:
    DECLARE_REGISTRY_CLASS(L"ConfMirrorObj Class", L"ConfMirror.ConfMirrorObj.1", L"ConfMirror.ConfMirrorObj",
                           L"Free", &LIBID_ConfMirrorLib, false)
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CConfMirrorObj)
    COM_INTERFACE_ENTRY(IConfMirror)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    HRESULT STDMETHODCALLTYPE GetValue(BSTR bstrKey, VARIANT* pvrn) override;
    HRESULT STDMETHODCALLTYPE LoadSettings(BSTR bstrKey, SAFEARRAY** psaValues) override;
    HRESULT STDMETHODCALLTYPE EnumValues(BSTR bstrKey, SAFEARRAY** psaValues) override;
    HRESULT STDMETHODCALLTYPE ReloadCache() override;
    HRESULT STDMETHODCALLTYPE ReloadCacheAsync() override;

private:
    CConfMirrorImpl m_impl;
};
