// Statistics, incidents and quarantine: each operation hands its arguments to the
// statistics store unchanged.
#include "admin/AdminGate/ops/OpsCore.h"

#include "Common/CFunctionTracer.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ServiceUtils.h"
#include "statsstore/StatsStore.h"

#include <cstring>

namespace AdminOps {
namespace {

// The store is fetched anew for each operation. The returned smart pointer is a temporary in the
// callers, so the reference is released at the end of the statement that uses it.
CComPtr<IStatsStore> Store() {
    CComPtr<IStatsStore> store;
    ServiceUtils::GetInterface(CID_STATS_STORE, store);
    return store;
}

} // namespace

void GetStat(BSTR profile, SAFEARRAY** result) {
    CFunctionTracer tracer("CAdminGateImpl::GetStat", __FILE__, __LINE__);
    HRXEx hr = Store()->GetStat(profile, result);
}

void ClearStat(BSTR profile) {
    CFunctionTracer tracer("CAdminGateImpl::ClearStat", __FILE__, __LINE__);
    HRXEx hr = Store()->ClearStat(profile);
}

// Both the start position and the new position belong to the store; nothing is remembered here
// between two calls.
void GetItems(BSTR profile, LONG currentPos, LONG fetch, SAFEARRAY** result, LONG* newPos) {
    CFunctionTracer tracer("CAdminGateImpl::GetItems", __FILE__, __LINE__);
    HRXEx hr = Store()->GetQuarantineItems(profile, currentPos, fetch, result, newPos);
}

void DeleteItems(BSTR profile, SAFEARRAY* ids) {
    HRXEx hr = Store()->DeleteQuarantineItems(profile, ids);
}

void ScaningItems(BSTR profile, SAFEARRAY* ids) {
    HRXEx hr = Store()->ScaningQuarantineItems(profile, ids);
}

void GetItem(BSTR profile, BSTR id, BSTR* result) {
    HRXEx hr = Store()->GetQuarantineItem(profile, id, result);
}

// Fetches the item through GetItem and copies its raw bytes into a byte array, which belongs to
// the caller on success.
void GetItem2(BSTR profile, BSTR id, SAFEARRAY** result) {
    CComBSTR item;
    GetItem(profile, id, &item.m_str);
    // Counted in bytes, not characters, so an odd length survives: an item of 5 bytes gives 5
    // elements, where SysStringLen would report 2.
    UINT bytes = SysStringByteLen(item);
    SAFEARRAYBOUND bound{bytes, 0};
    SAFEARRAY* array = SafeArrayCreate(VT_UI1, 1, &bound);
    if (!array)
        throw HRXEx(E_OUTOFMEMORY);
    void* data = nullptr;
    HRESULT locked = SafeArrayAccessData(array, &data);
    if (FAILED(locked)) {
        SafeArrayDestroy(array);
        throw HRXEx(locked);
    }
    // An empty item may be a null BSTR, so the copy is skipped and the array has no elements.
    if (bytes)
        std::memcpy(data, item.m_str, bytes);
    SafeArrayUnaccessData(array);
    *result = array;
}

// The age is passed on without conversion, so its unit is whatever the store expects.
void Purge(BSTR profile, LONG maxAge) {
    HRXEx hr = Store()->PurgeQuarantineItems(profile, maxAge);
}

void GetIncidents(LONG currentPos, LONG fetch, SAFEARRAY* mask, SAFEARRAY** result, LONG* newPos) {
    CFunctionTracer tracer("CAdminGateImpl::GetIncidents", __FILE__, __LINE__);
    HRXEx hr = Store()->GetIncidents(currentPos, fetch, mask, result, newPos);
}

void ClearIncidents(const VARIANT& time, LONG priority) {
    CFunctionTracer tracer("CAdminGateImpl::ClearIncidents", __FILE__, __LINE__);
    // This is a plain structure copy that still shares any string or object with the original. It
    // must not be cleared here, since the caller keeps ownership.
    VARIANT copy = time; // the store takes a pointer; it only reads the value
    HRXEx hr = Store()->ClearIncidents(&copy, priority);
}

} // namespace AdminOps
