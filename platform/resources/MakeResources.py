#!/usr/bin/env python3
"""Writes a module's resource blob (version strings and string table) as a C++ source.

The blob goes into the ELF section .strata_rsrc of the module, where the version and
string functions of the platform read it, from the file on disk, without loading it.

Blob: the magic "STRATARSRC1\\0", the payload length (u32 little-endian), then records,
each a NUL-terminated key and a NUL-terminated UTF-8 value:
  "V:<field>"  a version string field (empty fields are left out)
  "T"          the translation, as "040904b0"
  "K"          the file type: "1" program, "2" module
  "S:<id>"     a string-table entry
Usage: MakeResources.py <description file> <output .cpp>
The description file holds key=value lines; Strings=<file> names a string table file of
"<id>=<text>" lines (blank lines and lines starting with '#' skipped; \\n \\r \\t \\\\
are escapes).
"""
import struct
import sys

FIELDS = ["Comments", "CompanyName", "FileDescription", "FileVersion", "InternalName", "LegalCopyright",
          "LegalTrademarks", "OriginalFilename", "PrivateBuild", "ProductName", "ProductVersion", "SpecialBuild"]


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            out.append({"n": "\n", "r": "\r", "t": "\t", "\\": "\\"}.get(n, "\\" + n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def read_strings(path):
    table = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\r\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            key, sep, text = line.partition("=")
            if not sep or not key.strip().isdigit() or int(key) > 65535:
                sys.exit(f"{path}:{number}: expected <id>=<text>")
            if int(key) in table:
                sys.exit(f"{path}:{number}: string {int(key)} defined twice")
            table[int(key)] = unescape(text)
    return table


def main():
    spec_path, out_path = sys.argv[1], sys.argv[2]
    spec = {}
    with open(spec_path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\r\n").partition("=")
            if sep:
                spec[key] = value
    records = []
    for field in FIELDS:
        value = spec.get(field, "")
        if value:
            records.append(("V:" + field, value))
    records.append(("T", "040904b0"))
    records.append(("K", "1" if spec.get("Type") == "app" else "2"))
    strings = spec.get("Strings", "")
    if strings:
        for key, text in sorted(read_strings(strings).items()):
            records.append(("S:%d" % key, text))
    for key, value in records:
        if "\0" in key or "\0" in value:
            sys.exit(f"{spec_path}: NUL in {key}")
    payload = b"".join(k.encode() + b"\0" + v.encode("utf-8") + b"\0" for k, v in records)
    blob = b"STRATARSRC1\0" + struct.pack("<I", len(payload)) + payload
    lines = []
    for i in range(0, len(blob), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in blob[i:i + 16]) + ",")
    source = ("// Generated from the module's resource spec; do not edit.\n"
              "__attribute__((section(\".strata_rsrc\"), used, aligned(1)))\n"
              "static const unsigned char kStrataResources[] = {\n" + "\n".join(lines) + "\n};\n")
    try:
        with open(out_path, encoding="utf-8") as f:
            if f.read() == source:
                return
    except OSError:
        pass
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(source)


if __name__ == "__main__":
    main()
