// The map collection's methods and its snapshot enumerator.
#include "sharedtypes/Items.h"

#include <memory>
#include <new>
#include <vector>

namespace {

// Enumerates copies of the values the map held when it was made.
class CEnumItems : public CComObjectRootEx<CComMultiThreadModel>, public IEnumVARIANT {
public:
    BEGIN_COM_MAP(CEnumItems)
    COM_INTERFACE_ENTRY(IEnumVARIANT)
    END_COM_MAP()

    std::shared_ptr<const std::vector<CComVariant>> m_values;
    // Index of the next value to hand out. It never passes m_values->size(), which Skip relies on
    // when it subtracts.
    size_t m_pos = 0;

    HRESULT STDMETHODCALLTYPE Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override {
        // The count may be left out only when at most one value is asked for, since S_OK or
        // S_FALSE then already tells whether it came.
        if (!rgVar || (celt > 1 && !pCeltFetched))
            return E_POINTER;
        ULONG done = 0;
        for (; done < celt && m_pos < m_values->size(); ++done, ++m_pos) {
            // VariantCopy releases what its target holds, and the caller's slots may be
            // uninitialised, so each is made empty first.
            VariantInit(&rgVar[done]);
            HRESULT hr = VariantCopy(&rgVar[done], &(*m_values)[m_pos]);
            if (FAILED(hr)) {
                // A failed copy takes back the values already handed out, so the caller has
                // nothing to free.
                for (ULONG i = 0; i < done; ++i)
                    VariantClear(&rgVar[i]);
                if (pCeltFetched)
                    *pCeltFetched = 0;
                return hr;
            }
        }
        if (pCeltFetched)
            *pCeltFetched = done;
        return done == celt ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
        size_t left = m_values->size() - m_pos;
        // Stops at the end: with 5 values and m_pos at 3, Skip(4) finds 2 left, moves to 5 and
        // returns S_FALSE.
        m_pos += celt < left ? celt : left;
        return celt <= left ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        m_pos = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** ppEnum) override {
        if (!ppEnum)
            return E_POINTER;
        *ppEnum = nullptr;
        CComObject<CEnumItems>* copy = nullptr;
        HRESULT hr = CComObject<CEnumItems>::CreateInstance(&copy);
        if (FAILED(hr))
            return hr;
        // The clone shares the vector, which is const and so needs no copy, but moves its own
        // position from here on.
        copy->m_values = m_values;
        copy->m_pos = m_pos;
        copy->AddRef();
        *ppEnum = copy;
        return S_OK;
    }
};

HRESULT CopyInto(VARIANT* dest, const VARIANT& src) {
    VariantClear(dest);
    HRESULT hr = VariantCopy(dest, &src);
    return hr == E_OUTOFMEMORY ? E_OUTOFMEMORY : hr;
}

} // namespace

bool BstrLess::operator()(const CComBSTR& a, const CComBSTR& b) const {
    // VARCMP_LT is 0, so the result has to be compared, not tested for truth. The map takes two
    // keys as the same when neither sorts before the other.
    return VarBstrCmp(a.m_str, b.m_str, LOCALE_USER_DEFAULT, 0) == VARCMP_LT;
}

// key must come in empty: the string is stored straight into m_str, which frees nothing, and key's
// destructor frees it later. The number 5 becomes the text "5", so both name one entry.
HRESULT CItems::MakeKey(const VARIANT& index, CComBSTR& key) {
    VARIANT out;
    VariantInit(&out);
    HRESULT hr = VariantChangeType(&out, &index, 0, VT_BSTR);
    if (FAILED(hr))
        return hr;
    key.m_str = out.bstrVal; // the key takes the converted text
    return S_OK;
}

HRESULT CItems::get__NewEnum(IUnknown** ppUnk) {
    if (!ppUnk)
        return E_POINTER;
    *ppUnk = nullptr;
    auto values = std::make_shared<std::vector<CComVariant>>();
    values->reserve(m_items.size());
    for (const auto& item : m_items) {
        values->emplace_back();
        HRESULT hr = VariantCopy(&values->back(), &item.second);
        if (FAILED(hr))
            return hr;
    }
    CComObject<CEnumItems>* e = nullptr;
    HRESULT hr = CComObject<CEnumItems>::CreateInstance(&e);
    if (FAILED(hr))
        return hr;
    e->m_values = std::move(values);
    // The new object starts with no references. This one keeps it alive through QueryInterface;
    // the Release below leaves the caller's, or destroys the object if the query failed.
    e->AddRef();
    hr = e->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(ppUnk));
    e->Release();
    return hr;
}

HRESULT CItems::get_Item(VARIANT Index, VARIANT* pVal) {
    if (!pVal)
        return E_POINTER;
    CComBSTR key;
    HRESULT hr = MakeKey(Index, key);
    if (FAILED(hr))
        return hr;
    auto it = m_items.find(key);
    if (it == m_items.end())
        return E_FAIL;
    return CopyInto(pVal, it->second);
}

HRESULT CItems::put_Item(VARIANT Index, VARIANT newVal) {
    CComBSTR key;
    HRESULT hr = MakeKey(Index, key);
    if (FAILED(hr))
        return hr;
    // The copy is made before the map is touched, so a failed copy leaves the old entry as it was.
    CComVariant value;
    hr = VariantCopy(&value, &newVal);
    if (FAILED(hr))
        return hr;
    m_items[key] = std::move(value);
    return S_OK;
}

HRESULT CItems::get_Count(LONG* pVal) {
    if (!pVal)
        return E_POINTER;
    *pVal = LONG(m_items.size());
    return S_OK;
}

HRESULT CItems::Add(VARIANT Key, VARIANT Item) {
    CComBSTR key;
    HRESULT hr = MakeKey(Key, key);
    if (FAILED(hr))
        return hr;
    if (m_items.find(key) != m_items.end())
        return E_FAIL;
    CComVariant value;
    hr = VariantCopy(&value, &Item);
    if (FAILED(hr))
        return hr;
    m_items.emplace(std::move(key), std::move(value));
    return S_OK;
}

HRESULT CItems::Remove(VARIANT Index) {
    if (Index.vt != VT_BSTR) {
        VARIANT n;
        VariantInit(&n);
        if (SUCCEEDED(VariantChangeType(&n, &Index, 0, VT_I4))) {
            // 1-based position; negative numbers are taken as unsigned, so too large.
            ULONG pos = ULONG(n.lVal);
            if (pos == 0 || pos > m_items.size())
                return E_INVALIDARG;
            auto it = m_items.begin();
            std::advance(it, pos - 1);
            m_items.erase(it);
            return S_OK;
        }
    }
    CComBSTR key;
    HRESULT hr = MakeKey(Index, key);
    if (FAILED(hr))
        return hr;
    auto it = m_items.find(key);
    if (it == m_items.end())
        return E_FAIL;
    m_items.erase(it);
    return S_OK;
}

HRESULT CItems::GetByIndex(LONG Index, VARIANT* pKey, VARIANT* pVal) {
    if (Index < 0 || size_t(Index) >= m_items.size())
        return E_INVALIDARG;
    if (!pKey || !pVal)
        return E_POINTER;
    auto it = m_items.begin();
    std::advance(it, Index);
    // The key is copied first but handed over last, so a failure leaves pKey untouched and only
    // this string has to be freed.
    BSTR key = it->first.Copy();
    // Copy also gives null for a null key, so null means out of memory only when the stored string
    // is not null.
    if (!key && it->first.m_str)
        return E_OUTOFMEMORY;
    HRESULT hr = CopyInto(pVal, it->second);
    if (FAILED(hr)) {
        SysFreeString(key);
        return hr;
    }
    VariantClear(pKey);
    pKey->vt = VT_BSTR;
    pKey->bstrVal = key;
    return S_OK;
}

HRESULT CItems::Clear() {
    m_items.clear();
    return S_OK;
}

OBJECT_ENTRY_AUTO(CLSID_KRXEMap, CItems)
