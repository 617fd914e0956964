// MAPI buffers: a root block and the blocks chained to it, freed together.
#include "platform/mapi/MAPIX.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint64_t kRoot = 0x544F4F524950414DULL; // "MAPIROOT"
constexpr uint64_t kMore = 0x45524F4D4950414DULL; // "MAPIMORE"

// Sits directly in front of the memory callers receive. Its size is a multiple of 16, so stepping
// over it keeps the block's 16-byte alignment.
struct alignas(16) Header {
    uint64_t magic;
    Header* next;
};

Header* HeaderOf(void* block) {
    return reinterpret_cast<Header*>(static_cast<char*>(block) - sizeof(Header));
}

Header* NewBlock(ULONG size, uint64_t magic) {
    void* memory = std::malloc(sizeof(Header) + size);
    if (!memory)
        return nullptr;
    auto* header = new (memory) Header{magic, nullptr};
    // Callers get zeroed memory, so counts start at 0 and pointers at null until they are filled
    // in.
    std::memset(header + 1, 0, size);
    return header;
}

} // namespace

SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) {
    if (!lppBuffer)
        return MAPI_E_INVALID_PARAMETER;
    *lppBuffer = nullptr;
    Header* header = NewBlock(cbSize, kRoot);
    if (!header)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    *lppBuffer = header + 1;
    return S_OK;
}

SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
    if (!lppBuffer)
        return MAPI_E_INVALID_PARAMETER;
    *lppBuffer = nullptr;
    // Only a block from MAPIAllocateBuffer can be extended. One that came from MAPIAllocateMore
    // carries kMore and is refused, so a chain has a single root.
    if (!lpObject || HeaderOf(lpObject)->magic != kRoot)
        return MAPI_E_INVALID_PARAMETER;
    Header* header = NewBlock(cbSize, kMore);
    if (!header)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    Header* root = HeaderOf(lpObject);
    // Links the new block in right behind the root, without walking the chain: after adding A and
    // then B the order is root, B, A.
    header->next = root->next;
    root->next = header;
    *lppBuffer = header + 1;
    return S_OK;
}

ULONG MAPIFreeBuffer(LPVOID lpBuffer) {
    if (!lpBuffer)
        return S_OK;
    Header* header = HeaderOf(lpBuffer);
    // A chained block cannot be freed alone, because its root would still link to it.
    if (header->magic != kRoot)
        return ULONG(MAPI_E_INVALID_PARAMETER);
    while (header) {
        Header* next = header->next;
        header->magic = 0;
        std::free(header);
        header = next;
    }
    return S_OK;
}

void FreeProws(LPSRowSet lpRows) {
    if (!lpRows)
        return;
    // A row's property array is a root buffer of its own, not chained to the set, so the arrays go
    // first, while the set that holds their pointers still exists.
    for (ULONG i = 0; i < lpRows->cRows; ++i)
        MAPIFreeBuffer(lpRows->aRow[i].lpProps);
    MAPIFreeBuffer(lpRows);
}

void FreePadrlist(LPADRLIST lpAdrlist) {
    if (!lpAdrlist)
        return;
    for (ULONG i = 0; i < lpAdrlist->cEntries; ++i)
        MAPIFreeBuffer(lpAdrlist->aEntries[i].rgPropVals);
    MAPIFreeBuffer(lpAdrlist);
}

HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags, LPSRestriction lpRestriction,
                       LPSSortOrderSet lpSortOrderSet, LONG crowsMax, LPSRowSet* lppRows) {
    if (!lpTable || !lppRows)
        return MAPI_E_INVALID_PARAMETER;
    *lppRows = nullptr;
    HRESULT hr = S_OK;
    if (lpPropTags && FAILED(hr = lpTable->SetColumns(lpPropTags, TBL_BATCH)))
        return hr;
    if (FAILED(hr = lpTable->Restrict(lpRestriction, TBL_BATCH)))
        return hr;
    if (lpSortOrderSet && FAILED(hr = lpTable->SortTable(lpSortOrderSet, TBL_BATCH)))
        return hr;
    if (FAILED(hr = lpTable->SeekRow(BOOKMARK_BEGINNING, 0, nullptr)))
        return hr;
    // Zero or a negative number means no limit. The count is taken after the restriction, so
    // crowsMax 50 with 51 matching rows fails before a row is fetched.
    if (crowsMax > 0) {
        ULONG count = 0;
        if (FAILED(hr = lpTable->GetRowCount(0, &count)))
            return hr;
        if (count > ULONG(crowsMax))
            return MAPI_E_TOO_BIG;
    }
    return lpTable->QueryRows(0x7FFFFFFF, 0, lppRows);
}

HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp) {
    if (!lpMapiProp || !lppProp)
        return MAPI_E_INVALID_PARAMETER;
    *lppProp = nullptr;
    SizedSPropTagArray(1, tags) = {1, {ulPropTag}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    HRESULT hr = lpMapiProp->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
    if (FAILED(hr))
        return hr;
    if (!values || count != 1) {
        MAPIFreeBuffer(values);
        return MAPI_E_NOT_FOUND;
    }
    // A missing property can arrive in a successful call, as a PT_ERROR value with the code inside
    // (CopyProps does this), so the FAILED test above does not catch it.
    if (PROP_TYPE(values->ulPropTag) == PT_ERROR) {
        hr = values->Value.err;
        MAPIFreeBuffer(values);
        // A non-failure code is replaced, so success always comes with a value.
        return FAILED(hr) ? hr : MAPI_E_NOT_FOUND;
    }
    *lppProp = values;
    return S_OK;
}

HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp) {
    if (!lpMapiProp || !lpProp)
        return MAPI_E_INVALID_PARAMETER;
    LPSPropProblemArray problems = nullptr;
    HRESULT hr = lpMapiProp->SetProps(1, lpProp, &problems);
    // SetProps can succeed as a call while refusing the value; the first problem's code then
    // becomes the result.
    if (SUCCEEDED(hr) && problems && problems->cProblem > 0)
        hr = problems->aProblem[0].scode;
    MAPIFreeBuffer(problems);
    return hr;
}
