// CStatsStoreObj: the statistics store component (IStatsStore). It converts the COM
// arguments to those of its CStatsStoreImpl, runs the operation under the object
// lock and turns failures into the returned HRESULT, without logging. Arrays built
// and read here are one-dimensional, lower bound 0, nested values VT_ARRAY|VT_VARIANT:
//   - counters (GetStat): [[BSTR name, VT_I4 value]...] in name order, or null;
//   - incident rows (GetIncidents): [[[VT_UI4 column, BSTR text]...]...], or null;
//   - incident conditions (the mask): [[relation, connector, BSTR column, value]...];
//     an element that is not such an array of at least 4 values is E_INVALIDARG.
#pragma once

#include "statsstore/StatsStore.h"
#include "statsstore/StatsStoreImpl.h"

#include "platform/com/Atl.h"

class CStatsStoreObj : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CStatsStoreObj, &CLSID_StatsStoreObj>,
                       public IDispatchImpl<IStatsStore> {
public:
    DECLARE_REGISTRY_CLASS(L"StatsStoreObj Class", L"StatsStore.StatsStoreObj.1", L"StatsStore.StatsStoreObj",
                           L"Free", &LIBID_StatsStoreLib, true)
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CStatsStoreObj)
    COM_INTERFACE_ENTRY(IStatsStore)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT FinalConstruct();
    // Writes back the counts still cached (the implementation's destructor would too,
    // but here the lock is still held).
    void FinalRelease();

    HRESULT STDMETHODCALLTYPE UpdateStat(BSTR bstrProfileName, BSTR bstrParamName, INT nParamValue) override;
    HRESULT STDMETHODCALLTYPE IncrementParam(BSTR bstrProfileName, BSTR bstrParamName,
                                             INT cIncrement) override;
    HRESULT STDMETHODCALLTYPE GetStat(BSTR bstrProfileName, SAFEARRAY** ppsaRes) override;
    HRESULT STDMETHODCALLTYPE AddIncident(BSTR bstrProfileName, SAFEARRAY* psaColumns) override;
    HRESULT STDMETHODCALLTYPE GetIncidents(LONG curPos, LONG countInc, SAFEARRAY* psaTablMask,
                                           SAFEARRAY** ppsaRes, LONG* pnewPos) override;
    HRESULT STDMETHODCALLTYPE ClearIncidents(VARIANT* pvTime, INT Priority) override;
    HRESULT STDMETHODCALLTYPE ClearStat(BSTR bstrProfileName) override;
    HRESULT STDMETHODCALLTYPE Test() override;
    HRESULT STDMETHODCALLTYPE StoreToQuarantine(BSTR strProfileName, BSTR bstrFileName, BSTR bstrFileBody,
                                                BSTR bstrAddInfo) override;
    HRESULT STDMETHODCALLTYPE GetQuarantineItems(BSTR bstrProfileName, LONG lCurrentPos, LONG cFetch,
                                                 SAFEARRAY** ppsaRes, LONG* plNewPos) override;
    HRESULT STDMETHODCALLTYPE DeleteQuarantineItems(BSTR bstrProfileName, SAFEARRAY* saEIDs) override;
    HRESULT STDMETHODCALLTYPE ScaningQuarantineItems(BSTR bstrProfileName, SAFEARRAY* saEIDs) override;
    HRESULT STDMETHODCALLTYPE PurgeQuarantineItems(BSTR bstrProfileName, LONG lMaxAge) override;
    HRESULT STDMETHODCALLTYPE GetQuarantineItem(BSTR bstrProfileName, BSTR bstrEID, BSTR* pbstrRes) override;

    // The conversions of this boundary.
    static SAFEARRAY* CountersToArray(const CounterMap& counters);
    static SAFEARRAY* RowsToArray(const IncidentRows& rows);
    static void ArrayToConditions(SAFEARRAY* mask, std::vector<IncidentCondition>& conditions);

private:
    template <class F> HRESULT Run(F&& f);

    CComAutoCriticalSection m_lock;
    CStatsStoreImpl m_impl;
};
