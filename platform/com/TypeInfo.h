// Type information at run time: the process's table of type libraries, their
// registration on the machine, and IDispatch driven by the descriptors.
//
// - RegisterTypeLibDesc makes a library's descriptors known in this process under
//   its LIBID and version; RegisterTypeLib also writes HKCR\TypeLib\{LIBID}\<ver>
//   (helpstring, 0\win32 = module path, FLAGS, HELPDIR) and HKCR\Interface\{IID} for
//   its interfaces (name, ProxyStubClsid32 = the automation marshaller, TypeLib).
//   UnRegisterTypeLib removes those keys.
// - LoadRegTypeLib finds a library in the process table, else loads the module
//   registered under its LIBID and version and asks its DllGetTypeLibDesc export.
// - DispInvoke/DispGetIDsOfNames implement IDispatch for any interface with a
//   descriptor: names case-insensitive across the interface and its bases; Invoke
//   with DISPATCH_METHOD, PROPERTYGET, PROPERTYPUT(REF); arguments converted with
//   VariantChangeType (DISP_E_TYPEMISMATCH and *puArgErr on failure); [retval] into
//   pVarResult; byref arguments of the right type written back; a failing method
//   gives DISP_E_EXCEPTION with EXCEPINFO (from the thread's error object) when the
//   caller passed one, else the method's HRESULT.
#pragma once

#include "platform/automation/OAIdl.h"
#include "platform/com/TypeDesc.h"

#ifndef TYPE_E_REGISTRYACCESS
#define TYPE_E_REGISTRYACCESS ((HRESULT)0x8002801CL)
#endif

// {00020401-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(IID_ITypeInfo, 0x00020401, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// The type information of one interface. Our own shape: it hands out the
// descriptor, and resolves names and calls as IDispatch needs.
struct ITypeInfo : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetInterfaceDesc(const platform::com::InterfaceDesc** ppDesc) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) = 0;
    virtual HRESULT STDMETHODCALLTYPE Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags,
                                             DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                             EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

protected:
    ~ITypeInfo() = default;
};
template <> struct InterfaceId<ITypeInfo> { static constexpr const IID& value = IID_ITypeInfo; };

enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };

// Writes the library's keys; modulePath is the module that carries it.
HRESULT RegisterTypeLib(const platform::com::TypeLibDesc& lib, const wchar_t* modulePath);
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);
HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                       const platform::com::TypeLibDesc** pptlib);

// A module that carries a type library exports this (see STRATA_TYPELIB_EXPORT in Atl.h).
typedef const platform::com::TypeLibDesc* (*LPFNGETTYPELIBDESC)();

namespace platform::com {

// Makes the library and its interfaces known in this process (idempotent).
void RegisterTypeLibDesc(const TypeLibDesc& lib);
// A descriptor known in this process, by IID (interfaces of registered libraries).
const InterfaceDesc* FindInterfaceDesc(REFIID iid);

HRESULT CreateTypeInfo(const InterfaceDesc& desc, ITypeInfo** ppTInfo);

HRESULT DispGetIDsOfNames(const InterfaceDesc& desc, LPOLESTR* rgszNames, UINT cNames, DISPID* rgDispId);
// itf is the interface pointer of desc's type (what the invoke thunk casts from).
HRESULT DispInvoke(void* itf, const InterfaceDesc& desc, DISPID dispIdMember, WORD wFlags,
                   DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr);

} // namespace platform::com
