// The component host: turns a component id into a live object of this process and
// hands it out marshalled into a stream. Which class serves an id, which interface
// is handed out and whether one shared instance is kept are read from the settings
// (Components\<id>\IID, Singleton, CLSID under the suite root) through the host's
// own settings component. CKREHost (coclass KREHost) is the host's face for other
// modules and processes.
//
// Many threads enter the host at once, and a component's Initialize may re-enter it
// on the same thread. A shared id is created once: a second thread asking for an id
// that another thread is creating waits for that creation; the creating thread
// asking for the same id again fails with ERROR_POSSIBLE_DEADLOCK instead of
// waiting for itself.
#pragma once

#include "mailhost/KRXExchService.h"

#include "platform/automation/AtlTypes.h"
#include "platform/com/Atl.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "settings/ConfStore/ConfStore.h"

class CHostImpl {
public:
    virtual ~CHostImpl();

    // out receives the IUnknown of a stream holding the component's interface.
    // Throws HRXEx.
    void GetInterface(BSTR componentId, IUnknown** out, BSTR appName);
    void ReloadComponent(BSTR componentId);
    void ShutdownAll();

    // Cached ids, in cache order (for tests and diagnostics).
    std::wstring CachedIds();

protected:
    CHostImpl() = default;

private:
    struct BstrLess {
        bool operator()(const CComBSTR& a, const CComBSTR& b) const;
    };
    typedef std::map<CComBSTR, CComPtr<IUnknown>, BstrLess> Cache;

    CComPtr<IConfStore> Settings();
    void ReadText(IConfStore* settings, BSTR componentId, const wchar_t* value, CComBSTR& out);
    LONG ReadNumber(IConfStore* settings, BSTR componentId, const wchar_t* value);
    void CreateComponent(IConfStore* settings, BSTR componentId, BSTR appName, CComPtr<IUnknown>& out);
    void TryToShutdownComponent(const CComBSTR& id, IUnknown* component);

    std::recursive_mutex m_lock;
    std::condition_variable_any m_created;
    Cache m_cache;
    // Shared ids being created, and the thread that creates each.
    std::map<CComBSTR, DWORD, BstrLess> m_creating;
    CComPtr<IConfStore> m_settings;
};

class CKREHost : public CComObjectRootEx<CComMultiThreadModel>,
                 public CComCoClass<CKREHost, &CLSID_KREHost>,
                 public IDispatchImpl<IKREHost>,
                 public ISupportErrorInfoImpl<&IID_IKREHost> {
public:
    static const ::platform::com::ClassRegistration* GetRegistration();
    BEGIN_COM_MAP(CKREHost)
    COM_INTERFACE_ENTRY(IKREHost)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE GetInterface(BSTR bstrComponentID, IUnknown** ppRes) override;
    HRESULT STDMETHODCALLTYPE ReloadComponent(BSTR bstrComponentID) override;
};
