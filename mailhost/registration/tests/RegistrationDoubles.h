// Recording doubles for the components the registration side talks to: the
// settings component (settings and localized texts), the statistics store, the
// mail notifiers, the event-log alerter and the directory. A Doubles object plugs
// them into the settings lookup and the in-process component host for one test.
#pragma once

#include "mailhost/registration/NotificationsSender.h"

#include "Common/Helpers/ServiceUtils.h"
#include "Common/Settings/SettingsHelpers.h"
#include "directorylink/DirectoryLink.h"
#include "platform/com/Atl.h"
#include "settings/ConfStore/ConfStore.h"
#include "sharedtypes/SharedTypes.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace regtest {

class FakeSettings : public CComObjectRootEx<CComMultiThreadModel>,
                     public IDispatchImpl<IConfStore>,
                     public IDispatchImpl<ILocalizeSupport> {
public:
    BEGIN_COM_MAP(FakeSettings)
    COM_INTERFACE_ENTRY(IConfStore)
    COM_INTERFACE_ENTRY(ILocalizeSupport)
    COM_INTERFACE_ENTRY2(IDispatch, IConfStore)
    END_COM_MAP()

    std::mutex lock;
    // "profile|setting" -> value.
    std::map<std::wstring, CComVariant> values;
    // "profile|base" -> subkey name -> values.
    std::map<std::wstring, SettingsHelpers::SubkeyMap> subtrees;
    // text key -> localized text; the application names asked for, in order.
    std::map<std::wstring, std::wstring> texts;
    std::vector<std::wstring> textApps;
    std::vector<std::wstring> reads;
    HRESULT failTexts = S_OK;

    void Set(const std::wstring& profile, const std::wstring& name, const CComVariant& value);

    HRESULT STDMETHODCALLTYPE GetSetting(BSTR profile, BSTR name, VARIANT* value) override;
    HRESULT STDMETHODCALLTYPE SetSetting(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumValues(BSTR, BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LoadSettings(BSTR profile, BSTR base, SAFEARRAY** out) override;
    HRESULT STDMETHODCALLTYPE ResolveEmailToProfile(BSTR, BSTR, BSTR*, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteSettings(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutProtectedText(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProtectedText(BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReloadInternalCache() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetString(BSTR app, BSTR name, BSTR* value) override;
};

struct Mail {
    std::wstring notifier, to, subject, body;
};

class FakeNotifier : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IMailNotifier> {
public:
    BEGIN_COM_MAP(FakeNotifier)
    COM_INTERFACE_ENTRY(IMailNotifier)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::wstring name;
    std::vector<Mail>* sink = nullptr;
    std::mutex* sinkLock = nullptr;
    // Fails the call whose 1-based number this is (0: never), or every call.
    int failOnCall = 0;
    bool failAlways = false;
    // Throws an exception that is not an HRESULT failure.
    bool throwOther = false;
    int calls = 0;

    HRESULT STDMETHODCALLTYPE SendSimpleMessage(BSTR to, BSTR subject, BSTR body) override;
    HRESULT STDMETHODCALLTYPE SendSimpleAttachMessage(BSTR, BSTR, BSTR, SAFEARRAY*) override {
        return E_NOTIMPL;
    }
};

struct AlertRecord {
    LONG type, category, id;
    std::vector<std::wstring> strings;
};

class FakeAlerter : public CComObjectRootEx<CComMultiThreadModel>, public IKRXELAlerter {
public:
    BEGIN_COM_MAP(FakeAlerter)
    COM_INTERFACE_ENTRY(IKRXELAlerter)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::mutex lock;
    std::vector<AlertRecord> alerts;
    HRESULT result = S_OK;

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Alert(_elType type, LONG category, LONG id, SAFEARRAY* strings) override;
};

// The statistics store's interface id; the store is reached through its dispatch part.
extern const IID IID_FakeStatsStore;

struct Increment {
    std::wstring profile, name;
    LONG value;
};

class FakeStats : public CComObjectRootEx<CComMultiThreadModel>, public IDispatch {
public:
    BEGIN_COM_MAP(FakeStats)
    COM_INTERFACE_ENTRY_IID(IID_FakeStatsStore, IDispatch)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::mutex lock;
    std::vector<Increment> increments;
    std::vector<std::pair<std::wstring, PropertyMap>> incidents;
    // Fails the IncrementParam / AddIncident call with this 1-based number (0: never).
    int failIncrementOn = 0, failIncidentOn = 0;
    // StoreToQuarantine: profile, object name, body bytes, description; the answer.
    struct QuarantineItem {
        std::wstring profile, name;
        std::string body;
        std::wstring info;
    };
    std::vector<QuarantineItem> quarantined;
    HRESULT quarantineResult = S_OK;

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                     UINT*) override;
};

class FakeDirectory : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IDirectoryLink> {
public:
    BEGIN_COM_MAP(FakeDirectory)
    COM_INTERFACE_ENTRY(IDirectoryLink)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::map<std::wstring, std::wstring> mails; // legacy DN -> mail address
    HRESULT STDMETHODCALLTYPE GetEmailByLEDN(BSTR dn, BSTR* mail) override;
    HRESULT STDMETHODCALLTYPE GetTokenGroupsByEmail(BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSIDByGUID(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SimpleResolveObject(BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetObjectGUID(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAttrByGUID(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupMembers(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsObjectInGroup(BSTR, BSTR, INT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetExchangeStoreNames(SAFEARRAY*, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHomeServer(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupList(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGCServerName(BSTR*) override { return E_NOTIMPL; }
};

// The doubles of one test, plugged into the lookups while the object lives.
class Doubles {
public:
    Doubles();
    ~Doubles();

    CComObject<FakeSettings>* settings = nullptr;
    CComObject<FakeStats>* stats = nullptr;
    CComObject<FakeAlerter>* alerter = nullptr;
    CComObject<FakeDirectory>* directory = nullptr;

    std::mutex mailLock;
    std::vector<Mail> mails;
    // A notifier registered under the component id, listed under "Notificators" by
    // value name.
    CComObject<FakeNotifier>* AddNotifier(const std::wstring& valueName, const std::wstring& componentId);
    std::vector<Mail> Mails();
    void SetNotifierList(const PropertyMap& values, const std::wstring& subkey = L"Default");

    // Components answered by the host double; an id absent here fails its lookup.
    std::map<std::wstring, IUnknown*> components;
    // How often the host double was asked for each id.
    std::map<std::wstring, int> lookups;

private:
    static void HostGetInterface(const wchar_t* id, IUnknown** answer);
    static void HostReload(const wchar_t*) {}
    static HRESULT SettingsLookup(IConfStore** store);
    PropertyMap m_notifierValues;
};

CComVariant Text(const wchar_t* text);
CComVariant Number(LONG value);

} // namespace regtest
