/*
 * Forms the COM boundary of the store: a method checks the out pointers it must fill, then passes
 * a lambda to Run, which calls m_impl. Strings are copied by Text on the way in. Counters and
 * incident rows go out as nested arrays built from the inside, where an ArrayHolder owns each
 * level until PutArray moves it into its parent. Filter conditions take the opposite way through
 * ArrayToConditions, which checks their shape before the implementation sees them.
 */
#include "statsstore/StatsStoreObj.h"

#include "Common/CFileLogger.h"
#include "Common/GetDefaultLogFileName.h"

#include <new>

namespace {

// A null BSTR counts as the empty string. The copy ends at the first null character, so this suits
// names and keys, not binary content.
std::wstring Text(BSTR text) {
    return text ? std::wstring(text) : std::wstring();
}

// Owns an array until it is handed out.
struct ArrayHolder {
    SAFEARRAY* p = nullptr;
    // Destroying a VARIANT array also clears its elements, so strings and inner arrays already
    // moved in are freed with it.
    ~ArrayHolder() {
        if (p)
            SafeArrayDestroy(p);
    }
    SAFEARRAY* Detach() {
        SAFEARRAY* r = p;
        p = nullptr;
        return r;
    }
};

// The elements start as VT_EMPTY, so an array filled only in part can be destroyed at any point.
SAFEARRAY* NewVariantArray(size_t count) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count));
    if (!a)
        throw HRXEx(E_OUTOFMEMORY);
    return a;
}

// Moves value into element index of a VT_VARIANT array.
void PutMoved(SAFEARRAY* array, LONG index, VARIANT& value) {
    VARIANT* data = nullptr;
    HRXEx hr;
    hr = SafeArrayPtrOfIndex(array, &index, reinterpret_cast<void**>(&data));
    // The bitwise copy below overwrites the slot without freeing anything, so its old content is
    // cleared first.
    VariantClear(data);
    *data = value;
    // The array now owns the string or inner array; emptying the source keeps a later clear from
    // freeing it twice.
    VariantInit(&value);
}

void PutArray(SAFEARRAY* array, LONG index, ArrayHolder& inner) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    // After Detach the holder is empty and its destructor does nothing.
    v.parray = inner.Detach();
    PutMoved(array, index, v);
}

void PutBstr(SAFEARRAY* array, LONG index, const std::wstring& text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // Allocated by length, so embedded nulls survive, and an empty text gives an empty BSTR, not
    // null; null therefore means lack of memory.
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!v.bstrVal)
        throw HRXEx(E_OUTOFMEMORY);
    PutMoved(array, index, v);
}

// The element count of a one-dimensional array from outside; other arrays, and bounds
// whose indexes would not fit a LONG, are refused.
LONG ElementCount(SAFEARRAY* array) {
    LONG lower = 0;
    HRXEx hr;
    if (SafeArrayGetDim(array) != 1)
        throw HRXEx(E_INVALIDARG);
    hr = SafeArrayGetLBound(array, 1, &lower);
    int64_t count = array->rgsabound[0].cElements;
    // Computed in 64 bits so that the test itself cannot overflow. With a lower bound of
    // 2147483647, one element passes (last index 2147483647) and two are refused. Callers may then
    // add any index below the count to the lower bound.
    if (count > INT32_MAX || int64_t(lower) + count - 1 > INT32_MAX)
        throw HRXEx(E_INVALIDARG);
    return LONG(count);
}

} // namespace

// No exception may cross a COM call, so all are turned into codes here, which also means that
// Unlock is reached on failure. Standard exceptions other than bad_alloc come back as
// E_UNEXPECTED.
template <class F> HRESULT CStatsStoreObj::Run(F&& f) {
    m_lock.Lock();
    HRESULT result = S_OK;
    try {
        f();
    } catch (const HRXEx& e) {
        result = e.GetHr();
    } catch (const std::bad_alloc&) {
        result = E_OUTOFMEMORY;
    } catch (...) {
        result = E_UNEXPECTED;
    }
    m_lock.Unlock();
    return result;
}

HRESULT CStatsStoreObj::FinalConstruct() {
    // The host marshals the store to other processes by its descriptor; the module
    // stays loaded for the life of the process, and so does the library it holds.
    static const bool registered = (platform::com::RegisterTypeLibDesc(StatsStoreLib_Desc()), true);
    (void)registered;
    // A log that cannot be set up does not prevent the object from being created.
    try {
        stdex::singleton<CFileLogger>::Instance().Init(GetDefaultLogFileName());
    } catch (const HRXEx&) {
    }
    return S_OK;
}

void CStatsStoreObj::FinalRelease() {
    // Nobody receives the result. If the write fails, the increments stay cached and the
    // destructor of m_impl tries once more.
    Run([&] { m_impl.Flush(); });
}

SAFEARRAY* CStatsStoreObj::CountersToArray(const CounterMap& counters) {
    if (counters.empty())
        return nullptr;
    ArrayHolder outer;
    outer.p = NewVariantArray(counters.size());
    LONG index = 0;
    for (const auto& [name, value] : counters) {
        // Declared inside the loop: if an allocation throws, the unfinished pair and the outer
        // array are both freed by their holders.
        ArrayHolder pair;
        pair.p = NewVariantArray(2);
        PutBstr(pair.p, 0, name);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = value;
        PutMoved(pair.p, 1, v);
        PutArray(outer.p, index++, pair);
    }
    return outer.Detach();
}

// Builds three levels: one row with column 3 "a" and column 7 "b" becomes [[[3,"a"],[7,"b"]]]. A
// row without cells stays in the result as an empty array, so row positions are kept.
SAFEARRAY* CStatsStoreObj::RowsToArray(const IncidentRows& rows) {
    if (rows.empty())
        return nullptr;
    ArrayHolder outer;
    outer.p = NewVariantArray(rows.size());
    LONG rowIndex = 0;
    for (const IncidentRow& row : rows) {
        ArrayHolder cells;
        cells.p = NewVariantArray(row.size());
        LONG cellIndex = 0;
        for (const auto& [column, text] : row) {
            ArrayHolder cell;
            cell.p = NewVariantArray(2);
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_UI4;
            v.ulVal = column;
            PutMoved(cell.p, 0, v);
            PutBstr(cell.p, 1, text);
            PutArray(cells.p, cellIndex++, cell);
        }
        PutArray(outer.p, rowIndex++, cells);
    }
    return outer.Detach();
}

void CStatsStoreObj::ArrayToConditions(SAFEARRAY* mask, std::vector<IncidentCondition>& conditions) {
    conditions.clear();
    VARTYPE type = VT_EMPTY;
    HRXEx hr;
    hr = SafeArrayGetVartype(mask, &type);
    // The type is checked before any element is fetched, since SafeArrayGetElement writes a whole
    // VARIANT only for a VT_VARIANT array.
    if (type != VT_VARIANT || SafeArrayGetDim(mask) != 1)
        throw HRXEx(E_INVALIDARG);
    LONG count = ElementCount(mask);
    LONG lower = 0;
    hr = SafeArrayGetLBound(mask, 1, &lower);
    for (LONG i = 0; i < count; ++i) {
        // Honours the caller's lower bound: with bound 1 and three elements this reads 1, 2 and 3.
        LONG at = lower + i;
        CComVariant element;
        // Fetches a copy, which the CComVariant frees at the end of the round; the caller's array
        // is not changed.
        hr = SafeArrayGetElement(mask, &at, &element);
        // A condition is an array of relation, connector, column and value.
        if (element.vt != (VT_ARRAY | VT_VARIANT) || !element.parray ||
            SafeArrayGetDim(element.parray) != 1 || ElementCount(element.parray) < 4)
            throw HRXEx(E_INVALIDARG);
        LONG first = 0;
        hr = SafeArrayGetLBound(element.parray, 1, &first);
        // Values after the fourth are ignored.
        CComVariant parts[4];
        for (LONG k = 0; k < 4; ++k) {
            LONG index = first + k;
            hr = SafeArrayGetElement(element.parray, &index, &parts[k]);
        }
        // The column name must already be a string, while relation and connector are converted
        // below, so a short or a numeric string is accepted for them. The value is passed on with
        // its own type.
        if (parts[2].vt != VT_BSTR)
            throw HRXEx(E_INVALIDARG);
        CComVariant relation, connector;
        hr = VariantChangeType(&relation, &parts[0], 0, VT_I4);
        hr = VariantChangeType(&connector, &parts[1], 0, VT_I4);
        conditions.push_back(
            IncidentCondition{relation.lVal, connector.lVal, Text(parts[2].bstrVal), parts[3]});
    }
}

HRESULT CStatsStoreObj::UpdateStat(BSTR bstrProfileName, BSTR bstrParamName, INT nParamValue) {
    return Run([&] { m_impl.UpdateStat(Text(bstrProfileName), Text(bstrParamName), nParamValue); });
}

HRESULT CStatsStoreObj::IncrementParam(BSTR bstrProfileName, BSTR bstrParamName, INT cIncrement) {
    return Run([&] { m_impl.IncrementParam(Text(bstrProfileName), Text(bstrParamName), cIncrement); });
}

HRESULT CStatsStoreObj::GetStat(BSTR bstrProfileName, SAFEARRAY** ppsaRes) {
    if (!ppsaRes)
        return E_POINTER;
    // The out pointer is written after the conversion succeeded; on failure it is left untouched.
    return Run([&] {
        CounterMap counters;
        m_impl.GetStat(Text(bstrProfileName), counters);
        *ppsaRes = CountersToArray(counters);
    });
}

HRESULT CStatsStoreObj::AddIncident(BSTR bstrProfileName, SAFEARRAY* psaColumns) {
    return Run([&] {
        // The common array is read where it lies; any other goes through the map.
        IncidentValues values;
        if (CIncidentsSupport::ValuesInPlace(psaColumns, values)) {
            m_impl.AddIncident(Text(bstrProfileName), values);
            return;
        }
        // Reading and converting happen inside Run, so a malformed array comes back as an HRESULT.
        PropertyMap columns;
        ServiceUtils::SafeArrayPtr2Map(psaColumns, columns);
        m_impl.AddIncident(Text(bstrProfileName), columns);
    });
}

HRESULT CStatsStoreObj::GetIncidents(LONG curPos, LONG countInc, SAFEARRAY* psaTablMask, SAFEARRAY** ppsaRes,
                                     LONG* pnewPos) {
    if (!ppsaRes || !pnewPos)
        return E_POINTER;
    return Run([&] {
        IncidentRows rows;
        LONG newPos = curPos;
        // A null mask asks for the plain page. An empty array is not the same: it takes the
        // filtered path with no conditions.
        if (psaTablMask) {
            std::vector<IncidentCondition> conditions;
            ArrayToConditions(psaTablMask, conditions);
            m_impl.GetIncidents(curPos, countInc, conditions, rows, newPos);
        } else {
            m_impl.GetIncidents(curPos, countInc, rows, newPos);
        }
        *ppsaRes = RowsToArray(rows);
        *pnewPos = newPos;
    });
}

HRESULT CStatsStoreObj::ClearIncidents(VARIANT* pvTime, INT Priority) {
    if (!pvTime)
        return E_POINTER;
    // Priority is passed on as the relation by which the implementation compares the date.
    return Run([&] { m_impl.ClearIncidents(*pvTime, Priority); });
}

HRESULT CStatsStoreObj::ClearStat(BSTR bstrProfileName) {
    return Run([&] { m_impl.ClearStat(Text(bstrProfileName)); });
}

// Returns once the lock could be taken, that is, after an operation running on another thread has
// finished.
HRESULT CStatsStoreObj::Test() {
    m_lock.Lock();
    m_lock.Unlock();
    return S_OK;
}

// Only the profile name goes through Text; the other strings are passed as BSTRs, so a body with
// embedded nulls keeps its full length.
HRESULT CStatsStoreObj::StoreToQuarantine(BSTR strProfileName, BSTR bstrFileName, BSTR bstrFileBody,
                                          BSTR bstrAddInfo) {
    return Run(
        [&] { m_impl.StoreToQuarantine(Text(strProfileName), bstrFileName, bstrFileBody, bstrAddInfo); });
}

HRESULT CStatsStoreObj::GetQuarantineItems(BSTR bstrProfileName, LONG lCurrentPos, LONG cFetch,
                                           SAFEARRAY** ppsaRes, LONG* plNewPos) {
    if (!ppsaRes || !plNewPos)
        return E_POINTER;
    return Run(
        [&] { m_impl.GetQuarantineItems(Text(bstrProfileName), lCurrentPos, cFetch, ppsaRes, plNewPos); });
}

HRESULT CStatsStoreObj::DeleteQuarantineItems(BSTR bstrProfileName, SAFEARRAY* saEIDs) {
    return Run([&] { m_impl.DeleteQuarantineItems(Text(bstrProfileName), saEIDs); });
}

HRESULT CStatsStoreObj::ScaningQuarantineItems(BSTR bstrProfileName, SAFEARRAY* saEIDs) {
    return Run([&] { m_impl.ScaningQuarantineItems(Text(bstrProfileName), saEIDs); });
}

HRESULT CStatsStoreObj::PurgeQuarantineItems(BSTR bstrProfileName, LONG lMaxAge) {
    return Run([&] { m_impl.PurgeQuarantineItems(Text(bstrProfileName), lMaxAge); });
}

HRESULT CStatsStoreObj::GetQuarantineItem(BSTR bstrProfileName, BSTR bstrEID, BSTR* pbstrRes) {
    if (!pbstrRes)
        return E_POINTER;
    return Run([&] { m_impl.GetQuarantineItem(Text(bstrProfileName), Text(bstrEID), pbstrRes); });
}
