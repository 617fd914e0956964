// The interface compiler's C++ output: headers compile and declare slots in order,
// descriptors carry what a marshaller needs, invoke thunks call the typed method.
#include "platform/idl/tests/data/Sample.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace platform::com;

namespace {

// Name and kind are matched together because a property's getter and setter share a name. Only the
// interface's own methods are searched, not those of its base; the result points into the
// descriptor, or is null when nothing matches.
const MethodDesc* Find(const InterfaceDesc& d, const wchar_t* name, MethodKind kind = MethodKind::Method) {
    for (unsigned i = 0; i < d.methodCount; ++i)
        if (std::wcscmp(d.methods[i].name, name) == 0 && d.methods[i].kind == kind)
            return &d.methods[i];
    return nullptr;
}

TEST(GeneratedDescriptors, DualInterfaceIdsSlotsAndFlags) {
    const InterfaceDesc& d = InterfaceInfo<ISampleDual>::Desc();
    EXPECT_TRUE(IsEqualIID(*d.iid, IID_ISampleDual));
    EXPECT_EQ(d.flags & (ITF_OBJECT | ITF_DUAL | ITF_DISPATCH_BASED),
              unsigned(ITF_OBJECT | ITF_DUAL | ITF_DISPATCH_BASED));
    // The parent is known by its id alone here: base, the way to a parent's descriptor, is null
    // for IDispatch.
    EXPECT_TRUE(IsEqualIID(*d.baseIid, IID_IDispatch));
    EXPECT_EQ(d.base, nullptr);
    // Slots start at 7 because IUnknown takes 0 to 2 and IDispatch 3 to 6. Ids count up from
    // 0x60020000, with the getter and setter of Name sharing one. Seven has its own id, 7, and
    // uses up no number, so Flags after it gets 0x60020002.
    struct Row {
        const wchar_t* name;
        MethodKind kind;
        DISPID id;
        unsigned slot;
    } rows[] = {
        {L"Name", MethodKind::PropGet, 0x60020000, 7},  {L"Name", MethodKind::PropPut, 0x60020000, 8},
        {L"Join", MethodKind::Method, 0x60020001, 9},   {L"Seven", MethodKind::Method, 7, 10},
        {L"Flags", MethodKind::Method, 0x60020002, 11}, {L"Map", MethodKind::PropGet, 0x60020003, 12},
    };
    ASSERT_EQ(d.methodCount, std::size(rows));
    for (const Row& r : rows) {
        const MethodDesc* m = Find(d, r.name, r.kind);
        // Narrows the name character by character for the message, which works because the names
        // in the table are plain ASCII.
        ASSERT_NE(m, nullptr) << std::string(r.name, r.name + std::wcslen(r.name));
        EXPECT_EQ(m->dispid, r.id);
        EXPECT_EQ(m->slot, r.slot);
    }
}

TEST(GeneratedDescriptors, ParameterTypesAndDirections) {
    const MethodDesc* flags = Find(InterfaceInfo<ISampleDual>::Desc(), L"Flags");
    ASSERT_NE(flags, nullptr);
    ASSERT_EQ(flags->paramCount, 4u);
    EXPECT_EQ(flags->params[0].type.vt, VT_BOOL);
    EXPECT_EQ(flags->params[1].type.vt, VT_R8);
    EXPECT_EQ(flags->params[2].type.vt, VT_DATE);
    // The array itself does not count as a pointer level: SAFEARRAY** in C++ is kind SafeArray
    // with pointers 1. The element type hangs off a separate descriptor.
    const TypeDescr& names = flags->params[3].type;
    EXPECT_EQ(names.kind, TypeKind::SafeArray);
    EXPECT_EQ(names.vt, VT_ARRAY | VT_BSTR);
    EXPECT_EQ(names.pointers, 1);
    ASSERT_NE(names.element, nullptr);
    EXPECT_EQ(names.element->vt, VT_BSTR);
    // Compared whole, not masked, so an extra direction bit would fail too.
    EXPECT_EQ(flags->params[3].flags, unsigned(PARAM_OUT));

    const MethodDesc* join = Find(InterfaceInfo<ISampleDual>::Desc(), L"Join");
    EXPECT_EQ(join->params[2].flags, unsigned(PARAM_OUT | PARAM_RETVAL));

    const InterfaceDesc& derived = InterfaceInfo<ISampleDerived>::Desc();
    // The derived interface's own methods start at slot 4, so slots 0 to 3 belong to what it
    // inherits.
    EXPECT_EQ(derived.firstSlot, 4u);
    ASSERT_NE(derived.base, nullptr);
    // base is a function to call, and the addresses are compared, so Desc() has to return the same
    // object each time.
    EXPECT_EQ(derived.base(), &InterfaceInfo<ISampleBase>::Desc());
    EXPECT_EQ(derived.flags & ITF_DUAL, 0u);
    const MethodDesc* scan = Find(derived, L"Scan");
    EXPECT_EQ(scan->dispid, 0x60020000 + 1);
    EXPECT_EQ(scan->params[0].type.kind, TypeKind::Interface);
    EXPECT_TRUE(IsEqualIID(*scan->params[0].type.iid, IID_IKRXVirusScanAgent));
    EXPECT_TRUE(IsEqualIID(*scan->params[1].type.iid, IID_IStream));
    const MethodDesc* paint = Find(derived, L"Paint");
    EXPECT_EQ(paint->params[0].type.kind, TypeKind::Enum);
    ASSERT_NE(paint->params[0].type.enumDesc, nullptr);
    EXPECT_EQ(paint->params[1].flags, unsigned(PARAM_IN | PARAM_OUT));
    ASSERT_NE(paint->params[1].type.structDesc, nullptr);
    const StructDesc& point = *paint->params[1].type.structDesc;
    // Size and offset are checked against the compiler's own layout of Point, since a marshaller
    // using wrong offsets would read the wrong bytes.
    EXPECT_EQ(point.size, sizeof(Point));
    EXPECT_EQ(point.fields[2].offset, offsetof(Point, label));
    EXPECT_EQ(point.fields[3].arrayLength, 4u);
    const MethodDesc* map = Find(InterfaceInfo<ISampleDual>::Desc(), L"Map", MethodKind::PropGet);
    EXPECT_EQ(map->params[0].type.vt, VT_DISPATCH);
    // For an interface both levels count, so IKRXEMap** gives 2, unlike the SAFEARRAY** above.
    EXPECT_EQ(map->params[0].type.pointers, 2);
}

TEST(GeneratedDescriptors, EnumsRpcInterfaceAndLibrary) {
    EXPECT_EQ(colGreen, 2);
    EXPECT_EQ(colBlue, 0x12);
    EXPECT_EQ(colNone, -1);
    EXPECT_EQ(sizeof(Colour), 4u);
    EXPECT_EQ(SAMPLE_QUOTED, 42);

    const InterfaceDesc& rpc = SampleRpc_v2_1_Desc();
    // An interface without the object flag has no inherited slots, so methods[1] sits in slot 1.
    // It has no invoke thunk either, and callers must expect null there.
    EXPECT_EQ(rpc.flags & ITF_OBJECT, 0u);
    EXPECT_EQ(rpc.versionMajor, 2);
    EXPECT_EQ(rpc.versionMinor, 1);
    ASSERT_EQ(rpc.methodCount, 3u);
    EXPECT_EQ(rpc.invoke, nullptr);
    EXPECT_EQ(rpc.methods[1].slot, 1u);
    EXPECT_EQ(rpc.methods[0].params[0].type.kind, TypeKind::Handle);
    // Attributes are kept as text and searched for a substring, so others may stand beside the one
    // looked for.
    EXPECT_NE(std::strstr(rpc.methods[0].params[1].attrs, "string"), nullptr);
    EXPECT_EQ(rpc.methods[0].params[1].type.vt, VT_UI2);
    EXPECT_EQ(rpc.methods[0].params[1].type.pointers, 1);
    // Binding and context handles share the kind Handle; the attribute text is what tells this one
    // apart.
    EXPECT_EQ(rpc.methods[0].params[2].type.kind, TypeKind::Handle);
    EXPECT_NE(std::strstr(rpc.methods[0].params[2].attrs, "context_handle"), nullptr);
    EXPECT_NE(std::strstr(rpc.methods[1].params[2].attrs, "size_is(size)"), nullptr);
    EXPECT_EQ(rpc.methods[2].result.kind, TypeKind::Void);

    const TypeLibDesc& lib = SampleLib_Desc();
    EXPECT_TRUE(IsEqualGUID(*lib.libid, LIBID_SampleLib));
    EXPECT_EQ(lib.versionMajor, 1);
    EXPECT_EQ(lib.versionMinor, 2);
    ASSERT_EQ(lib.coclassCount, 1u);
    EXPECT_TRUE(IsEqualCLSID(*lib.coclasses[0].clsid, CLSID_Sample));
    EXPECT_TRUE(IsEqualCLSID(__uuidof_t(Sample), CLSID_Sample));
    ASSERT_EQ(lib.coclasses[0].interfaceCount, 2u);
    // defaultInterface is an index into interfaces, not an id.
    EXPECT_TRUE(IsEqualIID(*lib.coclasses[0].interfaces[lib.coclasses[0].defaultInterface], IID_ISampleDual));
}

// The smallest object that answers ISampleDual; only what the thunk calls matters.
struct SampleDual : ISampleDual {
    std::wstring name = L"start";
    std::vector<std::wstring> calls;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The thunk test keeps this object on its stack, so the counts are fixed and Release must not
    // delete it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    // Hands out a fresh BSTR, which the caller has to free.
    HRESULT STDMETHODCALLTYPE get_Name(BSTR* p) override {
        *p = SysAllocString(name.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Name(BSTR v) override {
        name = v;
        return S_OK;
    }
    // Both inputs must be non-null, because a std::wstring is built from l and r is appended to
    // it. The result belongs to the caller.
    HRESULT STDMETHODCALLTYPE Join(BSTR l, BSTR r, BSTR* out) override {
        *out = SysAllocString((std::wstring(l) + r).c_str());
        return S_OK;
    }
    // 7 is a positive HRESULT and so a success code; the thunk has to pass it back unchanged, not
    // reduce it to S_OK.
    HRESULT STDMETHODCALLTYPE Seven() override { return 7; }
    // Succeeds only if on and ratio arrive intact. 0.5 is exact in binary, so comparing with == is
    // reliable.
    HRESULT STDMETHODCALLTYPE Flags(VARIANT_BOOL on, DOUBLE ratio, DATE, SAFEARRAY** names) override {
        *names = nullptr;
        return on == VARIANT_TRUE && ratio == 0.5 ? S_OK : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE get_Map(IKRXEMap** pp) override {
        *pp = nullptr;
        return S_FALSE;
    }
};

TEST(GeneratedThunks, CallTheTypedMethodByDeclarationIndex) {
    SampleDual obj;
    // The thunk's number is the position in the method table, counted from 0, not the slot or the
    // dispatch id: Join is 2 here, but slot 9 and id 0x60020001.
    InvokeThunk invoke = InterfaceInfo<ISampleDual>::Desc().invoke;
    ASSERT_NE(invoke, nullptr);

    BSTR left = SysAllocString(L"ab"), right = SysAllocString(L"cd"), joined = nullptr;
    // Each array entry is the address of a variable holding one argument. The out argument is
    // itself a BSTR*, so it needs a variable of its own: the thunk reads joinedRef through the
    // entry, and Join writes to joined through that.
    BSTR* joinedRef = &joined;
    void* joinArgs[] = {&left, &right, &joinedRef};
    EXPECT_EQ(invoke(static_cast<ISampleDual*>(&obj), 2, joinArgs), S_OK);
    EXPECT_EQ(std::wstring(joined), L"abcd");

    // put_Name copies the text into a std::wstring, so newName still belongs to the test and is
    // freed at the end.
    BSTR newName = SysAllocString(L"renamed");
    void* putArgs[] = {&newName};
    EXPECT_EQ(invoke(static_cast<ISampleDual*>(&obj), 1, putArgs), S_OK);
    EXPECT_EQ(obj.name, L"renamed");

    // Seven takes no arguments, so a null array is enough.
    EXPECT_EQ(invoke(static_cast<ISampleDual*>(&obj), 3, nullptr), 7);

    VARIANT_BOOL on = VARIANT_TRUE;
    DOUBLE ratio = 0.5;
    DATE when = 0;
    // A non-null marker that is never dereferenced; it turns null only if Flags really wrote
    // through namesRef.
    SAFEARRAY* names = reinterpret_cast<SAFEARRAY*>(1);
    SAFEARRAY** namesRef = &names;
    void* flagArgs[] = {&on, &ratio, &when, &namesRef};
    EXPECT_EQ(invoke(static_cast<ISampleDual*>(&obj), 4, flagArgs), S_OK);
    EXPECT_EQ(names, nullptr);

    // The table has 6 methods, so 99 matches none and must give an error without touching the null
    // array.
    EXPECT_EQ(invoke(static_cast<ISampleDual*>(&obj), 99, nullptr), DISP_E_MEMBERNOTFOUND);
    SysFreeString(left);
    SysFreeString(right);
    SysFreeString(joined);
    SysFreeString(newName);
}

} // namespace
