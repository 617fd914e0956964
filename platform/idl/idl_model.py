"""What the interface compiler knows about an .idl file once it is parsed.

The parser fills these classes; every backend reads them and writes one kind of
output. A backend never parses text itself, so a new backend (proxies, RPC stubs)
is a new module that walks this model.
"""

from dataclasses import dataclass, field
from typing import Dict, List, Optional

# Parameter direction flags, the values the C++ descriptors carry.
DIR_IN = 1
DIR_OUT = 2
DIR_RETVAL = 4

# Method kinds.
KIND_METHOD = "method"
KIND_PROPGET = "propget"
KIND_PROPPUT = "propput"
KIND_PROPPUTREF = "propputref"


class IdlError(Exception):
    """A fault in the input, reported as file:line: message."""

    def __init__(self, filename: str, line: int, message: str):
        super().__init__(f"{filename}:{line}: {message}")
        self.filename = filename
        self.line = line
        self.message = message


@dataclass
class Attr:
    name: str
    args: Optional[str] = None  # raw text between the parentheses, None when absent


@dataclass
class TypeRef:
    """A type as written: base name plus the stars written after it.

    kind is one of: base, interface, enum, struct, safearray, handle, void.
    vt is the VARTYPE name (VT_BSTR, ...) of the base; for a SAFEARRAY it is the
    element's VARTYPE and kind is "safearray".
    """

    name: str  # the C++ spelling of the base type (BSTR, LONG, IKRXEMap, SAFEARRAY*)
    kind: str
    vt: str
    pointers: int = 0  # stars written in the IDL after the base type
    const: bool = False
    element: Optional["TypeRef"] = None  # SAFEARRAY element
    iid: Optional[str] = None  # C++ name of the IID constant for interface types
    alias: Optional[str] = None  # the typedef name it was written as
    alias_pointers: int = 0  # stars that the typedef itself holds (part of pointers)
    alias_attrs: str = ""  # the typedef's attributes (context_handle, ...)

    def cpp(self) -> str:
        if self.alias:
            return ("const " if self.const else "") + self.alias + "*" * (self.pointers - self.alias_pointers)
        text = ("const " if self.const else "") + self.name
        return text + "*" * self.pointers


@dataclass
class Param:
    name: str
    type: TypeRef
    flags: int
    attrs: List[Attr] = field(default_factory=list)
    array_suffix: bool = False  # written as name[] (conformant array)
    line: int = 0


@dataclass
class Method:
    name: str
    kind: str
    params: List[Param]
    return_type: TypeRef
    attrs: List[Attr] = field(default_factory=list)
    dispid: int = 0
    explicit_id: bool = False
    helpstring: Optional[str] = None
    line: int = 0

    def cpp_name(self) -> str:
        prefix = {KIND_PROPGET: "get_", KIND_PROPPUT: "put_", KIND_PROPPUTREF: "putref_"}.get(self.kind, "")
        return prefix + self.name


@dataclass
class Interface:
    name: str
    uuid: Optional[str]
    base: Optional[str]
    attrs: List[Attr]
    methods: List[Method]
    is_object: bool
    dual: bool = False
    oleautomation: bool = False
    dispatch_based: bool = False  # IDispatch is among its ancestors
    depth: int = 1  # ancestors up to and including IUnknown
    first_slot: int = 3
    version: str = "0.0"
    helpstring: Optional[str] = None
    imported: bool = False
    builtin: bool = False
    forward_only: bool = False
    line: int = 0
    body: List[object] = field(default_factory=list)  # cpp_quote texts and typedefs in an RPC interface


@dataclass
class EnumValue:
    name: str
    expr: str
    value: int


@dataclass
class Enum:
    name: str
    tag: Optional[str]
    values: List[EnumValue]
    imported: bool = False
    line: int = 0


@dataclass
class StructField:
    name: str
    type: TypeRef
    array: Optional[str] = None  # fixed array length as written
    attrs: List[Attr] = field(default_factory=list)


@dataclass
class Struct:
    name: str
    tag: Optional[str]
    fields: List[StructField]
    imported: bool = False
    line: int = 0


@dataclass
class CoclassItem:
    interface: str
    default: bool
    source: bool


@dataclass
class Coclass:
    name: str
    uuid: str
    attrs: List[Attr]
    interfaces: List[CoclassItem]
    helpstring: Optional[str] = None
    imported: bool = False
    line: int = 0


@dataclass
class Library:
    name: str
    uuid: str
    version: str
    helpstring: Optional[str]
    lcid: Optional[str]
    members: List[str]  # names of the interfaces, enums, structs, coclasses it holds
    imported: bool = False
    line: int = 0


@dataclass
class CppQuote:
    text: str


@dataclass
class Module:
    """One parsed file with what its imports declared."""

    filename: str
    relpath: str  # path relative to the include root it was found under (for #include)
    items: List[object] = field(default_factory=list)  # own declarations in order
    imports: List[str] = field(default_factory=list)  # relpaths of imported .idl (ours)
    system_imports: List[str] = field(default_factory=list)
    interfaces: Dict[str, Interface] = field(default_factory=dict)  # own and imported, by name
    enums: Dict[str, Enum] = field(default_factory=dict)
    structs: Dict[str, Struct] = field(default_factory=dict)
    typedefs: Dict[str, TypeRef] = field(default_factory=dict)

    def own(self, cls):
        return [i for i in self.items if isinstance(i, cls) and not getattr(i, "imported", False)]

    def stem(self) -> str:
        import os

        return os.path.splitext(os.path.basename(self.filename))[0]
