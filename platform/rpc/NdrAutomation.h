// Automation types in stub data: BSTR, VARIANT and SAFEARRAY, nested, with interface
// pointers carried as object references.
//
//   BSTR        u32 referent id (0 = null), then u32 byte length and the bytes as the
//               string holds them (the length is exact: an odd length made with
//               SysAllocStringByteLen survives)
//   VARIANT     u32 vt, then the value: scalars aligned to their size, BSTR as above,
//               VT_UNKNOWN/VT_DISPATCH as an interface pointer (see Ndr.h),
//               VT_ARRAY|x as a SAFEARRAY, VT_VARIANT|VT_BYREF as the nested VARIANT.
//               Other byref variants travel as the value they point at (the receiver
//               gets the plain type).
//   SAFEARRAY   u32 referent id (0 = null), u16 dims, u16 element vt, u32 element size,
//               per dimension u32 count and i32 lower bound, then every element in
//               memory order encoded by its type.
//
// Interface pointers need the cross-process object layer: it installs an
// InterfaceMarshaller; without one, a non-null interface pointer raises E_NOTIMPL as
// the status and a received reference is refused as bad stub data. A server refuses a
// reference from a network caller the same way.
// Decoding is bounds-checked (counts against bytes left, nesting depth, element
// sizes against the element type); bad input raises RpcException(RPC_X_BAD_STUB_DATA)
// and frees whatever was decoded so far.
#pragma once

#include "platform/automation/OAIdl.h"
#include "platform/automation/OleAuto.h"
#include "platform/rpc/Ndr.h"

#include <vector>

namespace platform::rpc {

// How interface pointers become object references and back. marshal gives the bytes
// for unk as iid (unk may be any interface of the object); unmarshal gives an
// AddRef'd pointer of type iid; unmarshalTaking, when set, does the same and may keep
// the reference's bytes. All return an HRESULT.
struct InterfaceMarshaller {
    HRESULT (*marshal)(IUnknown* unk, REFIID iid, std::vector<uint8_t>* reference);
    HRESULT (*unmarshal)(const std::vector<uint8_t>& reference, REFIID iid, IUnknown** out);
    HRESULT (*unmarshalTaking)(std::vector<uint8_t>&& reference, REFIID iid, IUnknown** out) = nullptr;
};
void SetInterfaceMarshaller(const InterfaceMarshaller* marshaller);

// Interface pointers (null allowed). A failure to marshal raises the HRESULT as status.
void PutInterface(NdrEncoder& out, IUnknown* unk, REFIID iid);
// Returns an AddRef'd pointer or null.
IUnknown* GetInterface(NdrDecoder& in, REFIID iid);

void PutBstr(NdrEncoder& out, BSTR value);
// The caller owns the result (SysFreeString).
BSTR GetBstr(NdrDecoder& in);

void PutVariant(NdrEncoder& out, const VARIANT& value);
// target is overwritten (not cleared first); on failure it is left VT_EMPTY.
void GetVariant(NdrDecoder& in, VARIANT* target);

void PutSafeArray(NdrEncoder& out, SAFEARRAY* array);
// The caller owns the result (SafeArrayDestroy).
SAFEARRAY* GetSafeArray(NdrDecoder& in);

// Deepest nesting of VARIANTs and arrays a decoder accepts.
constexpr unsigned kMaxAutomationDepth = 32;

} // namespace platform::rpc
