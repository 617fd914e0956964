"""Reader of our MIDL-like .idl files.

Reads imports (resolved against the include roots and parsed for their
declarations only), libraries, object and RPC interfaces, enums, structs,
coclasses and cpp_quote. Every fault is an IdlError with the file and line.
"""

import os
import re
from typing import List, Optional

from idl_model import (
    DIR_IN,
    DIR_OUT,
    DIR_RETVAL,
    KIND_METHOD,
    KIND_PROPGET,
    KIND_PROPPUT,
    KIND_PROPPUTREF,
    Attr,
    Coclass,
    CoclassItem,
    CppQuote,
    Enum,
    EnumValue,
    IdlError,
    Interface,
    Library,
    Method,
    Module,
    Param,
    Struct,
    StructField,
    TypeRef,
)

# Base types: IDL spelling -> (C++ spelling, VARTYPE).
BASE_TYPES = {
    "BSTR": ("BSTR", "VT_BSTR"),
    "VARIANT": ("VARIANT", "VT_VARIANT"),
    "VARIANTARG": ("VARIANTARG", "VT_VARIANT"),
    "VARIANT_BOOL": ("VARIANT_BOOL", "VT_BOOL"),
    "long": ("LONG", "VT_I4"),
    "LONG": ("LONG", "VT_I4"),
    "unsigned long": ("ULONG", "VT_UI4"),
    "ULONG": ("ULONG", "VT_UI4"),
    "int": ("INT", "VT_INT"),
    "INT": ("INT", "VT_INT"),
    "unsigned int": ("UINT", "VT_UINT"),
    "UINT": ("UINT", "VT_UINT"),
    "short": ("SHORT", "VT_I2"),
    "SHORT": ("SHORT", "VT_I2"),
    "unsigned short": ("USHORT", "VT_UI2"),
    "USHORT": ("USHORT", "VT_UI2"),
    "WORD": ("WORD", "VT_UI2"),
    "BYTE": ("BYTE", "VT_UI1"),
    "byte": ("BYTE", "VT_UI1"),
    "unsigned char": ("BYTE", "VT_UI1"),
    "UCHAR": ("UCHAR", "VT_UI1"),
    "boolean": ("BOOLEAN", "VT_UI1"),
    "char": ("CHAR", "VT_I1"),
    "CHAR": ("CHAR", "VT_I1"),
    "small": ("CHAR", "VT_I1"),
    "DWORD": ("DWORD", "VT_UI4"),
    "BOOL": ("BOOL", "VT_I4"),
    "HRESULT": ("HRESULT", "VT_HRESULT"),
    "SCODE": ("SCODE", "VT_ERROR"),
    "double": ("DOUBLE", "VT_R8"),
    "DOUBLE": ("DOUBLE", "VT_R8"),
    "float": ("FLOAT", "VT_R4"),
    "FLOAT": ("FLOAT", "VT_R4"),
    "DATE": ("DATE", "VT_DATE"),
    "hyper": ("LONGLONG", "VT_I8"),
    "__int64": ("LONGLONG", "VT_I8"),
    "LONGLONG": ("LONGLONG", "VT_I8"),
    "unsigned hyper": ("ULONGLONG", "VT_UI8"),
    "unsigned __int64": ("ULONGLONG", "VT_UI8"),
    "ULONGLONG": ("ULONGLONG", "VT_UI8"),
    "wchar_t": ("WCHAR", "VT_UI2"),
    "WCHAR": ("WCHAR", "VT_UI2"),
    "OLECHAR": ("OLECHAR", "VT_UI2"),
    "LPWSTR": ("LPWSTR", "VT_LPWSTR"),
    "LPCWSTR": ("LPCWSTR", "VT_LPWSTR"),
    "LPOLESTR": ("LPOLESTR", "VT_LPWSTR"),
    "LPSTR": ("LPSTR", "VT_LPSTR"),
    "LPCSTR": ("LPCSTR", "VT_LPSTR"),
    "GUID": ("GUID", "VT_CLSID"),
    "IID": ("IID", "VT_CLSID"),
    "CLSID": ("CLSID", "VT_CLSID"),
    "error_status_t": ("error_status_t", "VT_UI4"),
    "void": ("void", "VT_VOID"),
}
HANDLE_TYPES = {"handle_t": "handle_t", "RPC_BINDING_HANDLE": "RPC_BINDING_HANDLE"}

# Interfaces the platform headers declare: name -> (IID constant, methods after it
# (slot count), depth, dispatch based).
BUILTIN_INTERFACES = {
    "IUnknown": ("IID_IUnknown", 3, 0, False),
    "IDispatch": ("IID_IDispatch", 7, 1, True),
    "ISequentialStream": ("IID_ISequentialStream", 5, 1, False),
    "IStream": ("IID_IStream", 14, 2, False),
    "IEnumVARIANT": ("IID_IEnumVARIANT", 7, 1, False),
    "IEnumUnknown": ("IID_IEnumUnknown", 7, 1, False),
    "IErrorInfo": ("IID_IErrorInfo", 8, 1, False),
    "ISupportErrorInfo": ("IID_ISupportErrorInfo", 4, 1, False),
    "IClassFactory": ("IID_IClassFactory", 5, 1, False),
}
SYSTEM_IMPORTS = {"oaidl.idl", "ocidl.idl", "objidl.idl", "unknwn.idl", "wtypes.idl", "oleidl.idl"}

TOKEN_RE = re.compile(
    r"""
    (?P<ws>[ \t\r\f\v]+)
  | (?P<nl>\n)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<pp>\#[^\n]*)
  | (?P<string>"(?:[^"\\\n]|\\.)*")
  | (?P<number>0[xX][0-9a-fA-F]+[uUlL]*|\d+(?:\.\d+)?[uUlL]*)
  | (?P<ident>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<punct><<|>>|[\[\](){};,*=:<>|&~+\-./])
    """,
    re.VERBOSE | re.DOTALL,
)

UUID_RE = re.compile(r"^\s*\{?\s*([0-9A-Fa-f]{8})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{12})\s*\}?\s*$")


class Token:
    __slots__ = ("kind", "text", "line", "start", "end")

    def __init__(self, kind, text, line, start, end):
        self.kind, self.text, self.line, self.start, self.end = kind, text, line, start, end

    def __repr__(self):
        return f"{self.kind}:{self.text}@{self.line}"


def tokenize(filename: str, text: str) -> List[Token]:
    tokens = []
    pos, line = 0, 1
    while pos < len(text):
        if text.startswith("/*", pos) and text.find("*/", pos + 2) < 0:
            raise IdlError(filename, line, "unterminated comment")
        m = TOKEN_RE.match(text, pos)
        if not m:
            raise IdlError(filename, line, f"unexpected character {text[pos]!r}")
        kind = m.lastgroup
        value = m.group(kind)
        if kind not in ("ws", "nl", "comment", "pp"):
            tokens.append(Token(kind, value, line, m.start(), m.end()))
        line += value.count("\n")
        pos = m.end()
    tokens.append(Token("eof", "", line, len(text), len(text)))
    return tokens


def parse_uuid(filename, line, text):
    m = UUID_RE.match(text or "")
    if not m:
        raise IdlError(filename, line, f"malformed uuid '{text}'")
    return "-".join(m.groups()).upper()


def unquote(text: str) -> str:
    text = text.strip()
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        text = text[1:-1]
    return text


def attrs_text(attrs) -> str:
    return ", ".join(a.name if a.args is None else f"{a.name}({a.args})" for a in attrs)


def find_attr(attrs: List[Attr], name: str) -> Optional[Attr]:
    for a in attrs:
        if a.name == name:
            return a
    return None


class Parser:
    def __init__(self, module: Module, text: str, include_dirs: List[str], imported: bool, loader):
        self.m = module
        self.filename = module.filename
        self.text = text
        self.toks = tokenize(self.filename, text)
        self.i = 0
        self.include_dirs = include_dirs
        self.imported = imported
        self.loader = loader
        self.library: Optional[Library] = None

    # ---- token helpers
    def peek(self, k=0) -> Token:
        return self.toks[min(self.i + k, len(self.toks) - 1)]

    def next(self) -> Token:
        t = self.toks[self.i]
        if t.kind != "eof":
            self.i += 1
        return t

    def error(self, msg, tok=None):
        tok = tok or self.peek()
        raise IdlError(self.filename, tok.line, msg)

    def at(self, text) -> bool:
        return self.peek().text == text and self.peek().kind in ("punct", "ident")

    def accept(self, text) -> bool:
        if self.at(text):
            self.next()
            return True
        return False

    def expect(self, text) -> Token:
        t = self.peek()
        if not self.at(text):
            found = "end of file" if t.kind == "eof" else f"'{t.text}'"
            self.error(f"expected '{text}', found {found}")
        return self.next()

    def ident(self, what="name") -> Token:
        t = self.peek()
        if t.kind != "ident":
            found = "end of file" if t.kind == "eof" else f"'{t.text}'"
            self.error(f"expected {what}, found {found}")
        return self.next()

    def string(self) -> str:
        t = self.peek()
        if t.kind != "string":
            self.error("expected a string")
        self.next()
        return bytes(t.text[1:-1], "utf-8").decode("unicode_escape") if "\\" in t.text else t.text[1:-1]

    def raw_parens(self) -> str:
        """Text between balanced parentheses, the opening one being next."""
        open_tok = self.expect("(")
        depth = 1
        while depth:
            t = self.next()
            if t.kind == "eof":
                raise IdlError(self.filename, open_tok.line, "unbalanced '('")
            if t.text == "(" and t.kind == "punct":
                depth += 1
            elif t.text == ")" and t.kind == "punct":
                depth -= 1
        return self.text[open_tok.end : t.start].strip()

    # ---- attributes
    def attrs(self) -> List[Attr]:
        out = []
        if not self.at("["):
            return out
        self.next()
        while True:
            t = self.ident("attribute")
            args = self.raw_parens() if self.at("(") else None
            out.append(Attr(t.text, args))
            if self.accept("]"):
                break
            self.expect(",")
        if self.at("["):  # several attribute blocks in a row
            out.extend(self.attrs())
        return out

    # ---- file level
    def parse(self):
        while self.peek().kind != "eof":
            self.item(self.m.items)

    def item(self, sink: list):
        t = self.peek()
        if t.text == "import" and t.kind == "ident":
            self.next()
            while True:
                self.do_import(self.string(), t)
                if not self.accept(","):
                    break
            self.expect(";")
            return
        if t.text == "importlib":
            self.next()
            self.expect("(")
            self.string()
            self.expect(")")
            self.expect(";")
            return
        if t.text == "cpp_quote":
            self.next()
            self.expect("(")
            q = CppQuote(self.string())
            self.expect(")")
            self.accept(";")
            if not self.imported:
                sink.append(q)
            return
        if t.text == "midl_pragma":
            self.next()
            while not self.at(")"):
                self.next()
            self.next()
            self.accept(";")
            return
        if t.text == ";":
            self.next()
            return
        start = self.peek()
        attrs = self.attrs()
        t = self.peek()
        if t.text == "library":
            self.library_decl(attrs, start, sink)
        elif t.text in ("interface", "dispinterface"):
            if t.text == "dispinterface":
                self.error("dispinterface is not supported")
            self.interface_decl(attrs, start, sink)
        elif t.text == "coclass":
            self.coclass_decl(attrs, start, sink)
        elif t.text == "typedef":
            self.typedef_decl(attrs, sink)
        elif t.text in ("enum", "struct"):
            self.tagged_decl(attrs, sink)
        elif t.text == "const":
            self.const_decl(sink)
        else:
            found = "end of file" if t.kind == "eof" else f"'{t.text}'"
            self.error(f"expected a declaration, found {found}")

    def do_import(self, name, tok):
        if name.lower() in SYSTEM_IMPORTS:
            if name.lower() not in self.m.system_imports:
                self.m.system_imports.append(name.lower())
            return
        here = os.path.dirname(os.path.abspath(self.filename))
        for root in [here] + self.include_dirs:
            path = os.path.join(root, name)
            if os.path.isfile(path):
                rel = self.loader.load(path, self.m, tok)
                if not self.imported and rel not in self.m.imports:
                    self.m.imports.append(rel)
                return
        raise IdlError(self.filename, tok.line, f"cannot find imported file '{name}'")

    # ---- library
    def library_decl(self, attrs, start, sink):
        self.expect("library")
        name = self.ident("library name")
        uuid_attr = find_attr(attrs, "uuid")
        if not uuid_attr:
            self.error("library without uuid", start)
        lib = Library(
            name=name.text,
            uuid=parse_uuid(self.filename, start.line, uuid_attr.args),
            version=(find_attr(attrs, "version").args if find_attr(attrs, "version") else "0.0"),
            helpstring=unquote(find_attr(attrs, "helpstring").args) if find_attr(attrs, "helpstring") else None,
            lcid=find_attr(attrs, "lcid").args if find_attr(attrs, "lcid") else None,
            members=[],
            imported=self.imported,
            line=name.line,
        )
        self.check_version(lib.version, name)
        if self.library is not None:
            self.error("nested library", name)
        self.library = lib
        sink.append(lib)
        self.expect("{")
        before = len(sink)
        while not self.at("}"):
            if self.peek().kind == "eof":
                self.error("library not closed")
            self.item(sink)
        for it in sink[before:]:
            n = getattr(it, "name", None)
            if n:
                lib.members.append(n)
        self.expect("}")
        self.accept(";")
        self.library = None

    def check_version(self, version, tok):
        if not re.match(r"^\d+(\.\d+)?$", version.strip()):
            self.error(f"malformed version '{version}'", tok)

    # ---- interface
    def interface_decl(self, attrs, start, sink):
        self.expect("interface")
        name = self.ident("interface name")
        if self.accept(";"):  # forward declaration
            if name.text not in self.m.interfaces:
                self.m.interfaces[name.text] = Interface(
                    name.text, None, None, attrs, [], True, forward_only=True, line=name.line, imported=self.imported
                )
            return
        existing = self.m.interfaces.get(name.text)
        if existing and not existing.forward_only:
            self.error(f"interface '{name.text}' declared twice", name)
        is_object = find_attr(attrs, "object") is not None
        uuid_attr = find_attr(attrs, "uuid")
        if not uuid_attr and (is_object or find_attr(attrs, "local") is None):
            self.error(f"interface '{name.text}' without uuid", name)
        base = None
        if self.accept(":"):
            base = self.ident("base interface").text
        itf = Interface(
            name=name.text,
            uuid=parse_uuid(self.filename, name.line, uuid_attr.args) if uuid_attr else None,
            base=base,
            attrs=attrs,
            methods=[],
            is_object=is_object,
            dual=find_attr(attrs, "dual") is not None,
            oleautomation=find_attr(attrs, "oleautomation") is not None,
            helpstring=unquote(find_attr(attrs, "helpstring").args) if find_attr(attrs, "helpstring") else None,
            imported=self.imported,
            line=name.line,
        )
        if is_object:
            if not base:
                self.error(f"object interface '{name.text}' needs a base interface", name)
            b = self.lookup_interface(base, name)
            itf.depth = b.depth + 1
            itf.first_slot = b.first_slot + len(b.methods) if not b.builtin else b.first_slot
            itf.dispatch_based = b.dispatch_based or base == "IDispatch"
            if itf.dual and not itf.dispatch_based:
                self.error(f"dual interface '{name.text}' must derive from IDispatch", name)
        else:
            if base:
                self.error(f"RPC interface '{name.text}' cannot have a base interface", name)
            v = find_attr(attrs, "version")
            itf.version = v.args.strip() if v else "0.0"
            self.check_version(itf.version, name)
            itf.first_slot = 0
        self.m.interfaces[itf.name] = itf
        self.expect("{")
        while not self.at("}"):
            if self.peek().kind == "eof":
                self.error(f"interface '{itf.name}' not closed")
            self.member(itf)
        self.expect("}")
        self.accept(";")
        self.assign_dispids(itf)
        sink.append(itf)

    def lookup_interface(self, name, tok) -> Interface:
        itf = self.m.interfaces.get(name)
        if itf is None and name in BUILTIN_INTERFACES:
            iid, slots, depth, disp = BUILTIN_INTERFACES[name]
            itf = Interface(name, None, None, [], [], True, builtin=True, depth=depth, first_slot=slots)
            itf.dispatch_based = disp
            self.m.interfaces[name] = itf
        if itf is None or (itf.forward_only and not itf.builtin):
            self.error(f"unknown base interface '{name}'", tok)
        return itf

    def member(self, itf: Interface):
        t = self.peek()
        if t.text == "cpp_quote":
            self.next()
            self.expect("(")
            itf.body.append(CppQuote(self.string()))
            self.expect(")")
            self.accept(";")
            return
        if t.text == "typedef" or t.text == "const":
            if itf.is_object:
                self.error("declarations inside an object interface are not supported")
            holder = []
            if t.text == "typedef":
                self.typedef_decl([], holder)
            else:
                self.const_decl(holder)
            itf.body.extend(holder)
            return
        attrs = self.attrs()
        start = self.peek()
        rtype = self.type_ref()
        while self.accept("*"):
            rtype.pointers += 1
        name = self.ident("method name")
        self.expect("(")
        params = self.params(itf)
        self.expect(")")
        self.expect(";")
        if itf.is_object and rtype.cpp() not in ("HRESULT", "void", "ULONG"):
            pass  # local methods may return anything; nothing to check
        kind = KIND_METHOD
        for k in (KIND_PROPGET, KIND_PROPPUT, KIND_PROPPUTREF):
            if find_attr(attrs, k):
                kind = k
        m = Method(name.text, kind, params, rtype, attrs, line=start.line)
        hs = find_attr(attrs, "helpstring")
        m.helpstring = unquote(hs.args) if hs else None
        ida = find_attr(attrs, "id")
        if ida:
            m.explicit_id = True
            m.dispid = self.eval_int(ida.args, start)
        if any(p.flags & DIR_RETVAL for p in params[:-1]):
            self.error(f"[retval] must be the last parameter of '{name.text}'", name)
        itf.methods.append(m)

    def params(self, itf) -> List[Param]:
        out = []
        if self.at(")"):
            return out
        if self.at("void") and self.peek(1).text == ")":
            self.next()
            return out
        while True:
            start = self.peek()
            attrs = self.attrs()
            ptype = self.type_ref()
            while self.accept("*"):
                ptype.pointers += 1
            if self.at("const"):
                self.next()
            while self.accept("*"):
                ptype.pointers += 1
            pname = ""
            if self.peek().kind == "ident":
                pname = self.next().text
            array = False
            if self.accept("["):
                while not self.at("]"):
                    self.next()
                self.expect("]")
                array = True
            flags = 0
            if find_attr(attrs, "in"):
                flags |= DIR_IN
            if find_attr(attrs, "out"):
                flags |= DIR_OUT
            if find_attr(attrs, "retval"):
                flags |= DIR_RETVAL
                if not flags & DIR_OUT:
                    self.error("[retval] needs [out]", start)
            if flags & DIR_OUT and ptype.pointers + (1 if array else 0) == 0 and ptype.kind not in ("safearray",):
                self.error(f"[out] parameter '{pname}' must be a pointer", start)
            if flags == 0:
                flags = DIR_IN  # no direction: marshalled as an input
            if ptype.kind == "void" and ptype.pointers == 0:
                self.error("a parameter cannot be void", start)
            out.append(Param(pname, ptype, flags, attrs, array, start.line))
            if not self.accept(","):
                break
        return out

    # ---- types
    def type_ref(self) -> TypeRef:
        const = False
        while self.at("const"):
            self.next()
            const = True
        t = self.peek()
        if t.kind != "ident":
            found = "end of file" if t.kind == "eof" else f"'{t.text}'"
            self.error(f"expected a type, found {found}")
        self.next()
        text = t.text
        if text in ("unsigned", "signed"):
            nxt = self.peek()
            if nxt.kind == "ident" and nxt.text in ("long", "int", "short", "char", "hyper", "__int64", "small"):
                self.next()
                if text == "unsigned":
                    text = "unsigned " + nxt.text
                    if nxt.text == "small":
                        text = "unsigned char"
                else:
                    text = nxt.text
            else:
                text = "unsigned int" if text == "unsigned" else "int"
        if text in ("long", "short") and self.at("int"):
            self.next()
        if text == "unsigned long" and self.at("int"):
            self.next()
        if text == "SAFEARRAY":
            self.expect("(")
            elem = self.type_ref()
            while self.accept("*"):
                elem.pointers += 1
            self.expect(")")
            if elem.kind == "safearray":
                self.error("SAFEARRAY of SAFEARRAY is not supported", t)
            return TypeRef("SAFEARRAY*", "safearray", elem.vt, 0, const, element=elem)
        if text in ("enum", "struct"):
            tag = self.ident(f"{text} name").text
            return self.named_type(tag, t, const, prefer=text)
        if text in BASE_TYPES:
            cpp, vt = BASE_TYPES[text]
            return TypeRef(cpp, "void" if text == "void" else "base", vt, 0, const)
        if text in HANDLE_TYPES:
            return TypeRef(HANDLE_TYPES[text], "handle", "VT_EMPTY", 0, const)
        return self.named_type(text, t, const)

    def named_type(self, name, tok, const, prefer=None) -> TypeRef:
        if name in self.m.typedefs:
            base, attrs = self.m.typedefs[name]
            kind = "handle" if "context_handle" in attrs else base.kind
            return TypeRef(base.name, kind, base.vt, base.pointers, const or base.const, base.element, base.iid,
                           alias=name, alias_pointers=base.pointers, alias_attrs=attrs)
        if name in self.m.enums:
            return TypeRef(self.m.enums[name].name, "enum", "VT_I4", 0, const)
        if name in self.m.structs:
            return TypeRef(self.m.structs[name].name, "struct", "VT_RECORD", 0, const)
        if name in self.m.interfaces or name in BUILTIN_INTERFACES:
            itf = self.m.interfaces.get(name)
            if itf is None:
                self.lookup_interface(name, tok)
                itf = self.m.interfaces[name]
            vt = "VT_DISPATCH" if (itf.dispatch_based or name == "IDispatch") else "VT_UNKNOWN"
            iid = BUILTIN_INTERFACES[name][0] if name in BUILTIN_INTERFACES else f"IID_{name}"
            return TypeRef(name, "interface", vt, 0, const, iid=iid)
        raise IdlError(self.filename, tok.line, f"unknown type '{name}'")

    # ---- typedef / enum / struct / const
    def typedef_decl(self, attrs, sink):
        self.expect("typedef")
        attrs = attrs + self.attrs()
        t = self.peek()
        if t.text in ("enum", "struct") and (self.peek(1).text == "{" or self.peek(2).text == "{"):
            self.next()
            tag = None
            if self.peek().kind == "ident":
                tag = self.next().text
            decl = self.enum_body(tag, t) if t.text == "enum" else self.struct_body(tag, t)
            name = self.ident("type name")
            decl.name = name.text
            decl.line = name.line
            self.register(decl, sink)
            while self.accept(","):  # typedef ... Name, *PName;
                stars = 0
                while self.accept("*"):
                    stars += 1
                alias = self.ident("type name").text
                ref = self.named_type(decl.name, name, False)
                ref.pointers += stars
                self.m.typedefs[alias] = (ref, "")
            self.expect(";")
            return
        ref = self.type_ref()
        while self.accept("*"):
            ref.pointers += 1
        name = self.ident("type name")
        self.expect(";")
        if name.text in self.m.typedefs:
            self.error(f"'{name.text}' declared twice", name)
        self.m.typedefs[name.text] = (ref, attrs_text(attrs))
        if not self.imported:
            sink.append(("typedef", name.text, ref))

    def tagged_decl(self, attrs, sink):
        t = self.next()
        tag = self.ident(f"{t.text} name")
        if self.accept(";"):
            return
        decl = self.enum_body(tag.text, t) if t.text == "enum" else self.struct_body(tag.text, t)
        decl.name = tag.text
        decl.tag = None
        decl.line = tag.line
        self.register(decl, sink)
        self.expect(";")

    def register(self, decl, sink):
        table = self.m.enums if isinstance(decl, Enum) else self.m.structs
        if decl.name in table or decl.name in self.m.interfaces:
            self.error(f"'{decl.name}' declared twice")
        table[decl.name] = decl
        if decl.tag and decl.tag != decl.name:
            self.m.typedefs[decl.tag] = (self.named_type(decl.name, self.peek(), False), "")
        decl.imported = self.imported
        sink.append(decl)

    def enum_body(self, tag, tok) -> Enum:
        self.expect("{")
        values = []
        known = {}
        for e in self.m.enums.values():
            for v in e.values:
                known[v.name] = v.value
        nextval = 0
        while not self.at("}"):
            n = self.ident("enumerator")
            if n.text in known:
                self.error(f"enumerator '{n.text}' declared twice", n)
            if self.accept("="):
                start = self.peek()
                depth = 0
                while not ((self.at(",") or self.at("}")) and depth == 0):
                    if self.peek().kind == "eof":
                        self.error("enum not closed")
                    if self.at("("):
                        depth += 1
                    if self.at(")"):
                        depth -= 1
                    self.next()
                expr = self.text[start.start : self.toks[self.i - 1].end].strip()
                value = self.eval_int(expr, start, known)
            else:
                value = nextval
                expr = str(value)
            known[n.text] = value
            values.append(EnumValue(n.text, expr, value))
            nextval = value + 1
            if not self.accept(","):
                break
        self.expect("}")
        return Enum("", tag, values, line=tok.line)

    def struct_body(self, tag, tok) -> Struct:
        self.expect("{")
        fields = []
        while not self.at("}"):
            if self.peek().kind == "eof":
                self.error("struct not closed")
            attrs = self.attrs()
            ftype = self.type_ref()
            while True:
                stars = 0
                while self.accept("*"):
                    stars += 1
                n = self.ident("field name")
                array = None
                if self.accept("["):
                    start = self.peek()
                    while not self.at("]"):
                        self.next()
                    array = self.text[start.start : self.peek().start].strip()
                    self.expect("]")
                ft = TypeRef(ftype.name, ftype.kind, ftype.vt, ftype.pointers + stars, ftype.const, ftype.element, ftype.iid)
                fields.append(StructField(n.text, ft, array, attrs))
                if not self.accept(","):
                    break
            self.expect(";")
        self.expect("}")
        if not fields:
            self.error("empty struct", tok)
        return Struct("", tag, fields, line=tok.line)

    def const_decl(self, sink):
        self.expect("const")
        ref = self.type_ref()
        while self.accept("*"):
            ref.pointers += 1
        name = self.ident("constant name")
        self.expect("=")
        start = self.peek()
        while not self.at(";"):
            if self.peek().kind == "eof":
                self.error("constant not closed")
            self.next()
        expr = self.text[start.start : self.peek().start].strip()
        self.expect(";")
        if not self.imported:
            sink.append(("const", name.text, ref, expr))

    # ---- coclass
    def coclass_decl(self, attrs, start, sink):
        self.expect("coclass")
        name = self.ident("coclass name")
        uuid_attr = find_attr(attrs, "uuid")
        if not uuid_attr:
            self.error(f"coclass '{name.text}' without uuid", name)
        hs = find_attr(attrs, "helpstring")
        cc = Coclass(name.text, parse_uuid(self.filename, name.line, uuid_attr.args), attrs, [],
                     unquote(hs.args) if hs else None, self.imported, name.line)
        self.expect("{")
        while not self.at("}"):
            a = self.attrs()
            if not (self.accept("interface") or self.accept("dispinterface")):
                self.error("expected 'interface' in coclass")
            n = self.ident("interface name")
            self.lookup_interface(n.text, n)
            self.expect(";")
            cc.interfaces.append(CoclassItem(n.text, find_attr(a, "default") is not None, find_attr(a, "source") is not None))
        self.expect("}")
        self.accept(";")
        sink.append(cc)

    # ---- expressions
    def eval_int(self, expr, tok, names=None) -> int:
        names = dict(names or {})
        names.setdefault("DISPID_NEWENUM", -4)
        names.setdefault("DISPID_VALUE", 0)
        names.setdefault("DISPID_UNKNOWN", -1)
        names.setdefault("DISPID_EVALUATE", -5)
        for e in self.m.enums.values():
            for v in e.values:
                names.setdefault(v.name, v.value)
        src = expr.strip()
        if not re.fullmatch(r"[\sA-Za-z0-9_xX()<>|&~+\-*]+", src or "!"):
            self.error(f"malformed constant expression '{expr}'", tok)

        def repl(m):
            word = m.group(0)
            if re.fullmatch(r"0[xX][0-9a-fA-F]+[uUlL]*|\d+[uUlL]*", word):
                return str(int(word.rstrip("uUlL"), 0))
            if word in names:
                return f"({names[word]})"
            raise IdlError(self.filename, tok.line, f"unknown name '{word}' in constant expression")

        py = re.sub(r"0[xX][0-9a-fA-F]+[uUlL]*|[A-Za-z_][A-Za-z0-9_]*|\d+[uUlL]*", repl, src)
        try:
            value = eval(py, {"__builtins__": {}}, {})  # only digits and operators remain
        except Exception:
            self.error(f"malformed constant expression '{expr}'", tok)
        if not isinstance(value, int):
            self.error(f"malformed constant expression '{expr}'", tok)
        if value >= 0x80000000 and value <= 0xFFFFFFFF:
            value -= 0x100000000
        return value

    # ---- dispatch ids
    def assign_dispids(self, itf: Interface):
        if not itf.is_object:
            for n, m in enumerate(itf.methods):
                m.dispid = n
            return
        base = 0x60000000 + (itf.depth << 16)
        counter = 0
        by_name = {}
        seen_ids = {}
        for m in itf.methods:
            if m.explicit_id:
                pass
            elif m.kind != KIND_METHOD and m.name in by_name:
                m.dispid = by_name[m.name]
            elif m.name == "_NewEnum":
                m.dispid = -4
            else:
                m.dispid = base + counter
                counter += 1
            if m.kind != KIND_METHOD:
                prev = by_name.setdefault(m.name, m.dispid)
                if prev != m.dispid:
                    self.error(f"property '{m.name}' has two dispatch ids", Token("", "", m.line, 0, 0))
            # one id names one member (a property's accessors share it)
            owner = seen_ids.get(m.dispid)
            if owner is not None and (owner != m.name or m.kind == KIND_METHOD):
                self.error(f"dispatch id {m.dispid:#x} used twice in '{itf.name}'", Token("", "", m.line, 0, 0))
            seen_ids[m.dispid] = m.name
        kinds = {}
        for m in itf.methods:
            key = (m.name, m.kind)
            if key in kinds:
                self.error(f"'{m.name}' declared twice in '{itf.name}'", Token("", "", m.line, 0, 0))
            kinds[key] = m
