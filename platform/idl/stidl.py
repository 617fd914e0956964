#!/usr/bin/env python3
"""The interface compiler: reads an .idl file and writes what its backends make.

    stidl.py FILE.idl -o OUTDIR [-I DIR]... [--backend NAME]... [--relpath REL]
    stidl.py --outputs [--backend NAME]...     (prints the output suffixes)

Backends are modules named backend_<NAME>.py beside this file (or on PYTHONPATH);
each has OUTPUTS (file suffixes) and generate(module, options) -> {suffix: text}.
The default backends are "header" and "typeinfo". Faults are reported as
file:line: message with exit status 1. Outputs are written only when they change,
so dependants are not rebuilt for nothing.
"""

import argparse
import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from idl_model import IdlError, Module  # noqa: E402
from idl_parser import Parser  # noqa: E402

DEFAULT_BACKENDS = ["header", "typeinfo"]


class Loader:
    """Parses imported files once each into the importing module's tables."""

    def __init__(self, include_dirs):
        self.include_dirs = [os.path.abspath(d) for d in include_dirs]
        self.done = set()
        self.active = []

    def relpath(self, path):
        path = os.path.abspath(path)
        for root in self.include_dirs:
            if path.startswith(root.rstrip("/") + "/"):
                return os.path.relpath(path, root)
        return os.path.basename(path)

    def load(self, path, module, tok):
        path = os.path.abspath(path)
        rel = self.relpath(path)
        if path in self.active:
            raise IdlError(module.filename, tok.line, f"import cycle through '{rel}'")
        if path in self.done:
            return rel
        self.active.append(path)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        saved_name = module.filename
        module.filename = path
        try:
            p = Parser(module, text, self.include_dirs, True, self)
            p.parse()
        finally:
            module.filename = saved_name
            self.active.pop()
        self.done.add(path)
        return rel


def compile_file(path, include_dirs, relpath=None):
    """Parses path with its imports; returns the Module."""
    loader = Loader(include_dirs)
    rel = relpath or loader.relpath(path)
    module = Module(filename=path, relpath=rel)
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise IdlError(path, 0, f"cannot read: {e.strerror}")
    loader.active.append(os.path.abspath(path))
    Parser(module, text, loader.include_dirs, False, loader).parse()
    return module


def load_backend(name):
    return importlib.import_module(f"backend_{name}")


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="stidl")
    ap.add_argument("idl", nargs="?")
    ap.add_argument("-o", "--outdir")
    ap.add_argument("-I", "--include", action="append", default=[])
    ap.add_argument("--backend", action="append")
    ap.add_argument("--relpath", help="path of the file under its include root (names the outputs' includes)")
    ap.add_argument("--outputs", action="store_true")
    args = ap.parse_args(argv)
    backends = args.backend or DEFAULT_BACKENDS
    try:
        mods = [load_backend(b) for b in backends]
    except ImportError as e:
        print(f"stidl: unknown backend: {e}", file=sys.stderr)
        return 2
    if args.outputs:
        print(";".join(s for m in mods for s in m.OUTPUTS))
        return 0
    if not args.idl or not args.outdir:
        ap.error("an .idl file and -o are required")
    try:
        module = compile_file(args.idl, args.include, args.relpath)
        results = {}
        for m in mods:
            results.update(m.generate(module, args))
    except IdlError as e:
        print(str(e), file=sys.stderr)
        return 1
    os.makedirs(args.outdir, exist_ok=True)
    stem = module.stem()
    for suffix, text in results.items():
        write_if_changed(os.path.join(args.outdir, stem + suffix), text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
