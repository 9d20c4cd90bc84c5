#!/usr/bin/env python3
"""Checks the Windows build's tables with objdump -p.

The DLL must export exactly ordinal 1 "?Reset@@YAXXZ", ordinal 2
"GetPkgFullPath" and the opt-in ordinal 3 "RefreshPkgList", three different
functions, and nothing else; it and the
given executables must import only Windows system DLLs, so they run on a
client machine that has no compiler run time installed. The DLL takes its
dates from the system's 64-bit file time: it imports none of the C run
time's clock functions, which on the 32-bit DLL count in a 32-bit time_t
and fail from January 2038 on.

A host linked through an import library (--linked-host) must import from
the DLL exactly the two specified names: the decorated C++ name, as a host built with
the platform's own compiler links it, and the C name.

A host unloads the library and loads it again: what the run time inside it
takes at a load must come back at the unload. The compiler's emulated
thread-local storage (__emutls) and, in the 32-bit DLL, the POSIX threads
library keep a slot, handles and heap of every load for good; --absent-symbol
names what the DLL's symbol table may not contain.

  check_dll_tables.py --objdump OBJDUMP --dll HalvexDll.dll [--exe X.exe]... [--linked-host H.exe]...
                      [--absent-symbol TEXT]...

Closing line: "N passed, N failed".
"""

import argparse
import re
import subprocess
import sys

SPECIFIED_EXPORTS = {1: "?Reset@@YAXXZ", 2: "GetPkgFullPath"}
EXPECTED_EXPORTS = {**SPECIFIED_EXPORTS, 3: "RefreshPkgList"}

# DLLs every Windows installation carries. Anything else (libgcc_s_*,
# libstdc++-6, libwinpthread-1, a debug run time) would have to be shipped.
SYSTEM_DLLS = {
    "kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ws2_32.dll", "ntdll.dll",
    "shlwapi.dll", "shell32.dll", "ole32.dll", "oleaut32.dll", "bcrypt.dll", "ucrtbase.dll",
}


def objdump(tool, path):
    proc = subprocess.run([tool, "-p", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise SystemExit("%s -p %s failed: %s" % (tool, path, proc.stderr.decode(errors="replace")))
    return proc.stdout.decode(errors="replace")


# The C run time's clock and date conversions whose plain names are 32-bit on
# the 32-bit build (and their explicit 32-bit forms).
CRT_CLOCK_FUNCTIONS = {
    "time", "_time32", "localtime", "_localtime32", "_localtime32_s", "mktime", "_mktime32",
    "gmtime", "_gmtime32", "_gmtime32_s", "ctime", "_ctime32", "_ftime", "_ftime32", "difftime", "_difftime32",
}


def imported_functions(text):
    """{dll name (lower case): [function names]} from the import tables."""
    table = {}
    current = None
    for line in text.splitlines():
        m = re.match(r"^\s*DLL Name:\s*(\S+)", line)
        if m:
            current = table.setdefault(m.group(1).lower(), [])
            continue
        if current is None:
            continue
        if not line.strip():
            current = None
            continue
        m = re.match(r"^\s*[0-9a-fA-F]+\s+(\d+)\s+(\S+)\s*$", line)
        if m:
            current.append(m.group(2))
    return table


def imports(text):
    return [m.group(1) for m in re.finditer(r"^\s*DLL Name:\s*(\S+)", text, re.M)]


def imported_names(text, dll):
    """The names the import table of `dll` lists, sorted, or None."""
    names = imported_functions(text).get(dll.lower())
    return None if names is None else sorted(names)


def exports(text):
    """{ordinal: (name or None, rva)} from the export address and name tables."""
    base_match = re.search(r"Export Address Table -- Ordinal Base (\d+)", text)
    if not base_match:
        return {}
    base = int(base_match.group(1))
    table = {}
    section = text[base_match.end():]
    for m in re.finditer(r"^\s*\[\s*(\d+)\]\s*\+base\[\s*(\d+)\]\s+([0-9a-fA-F]+)\s+Export RVA", section, re.M):
        table[int(m.group(2))] = [None, int(m.group(3), 16)]
    names = re.search(r"\[Ordinal/Name Pointer\] Table\n((?:\s*\[\s*\d+\]\s*\S+\n?)*)", section)
    if names:
        for m in re.finditer(r"\[\s*(\d+)\]\s*(\S+)", names.group(1)):
            ordinal = int(m.group(1)) + base
            table.setdefault(ordinal, [None, None])[0] = m.group(2)
    return {k: tuple(v) for k, v in table.items()}


def symbol_names(tool, path):
    """The names in the symbol table (objdump -t)."""
    proc = subprocess.run([tool, "-t", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise SystemExit("%s -t %s failed: %s" % (tool, path, proc.stderr.decode(errors="replace")))
    return re.findall(r"^\[\s*\d+\]\(sec.*\)\s+0x[0-9a-fA-F]+\s+(\S+)\s*$", proc.stdout.decode(errors="replace"), re.M)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--exe", action="append", default=[])
    parser.add_argument("--linked-host", action="append", default=[])
    parser.add_argument("--absent-symbol", action="append", default=[])
    args = parser.parse_args()

    results = []

    def record(name, ok, detail=""):
        results.append(ok)
        print("%s %s%s" % ("PASS" if ok else "FAIL", name, (": " + detail) if detail and not ok else ""))

    text = objdump(args.objdump, args.dll)
    table = exports(text)
    got = {k: v[0] for k, v in table.items()}
    record("exports are exactly ordinal 1 ?Reset@@YAXXZ, ordinal 2 GetPkgFullPath and ordinal 3 RefreshPkgList",
           got == EXPECTED_EXPORTS, "found %s" % got)
    rvas = [v[1] for v in table.values()]
    record("the three exports are different functions",
           len(rvas) == 3 and None not in rvas and len(set(rvas)) == 3, "addresses %s" % rvas)

    dll_name = args.dll.replace("\\", "/").rsplit("/", 1)[-1]
    for path in args.linked_host:
        names = imported_names(objdump(args.objdump, path), dll_name)
        expected = sorted(SPECIFIED_EXPORTS.values())
        record("%s imports %s from %s by name" % (path.rsplit("/", 1)[-1], " and ".join(expected), dll_name),
               names == expected, "imports %s" % names)

    clock = sorted(name for names in imported_functions(text).values() for name in names
                   if name in CRT_CLOCK_FUNCTIONS)
    record("the DLL imports no C run-time clock function", not clock, "imports %s" % clock)

    for path in [args.dll] + args.exe + args.linked_host:
        dlls = imports(text if path == args.dll else objdump(args.objdump, path))
        shipped = SYSTEM_DLLS | ({dll_name.lower()} if path in args.linked_host else set())
        foreign = [d for d in dlls if d.lower() not in shipped and not d.lower().startswith("api-ms-win-")]
        record("%s imports only system DLLs%s (%s)" % (path.rsplit("/", 1)[-1],
                                                      " and the library" if path in args.linked_host else "",
                                                      ", ".join(dlls)),
               bool(dlls) and not foreign, "foreign: %s" % foreign)

    if args.absent_symbol:
        names = symbol_names(args.objdump, args.dll)
        # A stripped DLL would pass every check below without showing anything.
        record("the DLL has a symbol table", bool(names), "objdump -t lists no symbols")
        for word in args.absent_symbol:
            found = sorted(n for n in names if word.lower() in n.lower())
            record("the DLL contains no %s symbol" % word, names and not found,
                   "found %s" % ", ".join(found[:8]))

    passed = sum(1 for r in results if r)
    print("%d passed, %d failed" % (passed, len(results) - passed))
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
