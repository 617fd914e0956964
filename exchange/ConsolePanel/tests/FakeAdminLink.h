// FakeAdminLink: an in-memory administration server behind the AdminLink client's two
// interfaces, for the console's tests and screenshots. It follows the server's rules
// the console relies on:
//   - settings live in registry keys under HKLM; a profile key "<root>$<profile>"
//     reads <root>\Profiles\<profile>\<name> and falls back to the Default profile; a
//     plain key path reads below that key; "<key>$RawRegKey$" reads the key's values
//     directly (a DWORD as VT_UI4, a text of at most 259 characters as VT_BSTR, others
//     left out); "$RawRegKey$" alone writes full value paths;
//   - GetSettings answers [name, value] pairs in name order, texts as VT_BSTR and
//     numbers as VT_I4, and fails as a whole (E_INVALIDARG) when one name cannot be read;
//   - SetSettings stores VT_I4/VT_UI4 as DWORD and VT_BSTR as text, skips any other
//     pair and still succeeds;
//   - GetProtectedSettings answers a set secret as an empty text and leaves an unset
//     one out, as the server never hands a stored secret out;
//   - the selected notifier is a class id of its own; SetSelectedNotificator takes only
//     one of the three NotificationProtocol\<sender>\CLSID values of the product-line
//     root; SendTestMessage keeps what it was given (TestMessages) and sends nothing;
//   - CreateNewProfile gives the new profile priority 1 below every other one (the
//     others move up one); RenameProfile moves the profile's keys; neither takes a
//     name that exists, is empty or holds \ / : * ? " < > | $; Default is never
//     renamed or deleted;
//   - CheckAccountExistence answers 0 for the accepted account and password, else 1326;
//   - a failure of the server reaches the console as the server's HRESULT, a transport
//     failure as 0x80010000 OR the RPC status, as through the real client.
// Every call is logged ("GetSettings <key> <name>,<name>"), and a method can be made to
// fail, or the whole server unreachable.
#pragma once

#include "admin/AdminLink/AdminLink.h"
#include "platform/tasks/Tasks.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class FakeAdminLink : public IKRXExchAdminLink, public IKRXExchAdminLinkStatistics {
public:
    // A new object with one reference; offerStatistics false makes it a connection
    // without the statistics interface.
    static FakeAdminLink* Create(bool offerStatistics = true);

    // Registry content: key paths below HKLM, names case-insensitive.
    void SetDword(const std::wstring& key, const std::wstring& name, DWORD value);
    void SetText(const std::wstring& key, const std::wstring& name, const std::wstring& value);
    void DeleteValue(const std::wstring& key, const std::wstring& name);
    bool HasValue(const std::wstring& key, const std::wstring& name) const;
    DWORD GetDword(const std::wstring& key, const std::wstring& name) const;
    std::wstring GetText(const std::wstring& key, const std::wstring& name) const;
    // Loads a .reg file of the installation data (dword and text values); false when
    // it cannot be read.
    bool LoadRegFile(const std::string& path);
    // The installation's registry data (install/*.reg of the source tree).
    bool LoadInstallationData(const std::string& sourceDir);

    // The one account and password the account check accepts.
    void AcceptAccount(const std::wstring& user, const std::wstring& password) {
        m_account = user;
        m_accountPassword = password;
    }
    void SetSelectedNotifier(const std::wstring& clsid) { m_notifier = clsid; }
    const std::wstring& SelectedNotifier() const { return m_notifier; }
    struct SentTest {
        std::wstring clsid;
        std::map<std::wstring, std::wstring> parameters;
        std::map<std::wstring, std::string> attachments; // name as given -> bytes
    };
    const std::vector<SentTest>& TestMessages() const { return m_tests; }
    // Files of the server's disk, by path; a missing one reads as ERROR_FILE_NOT_FOUND.
    void SetFile(const std::wstring& path, const std::wstring& text) { m_files[path] = text; }
    bool HasFile(const std::wstring& path) const { return m_files.count(path) != 0; }
    std::wstring GetFile(const std::wstring& path) const {
        auto found = m_files.find(path);
        return found == m_files.end() ? std::wstring() : found->second;
    }

    void SetExchangeVersion(const std::wstring& version) { m_version = version; }

    // Groups: keys below <root>\Groups, a new one a copy of <root>\DefaultGroup; no
    // name that is empty, holds \ / : * ? " < > | or names another group in any case.
    // SetFileAsSetting keeps the bytes under <files folder>\<name> (a plain name only),
    // points the setting at it and removes the file it named before; DeleteGroup
    // removes the group's list file. Byte files read back as byte strings.
    static constexpr const wchar_t* kFilesFolder = L"C:\\Kyrix\\Files";
    void SetFileBytes(const std::wstring& path, const std::string& bytes) { m_byteFiles[path] = bytes; }
    bool HasFileBytes(const std::wstring& path) const { return m_byteFiles.count(path) != 0; }
    std::string GetFileBytes(const std::wstring& path) const {
        auto found = m_byteFiles.find(path);
        return found == m_byteFiles.end() ? std::string() : found->second;
    }
    // The directory: a group's objectCategory holds "CN=Group", any other object's not;
    // an object's GUID text is braced; GetAttrByGUID knows "name" only.
    void AddDirectoryObject(const std::wstring& name, const std::wstring& guid, bool group = true) {
        m_directory.push_back({name, guid, group});
    }
    void RemoveDirectoryObject(const std::wstring& name);
    // The configuration SaveConfig answers, and every text LoadConfig and EraseGroupsInfo
    // were given.
    void SetConfig(const std::wstring& text) { m_config = text; }
    const std::vector<std::wstring>& LoadedConfigs() const { return m_loadedConfigs; }
    // The method fails with the server's HRESULT until cleared.
    void FailMethod(const std::wstring& method, HRESULT serverResult);
    void ClearFailures() { m_failures.clear(); }
    // Every call fails as a transport failure (RPC_S_SERVER_UNAVAILABLE).
    void SetUnreachable(bool unreachable) { m_unreachable = unreachable; }

    // The incident table: Sender, Recipients, Subject, State, DateTime (a date number
    // with "." as decimal point), FileName, VirusName, in stored order.
    typedef std::array<std::wstring, 7> Incident;
    void AddIncident(const Incident& incident);
    size_t IncidentCount() const;
    // The statistics counters GetStat answers (name, value text).
    void SetCounter(const std::wstring& name, const std::wstring& value) { m_counters[name] = value; }
    const std::map<std::wstring, std::wstring>& Counters() const { return m_counters; }
    void SetProductInfo(const std::wstring& name, const std::wstring& value) { m_productInfo[name] = value; }

    // The quarantine: an item as the statistics store describes it; body empty and
    // hasBody false for an item whose stored body file is gone.
    struct QuarantinedObject {
        std::wstring date; // a date number, "." as decimal point
        std::vector<std::wstring> viruses;
        std::wstring sender, subject, recipients, fileName;
        std::string body;
        bool hasBody = true;
        bool omitMacros = false;
    };
    // The item's id.
    std::wstring AddQuarantined(const QuarantinedObject& object);
    std::vector<std::wstring> QuarantineIds() const;
    // The ids each ScaningItems call carried.
    std::vector<std::vector<std::wstring>> Rescanned() const;

    // The report tasks: SetReport makes or replaces one (a structure that is not
    // [BSTR, VT_I4, optional list of 16-VT_I4 arrays] is refused with E_INVALIDARG);
    // a missing task reads without triggers, but GetTaskEnabled and ForceTaskExecution
    // fail on it with ERROR_FILE_NOT_FOUND. Texts come from the scheduler's formatter.
    struct ReportTask {
        bool enabled = false;
        std::vector<TASK_TRIGGER> triggers;
        int runs = 0;
    };
    void SetReportTask(const std::wstring& name, const ReportTask& task);
    bool HasReportTask(const std::wstring& name) const;
    ReportTask GetReportTask(const std::wstring& name) const;

    const std::vector<std::wstring>& Calls() const { return m_calls; }
    std::vector<std::wstring> CallsOf(const std::wstring& method) const;
    void ClearCalls() { m_calls.clear(); }
    ULONG References() const { return m_refs; }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // IDispatch: the console calls through the vtable only.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE Connect(BSTR bstrServerName) override;
    HRESULT STDMETHODCALLTYPE CheckConnection() override;
    HRESULT STDMETHODCALLTYPE CheckLoginParameters(BSTR, BSTR, INT*) override {
        return Unsupported(L"CheckLoginParameters");
    }
    HRESULT STDMETHODCALLTYPE DisConnect() override;
    HRESULT STDMETHODCALLTYPE SetSettings(BSTR bstrProfileName, SAFEARRAY* saSettings) override;
    HRESULT STDMETHODCALLTYPE GetSettings(BSTR bstrProfileName, SAFEARRAY* saSettings,
                                          SAFEARRAY** psaValues) override;
    HRESULT STDMETHODCALLTYPE SetProtectedSettings(BSTR bstrProfileName, SAFEARRAY* saInfo) override;
    HRESULT STDMETHODCALLTYPE GetProtectedSettings(BSTR bstrProfileName, SAFEARRAY* saSettings,
                                                   SAFEARRAY** ppsaValues) override;
    HRESULT STDMETHODCALLTYPE SimpleResolveObject(BSTR bstrKeyAttrValue, BSTR bstrRequiredAttr,
                                                  BSTR* pbstrResult) override;
    HRESULT STDMETHODCALLTYPE GetObjectGUID(BSTR bstrKeyAttrValue, BSTR* pbstrResult) override;
    HRESULT STDMETHODCALLTYPE GetADGroupList(BSTR* pbstrGroupList) override;
    HRESULT STDMETHODCALLTYPE DeleteRegKey(BSTR) override { return Unsupported(L"DeleteRegKey"); }
    HRESULT STDMETHODCALLTYPE CopyRegKey(BSTR, BSTR) override { return Unsupported(L"CopyRegKey"); }
    HRESULT STDMETHODCALLTYPE GetRulesList(BSTR bstrSource, SAFEARRAY** psaRules) override;
    HRESULT STDMETHODCALLTYPE GetRule(BSTR, SAFEARRAY**) override { return Unsupported(L"GetRule"); }
    HRESULT STDMETHODCALLTYPE DeleteRule(BSTR bstrSource) override;
    HRESULT STDMETHODCALLTYPE GetIncidents(LONG lCurrentPos, LONG cFetch, SAFEARRAY* psaTablMask,
                                           SAFEARRAY** ppsaRes, LONG* pnewPos) override;
    HRESULT STDMETHODCALLTYPE ClearIncidents(VARIANT varTime, LONG Priority) override;
    HRESULT STDMETHODCALLTYPE GetProfilesList(BSTR bstrProfile, SAFEARRAY** psaProfiles) override;
    HRESULT STDMETHODCALLTYPE GetGroupsList(BSTR bstrProfile, SAFEARRAY** psaGroups) override;
    HRESULT STDMETHODCALLTYPE GetReportsList(BSTR bstrProfile, SAFEARRAY** psaReports) override;
    HRESULT STDMETHODCALLTYPE GetExchangeVersion(BSTR* pbstrVersion) override;
    HRESULT STDMETHODCALLTYPE SetFileAsSetting(BSTR bstrProfile, BSTR bstrSettingName, BSTR bstrFileName,
                                               BSTR bstrFileContent) override;
    HRESULT STDMETHODCALLTYPE GetFileAsSetting(BSTR bstrFileName, BSTR* pbstrContent) override;
    HRESULT STDMETHODCALLTYPE GetAttrByGUID(BSTR bstrObjectGUID, BSTR bstrAttrName,
                                            VARIANT* pvrnRes) override;
    HRESULT STDMETHODCALLTYPE CreateNewProfile(BSTR bstrProfileName) override;
    HRESULT STDMETHODCALLTYPE RenameProfile(BSTR bstrOldName, BSTR bstrNewName) override;
    HRESULT STDMETHODCALLTYPE DeleteProfile(BSTR bstrProfileName) override;
    HRESULT STDMETHODCALLTYPE CreateNewGroup(BSTR bstrGroupName) override;
    HRESULT STDMETHODCALLTYPE RenameGroup(BSTR bstrOldName, BSTR bstrNewName) override;
    HRESULT STDMETHODCALLTYPE DeleteGroup(BSTR bstrGroupName) override;
    HRESULT STDMETHODCALLTYPE SetReport(SAFEARRAY* Structure) override;
    HRESULT STDMETHODCALLTYPE GetTaskEnabled(BSTR bstrTaskName, LONG* plEnabled) override;
    HRESULT STDMETHODCALLTYPE SetTaskEnabled(BSTR, LONG) override { return Unsupported(L"SetTaskEnabled"); }
    HRESULT STDMETHODCALLTYPE ForceTaskExecution(BSTR bstrTaskName) override;
    HRESULT STDMETHODCALLTYPE GetReportTriggers(BSTR bstrNameReport, SAFEARRAY** psaStructTriggers,
                                                SAFEARRAY** psaStringTriggers) override;
    HRESULT STDMETHODCALLTYPE Reserved() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SendSimpleAttachMessage(BSTR, BSTR, BSTR, BSTR) override {
        return Unsupported(L"Reserved");
    }
    HRESULT STDMETHODCALLTYPE SaveConfig(BSTR* pbstrConfig, BSTR bstrAppPath) override;
    HRESULT STDMETHODCALLTYPE LoadConfig(BSTR bstrConfig, BSTR bstrAppPath) override;
    HRESULT STDMETHODCALLTYPE AppendGroupsInfo(BSTR bstrAppPath, BSTR* pbstrConfigFileBuffer) override;
    HRESULT STDMETHODCALLTYPE EraseGroupsInfo(BSTR* pbstrConfigFileBuffer) override;
    HRESULT STDMETHODCALLTYPE GetProductInfo(SAFEARRAY** ppsaInfo) override;
    HRESULT STDMETHODCALLTYPE WriteFileContents(BSTR bstrFileName, BSTR bstrFileContent) override;
    HRESULT STDMETHODCALLTYPE GetServerName(BSTR*) override { return Unsupported(L"GetServerName"); }
    HRESULT STDMETHODCALLTYPE GetExchStoresList(BSTR, SAFEARRAY**, SAFEARRAY**) override {
        return Unsupported(L"GetExchStoresList");
    }
    HRESULT STDMETHODCALLTYPE DeleteRegValue(BSTR, BSTR) override { return Unsupported(L"DeleteRegValue"); }
    HRESULT STDMETHODCALLTYPE GetDirectRegDWORDValue(BSTR, LONG*) override {
        return Unsupported(L"GetDirectRegDWORDValue");
    }
    HRESULT STDMETHODCALLTYPE GetADGCServerName(BSTR* pbstrADGCName) override;
    HRESULT STDMETHODCALLTYPE CheckAccountExistence(BSTR bstrUPNUser, BSTR bstrPassword,
                                                    ULONG* pdwCheckRes) override;
    HRESULT STDMETHODCALLTYPE GetSelectedNotificator(BSTR* pbstrNotifierCLSID) override;
    HRESULT STDMETHODCALLTYPE SetSelectedNotificator(BSTR bstrNotifierCLSID) override;
    HRESULT STDMETHODCALLTYPE SendTestMessage(BSTR bstrNotifierCLSID, SAFEARRAY* psaParameters,
                                              SAFEARRAY* psaAttachments) override;
    HRESULT STDMETHODCALLTYPE GetStat(BSTR bstrProfileName, SAFEARRAY** ppsaStat) override;
    HRESULT STDMETHODCALLTYPE GetItems(BSTR bstrProfile, LONG lCurrentPos, LONG cFetch, SAFEARRAY** ppsaRes,
                                       LONG* plNewPos) override;
    HRESULT STDMETHODCALLTYPE DeleteItems(BSTR bstrProfileName, SAFEARRAY* psaEIDs) override;
    HRESULT STDMETHODCALLTYPE ScaningItems(BSTR bstrProfileName, SAFEARRAY* psaEIDs) override;
    HRESULT STDMETHODCALLTYPE GetItem(BSTR bstrProfile, BSTR bstrEID, BSTR* pbstrRes) override;
    HRESULT STDMETHODCALLTYPE GetItem2(BSTR, BSTR, SAFEARRAY**) override { return Unsupported(L"GetItem2"); }
    HRESULT STDMETHODCALLTYPE Purge(BSTR bstrProfile, LONG lMaxAge) override;
    HRESULT STDMETHODCALLTYPE ClearStat(BSTR bstrProfile) override;

private:
    explicit FakeAdminLink(bool offerStatistics) : m_offerStatistics(offerStatistics) {}
    virtual ~FakeAdminLink() = default;

    struct Value {
        std::wstring name;
        bool dword = false;
        DWORD number = 0;
        std::wstring text;
    };
    struct Key {
        std::wstring path;
        std::map<std::wstring, Value> values; // by upper-cased name
    };
    // S_OK, or the failing result of a method made to fail.
    HRESULT Enter(const std::wstring& method, const std::wstring& details);
    HRESULT Unsupported(const std::wstring& method);
    const Value* Find(const std::wstring& key, const std::wstring& name) const;
    Key& Open(const std::wstring& key);
    std::vector<std::wstring> Subkeys(const std::wstring& key) const;
    HRESULT NameList(const std::wstring& key, const std::wstring& method, SAFEARRAY** out);

    std::atomic<ULONG> m_refs{1};
    bool m_offerStatistics;
    bool m_unreachable = false;
    bool m_connected = false;
    std::wstring m_version = L"E2010";
    std::wstring m_notifier;
    std::vector<SentTest> m_tests;
    std::wstring m_account;
    std::wstring m_accountPassword;
    std::map<std::wstring, Key> m_keys; // by upper-cased path
    std::map<std::wstring, HRESULT> m_failures;
    std::map<std::wstring, std::wstring> m_files;
    std::map<std::wstring, std::string> m_byteFiles;
    struct DirectoryObject {
        std::wstring name, guid;
        bool group;
    };
    std::vector<DirectoryObject> m_directory;
    std::wstring m_config;
    std::vector<std::wstring> m_loadedConfigs;
    std::vector<std::wstring> m_calls;
    // The page loaders call from threads of their own.
    mutable std::mutex m_lock;
    std::vector<Incident> m_incidents;
    std::map<std::wstring, std::wstring> m_counters;
    std::map<std::wstring, std::wstring> m_productInfo;
    std::vector<std::pair<long, QuarantinedObject>> m_quarantine;
    long m_nextItem = 1;
    std::vector<std::vector<std::wstring>> m_rescanned;
    std::map<std::wstring, ReportTask> m_tasks; // by upper-cased name
};
