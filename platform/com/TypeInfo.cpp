// Type libraries in the process and on the machine; IDispatch from descriptors.
#include "platform/com/TypeInfo.h"

#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/registry/Registry.h"

#include <dlfcn.h>

#include <atomic>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform::com {
namespace {

// Keeps type library descriptors for the process, records them in the registry, and implements
// late-bound calls from them. RegisterTypeLibDesc fills the tables behind T(), which
// FindInterfaceDesc and LoadRegTypeLib search; LoadRegTypeLib falls back to the registry and loads
// the module named there. DispGetIDsOfNames and DispInvoke flatten an interface and its bases into
// a member list, pick a member and, for a call, convert the VARIANT arguments into the storage the
// generated thunk expects. TypeInfoObject offers the same two functions as an ITypeInfo.
// Descriptors are held by pointer throughout, so they must outlive every use.
struct LibKey {
    GUID libid;
    unsigned short major, minor;
    bool operator<(const LibKey& o) const {
        // Compares the id first, then major and minor version, so versions 1.0 and 1.1 of one
        // library are separate entries in the map.
        if (libid != o.libid)
            return libid < o.libid;
        if (major != o.major)
            return major < o.major;
        return minor < o.minor;
    }
};

// The lock guards both maps. They point at descriptors inside modules and own none of them, so a
// module whose library is entered here must stay loaded.
struct Table {
    std::mutex lock;
    std::map<LibKey, const TypeLibDesc*> libs;
    std::map<GUID, const InterfaceDesc*> interfaces;
};

Table& T() {
    static Table* t = new Table;
    return *t;
}

// Version 10.1 gives "a.1". Registering, removing and loading all build their key through this
// function, so they agree on the spelling.
std::wstring VersionText(unsigned major, unsigned minor) {
    wchar_t buf[32];
    std::swprintf(buf, 32, L"%x.%x", major, minor); // type library versions are hex in the registry
    return buf;
}

// A null name sets the key's default value. Missing parent keys are created on the way.
LSTATUS SetString(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS)
        return st;
    st = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        DWORD((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return st;
}

// Ignores case, as names in late-bound calls do.
bool SameName(const wchar_t* a, const wchar_t* b) {
    for (; *a && *b; ++a, ++b)
        if (std::towlower(wint_t(*a)) != std::towlower(wint_t(*b)))
            return false;
    // True only if both strings ended together: "Item" against "ITEMS" leaves a null on one side
    // and S on the other, so it fails.
    return *a == *b;
}

// Every method reachable through desc, its bases first.
struct Member {
    // The thunk to call belongs to this descriptor, and index counts from 0 within its methods
    // alone, not within the collected list.
    const InterfaceDesc* owner;
    unsigned index;
    const MethodDesc* method;
};

// Appends to out without clearing it, which is what lets the recursion put the methods of the
// furthest base first. A base without a descriptor adds nothing.
void CollectMembers(const InterfaceDesc& desc, std::vector<Member>* out) {
    if (desc.base) {
        if (const InterfaceDesc* b = desc.base())
            CollectMembers(*b, out);
    }
    for (unsigned i = 0; i < desc.methodCount; ++i)
        out->push_back(Member{&desc, i, &desc.methods[i]});
}

// Storage for one argument of a call, shaped as the thunk's argv[i] expects.
struct ArgSlot {
    VARIANT value; // owned conversions and out storage
    bool owned = false;
    void* pointer = nullptr; // for pointer parameters: what argv[i] points at
};

// A parameter of pointer form: the stars beyond what the type itself is.
int ExtraPointers(const TypeDescr& t) {
    int level = t.pointers;
    if (t.kind == TypeKind::Interface)
        level -= 1;
    return level;
}

// The VARTYPE a VARIANT must have to hold the parameter's value. Enumerations and VT_INT share
// VT_I4, so DispInvoke converts and compares them like any other 32-bit integer.
VARTYPE StorageType(const TypeDescr& t) {
    if (t.kind == TypeKind::Enum)
        return VT_I4;
    if (t.kind == TypeKind::Interface)
        return IsEqualIID(*t.iid, IID_IDispatch) || (t.vt == VT_DISPATCH) ? VT_DISPATCH : VT_UNKNOWN;
    if (t.kind == TypeKind::SafeArray)
        return t.vt; // VT_ARRAY | element
    if (t.vt == VT_INT)
        return VT_I4;
    if (t.vt == VT_UINT)
        return VT_UI4;
    return t.vt;
}

// DispInvoke refuses a call with a parameter of any other type before the thunk runs. Structures,
// binding handles and unlisted base types end up there.
bool Supported(const TypeDescr& t) {
    switch (t.kind) {
    case TypeKind::Base:
        switch (t.vt) {
        case VT_BSTR:
        case VT_VARIANT:
        case VT_BOOL:
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_I8:
        case VT_UI8:
        case VT_R4:
        case VT_R8:
        case VT_DATE:
        case VT_ERROR:
        case VT_HRESULT:
            return true;
        default:
            return false;
        }
    case TypeKind::Enum:
    case TypeKind::Interface:
    case TypeKind::SafeArray:
        return true;
    default:
        return false;
    }
}

// Converts an [in] argument into slot (value form).
HRESULT PrepareIn(const TypeDescr& t, VARIANT* arg, ArgSlot* slot) {
    VARIANT* src = arg;
    // A VARIANT may refer to another VARIANT; one such step is followed, so that the conversions
    // below see the real value.
    if ((src->vt & VT_BYREF) && src->vt == (VT_BYREF | VT_VARIANT))
        src = src->pvarVal;
    VariantInit(&slot->value);
    if (t.kind == TypeKind::Base && t.vt == VT_VARIANT) {
        slot->value = *src; // the caller keeps ownership of an [in] VARIANT
        return S_OK;
    }
    if (t.kind == TypeKind::SafeArray) {
        VARIANT tmp;
        VariantInit(&tmp);
        // Makes a copy of our own and follows a by-reference array, so the callee's array is
        // independent of the caller's.
        HRESULT hr = VariantCopyInd(&tmp, src);
        if (FAILED(hr))
            return DISP_E_TYPEMISMATCH;
        // An empty or null argument is passed as a null SAFEARRAY pointer.
        if (tmp.vt == VT_EMPTY || tmp.vt == VT_NULL) {
            slot->value.vt = StorageType(t);
            slot->value.parray = nullptr;
            return S_OK;
        }
        // Arrays are not converted element by element: VT_ARRAY | VT_I4 does not fit a parameter
        // of VT_ARRAY | VT_VARIANT.
        if (tmp.vt != StorageType(t)) {
            VariantClear(&tmp);
            return DISP_E_TYPEMISMATCH;
        }
        // A plain structure copy moves the array into the slot. tmp must not be cleared after
        // this, or the array would be freed twice.
        slot->value = tmp;
        slot->owned = true;
        return S_OK;
    }
    if (t.kind == TypeKind::Interface) {
        VARIANT tmp;
        VariantInit(&tmp);
        if (FAILED(VariantCopyInd(&tmp, src)))
            return DISP_E_TYPEMISMATCH;
        IUnknown* unk = nullptr;
        // VT_DISPATCH can be read through punkVal as well, because the two pointers share the
        // union and IDispatch derives from IUnknown.
        if (tmp.vt == VT_UNKNOWN || tmp.vt == VT_DISPATCH)
            unk = tmp.punkVal;
        else if (tmp.vt != VT_EMPTY && tmp.vt != VT_NULL) {
            VariantClear(&tmp);
            return DISP_E_TYPEMISMATCH;
        }
        slot->value.vt = StorageType(t);
        slot->value.punkVal = nullptr;
        // Set before the query, so cleanup releases whatever pointer arrives. With no object given
        // the pointer stays null and is passed on as such.
        slot->owned = true;
        HRESULT hr = S_OK;
        // Asks for the exact interface the method declares, since the caller's pointer may be for
        // another one. The slot then holds its own reference, and clearing tmp gives back the
        // copy's.
        if (unk)
            hr = unk->QueryInterface(*t.iid, reinterpret_cast<void**>(&slot->value.punkVal));
        VariantClear(&tmp);
        return FAILED(hr) ? DISP_E_TYPEMISMATCH : S_OK;
    }
    // Converts between scalar types, so the string "12" can be passed to a LONG parameter as 12.
    HRESULT hr = VariantChangeType(&slot->value, src, 0, StorageType(t));
    if (FAILED(hr)) {
        // Leaves an empty value that is not owned, so cleanup has nothing to free.
        VariantInit(&slot->value);
        return DISP_E_TYPEMISMATCH;
    }
    slot->owned = true;
    return S_OK;
}

// Puts the method's own HRESULT in scode and adds texts if the thread has an error object.
// GetErrorInfo also takes that object off the thread, so it is reported once. The strings belong
// to the caller, who must free them.
void FillException(EXCEPINFO* ei, HRESULT hr) {
    *ei = EXCEPINFO{};
    ei->scode = hr;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
        info->GetSource(&ei->bstrSource);
        info->GetDescription(&ei->bstrDescription);
        info->GetHelpFile(&ei->bstrHelpFile);
        info->GetHelpContext(&ei->dwHelpContext);
        info->Release();
    }
}

// A reference-counted view of one descriptor that holds no object: each Invoke is given the
// instance to call. Its count starts at 1, and that reference belongs to the caller of
// CreateTypeInfo.
class TypeInfoObject final : public ITypeInfo {
public:
    explicit TypeInfoObject(const InterfaceDesc& d) : desc_(d) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITypeInfo)) {
            *ppv = static_cast<ITypeInfo*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The result of the decrement is kept in a local, because once the count has dropped
        // another thread may delete the object and refs_ can no longer be read.
        long n = --refs_;
        if (n == 0)
            delete this;
        return ULONG(n);
    }
    HRESULT STDMETHODCALLTYPE GetInterfaceDesc(const InterfaceDesc** pp) override {
        if (!pp)
            return E_POINTER;
        *pp = &desc_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT n, MEMBERID* ids) override {
        return DispGetIDsOfNames(desc_, names, n, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(PVOID inst, MEMBERID id, WORD flags, DISPPARAMS* dp, VARIANT* result,
                                     EXCEPINFO* ei, UINT* argErr) override {
        return DispInvoke(inst, desc_, id, flags, dp, result, ei, argErr);
    }

private:
    const InterfaceDesc& desc_;
    std::atomic<long> refs_{1};
};

} // namespace

// An entry already present stays, so repeated calls change nothing and the first descriptor
// registered for an id remains the one found.
void RegisterTypeLibDesc(const TypeLibDesc& lib) {
    std::lock_guard<std::mutex> g(T().lock);
    T().libs.emplace(LibKey{*lib.libid, lib.versionMajor, lib.versionMinor}, &lib);
    for (unsigned i = 0; i < lib.interfaceCount; ++i)
        T().interfaces.emplace(*lib.interfaces[i]->iid, lib.interfaces[i]);
}

// Returns null for an interface whose library has not been registered in this process.
const InterfaceDesc* FindInterfaceDesc(REFIID iid) {
    std::lock_guard<std::mutex> g(T().lock);
    auto it = T().interfaces.find(iid);
    return it == T().interfaces.end() ? nullptr : it->second;
}

HRESULT CreateTypeInfo(const InterfaceDesc& desc, ITypeInfo** pp) {
    if (!pp)
        return E_POINTER;
    *pp = new TypeInfoObject(desc);
    return S_OK;
}

// names[0] is the member and the rest are names of its parameters. For a member Item(index,
// value), asking for Item and value gives Item's dispatch id and 1, the parameter's position
// counted from 0.
HRESULT DispGetIDsOfNames(const InterfaceDesc& desc, LPOLESTR* names, UINT cNames, DISPID* ids) {
    if (!names || !ids)
        return E_INVALIDARG;
    if (cNames == 0)
        return S_OK;
    std::vector<Member> members;
    CollectMembers(desc, &members);
    const MethodDesc* found = nullptr;
    // On equal parameter counts the first match stays, and as bases come first, that is the base's
    // member.
    for (const Member& m : members) {
        if (names[0] && SameName(m.method->name, names[0])) {
            // The accessor with the most parameters names them all (a put has the value too).
            if (!found || m.method->paramCount > found->paramCount)
                found = m.method;
        }
    }
    // Fills in every id beforehand, so names that are not found read as DISPID_UNKNOWN even when
    // the call fails.
    for (UINT i = 0; i < cNames; ++i)
        ids[i] = DISPID_UNKNOWN;
    if (!found)
        return DISP_E_UNKNOWNNAME;
    ids[0] = found->dispid;
    HRESULT hr = S_OK;
    for (UINT i = 1; i < cNames; ++i) {
        for (unsigned p = 0; p < found->paramCount; ++p)
            if (names[i] && found->params[p].name[0] && SameName(found->params[p].name, names[i]))
                ids[i] = DISPID(p);
        // The loop continues after an unknown name, so the caller still receives the ids of the
        // others.
        if (ids[i] == DISPID_UNKNOWN)
            hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

// Picks the member, checks the argument count, prepares one slot per parameter, calls the thunk
// and hands back the result. itf must point at the interface desc describes, because the thunks
// call through it without any check.
HRESULT DispInvoke(void* itf, const InterfaceDesc& desc, DISPID id, WORD wFlags, DISPPARAMS* dp,
                   VARIANT* result, EXCEPINFO* ei, UINT* argErr) {
    if (!itf)
        return E_INVALIDARG;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (!dp)
        dp = &none;
    std::vector<Member> members;
    CollectMembers(desc, &members);
    const Member* chosen = nullptr;
    bool nameExists = false;
    // A property's accessors share one dispatch id, so wFlags decides between them.
    for (const Member& m : members) {
        if (m.method->dispid != id)
            continue;
        nameExists = true;
        MethodKind k = m.method->kind;
        bool fits = (k == MethodKind::Method && (wFlags & DISPATCH_METHOD)) ||
                    (k == MethodKind::PropGet && (wFlags & DISPATCH_PROPERTYGET)) ||
                    (k == MethodKind::PropPut && (wFlags & DISPATCH_PROPERTYPUT)) ||
                    (k == MethodKind::PropPutRef && (wFlags & DISPATCH_PROPERTYPUTREF));
        // Callers may pass DISPATCH_METHOD and DISPATCH_PROPERTYGET together. A method then
        // replaces a property found earlier, and a later method replaces an earlier one, so a
        // derived interface wins over its base.
        if (fits && (!chosen || (k == MethodKind::Method && (wFlags & DISPATCH_METHOD))))
            chosen = &m;
    }
    if (!chosen)
        return nameExists ? DISP_E_MEMBERNOTFOUND : DISP_E_MEMBERNOTFOUND;
    const MethodDesc& m = *chosen->method;
    bool put = m.kind == MethodKind::PropPut || m.kind == MethodKind::PropPutRef;
    // The one named argument accepted is the marker DISPID_PROPERTYPUT, which labels the new value
    // of a property put.
    if (dp->cNamedArgs > 0) {
        if (!(put && dp->cNamedArgs == 1 && dp->rgdispidNamedArgs &&
              dp->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT))
            return DISP_E_NONAMEDARGS;
    }
    // The caller does not pass the return value: a method with one input and a [retval] expects
    // one argument. The count must match exactly, as there are no defaults for omitted arguments.
    unsigned expected = m.paramCount;
    bool hasRetval = m.paramCount > 0 && (m.params[m.paramCount - 1].flags & PARAM_RETVAL);
    if (hasRetval)
        --expected;
    if (dp->cArgs != expected)
        return DISP_E_BADPARAMCOUNT;
    if (dp->cArgs > 0 && !dp->rgvarg)
        return E_INVALIDARG;

    // Both vectors get their final size here. argv will point into slots, so slots must not grow
    // or move until the thunk has returned.
    std::vector<ArgSlot> slots(m.paramCount);
    std::vector<void*> argv(m.paramCount);
    // Works at any point of the loop below, since slots not yet reached are not marked as owned.
    // Borrowed values and the caller's own storage are left alone.
    auto cleanup = [&]() {
        for (ArgSlot& s : slots)
            if (s.owned)
                VariantClear(&s.value);
    };
    for (unsigned i = 0; i < m.paramCount; ++i) {
        const ParamDesc& p = m.params[i];
        ArgSlot& s = slots[i];
        VariantInit(&s.value);
        if (!Supported(p.type)) {
            cleanup();
            return DISP_E_TYPEMISMATCH;
        }
        int extra = ExtraPointers(p.type);
        // The arguments come last to first; a put's value is rgvarg[0] as well.
        VARIANT* arg = (hasRetval && i == m.paramCount - 1) ? nullptr : &dp->rgvarg[dp->cArgs - 1 - i];
        // The position in rgvarg, which is what argErr reports: with two arguments, a bad first
        // parameter gives 1.
        UINT argIndex = dp->cArgs - 1 - i;
        if (extra == 0) {
            HRESULT hr = PrepareIn(p.type, arg, &s);
            if (FAILED(hr)) {
                cleanup();
                if (argErr)
                    *argErr = argIndex;
                return hr;
            }
            // For a VARIANT parameter the thunk reads the whole structure, for others just the
            // value inside. The members of the union start at one address, so that of llVal serves
            // for every type.
            argv[i] = (p.type.kind == TypeKind::Base && p.type.vt == VT_VARIANT)
                          ? static_cast<void*>(&s.value)
                          : static_cast<void*>(&s.value.llVal);
            continue;
        }
        // One extra level of indirection is handled; a parameter such as LONG** is refused.
        if (extra != 1) {
            cleanup();
            return DISP_E_TYPEMISMATCH;
        }
        VARTYPE st = StorageType(p.type);
        bool isVariant = p.type.kind == TypeKind::Base && p.type.vt == VT_VARIANT;
        // Taken only if the types match exactly, because the callee will write straight into the
        // caller's variable.
        if (arg && (arg->vt & VT_BYREF) && (arg->vt & ~VT_BYREF) == (isVariant ? VARTYPE(VT_VARIANT) : st)) {
            s.pointer = arg->byref; // the caller's storage: results are written back
        } else if (arg && !(p.flags & PARAM_OUT) && !(arg->vt & VT_BYREF)) {
            // A pointer parameter given by value: the callee sees a copy.
            HRESULT hr = isVariant ? VariantCopy(&s.value, arg) : PrepareIn(p.type, arg, &s);
            if (FAILED(hr)) {
                cleanup();
                if (argErr)
                    *argErr = argIndex;
                return DISP_E_TYPEMISMATCH;
            }
            // Valid for both branches: VariantCopy made a real copy, whereas PrepareIn would only
            // have borrowed a VARIANT, and cleanup would then free the caller's data.
            s.owned = true;
            s.pointer = isVariant ? static_cast<void*>(&s.value) : static_cast<void*>(&s.value.llVal);
        } else if (arg && (arg->vt & VT_BYREF)) {
            // A reference to another type is refused, as a converted copy could not carry the
            // result back to the caller's variable.
            cleanup();
            if (argErr)
                *argErr = argIndex;
            return DISP_E_TYPEMISMATCH;
        } else {
            // Out storage of our own ([retval], or an out argument passed by value).
            if (!isVariant) {
                // The type is set before the call so that cleanup can free what the callee stores,
                // such as a BSTR, and a returned value already carries its type. Zeroing makes an
                // untouched pointer null.
                s.value.vt = st;
                s.value.llVal = 0;
            }
            s.owned = true;
            s.pointer = isVariant ? static_cast<void*>(&s.value) : static_cast<void*>(&s.value.llVal);
        }
        // The thunk wants the address of the parameter itself, and the parameter is a pointer: for
        // LONG* it needs the address of a LONG*, which is s.pointer.
        argv[i] = &s.pointer;
    }

    // Goes through the descriptor that declared the method, since each thunk numbers only its own
    // interface's methods.
    HRESULT hr = chosen->owner->invoke ? chosen->owner->invoke(itf, chosen->index, argv.data()) : E_NOTIMPL;
    if (FAILED(hr)) {
        cleanup();
        // With an EXCEPINFO the caller gets DISP_E_EXCEPTION and finds the real code in scode;
        // without one it gets the code directly.
        if (ei) {
            FillException(ei, hr);
            return DISP_E_EXCEPTION;
        }
        return hr;
    }
    // Written only after success. VariantInit frees nothing, so the caller must not pass a VARIANT
    // that still owns something.
    if (result)
        VariantInit(result);
    if (hasRetval) {
        ArgSlot& r = slots[m.paramCount - 1];
        if (result) {
            *result = r.value; // ownership moves to the caller
            // Automation's true is -1, so a method that stored 1 still yields a value equal to
            // VARIANT_TRUE.
            if (result->vt == (VT_BOOL) && result->boolVal)
                result->boolVal = VARIANT_TRUE;
            // Without this, cleanup would free the string, array or object just handed over. If
            // the caller wants no result, the flag stays set and the value is released.
            r.owned = false;
        }
    }
    cleanup();
    return hr;
}

} // namespace platform::com

using namespace platform::com;

// Enters the library in the process first, then writes its version key and the Interface keys.
// Writing stops at the first error, and keys already written stay.
HRESULT RegisterTypeLib(const TypeLibDesc& lib, const wchar_t* modulePath) {
    if (!modulePath)
        return E_INVALIDARG;
    RegisterTypeLibDesc(lib);
    std::wstring base =
        L"TypeLib\\" + GuidString(*lib.libid) + L"\\" + VersionText(lib.versionMajor, lib.versionMinor);
    std::wstring folder = modulePath;
    // For "/opt/app/lib.so" this leaves "/opt/app"; a path without a separator gives an empty
    // folder.
    folder =
        folder.substr(0, folder.find_last_of(L"/\\") == std::wstring::npos ? 0 : folder.find_last_of(L"/\\"));
    wchar_t lcid[16];
    std::swprintf(lcid, 16, L"%x", unsigned(lib.lcid));
    LSTATUS st = SetString(HKEY_CLASSES_ROOT, base, nullptr, lib.helpstring ? lib.helpstring : lib.name);
    // LoadRegTypeLib looks for this same win32 subkey below the locale, so the two names must
    // change together.
    if (st == ERROR_SUCCESS)
        st = SetString(HKEY_CLASSES_ROOT, base + L"\\" + lcid + L"\\win32", nullptr, modulePath);
    if (st == ERROR_SUCCESS)
        st = SetString(HKEY_CLASSES_ROOT, base + L"\\FLAGS", nullptr, L"0");
    if (st == ERROR_SUCCESS)
        st = SetString(HKEY_CLASSES_ROOT, base + L"\\HELPDIR", nullptr, folder);
    for (unsigned i = 0; st == ERROR_SUCCESS && i < lib.interfaceCount; ++i) {
        const InterfaceDesc& d = *lib.interfaces[i];
        // Interfaces that are neither dual nor marked for automation get no Interface key here,
        // because the entries below name the automation marshaller.
        if (!(d.flags & (ITF_OLEAUTOMATION | ITF_DUAL)))
            continue;
        std::wstring key = L"Interface\\" + GuidString(*d.iid);
        st = SetString(HKEY_CLASSES_ROOT, key, nullptr, d.name);
        if (st == ERROR_SUCCESS)
            st = SetString(HKEY_CLASSES_ROOT, key + L"\\ProxyStubClsid32", nullptr,
                           GuidString(CLSID_PSOAInterface));
        if (st == ERROR_SUCCESS)
            st = SetString(HKEY_CLASSES_ROOT, key + L"\\TypeLib", nullptr, GuidString(*lib.libid));
        if (st == ERROR_SUCCESS)
            st = SetString(HKEY_CLASSES_ROOT, key + L"\\TypeLib", L"Version",
                           VersionText(lib.versionMajor, lib.versionMinor));
    }
    return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(st);
}

HRESULT UnRegisterTypeLib(REFGUID libID, WORD major, WORD minor, LCID, SYSKIND) {
    const TypeLibDesc* lib = nullptr;
    {
        // The descriptor tells which Interface keys belong to the library. If it was not
        // registered in this process, those keys are left in place.
        std::lock_guard<std::mutex> g(T().lock);
        auto it = T().libs.find(LibKey{libID, major, minor});
        if (it != T().libs.end())
            lib = it->second;
    }
    std::wstring libKey = L"TypeLib\\" + GuidString(libID);
    LSTATUS st = RegDeleteTreeW(HKEY_CLASSES_ROOT, (libKey + L"\\" + VersionText(major, minor)).c_str());
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND)
        return HRESULT_FROM_WIN32(st);
    // A missing version does not stop the rest from being tidied up; it is reported at the end.
    bool missing = st == ERROR_FILE_NOT_FOUND;
    // The library key goes when no other version is left.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, libKey.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD subkeys = 0;
        RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr);
        RegCloseKey(key);
        if (subkeys == 0)
            RegDeleteTreeW(HKEY_CLASSES_ROOT, libKey.c_str());
    }
    if (lib) {
        // Only the registry is changed. The process's tables keep the descriptor, so
        // LoadRegTypeLib still finds it there.
        for (unsigned i = 0; i < lib->interfaceCount; ++i)
            RegDeleteTreeW(HKEY_CLASSES_ROOT,
                           (L"Interface\\" + GuidString(*lib->interfaces[i]->iid)).c_str());
    }
    return missing ? TYPE_E_REGISTRYACCESS : S_OK;
}

HRESULT LoadRegTypeLib(REFGUID rguid, WORD major, WORD minor, LCID, const TypeLibDesc** pp) {
    if (!pp)
        return E_INVALIDARG;
    *pp = nullptr;
    {
        // The lock ends with this block, before the module is loaded: its initialisers may
        // register a library themselves, and RegisterTypeLibDesc below takes the same lock.
        std::lock_guard<std::mutex> g(T().lock);
        auto it = T().libs.find(LibKey{rguid, major, minor});
        if (it != T().libs.end()) {
            *pp = it->second;
            return S_OK;
        }
    }
    // Find the module registered for the version and ask it.
    std::wstring base = L"TypeLib\\" + GuidString(rguid) + L"\\" + VersionText(major, minor);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, base.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return TYPE_E_LIBNOTREGISTERED;
    std::wstring path;
    // The subkeys are locales plus the two fixed names skipped below. The locale asked for is
    // ignored, and the first one with a usable path is taken.
    for (DWORD i = 0;; ++i) {
        wchar_t name[64];
        // The call overwrites this with the length of the name, so it must be set again on every
        // round.
        DWORD cch = 64;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        if (std::wcscmp(name, L"FLAGS") == 0 || std::wcscmp(name, L"HELPDIR") == 0)
            continue;
        HKEY win = nullptr;
        if (RegOpenKeyExW(key, (std::wstring(name) + L"\\win32").c_str(), 0, KEY_READ, &win) ==
            ERROR_SUCCESS) {
            wchar_t buf[4096];
            // Holds back one character, because a registry string may be stored without its null.
            // cb returns the bytes read, which gives the place for the terminator.
            DWORD cb = sizeof buf - sizeof(wchar_t), type = 0;
            if (RegQueryValueExW(win, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb) ==
                    ERROR_SUCCESS &&
                type == REG_SZ) {
                buf[cb / sizeof(wchar_t)] = 0;
                path = buf;
            }
            RegCloseKey(win);
        }
        if (!path.empty())
            break;
    }
    RegCloseKey(key);
    if (path.empty())
        return TYPE_E_LIBNOTREGISTERED;
    // RTLD_NOW makes a module with unresolved symbols fail here instead of at a later call, and
    // RTLD_LOCAL keeps its symbols from satisfying other modules.
    void* module = dlopen(platform::ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return TYPE_E_CANTLOADLIBRARY;
    auto get = reinterpret_cast<LPFNGETTYPELIBDESC>(dlsym(module, "DllGetTypeLibDesc"));
    const TypeLibDesc* lib = get ? get() : nullptr;
    // The path may lead to a module that describes a different library, so its id is checked
    // before anything is registered.
    if (!lib || !IsEqualGUID(*lib->libid, rguid))
        return TYPE_E_LIBNOTREGISTERED;
    // The module is left loaded, since the descriptor lives inside it and the tables now point
    // there. Once entered, the library is found without the registry.
    RegisterTypeLibDesc(*lib);
    *pp = lib;
    return S_OK;
}
