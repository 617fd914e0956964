// CJournalPress: the log compressor inside the log server. The log manager creates it
// once and keeps it; from then on two workers of its own do the work under the
// object's lock: the log check (pack what an earlier rotation left in the deferred
// list, then rotate the logs into a new archive when their size or the pack time says
// so) and the old-archive check (delete archives by age and by total size). It has
// no methods of its own for callers. Releasing it signals the stop event, which the
// long loops poll between files, and waits for both workers.
#pragma once

#include "Common/Helpers/DeferredAction.h"
#include "logs/compressor/JournalPress.h"
#include "platform/com/Atl.h"

#include <set>
#include <string>

class CJournalPress : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CJournalPress, &CLSID_JournalPress>,
                      public ISupportErrorInfo,
                      public IDispatch {
public:
    CJournalPress();
    ~CJournalPress();

    DECLARE_REGISTRY_CLASS(L"JournalPress Class", L"KRXEJournalPress.JournalPress.1",
                           L"KRXEJournalPress.JournalPress", L"Free", &LIBID_KRXEJOURNALPRESSLib, true)
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CJournalPress)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* excepInfo, UINT* argError) override;

    bool IsStopRequested() const;
    bool CreateFolder(const std::wstring& path);

    HRESULT OnCheck();
    HRESULT OnCheckOldArcs();
    void Packing();
    void PackDefferedLogsFiles();
    void CompressIfDue();
    bool IsTimeToPack();

    // Old-archive pruning.
    void DeleteOldArcs();
    void DeleteByOld(std::set<std::wstring>& archives, LONGLONG& total);
    void DeleteBySize(std::set<std::wstring>& archives, LONGLONG& total);
    void DeleteArc(const std::wstring& path, LONGLONG& total);
    void RemoveDateFolders(const std::set<std::wstring>& names);
    static std::wstring ArcDateOf(const std::wstring& path);

    const std::wstring& ArcsFolder() const { return m_arcsFolder; }
    const std::wstring& LogsFolder() const { return m_logsFolder; }

private:
    void StopWorkers();

    CRITICAL_SECTION m_lock;
    ULONGLONG m_maxArcsSize;
    std::wstring m_logsFolder;
    std::wstring m_arcsFolder;
    DWORD m_maxLogSize;
    DWORD m_configTimeOut;
    DWORD m_packInterval;
    LONG m_deleteOldArcsInterval;
    CDeferredAction<WPSleep> m_oldArcsWorker;
    CDeferredAction<WPSleep> m_checkWorker;
    HANDLE m_stopEvent;
};
