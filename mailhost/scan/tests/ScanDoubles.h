// Doubles of the components the scan pipeline calls. Each records what it was
// handed and answers what a test set; all follow the contracts the pipeline relies
// on (the engine reads the stream from its current position: Stat, then one Read).
#pragma once

#include "mailhost/scan/ScanUtils.h"

#include "platform/automation/AtlTypes.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace scantest {

// Answers stream scans from preset fields. The fields are public and shared with the test: set
// them before scanning starts, or hold lock while touching them if the pipeline may be calling
// from other threads.
class EngineDouble : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IKRXScanEngineProxy> {
public:
    BEGIN_COM_MAP(EngineDouble)
    COM_INTERFACE_ENTRY(IKRXScanEngineProxy)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    // The buffer roads and the reload are not the pipeline's.
    HRESULT STDMETHODCALLTYPE ScanBufferForViruses(BSTR, BSTR, SAFEARRAY*, BSTR*, RegistrationType*, SAFEARRAY**,
                                                   BSTR*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ScanBufferForSpam(BSTR, SAFEARRAY*, RegistrationType*, LONG*, BSTR*, LONG) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ReloadBases(BSTR) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE ScanStreamForViruses(IStream* stream, BSTR fileName, BSTR profile,
                                                   RegistrationType* rt, SAFEARRAY** viruses,
                                                   BSTR* text) override;
    HRESULT STDMETHODCALLTYPE ScanStreamForSpam(IStream* stream, BSTR profile, BSTR sender, LONG enabled,
                                                RegistrationType* rt, LONG* score, BSTR* text) override;
    HRESULT STDMETHODCALLTYPE GetVersionString(BSTR* av, BSTR* as) override;

    // Not recursive, so a test holding it must not call a method of this object, or the thread
    // blocks on itself.
    std::mutex lock;
    // Failures answered before the first success, one per call.
    std::deque<HRESULT> virusFailures, spamFailures;
    // Used for successful virus scans only. It is independent of virusList, so a test wanting a
    // consistent detection has to set both.
    RegistrationType virusRt = rtClean;
    // Converted to a new SAFEARRAY on each successful scan, so one setting serves any number of
    // calls.
    VirusMap virusList;
    RegistrationType spamRt = rtClean;
    LONG spamScore = 0;
    std::wstring spamText;
    // Separates a null details BSTR from an empty one: with false and an empty spamText the caller
    // gets a non-null BSTR of length 0.
    bool spamTextNull = false;
    std::wstring avVersion =
        L"plugin: 1, scanner: 1.0.0.0, engine: 1.0.0.0, virus records: 10, updated: 01.01.2026";
    std::wstring asVersion = L"spam 1.0";
    // Stays in force until changed, unlike the scan failure queues, which drain by one per call.
    HRESULT versionHr = S_OK;
    // What the engine read, per scan call.
    std::vector<std::string> readBytes;
    // fileNames grows on virus scans, senders on spam scans and profiles on both, so profiles
    // lines up with readBytes.
    std::vector<std::wstring> fileNames, profiles, senders;
    int versionCalls = 0;
};

// Keeps a decoded copy of every registration, so a test can inspect arguments after the caller has
// freed its arrays.
class RegistratorDouble : public CComObjectRootEx<CComMultiThreadModel>,
                          public IDispatchImpl<IInfectionRegistrator> {
public:
    BEGIN_COM_MAP(RegistratorDouble)
    COM_INTERFACE_ENTRY(IInfectionRegistrator)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()
    HRESULT STDMETHODCALLTYPE RegisterInfection(RegistrationType rt, SAFEARRAY* viruses, SAFEARRAY* infected,
                                                SAFEARRAY* props, SAFEARRAY** updated) override;
    // One registration as received. props has no null flag, so a null props array and an empty one
    // look the same here.
    struct Call {
        RegistrationType rt;
        bool virusesNull, infectedNull;
        VirusMap viruses;
        PropertyMap infected, props;
    };
    std::mutex lock;
    // In order of arrival, including calls that were answered with a failing hr.
    std::vector<Call> calls;
    PropertyMap answer; // returned as the updated properties when not empty
    // When failing, it is returned on every call and answer is not delivered.
    HRESULT hr = S_OK;
};

// A settings store backed by one map. Reads and profile lookups work; most other operations answer
// E_NOTIMPL, so code that starts to depend on them fails visibly instead of getting made-up data.
class SettingsDouble : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IConfStore> {
public:
    BEGIN_COM_MAP(SettingsDouble)
    COM_INTERFACE_ENTRY(IConfStore)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()
    HRESULT STDMETHODCALLTYPE GetSetting(BSTR profile, BSTR name, VARIANT* value) override;
    HRESULT STDMETHODCALLTYPE SetSetting(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumValues(BSTR, BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LoadSettings(BSTR, BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ResolveEmailToProfile(BSTR app, BSTR email, BSTR* profile,
                                                    ULONG* priority) override;
    HRESULT STDMETHODCALLTYPE DeleteSettings(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutProtectedText(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProtectedText(BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    // Succeeds because there is no cache to refresh: GetSetting reads values directly, and a Set
    // takes effect at once.
    HRESULT STDMETHODCALLTYPE ReloadInternalCache() override { return S_OK; }

    // Sets a value for every profile key (an empty profile) or one profile key.
    void Set(const std::wstring& name, const CComVariant& value, const std::wstring& profile = L"");
    std::mutex lock;
    // Keyed by profile, then setting name. Both parts are compared exactly, so spelling and case
    // must match what the pipeline asks for.
    std::map<std::pair<std::wstring, std::wstring>, CComVariant> values;
    // Address to profile name and priority.
    std::map<std::wstring, std::pair<std::wstring, ULONG>> profilesByEmail;
    // Each address looked up, repeats included, so a test can count lookups as well as check them.
    std::vector<std::wstring> resolved;
};

// Decides by attachment name alone; the profile passed to IsFilter is neither used nor recorded.
class FilterDouble : public CComObjectRootEx<CComMultiThreadModel>,
                     public IDispatchImpl<IFileFilteringObject> {
public:
    BEGIN_COM_MAP(FilterDouble)
    COM_INTERFACE_ENTRY(IFileFilteringObject)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()
    HRESULT STDMETHODCALLTYPE IsFilter(BSTR profile, SAFEARRAY* props, BSTR* text, BOOL* res) override;
    HRESULT STDMETHODCALLTYPE IsSuspiciousMessage(BSTR profile, SAFEARRAY* props, BOOL withAttach,
                                                  BOOL* res) override;
    std::mutex lock;
    // A name present with an empty rule text still counts as filtered, since the lookup tests for
    // the key.
    std::map<std::wstring, std::wstring> filteredNames; // attachment name -> rule text
    bool suspicious = false;
    // suspiciousProfiles and suspiciousFlags get one entry each per call, so equal indexes
    // describe the same call.
    std::vector<std::wstring> filterCalls, suspiciousProfiles;
    std::vector<BOOL> suspiciousFlags;
};

// Looks up mail addresses in two separate maps, one per lookup method. The attribute passed to
// SimpleResolveObject is ignored.
class DirectoryDouble : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IDirectoryLink> {
public:
    BEGIN_COM_MAP(DirectoryDouble)
    COM_INTERFACE_ENTRY(IDirectoryLink)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()
    HRESULT STDMETHODCALLTYPE GetTokenGroupsByEmail(BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSIDByGUID(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetEmailByLEDN(BSTR ledn, BSTR* email) override;
    HRESULT STDMETHODCALLTYPE SimpleResolveObject(BSTR value, BSTR attr, BSTR* result) override;
    HRESULT STDMETHODCALLTYPE GetObjectGUID(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAttrByGUID(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupMembers(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsObjectInGroup(BSTR, BSTR, INT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetExchangeStoreNames(SAFEARRAY*, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHomeServer(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupList(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGCServerName(BSTR*) override { return E_NOTIMPL; }
    std::mutex lock;
    // Keys must equal the full text passed in; no part of a name or path is matched.
    std::map<std::wstring, std::wstring> byLedn, byName; // whole text -> mail
    std::vector<std::wstring> lednCalls, nameCalls;
};

// One set of doubles with owned references and the ScanComponents over them.
struct Doubles {
    Doubles();
    // These raw pointers do not own the doubles. They stay valid only while components holds its
    // references, so replacing or clearing a member there can destroy the double a test is still
    // reading.
    CComObject<EngineDouble>* engine;
    CComObject<RegistratorDouble>* registrator;
    CComObject<SettingsDouble>* settings;
    CComObject<FilterDouble>* filter;
    CComObject<DirectoryDouble>* directory;
    ScanUtils::ScanComponents components;
};

// A memory stream holding the bytes, positioned at its end (as a writer leaves it).
CComPtr<IStream> MakeStream(const std::string& bytes);
// Converts a variant to text, giving an empty string when that is impossible, so an empty result
// does not tell an empty value from an unconvertible one.
std::wstring Text(const VARIANT& value);

} // namespace scantest
