// Doubles of the main service for the sink's tests: the settings component (settings
// by "profile|name", localized texts, profile resolution that records its addresses),
// the engine proxy (scripted spam verdicts) and the registrator (records every call,
// answers scripted updated properties). A fixture serves them through the component
// and settings lookups and registers the platform's mail-format message class.
#pragma once

#include "Common/Helpers/ServiceUtils.h"
#include "mailhost/KRXExchService.h"
#include "scanbridge/ScanBridge/ScanBridge.h"
#include "settings/ConfStore/ConfStore.h"

#include "platform/com/Atl.h"
#include "platform/smtp/CMailMsg.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sinktest {

inline constexpr const wchar_t* kAppRoot = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
inline constexpr const wchar_t* kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";

std::wstring W(BSTR text);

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
    std::map<std::wstring, CComVariant> values; // "profile|name"
    std::map<std::wstring, std::wstring> texts;
    std::set<std::wstring> failOnce;    // "profile|name" reads that fail the first time
    std::vector<std::wstring> resolved; // addresses asked for a profile

    void Set(const std::wstring& name, const CComVariant& value, const std::wstring& profile = kProfile) {
        values[profile + L"|" + name] = value;
    }

    HRESULT STDMETHODCALLTYPE GetSetting(BSTR profile, BSTR name, VARIANT* value) override;
    HRESULT STDMETHODCALLTYPE SetSetting(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumValues(BSTR, BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LoadSettings(BSTR, BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ResolveEmailToProfile(BSTR app, BSTR email, BSTR* profile,
                                                    ULONG* priority) override;
    HRESULT STDMETHODCALLTYPE DeleteSettings(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutProtectedText(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProtectedText(BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReloadInternalCache() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetString(BSTR app, BSTR name, BSTR* value) override;
};

struct SpamAnswer {
    HRESULT hr = S_OK;
    LONG rt = rtClean;
    LONG score = 0;
    std::wstring details;
};

class FakeEngine : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IKRXScanEngineProxy> {
public:
    BEGIN_COM_MAP(FakeEngine)
    COM_INTERFACE_ENTRY(IKRXScanEngineProxy)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::mutex lock;
    std::deque<SpamAnswer> answers;  // in call order; the last one repeats
    std::vector<std::wstring> texts; // the message text of every call
    std::vector<PropertyMap> props;
    HRESULT versionHr = S_OK;
    int versionCalls = 0;

    HRESULT STDMETHODCALLTYPE ScanBufferForViruses(BSTR, BSTR, SAFEARRAY*, BSTR*, RegistrationType*,
                                                   SAFEARRAY**, BSTR*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ScanStreamForViruses(IStream*, BSTR, BSTR, RegistrationType*, SAFEARRAY**,
                                                   BSTR*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ScanBufferForSpam(BSTR data, SAFEARRAY* info, RegistrationType* result,
                                                LONG* score, BSTR* text, LONG enabled) override;
    HRESULT STDMETHODCALLTYPE ScanStreamForSpam(IStream*, BSTR, BSTR, LONG, RegistrationType*, LONG*,
                                                BSTR*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetVersionString(BSTR* av, BSTR* as) override;
    HRESULT STDMETHODCALLTYPE ReloadBases(BSTR) override { return E_NOTIMPL; }
};

struct Registration {
    LONG rt;
    VirusMap viruses;
    PropertyMap infected;
    PropertyMap props;
};

class FakeRegistrator : public CComObjectRootEx<CComMultiThreadModel>,
                        public IDispatchImpl<IInfectionRegistrator> {
public:
    BEGIN_COM_MAP(FakeRegistrator)
    COM_INTERFACE_ENTRY(IInfectionRegistrator)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::mutex lock;
    std::vector<Registration> calls;
    std::deque<HRESULT> failures; // results of the next calls, before they succeed
    PropertyMap updated;

    HRESULT STDMETHODCALLTYPE RegisterInfection(RegistrationType rt, SAFEARRAY* viruses, SAFEARRAY* infected,
                                                SAFEARRAY* props, SAFEARRAY** result) override;
};

class SinkFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A message of the text, with the sender s@outside.test and the recipient
    // rcpt@example.test unless others are given.
    CComPtr<IMailMsgProperties> Message(const std::string& text,
                                        platform::smtp::MailEnvelope envelope = {
                                            "s@outside.test", {"rcpt@example.test"}, false});
    std::string Content(IMailMsgProperties* msg);
    DWORD Status(IMailMsgProperties* msg);
    void SpamWith(LONG action, const std::wstring& subject = L"[SPAM] Hello");

    CComObject<FakeSettings>* settings = nullptr;
    CComObject<FakeEngine>* engine = nullptr;
    CComObject<FakeRegistrator>* registrator = nullptr;
};

} // namespace sinktest
