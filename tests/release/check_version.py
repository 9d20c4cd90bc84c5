#!/usr/bin/env python3
"""Checks that the release's files carry the project's one version.

  check_version.py resource --version 1.0.0 [--commit ID] FILE...   Windows version resource
  check_version.py output --version 1.0.0 PROGRAM...  "NAME VERSION" from PROGRAM --version

resource: reads the version resource back out of each built DLL or .exe,
walking the PE resource directory by hand (no Windows needed): the fixed
file and product versions, the file type (DLL or application), and the
strings FileVersion, ProductVersion, ProductName, OriginalFilename (the
file's own name), FileDescription, and with --commit the Comments naming it.

Closing line: "N passed, N failed".
"""

import argparse
import os
import struct
import subprocess
import sys

RT_VERSION = 16
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
VFT_APP, VFT_DLL = 1, 2
PRODUCT_NAME = "HalvexDll"


class BadImage(Exception):
    pass


def unpack(fmt, data, offset):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise BadImage("read of %d bytes at %#x is past the end (%d bytes)" % (size, offset, len(data)))
    return struct.unpack_from(fmt, data, offset)


class PeImage:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise BadImage("no MZ header")
        (pe,) = unpack("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise BadImage("no PE signature")
        _, sections, _, _, _, optional_size, _ = unpack("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        (magic,) = unpack("<H", data, optional)
        directories = {0x10B: 96, 0x20B: 112}.get(magic)
        if directories is None:
            raise BadImage("unknown optional header magic %#x" % magic)
        (count,) = unpack("<I", data, optional + directories - 4)
        if count <= 2:
            raise BadImage("no resource directory entry")
        self.resource_rva, self.resource_size = unpack("<II", data, optional + directories + 2 * 8)
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            _, vsize, rva, raw_size, raw = unpack("<8sIIII", data, table + 40 * i)
            self.sections.append((rva, max(vsize, raw_size), raw))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise BadImage("address %#x lies in no section" % rva)

    def version_resource(self):
        """The bytes of the first RT_VERSION resource, or None."""
        if not self.resource_rva:
            return None
        base = self.offset(self.resource_rva)
        entry = self._find(base, base, RT_VERSION)
        for _ in range(2):  # name, then language: the first of each
            if entry is None or not entry & 0x80000000:
                raise BadImage("the version resource's directory is malformed")
            entry = self._first(base, base + (entry & 0x7FFFFFFF))
        if entry is None:
            return None
        rva, size, _, _ = unpack("<IIII", self.data, base + entry)
        start = self.offset(rva)
        return self.data[start:start + size]

    def _entries(self, base, directory):
        _, _, _, _, named, ids = unpack("<IIHHHH", self.data, directory)
        for i in range(named + ids):
            yield unpack("<II", self.data, directory + 16 + 8 * i)

    def _find(self, base, directory, wanted):
        for name, target in self._entries(base, directory):
            if name == wanted:
                return target
        return None

    def _first(self, base, directory):
        for _, target in self._entries(base, directory):
            return target
        return None


def align4(n):
    return (n + 3) & ~3


def parse_block(data, offset):
    """One version-information block: (key, value bytes, value type, children, end)."""
    length, value_length, value_type = unpack("<HHH", data, offset)
    if length < 6 or offset + length > len(data):
        raise BadImage("block at %#x has a bad length %d" % (offset, length))
    end = offset + length
    key_start = offset + 6
    key_end = key_start
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
        if key_end >= end:
            raise BadImage("block at %#x has an unterminated key" % offset)
    key = data[key_start:key_end].decode("utf-16-le")
    value_start = align4(key_end + 2)
    value_bytes = value_length * 2 if value_type == 1 else value_length  # text counts in characters
    value = data[value_start:value_start + value_bytes]
    children = []
    child = align4(value_start + value_bytes)
    while child < end:
        block = parse_block(data, child)
        children.append(block)
        child = align4(block[4])
    return key, value, value_type, children, end


def read_version(path):
    """(fixed info tuple, {string name: text}) of the file's version resource."""
    with open(path, "rb") as f:
        image = PeImage(f.read())
    resource = image.version_resource()
    if resource is None:
        raise BadImage("no version resource")
    key, value, _, children, _ = parse_block(resource, 0)
    if key != "VS_VERSION_INFO":
        raise BadImage("the version resource's key is %r" % key)
    fixed = struct.unpack_from("<13I", value) if len(value) >= 52 else None
    strings = {}
    for child_key, _, _, tables, _ in children:
        if child_key != "StringFileInfo":
            continue
        for _, _, _, entries, _ in tables:
            for name, text, _, _, _ in entries:
                strings[name] = text.decode("utf-16-le").rstrip("\0")
    return fixed, strings


def version_numbers(version):
    parts = [int(p) for p in version.split(".")]
    return (parts + [0, 0, 0, 0])[:4]


def check_resources(version, commit, paths, record):
    major, minor, patch, tweak = version_numbers(version)
    expected_ms, expected_ls = (major << 16) | minor, (patch << 16) | tweak
    for path in paths:
        name = os.path.basename(path)
        try:
            fixed, strings = read_version(path)
        except (BadImage, OSError) as e:
            record("%s: version resource" % name, False, str(e))
            continue
        record("%s: fixed version information" % name, fixed is not None and fixed[0] == VS_FIXEDFILEINFO_SIGNATURE,
               "signature %s" % (hex(fixed[0]) if fixed else "missing"))
        if fixed is None:
            continue
        record("%s: file and product version %s" % (name, version),
               fixed[2:6] == (expected_ms, expected_ls, expected_ms, expected_ls),
               "found %s" % [hex(v) for v in fixed[2:6]])
        file_type = VFT_DLL if name.lower().endswith(".dll") else VFT_APP
        record("%s: file type %d" % (name, file_type), fixed[9] == file_type, "found %d" % fixed[9])
        expected = {"FileVersion": version, "ProductVersion": version, "ProductName": PRODUCT_NAME,
                    "OriginalFilename": name}
        for key, text in expected.items():
            record("%s: %s %s" % (name, key, text), strings.get(key) == text, "found %r" % strings.get(key))
        record("%s: FileDescription" % name, bool(strings.get("FileDescription")), "missing or empty")
        if commit:
            want = "commit " + commit
            record("%s: Comments %s" % (name, want), strings.get("Comments") == want,
                   "found %r" % strings.get("Comments"))


def check_outputs(version, programs, record):
    for program in programs:
        stem = os.path.splitext(os.path.basename(program))[0]
        try:
            proc = subprocess.run([program, "--version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, timeout=60)
        except (OSError, subprocess.TimeoutExpired) as e:
            record("%s --version" % stem, False, str(e))
            continue
        out = proc.stdout.decode(errors="replace").strip()
        want = "%s %s" % (stem, version)
        record("%s --version says %r" % (stem, want), proc.returncode == 0 and out == want,
               "exit %d, said %r" % (proc.returncode, out))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["resource", "output"])
    parser.add_argument("--version", required=True)
    parser.add_argument("--commit", help="resource: the commit the Comments must name")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    results = []

    def record(what, ok, detail=""):
        results.append(ok)
        print("%s %s%s" % ("PASS" if ok else "FAIL", what, (": " + detail) if detail and not ok else ""))

    if args.mode == "resource":
        check_resources(args.version, args.commit, args.files, record)
    else:
        check_outputs(args.version, args.files, record)
    passed = sum(results)
    print("%d passed, %d failed" % (passed, len(results) - passed))
    return 0 if results and passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
