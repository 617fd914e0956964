// CDBCleaner: the maintenance component of the statistics database. At every
// maintenance period the main service calls Start with the application root; the
// cleaner deletes the incidents older than Statistics\IncidentsMaxAge days and
// hands EDBQuarantine\MaxAge to the quarantine purge, both through the statistics
// store component of the host. Both clean-ups run even when the first fails; every
// failure is logged ("Error in CDBCleaner::Start: <hr>") and the first is returned.
// An age whose threshold falls before 1970 or after 9999 is refused (E_INVALIDARG)
// before any date is computed.
#pragma once

#include "statsstore/StatsStore.h"

#include "platform/com/Atl.h"

#include <ctime>

class CDBCleaner : public CComObjectRootEx<CComSingleThreadModel>,
                   public CComCoClass<CDBCleaner, &CLSID_DBCleaner>,
                   public IDispatchImpl<IDBCleaner>,
                   public IDispatchImpl<IKRXMaintenance> {
public:
    DECLARE_REGISTRY_CLASS(L"DBCleaner Class", L"StatsStore.DBCleaner.1", L"StatsStore.DBCleaner",
                           L"Apartment", &LIBID_StatsStoreLib, true)

    BEGIN_COM_MAP(CDBCleaner)
    COM_INTERFACE_ENTRY(IDBCleaner)
    COM_INTERFACE_ENTRY2(IDispatch, IDBCleaner)
    COM_INTERFACE_ENTRY(IKRXMaintenance)
    END_COM_MAP()

    HRESULT FinalConstruct();

    HRESULT STDMETHODCALLTYPE Start(BSTR bstrAppName) override;

    // The OLE date (local time, whole seconds) of now less age days; E_INVALIDARG
    // when that instant is before 1970 or beyond 9999.
    static DATE Threshold(std::time_t now, LONG ageDays);

private:
    CComAutoCriticalSection m_lock;
};
