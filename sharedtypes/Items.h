// CItems, the class behind KRXEMap: a keyed collection of VARIANT values with
// string keys, for automation clients.
//
// Keys are the caller's VARIANT converted to BSTR (VariantChangeType, flags 0), kept
// in the order of VarBstrCmp (user locale, no flags: case-sensitive). Remove takes a
// non-BSTR value that converts to VT_I4 as a 1-based position, anything else as a
// key. _NewEnum enumerates the values of a snapshot taken at the call, in key order.
// Free-threaded; the methods take no lock, so a caller that shares one object
// between threads serialises its calls.
#pragma once

#include "platform/com/Atl.h"
#include "sharedtypes/SharedTypes.h"

#include <map>
#include <string>

// Orders keys as VarBstrCmp does in the user's locale.
struct BstrLess {
    bool operator()(const CComBSTR& a, const CComBSTR& b) const;
};

class CItems : public CComObjectRootEx<CComMultiThreadModel>,
               public CComCoClass<CItems, &CLSID_KRXEMap>,
               public IDispatchImpl<IKRXEMap> {
public:
    DECLARE_REGISTRY_CLASS(L"KRXEComMap Class", L"SharedTypes.KRXEComMap.1", L"SharedTypes.KRXEComMap",
                           L"Free", &LIBID_SharedTypesLib, true)

    BEGIN_COM_MAP(CItems)
    COM_INTERFACE_ENTRY(IKRXEMap)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** ppUnk) override;
    HRESULT STDMETHODCALLTYPE get_Item(VARIANT Index, VARIANT* pVal) override;
    HRESULT STDMETHODCALLTYPE put_Item(VARIANT Index, VARIANT newVal) override;
    HRESULT STDMETHODCALLTYPE get_Count(LONG* pVal) override;
    HRESULT STDMETHODCALLTYPE Add(VARIANT Key, VARIANT Item) override;
    HRESULT STDMETHODCALLTYPE Remove(VARIANT Index) override;
    HRESULT STDMETHODCALLTYPE GetByIndex(LONG Index, VARIANT* pKey, VARIANT* pVal) override;
    HRESULT STDMETHODCALLTYPE Clear() override;

private:
    typedef std::map<CComBSTR, CComVariant, BstrLess> Map;
    static HRESULT MakeKey(const VARIANT& index, CComBSTR& key);
    Map m_items;
};
