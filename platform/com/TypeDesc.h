// Type information: what the interface compiler knows about each interface, kept as
// constant tables in the module that was built from the .idl.
//
// One source of truth per interface: the IDispatch implementation, type-library
// registration and the marshallers between processes all read these tables.
// A descriptor tells, for every method in vtable order, its name, kind, dispatch id,
// slot and parameters; for every parameter its type (VARTYPE of the base, the stars
// written after it in the .idl, the IID of an interface type, the element of a
// SAFEARRAY, the enum or struct it names) and direction.
//
// Invoke thunks: for object interfaces the compiler writes a function that calls
// method number `index` (declaration order) with typed arguments. argv[i] points at
// storage of the C++ type of parameter i exactly as the method declares it: for
// `BSTR b` a BSTR*, for `BSTR* pb` a BSTR**, for `VARIANT v` a VARIANT*. Callers
// (IDispatch::Invoke here, stubs between processes later) prepare that storage.
//
// Header only: generated tables need nothing but this file.
#pragma once

#include "platform/automation/OleAuto.h"
#include "platform/base/Unknwn.h"
#include "platform/base/WinTypes.h"

#include <cstddef>
#include <cstdint>

namespace platform::com {

// Parameter flags.
enum : unsigned {
    PARAM_IN = 1,
    PARAM_OUT = 2,
    PARAM_RETVAL = 4,
};

// What a type is, beyond its VARTYPE.
enum class TypeKind : uint8_t {
    Base,      // a scalar, BSTR, VARIANT, string pointer, GUID
    Interface, // an interface pointer (vt VT_UNKNOWN or VT_DISPATCH, iid set)
    Enum,      // a 32-bit enumeration (vt VT_I4, enumDesc set)
    Struct,    // a structure (vt VT_RECORD, structDesc set)
    SafeArray, // SAFEARRAY(element) (vt VT_ARRAY | element vt, element set)
    Handle,    // an RPC binding handle
    Void,
};

struct EnumDesc;
struct StructDesc;

struct TypeDescr {
    VARTYPE vt; // of the base; VT_ARRAY|elem for SAFEARRAY(elem)
    TypeKind kind;
    uint8_t pointers; // stars written after the base in the .idl
    bool isConst;
    const IID* iid;           // interface types
    const char* name;         // the C++ spelling of the base type
    const TypeDescr* element; // SAFEARRAY element
    const EnumDesc* enumDesc;
    const StructDesc* structDesc;
};

struct ParamDesc {
    const wchar_t* name; // L"" when the .idl gives none
    TypeDescr type;
    unsigned flags;       // PARAM_*
    const char* attrs;    // the attribute text as written ([size_is(..)], [string], ...), for marshallers
    bool conformantArray; // written as name[]
};

enum class MethodKind : uint8_t { Method, PropGet, PropPut, PropPutRef };

struct MethodDesc {
    const wchar_t* name;
    MethodKind kind;
    DISPID dispid;
    unsigned slot; // vtable slot (object interfaces) or procedure number (RPC)
    unsigned paramCount;
    const ParamDesc* params;
    TypeDescr result; // HRESULT for object interfaces
};

typedef HRESULT (*InvokeThunk)(void* itf, unsigned index, void** argv);

enum : unsigned {
    ITF_OBJECT = 1, // a COM interface (else an RPC interface)
    ITF_DUAL = 2,
    ITF_OLEAUTOMATION = 4,
    ITF_DISPATCH_BASED = 8, // IDispatch among its ancestors
};

struct InterfaceDesc {
    const IID* iid; // RPC interfaces: the interface uuid
    const wchar_t* name;
    const IID* baseIid; // nullptr for RPC interfaces
    const wchar_t* baseName;
    const InterfaceDesc* (*base)(); // the base's descriptor when it comes from an .idl, else nullptr
    unsigned flags;                 // ITF_*
    unsigned firstSlot;             // slot of the first own method
    unsigned short versionMajor, versionMinor; // RPC interfaces
    unsigned methodCount;
    const MethodDesc* methods;
    InvokeThunk invoke; // object interfaces only
};

struct EnumValueDesc {
    const wchar_t* name;
    LONG value;
};

struct EnumDesc {
    const wchar_t* name;
    unsigned count;
    const EnumValueDesc* values;
};

struct FieldDesc {
    const wchar_t* name;
    TypeDescr type;
    size_t offset;
    unsigned arrayLength; // 0 when not a fixed array
};

struct StructDesc {
    const wchar_t* name;
    size_t size;
    unsigned count;
    const FieldDesc* fields;
};

struct CoclassDesc {
    const CLSID* clsid;
    const wchar_t* name;
    const wchar_t* helpstring;
    unsigned interfaceCount;
    const IID* const* interfaces;
    int defaultInterface; // index into interfaces, -1 when none
};

struct TypeLibDesc {
    const GUID* libid;
    const wchar_t* name;
    const wchar_t* helpstring;
    unsigned short versionMajor, versionMinor;
    LCID lcid;
    unsigned interfaceCount;
    const InterfaceDesc* const* interfaces;
    unsigned coclassCount;
    const CoclassDesc* coclasses;
    unsigned enumCount;
    const EnumDesc* const* enums;
};

// Specialised by the generated code for every interface declared in an .idl.
template <class T> struct InterfaceInfo;

} // namespace platform::com
