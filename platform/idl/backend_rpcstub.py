"""RPC client and server stubs for `interface` blocks with uuid and version (not
`object`), on the RPC runtime's stub encoding (platform/rpc/Ndr.h and
NdrAutomation.h).

Outputs, per file: <stem>_rpc.h (the interface handles), <stem>_c.cpp (client
stubs: the functions of the interface, which marshal, call and unmarshal) and
<stem>_s.cpp (server stubs that call the manager routines of the same names, and
the interface handle to register). A program links one side (see strata_idl_rpc).

What travels: scalars and enums; structs (fields inline, in order); [size_is]
arrays of scalars and structs; [string] wchar_t* and char*; [unique] pointers; ref
pointers; context handles (typedef [context_handle]; the server calls
<type>_rundown when the client's connection goes); BSTR, VARIANT, SAFEARRAY; an
explicit handle_t first parameter (else the first context handle gives the
binding). [callback] procedures are called by the server routine while it serves a
call (the server's stub sends them back on the caller's connection) and served by
the client's stubs. Strings and arrays a server routine returns through [out] pointers are
allocated with malloc (midl_user_allocate) and freed by the stub. Failures of the
call itself are raised (RpcRaiseException) on the client, as generated stubs do.
"""

import os

from backend_header import guid_init, header_name
from idl_model import DIR_IN, DIR_OUT, IdlError, Interface

OUTPUTS = ["_rpc.h", "_c.cpp", "_s.cpp"]

SCALARS = {
    "VT_I1": 1, "VT_UI1": 1, "VT_I2": 2, "VT_UI2": 2, "VT_BOOL": 2, "VT_I4": 4, "VT_UI4": 4, "VT_INT": 4,
    "VT_UINT": 4, "VT_R4": 4, "VT_ERROR": 4, "VT_HRESULT": 4, "VT_I8": 8, "VT_UI8": 8, "VT_R8": 8, "VT_DATE": 8,
    "VT_CY": 8,
}


def attr(attrs, name):
    for a in attrs or []:
        if a.name == name:
            return a
    return None


class Shape:
    def __init__(self, kind, stars, cpp=None, elem=None, size=0):
        self.kind = kind  # scalar enum struct bstr variant safearray wstring astring context binding array guid
        self.stars = stars
        self.cpp = cpp  # value type (element type for arrays)
        self.elem = elem
        self.size = size


def strip(cpp, n):
    for _ in range(n):
        cpp = cpp.rstrip()
        if not cpp.endswith("*"):
            break
        cpp = cpp[:-1]
    cpp = cpp.strip()
    if cpp.startswith("const "):
        cpp = cpp[6:]
    return cpp


def base_shape(t, stars, attrs, where):
    """Shape of a value of type t seen through `stars` pointers."""
    cpp = t.cpp()
    if t.kind == "handle":
        if "context_handle" in (t.alias_attrs or ""):
            return Shape("context", t.pointers - t.alias_pointers, strip(cpp, t.pointers - t.alias_pointers))
        return Shape("binding", 0, "handle_t")
    wide = t.name in ("WCHAR", "OLECHAR", "wchar_t")
    if t.vt in ("VT_LPWSTR", "VT_LPSTR"):
        return Shape("wstring" if t.vt == "VT_LPWSTR" else "astring", stars)
    if attr(attrs, "string") and stars >= 1 and (wide or t.vt in ("VT_I1", "VT_UI1")):
        return Shape("wstring" if wide else "astring", stars - 1)
    if t.kind == "enum":
        return Shape("enum", stars, strip(cpp, stars), size=4)
    if t.kind == "struct":
        return Shape("struct", stars, strip(cpp, stars))
    if t.kind == "safearray":
        return Shape("safearray", stars, "SAFEARRAY*")
    if t.vt == "VT_BSTR":
        return Shape("bstr", stars, "BSTR")
    if t.vt == "VT_VARIANT":
        return Shape("variant", stars, "VARIANT")
    if t.vt == "VT_CLSID":
        return Shape("guid", stars, strip(cpp, stars))
    size = 4 if wide else SCALARS.get(t.vt)
    if size:
        return Shape("scalar", stars, strip(cpp, stars), size=size)
    raise IdlError("", 0, f"{where}: type '{cpp}' cannot travel in an RPC call")


def param_shape(p, where):
    t = p.type
    stars = t.pointers + (1 if p.array_suffix else 0)
    size_is = attr(p.attrs, "size_is")
    if size_is is not None:
        if stars < 1:
            raise IdlError("", p.line, f"{where}: size_is needs a pointer")
        elem = base_shape(t, 0, [], where)
        elem.stars = 0
        elem.cpp = strip(t.cpp(), stars) if elem.kind in ("scalar", "enum", "struct") else elem.cpp
        s = Shape("array", stars - 1, elem.cpp, elem=elem)
        s.size_is = size_is.args.strip()
        return s
    return base_shape(t, stars, p.attrs, where)


class Gen:
    def __init__(self, module):
        self.m = module
        self.structs_done = []

    # --- values: statements that write the value expression v / read into lvalue v
    def put(self, s, v, enc="e_"):
        k = s.kind
        if k == "scalar":
            return [f"platform::rpc::PutScalarValue({enc}, {v});"]
        if k == "enum":
            return [f"{enc}.PutI32(static_cast<int32_t>({v}));"]
        if k == "guid":
            return [f"{enc}.PutGuid({v});"]
        if k == "struct":
            self.need_struct(s.cpp)
            return [f"Put_{s.cpp}({enc}, {v});"]
        if k == "bstr":
            return [f"platform::rpc::PutBstr({enc}, {v});"]
        if k == "variant":
            return [f"platform::rpc::PutVariant({enc}, {v});"]
        if k == "safearray":
            return [f"platform::rpc::PutSafeArray({enc}, {v});"]
        if k == "wstring":
            return [f"{enc}.PutUniqueWideString({v});"]
        if k == "astring":
            return [f"{enc}.PutPointer({v});", f"if ({v})", f"    {enc}.PutAnsiString({v});"]
        raise IdlError("", 0, f"cannot encode {k}")

    def get(self, s, v, dec="d_"):
        """Reads into lvalue v of the value type (strings: a malloc'd pointer)."""
        k = s.kind
        if k == "scalar":
            return [f"platform::rpc::GetScalarValue({dec}, &({v}));"]
        if k == "enum":
            return [f"{v} = static_cast<{s.cpp}>({dec}.GetI32());"]
        if k == "guid":
            return [f"{v} = {dec}.GetGuid();"]
        if k == "struct":
            self.need_struct(s.cpp)
            return [f"Get_{s.cpp}({dec}, {v});"]
        if k == "bstr":
            return [f"{v} = platform::rpc::GetBstr({dec});"]
        if k == "variant":
            return [f"platform::rpc::GetVariant({dec}, &({v}));"]
        if k == "safearray":
            return [f"{v} = platform::rpc::GetSafeArray({dec});"]
        if k == "wstring":
            return [f"{v} = platform::rpc::GetWideStringCopy({dec});"]
        if k == "astring":
            return [f"{v} = platform::rpc::GetAnsiStringCopy({dec});"]
        raise IdlError("", 0, f"cannot decode {k}")

    def free(self, s, v):
        k = s.kind
        if k == "bstr":
            return [f"SysFreeString({v});"]
        if k == "variant":
            return [f"VariantClear(&({v}));"]
        if k == "safearray":
            return [f"if ({v})", f"    SafeArrayDestroy({v});"]
        if k in ("wstring", "astring"):
            return [f"std::free(const_cast<void*>(static_cast<const void*>({v})));"]
        if k == "struct":
            self.need_struct(s.cpp)
            return [f"Free_{s.cpp}({v});"]
        return []

    def need_struct(self, name):
        if name not in self.structs_done:
            self.structs_done.append(name)

    def struct_functions(self):
        out = []
        i = 0
        while i < len(self.structs_done):
            name = self.structs_done[i]
            i += 1
            st = self.m.structs.get(name)
            if st is None:
                for cand in self.m.structs.values():
                    if cand.tag == name:
                        st = cand
                if st is None:
                    raise IdlError("", 0, f"unknown struct '{name}'")
            shapes = []
            for f in st.fields:
                s = base_shape(f.type, f.type.pointers, f.attrs, f"{name}.{f.name}")
                if s.stars != 0 or s.kind in ("context", "binding"):
                    raise IdlError("", 0, f"field {name}.{f.name} cannot travel")
                shapes.append((f, s))
            put, get, free = [], [], []
            for f, s in shapes:
                if f.array:
                    loop = f"for (size_t k_ = 0; k_ < {f.array}; ++k_)"
                    put += [loop + " {"] + ["    " + x for x in self.put(s, f"v.{f.name}[k_]")] + ["}"]
                    get += [loop + " {"] + ["    " + x for x in self.get(s, f"v.{f.name}[k_]")] + ["}"]
                    fr = self.free(s, f"v.{f.name}[k_]")
                    if fr:
                        free += [loop + " {"] + ["    " + x for x in fr] + ["}"]
                else:
                    put += self.put(s, f"v.{f.name}")
                    get += self.get(s, f"v.{f.name}")
                    free += self.free(s, f"v.{f.name}")
            out.append(f"[[maybe_unused]] void Put_{name}(platform::rpc::NdrEncoder& e_, const {name}& v) {{")
            out += ["    " + x for x in put] + ["}"]
            out.append(f"[[maybe_unused]] void Free_{name}({name}& v) {{")
            out += ["    " + x for x in free] + ["    (void)v;", "}"]
            # Reads into zeroed storage; what was read is freed when the rest fails.
            out.append(f"[[maybe_unused]] void Get_{name}(platform::rpc::NdrDecoder& d_, {name}& v) {{")
            out.append("    std::memset(static_cast<void*>(&v), 0, sizeof v);")
            out.append("    try {")
            out += ["        " + x for x in get]
            out.append("    } catch (...) {")
            out.append(f"        Free_{name}(v);")
            out.append("        throw;")
            out.append("    }")
            out.append("}")
        # Structs used by other structs come first.
        return out

    def struct_decls(self):
        out = []
        for name in self.structs_done:
            out.append(f"[[maybe_unused]] void Put_{name}(platform::rpc::NdrEncoder& e_, const {name}& v);")
            out.append(f"[[maybe_unused]] void Free_{name}({name}& v);")
            out.append(f"[[maybe_unused]] void Get_{name}(platform::rpc::NdrDecoder& d_, {name}& v);")
        return out


def itf_names(itf):
    major, _, minor = itf.version.partition(".")
    base = f"{itf.name}_v{int(major or 0)}_{int(minor or 0)}"
    return base, int(major or 0), int(minor or 0)


def params_of(m, where):
    out = []
    for i, p in enumerate(m.params):
        s = param_shape(p, f"{where}({p.name})")
        dir_in = bool(p.flags & DIR_IN) or not (p.flags & DIR_OUT)
        dir_out = bool(p.flags & DIR_OUT)
        unique = attr(p.attrs, "unique") is not None
        out.append((i, p, s, dir_in, dir_out, unique))
    return out


def client_stub(g, itf, op, m, w, callback=False):
    """The caller's side: a client stub, or (callback) the server's call back to its client."""
    where = f"{itf.name}::{m.name}"
    ps = params_of(m, where)
    decl = ", ".join(f"{p.type.cpp()}{'*' if p.array_suffix else ''} {p.name}" for _, p, *_ in ps)
    rt = m.return_type.cpp()
    w(f"{rt} {m.name}({decl}) {{")
    binding = None
    for i, p, s, din, dout, uq in ps:
        if s.kind == "binding" and i == 0:
            binding = p.name
            break
        if s.kind == "context" and din:
            binding = f"platform::rpc::ContextBinding({'*' if s.stars else ''}{p.name})"
            break
    if callback:
        binding = "nullptr"
    if binding is None:
        raise IdlError("", m.line, f"{where}: needs a handle_t or an [in] context handle first")
    w("    platform::rpc::NdrEncoder e_;")
    for i, p, s, din, dout, uq in ps:
        if not din or s.kind == "binding":
            continue
        if s.kind == "context":
            v = f"*{p.name}" if s.stars else p.name
            w(f"    e_.PutClientContext({v});")
            continue
        if s.kind == "array":
            n = size_expr(s.size_is, ps)
            w(f"    e_.PutConformance(static_cast<uint32_t>({n}));")
            w(f"    for (size_t k_ = 0; k_ < size_t({n}); ++k_) {{")
            for x in g.put(s.elem, f"{p.name}[k_]"):
                w("        " + x)
            w("    }")
            continue
        if s.stars == 0:
            for x in g.put(s, p.name):
                w("    " + x)
        elif uq:
            w(f"    e_.PutPointer({p.name});")
            w(f"    if ({p.name}) {{")
            for x in g.put(s, f"*{p.name}"):
                w("        " + x)
            w("    }")
        else:
            w(f"    if (!{p.name})")
            w("        RpcRaiseException(RPC_X_NULL_REF_POINTER);")
            for x in g.put(s, f"*{p.name}"):
                w("    " + x)
    w("    std::vector<uint8_t> out_;")
    if callback:
        # Back to the client of the call this thread serves, on its connection.
        w("    platform::rpc::ServerCall* call_ = platform::rpc::CurrentStubCall();")
        w("    if (!call_)")
        w("        RpcRaiseException(RPC_S_NO_CALL_ACTIVE);")
        w(f"    RPC_STATUS s_ = call_->Callback({op}u, e_.Bytes(), &out_);")
    else:
        w(f"    RPC_STATUS s_ = platform::rpc::ClientCall({binding}, &kClientSpec, {op}u, e_.Bytes(), &out_);")
    w("    if (s_ != RPC_S_OK)")
    w("        RpcRaiseException(s_);")
    w("    platform::rpc::NdrDecoder d_(out_);")
    for i, p, s, din, dout, uq in ps:
        if not dout:
            continue
        if s.kind == "context":
            if callback:
                raise IdlError("", m.line, f"{where}: callbacks cannot carry context handles")
            w(f"    d_.GetClientContext({p.name}, {binding});")
            continue
        if s.kind == "array":
            n = size_expr(s.size_is, ps)
            w("    {")
            w(f"        uint32_t n_ = d_.GetConformance(1);")
            w(f"        if (n_ > size_t({n}))")
            w("            RpcRaiseException(RPC_X_BAD_STUB_DATA);")
            w("        for (uint32_t k_ = 0; k_ < n_; ++k_) {")
            for x in g.free(s.elem, f"{p.name}[k_]") if din else []:
                w("            " + x)  # the caller's [in, out] values are replaced
            for x in g.get(s.elem, f"{p.name}[k_]"):
                w("            " + x)
            w("        }")
            w("    }")
            continue
        if s.stars != 1:
            raise IdlError("", m.line, f"{where}: [out] {p.name} must be a pointer")
        w(f"    if ({p.name}) {{")
        for x in g.free(s, f"*{p.name}") if din else []:
            w("        " + x)
        for x in g.get(s, f"*{p.name}"):
            w("        " + x)
        w("    }")
    if rt != "void":
        rs = base_shape(m.return_type, 0, [], where)
        w(f"    {rt} r_{{}};")
        for x in g.get(rs, "r_"):
            w("    " + x)
        w("    return r_;")
    w("}")
    w("")


def size_expr(name, ps):
    deref = name.startswith("*")
    n = name.lstrip("*").strip()
    for i, p, s, *_ in ps:
        if p.name == n:
            return f"(*{n})" if deref else n
    raise IdlError("", 0, f"size_is names no parameter: {name}")


def server_size(name, ps):
    """The size an array's size_is names, from the server's decoded values."""
    n = name.lstrip("*").strip()
    for j, q, *_ in ps:
        if q.name == n:
            return f"v{j}_"
    raise IdlError("", 0, f"size_is names no parameter: {name}")


def server_stub(g, itf, op, m, w, prefix="Srv_"):
    """The callee's side: a server stub, or (prefix Cb_) the client's routine for a callback."""
    where = f"{itf.name}::{m.name}"
    ps = params_of(m, where)
    w(f"void {prefix}{m.name}(platform::rpc::ServerCall& call_, platform::rpc::NdrDecoder& d_, "
      f"platform::rpc::NdrEncoder& e_) {{")
    w("    (void)call_;")
    w("    (void)d_;")
    if prefix == "Srv_":
        w("    platform::rpc::StubCallScope scope_(&call_); // for the callbacks the routine makes")
    frees = []
    args = []
    for i, p, s, din, dout, uq in ps:
        v = f"v{i}_"
        if s.kind == "binding":
            w(f"    handle_t {v} = call_.Binding();")
            args.append(v)
            continue
        if s.kind == "context":
            w(f"    NDR_CONTEXT_WIRE w{i}_{{}};")
            if din:
                w(f"    w{i}_ = d_.GetContextHandle();")
            w(f"    {s.cpp} {v} = static_cast<{s.cpp}>({'call_.LookupContext(w' + str(i) + '_)' if din else 'nullptr'});")
            args.append(f"&{v}" if s.stars else v)
            continue
        if s.kind == "array":
            w(f"    std::vector<{s.cpp}> {v};")
            args.append(f"{v}.data()")
            continue
        ctype = {"wstring": "wchar_t*", "astring": "char*"}.get(s.kind, s.cpp)
        if s.kind == "variant":
            w(f"    VARIANT {v};")
            w(f"    VariantInit(&{v});")
        elif s.kind == "struct":
            w(f"    {ctype} {v};")
            w(f"    std::memset(static_cast<void*>(&{v}), 0, sizeof {v});")
        else:
            w(f"    {ctype} {v}{{}};")
        w(f"    bool has{i}_ = true;")
        w(f"    (void)has{i}_;")
        frees.append((s, v))
        if s.stars == 0:
            args.append(v)
        else:
            args.append(f"has{i}_ ? &{v} : nullptr")
    # The arguments in wire order; arrays once their sizes are known.
    w("    struct Cleanup_ {")
    w("        std::function<void()> f;")
    w("        ~Cleanup_() { f(); }")
    w("    } cleanup_{[&] {")
    for s, v in frees:
        for x in g.free(s, v):
            w("        " + x)
    w("    }};")
    for i, p, s, din, dout, uq in ps:
        v = f"v{i}_"
        if not din or s.kind in ("binding", "context"):
            continue
        if s.kind == "array":
            w("    {")
            w(f"        uint32_t n_ = d_.GetConformance(1);")
            w(f"        {v}.resize(n_);")
            w("        for (uint32_t k_ = 0; k_ < n_; ++k_) {")
            for x in g.get(s.elem, f"{v}[k_]"):
                w("            " + x)
            w("        }")
            w("    }")
            continue
        if s.stars == 1 and uq and not dout:
            w(f"    has{i}_ = d_.GetPointer();")
            w(f"    if (has{i}_) {{")
            for x in g.get(s, v):
                w("        " + x)
            w("    }")
        else:
            for x in g.get(s, v):
                w("    " + x)
    for i, p, s, din, dout, uq in ps:
        if s.kind == "array":
            n = server_size(s.size_is, ps)
            if din:
                w(f"    if (v{i}_.size() != size_t({n}))")
                w("        RpcRaiseException(RPC_X_BAD_STUB_DATA);")
            else:
                w(f"    if (size_t({n}) > platform::rpc::NdrDecoder::kMaxElements / sizeof({s.cpp}))")
                w("        RpcRaiseException(RPC_X_BAD_STUB_DATA);")
                w(f"    v{i}_.resize(size_t({n}));")
    rt = m.return_type.cpp()
    call = f"{m.name}({', '.join(args)})"
    if rt == "void":
        w(f"    {call};")
    else:
        w(f"    {rt} r_ = {call};")
    for i, p, s, din, dout, uq in ps:
        v = f"v{i}_"
        if not dout:
            continue
        if s.kind == "context":
            rundown = f"{s.cpp}_rundown"
            w(f"    e_.PutContextHandle(call_.UpdateContext(w{i}_, {v}, [](void* c) {{ {rundown}(static_cast<{s.cpp}>(c)); }}));")
            continue
        if s.kind == "array":
            w(f"    e_.PutConformance(static_cast<uint32_t>({v}.size()));")
            w(f"    for (size_t k_ = 0; k_ < {v}.size(); ++k_) {{")
            for x in g.put(s.elem, f"{v}[k_]"):
                w("        " + x)
            w("    }")
            continue
        for x in g.put(s, v):
            w("    " + x)
    if rt != "void":
        rs = base_shape(m.return_type, 0, [], where)
        for x in g.put(rs, "r_"):
            w("    " + x)
    w("}")
    w("")


def generate(module, options):
    itfs = [i for i in module.interfaces.values()
            if isinstance(i, Interface) and not i.is_object and not i.imported and i.uuid]
    inc = header_name(module.relpath)
    stem = module.stem()
    h = ["// Generated by the interface compiler. Do not edit.", "#pragma once", f'#include "{inc}"', ""]
    common = [
        "// Generated by the interface compiler. Do not edit.",
        f'#include "{stem}_rpc.h"',
        '#include "platform/rpc/NdrAutomation.h"',
        '#include "platform/rpc/NdrStubs.h"',
        "",
        "#include <cstdlib>",
        "#include <cstring>",
        "#include <functional>",
        "#include <vector>",
        "",
    ]
    client, server = list(common), list(common)
    for itf in itfs:
        base, major, minor = itf_names(itf)
        h.append(f"extern RPC_IF_HANDLE {base}_c_ifspec;")
        h.append(f"extern RPC_IF_HANDLE {base}_s_ifspec;")
        ctx_types = set()
        for m in itf.methods:
            for p in m.params:
                if p.type.kind == "handle" and "context_handle" in (p.type.alias_attrs or ""):
                    ctx_types.add(p.type.alias)
        for c in sorted(ctx_types):
            h.append(f"void {c}_rundown({c} context); // written by the server")
        guid = guid_init(itf.uuid)
        calls = [m for m in itf.methods if attr(m.attrs, "callback") is None]
        backs = [m for m in itf.methods if attr(m.attrs, "callback") is not None]
        # client
        g = Gen(module)
        body = []
        for op, m in enumerate(calls):
            client_stub(g, itf, op, m, body.append)
        cbody = []
        for op, m in enumerate(backs):
            server_stub(g, itf, op, m, cbody.append, prefix="Cb_")
        client.append("namespace {")
        client += g.struct_decls() + g.struct_functions()
        client += cbody
        if backs:
            client.append(f"const platform::rpc::RpcRoutine kCallbacks[] = {{{', '.join('Cb_' + m.name for m in backs)}}};")
        client.append(f"const RPC_INTERFACE_SPEC kClientSpec = {{{{{{{guid}}}, {{{major}, {minor}}}}}, 0, nullptr, "
                      f"{len(backs)}u, {'kCallbacks' if backs else 'nullptr'}}};")
        client.append("} // namespace")
        client.append(f"RPC_IF_HANDLE {base}_c_ifspec = const_cast<RPC_INTERFACE_SPEC*>(&kClientSpec);")
        client.append("")
        client += body
        # server
        g = Gen(module)
        body = []
        for op, m in enumerate(calls):
            server_stub(g, itf, op, m, body.append)
        cbody = []
        for op, m in enumerate(backs):
            client_stub(g, itf, op, m, cbody.append, callback=True)
        server.append("namespace {")
        server += g.struct_decls() + g.struct_functions()
        server += body
        routines = ", ".join(f"Srv_{m.name}" for m in calls)
        server.append(f"const platform::rpc::RpcRoutine kRoutines[] = {{{routines}}};")
        server.append(f"const RPC_INTERFACE_SPEC kServerSpec = {{{{{{{guid}}}, {{{major}, {minor}}}}}, "
                      f"{len(calls)}u, kRoutines, 0, nullptr}};")
        server.append("} // namespace")
        server += cbody
        server.append(f"RPC_IF_HANDLE {base}_s_ifspec = const_cast<RPC_INTERFACE_SPEC*>(&kServerSpec);")
        server.append("")
    return {"_rpc.h": "\n".join(h) + "\n", "_c.cpp": "\n".join(client) + "\n", "_s.cpp": "\n".join(server) + "\n"}
