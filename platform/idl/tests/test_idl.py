"""The interface compiler: faults reported as file:line, dispatch ids, slots, imports."""

import io
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stderr

sys.path.insert(0, os.environ.get("STRATA_IDL_DIR", os.path.join(os.path.dirname(__file__), "..")))
SOURCE_DIR = os.environ.get("STRATA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))

import stidl  # noqa: E402
from idl_model import IdlError  # noqa: E402

GOOD_HEAD = 'import "oaidl.idl";\n'


def compile_text(text, name="t.idl", extra=None):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, name)
        with open(path, "w") as f:
            f.write(text)
        for n, t in (extra or {}).items():
            os.makedirs(os.path.dirname(os.path.join(d, n)), exist_ok=True)
            with open(os.path.join(d, n), "w") as f:
                f.write(t)
        return stidl.compile_file(path, [d, SOURCE_DIR])


class MalformedInput(unittest.TestCase):
    # (text, line of the fault, words of the message)
    CASES = [
        ("interface I : IUnknown { HRESULT F(); };", 1, "without uuid"),
        ("[object, uuid(1234)] interface I : IUnknown { HRESULT F(); };", 1, "malformed uuid"),
        ("[object, uuid(00000000-0000-0000-0000-000000000001)]\ninterface I : IUnknown {\n  HRESULT F([in] Nope x);\n};", 3, "unknown type 'Nope'"),
        ("[object, uuid(00000000-0000-0000-0000-000000000001)]\ninterface I : IMissing { };", 2, "unknown base interface"),
        ("[object, uuid(00000000-0000-0000-0000-000000000001)]\ninterface I : IUnknown {\n  HRESULT F([in] long x)\n};", 4, "expected ';'"),
        ("[object, uuid(00000000-0000-0000-0000-000000000001)]\ninterface I : IUnknown {\n  HRESULT F([out] long x);\n};", 3, "must be a pointer"),
        ("[object, uuid(00000000-0000-0000-0000-000000000001)]\ninterface I : IUnknown {\n  HRESULT F([out, retval] long* a, [in] long b);\n};", 3, "[retval] must be the last"),
        ("[object, uuid(00000000-0000-0000-0000-000000000001), dual]\ninterface I : IUnknown { HRESULT F(); };", 2, "must derive from IDispatch"),
        ("[object, uuid(00000000-0000-0000-0000-000000000001), dual]\ninterface I : IDispatch {\n [id(5)] HRESULT A();\n [id(5)] HRESULT B();\n};", 4, "used twice"),
        ("\n\n/* never closed", 3, "unterminated comment"),
        ("import \"nowhere.idl\";", 1, "cannot find imported file"),
        ("typedef enum { a = 1, b = a + , } E;", 1, "malformed constant expression"),
        ("typedef enum { a = 1, a = 2 } E;", 1, "declared twice"),
        ("[uuid(00000000-0000-0000-0000-000000000001), version(x.y)] library L { };", 1, "malformed version"),
        ("[object, uuid(00000000-0000-0000-0000-000000000001)]\ninterface I : IUnknown {\n  HRESULT F();\n", 4, "not closed"),
        ("garbage;", 1, "expected a declaration"),
        ("[uuid(00000000-0000-0000-0000-000000000001), version(1.0)] interface R : IUnknown { long F(); };", 1, "cannot have a base"),
    ]

    def test_faults_name_file_and_line(self):
        for text, line, words in self.CASES:
            with self.subTest(text=text):
                with self.assertRaises(IdlError) as ctx:
                    compile_text(GOOD_HEAD + text)
                self.assertEqual(ctx.exception.line, line + 1)
                self.assertIn(words, ctx.exception.message)
                self.assertRegex(str(ctx.exception), r"^.*t\.idl:%d: " % (line + 1))

    def test_command_line_reports_and_fails(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "bad.idl")
            with open(path, "w") as f:
                f.write("\ninterface I : IUnknown {};\n")
            err = io.StringIO()
            with redirect_stderr(err):
                rc = stidl.main([path, "-o", os.path.join(d, "out")])
            self.assertNotEqual(rc, 0)
            self.assertRegex(err.getvalue(), r"bad\.idl:2: .*uuid")
            self.assertFalse(os.path.exists(os.path.join(d, "out")))


class DispatchIds(unittest.TestCase):
    def test_numbering(self):
        m = compile_text(GOOD_HEAD + """
[object, uuid(00000000-0000-0000-0000-000000000001), oleautomation]
interface IBase : IUnknown { HRESULT A(); HRESULT B(); };
[object, uuid(00000000-0000-0000-0000-000000000002), oleautomation]
interface IDerived : IBase { HRESULT C(); };
[object, uuid(00000000-0000-0000-0000-000000000003), dual]
interface IDual : IDispatch {
  [propget, id(DISPID_NEWENUM)] HRESULT _NewEnum([out, retval] IUnknown** p);
  [propget] HRESULT P([out, retval] long* v);
  [propput] HRESULT P([in] long v);
  HRESULT M([in] BSTR s);
  [id(12)] HRESULT N();
  HRESULT O();
};
[object, uuid(00000000-0000-0000-0000-000000000004), dual]
interface IDual2 : IDual { HRESULT Z(); };
""")
        ids = lambda n: [(x.cpp_name(), x.dispid) for x in m.interfaces[n].methods]
        self.assertEqual(ids("IBase"), [("A", 0x60010000), ("B", 0x60010001)])
        self.assertEqual(ids("IDerived"), [("C", 0x60020000)])
        self.assertEqual(ids("IDual"), [("get__NewEnum", -4), ("get_P", 0x60020000), ("put_P", 0x60020000),
                                        ("M", 0x60020001), ("N", 12), ("O", 0x60020002)])
        self.assertEqual(ids("IDual2"), [("Z", 0x60030000)])
        self.assertEqual([m.interfaces[n].first_slot for n in ("IBase", "IDerived", "IDual", "IDual2")], [3, 5, 7, 13])

    def test_shared_types(self):
        m = stidl.compile_file(os.path.join(SOURCE_DIR, "sharedtypes", "SharedTypes.idl"), [SOURCE_DIR])
        for itf, method in [("IKRXEInitialize", "Initialize"), ("IKRXMaintenance", "Start"),
                            ("IKRXEShutdown", "Shutdown"), ("IUpdaterWatcher", "GetProductInfo"),
                            ("IKREHost", "GetInterface"), ("IMailNotifier", "SendSimpleMessage")]:
            with self.subTest(itf=itf):
                first = m.interfaces[itf].methods[0]
                self.assertEqual((first.name, first.dispid, m.interfaces[itf].first_slot), (method, 0x60020000, 7))
        scan = m.interfaces["IKRXVirusScanAgent"]
        self.assertEqual((scan.first_slot, scan.dual), (5, False))
        self.assertEqual(m.interfaces["IStreamScanner"].methods[0].dispid, 0x60010000)


class Imports(unittest.TestCase):
    def test_imported_declarations_are_known_but_not_emitted(self):
        m = compile_text(GOOD_HEAD + 'import "lib/Base.idl";\n'
                         "[object, uuid(00000000-0000-0000-0000-000000000002)]\n"
                         "interface IUser : IShared { HRESULT Use([in] Mode m, [in] IShared* s); };",
                         extra={"lib/Base.idl": 'import "oaidl.idl";\n typedef enum { mA = 1 } Mode;\n'
                                "[object, uuid(00000000-0000-0000-0000-000000000001)]\n"
                                "interface IShared : IUnknown { HRESULT F(); };"})
        self.assertEqual(m.imports, ["lib/Base.idl"])
        self.assertEqual(m.interfaces["IUser"].first_slot, 4)
        header = __import__("backend_header").generate(m, None)[".h"]
        self.assertIn('#include "lib/Base.h"', header)
        self.assertNotIn("struct IShared :", header)
        self.assertIn("struct IUser : public IShared", header)

    def test_import_cycle_is_a_fault(self):
        with self.assertRaises(IdlError) as ctx:
            compile_text('import "a.idl";', extra={"a.idl": 'import "b.idl";', "b.idl": 'import "a.idl";'})
        self.assertIn("import cycle", ctx.exception.message)


class Outputs(unittest.TestCase):
    def test_writes_only_into_the_output_folder(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "gen")
            src = os.path.join(SOURCE_DIR, "sharedtypes", "SharedTypes.idl")
            before = set(os.listdir(os.path.dirname(src)))
            self.assertEqual(stidl.main([src, "-o", out, "-I", SOURCE_DIR]), 0)
            self.assertEqual(sorted(os.listdir(out)), ["SharedTypes.h", "SharedTypes_typeinfo.cpp"])
            self.assertEqual(set(os.listdir(os.path.dirname(src))), before)

    def test_lists_backend_outputs(self):
        buf = io.StringIO()
        from contextlib import redirect_stdout
        with redirect_stdout(buf):
            self.assertEqual(stidl.main(["--outputs"]), 0)
        self.assertEqual(buf.getvalue().strip(), ".h;_typeinfo.cpp")


if __name__ == "__main__":
    unittest.main()
