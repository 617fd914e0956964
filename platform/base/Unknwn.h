// IUnknown, the root of every interface. COM's runtime lives in platform/com; the
// declaration is here so that every facility can pass interface pointers.
#pragma once

#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

// {00000000-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

    template <class Q> HRESULT QueryInterface(Q** pp);

protected:
    ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

// __uuidof stand-in: interfaces declared by the interface compiler specialise this.
template <class T> struct InterfaceId;
template <> struct InterfaceId<IUnknown> {
    static constexpr const IID& value = IID_IUnknown;
};
#define __uuidof_t(T) (InterfaceId<T>::value)

template <class Q> HRESULT IUnknown::QueryInterface(Q** pp) {
    return QueryInterface(InterfaceId<Q>::value, reinterpret_cast<void**>(pp));
}
