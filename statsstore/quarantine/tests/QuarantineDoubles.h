// Doubles of the quarantine tests: the settings component (the database path and
// the localized texts) and the scanning-engine proxy, both served to the code under
// test through the settings and component lookups, plus a fixture with a fresh
// database of the installed layout.
#pragma once

#include "statsstore/IncidentsSupport.h"
#include "statsstore/quarantine/QuarantineSupport.h"

#include "scanbridge/ScanBridge/ScanBridge.h"
#include "settings/ConfStore/ConfStore.h"

#include "platform/com/Atl.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qtest {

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
    // "profile|setting" -> value.
    std::map<std::wstring, CComVariant> values;
    // Text key -> localized text.
    std::map<std::wstring, std::wstring> texts;
    // "profile|setting" of every read, in order.
    std::vector<std::wstring> reads;

    HRESULT STDMETHODCALLTYPE GetSetting(BSTR profile, BSTR name, VARIANT* value) override;
    HRESULT STDMETHODCALLTYPE SetSetting(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumValues(BSTR, BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LoadSettings(BSTR, BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ResolveEmailToProfile(BSTR, BSTR, BSTR*, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteSettings(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutProtectedText(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProtectedText(BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReloadInternalCache() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetString(BSTR app, BSTR name, BSTR* value) override;
};

// One scripted engine answer.
struct EngineAnswer {
    HRESULT hr = S_OK;
    LONG flags = rtClean;
    std::string cured;
    // Object name -> InfectionName.
    std::vector<std::pair<std::wstring, std::wstring>> viruses;
};

struct EngineCall {
    std::string body;
    std::wstring fileName;
    bool nullBody = false;
    bool nullProperties = false;
};

class FakeEngine : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IKRXScanEngineProxy> {
public:
    BEGIN_COM_MAP(FakeEngine)
    COM_INTERFACE_ENTRY(IKRXScanEngineProxy)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::mutex lock;
    // Answers in call order; the last one repeats.
    std::deque<EngineAnswer> answers;
    std::vector<EngineCall> calls;

    HRESULT STDMETHODCALLTYPE ScanBufferForViruses(BSTR data, BSTR fileName, SAFEARRAY* properties,
                                                   BSTR* cured, RegistrationType* result, SAFEARRAY** viruses,
                                                   BSTR* text) override;
    HRESULT STDMETHODCALLTYPE ScanStreamForViruses(IStream*, BSTR, BSTR, RegistrationType*, SAFEARRAY**,
                                                   BSTR*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ScanBufferForSpam(BSTR, SAFEARRAY*, RegistrationType*, LONG*, BSTR*,
                                                LONG) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ScanStreamForSpam(IStream*, BSTR, BSTR, LONG, RegistrationType*, LONG*,
                                                BSTR*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetVersionString(BSTR*, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReloadBases(BSTR) override { return E_NOTIMPL; }
};

inline constexpr const wchar_t* kAppRoot = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
inline constexpr const wchar_t* kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";

struct Item {
    std::wstring id;
    AddInfoMap description;
};

// A fresh database (installed layout) named by the UIDB setting of the application
// root, the doubles installed in the lookups.
class QuarantineFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Lays out a new database; uidb is the setting's value (a Windows path or a
    // Linux one), the file lands at its Linux form.
    void UseDatabase(const std::wstring& uidb);

    ULONG Store(const std::string& body, const std::wstring& description,
                const std::wstring& fileName = L"a.exe", const std::wstring& profile = kProfile);
    std::string ReadItem(const std::wstring& id, bool* isNull = nullptr);
    std::vector<Item> Items(LONG position, LONG count, LONG* newPosition, CDBPageKeys* keys = nullptr);
    // Rows of a query as UTF-8 texts ("<null>" for NULL).
    std::vector<std::vector<std::string>> Rows(const std::string& sql);
    std::string BodyPath(ULONG id);
    // The file names inside BadObjects.
    std::vector<std::string> BodyFiles();
    void Exec(const std::string& sql);

    CQuarantineSupport support;
    CIncidentsSupport incidents;
    DBConnectionPtr connection;
    std::string databasePath; // Linux path
    CComObject<FakeSettings>* settings = nullptr;
    CComObject<FakeEngine>* engine = nullptr;
    bool engineServed = true;
};

// A one-dimensional array of the texts: VT_BSTR elements, or VARIANT elements.
SAFEARRAY* IdArray(const std::vector<std::wstring>& ids, bool asVariants = false);
std::string Utf8(const std::wstring& text);
std::string FileContent(const std::string& path);
void WriteFileContent(const std::string& path, const std::string& content);

} // namespace qtest
