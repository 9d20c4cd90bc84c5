#!/usr/bin/env python3
"""Builds the library once more, from a copy of the sources at another path
into another build directory, and checks that every file of it is the same,
byte for byte, as in the build under test.

  check_reproducible.py --cmake CMAKE --source SRC --build BUILD_DIR --work DIR
                        --file NAME... [-- CONFIGURE_ARG...]

SRC/CMakeLists.txt, cmake/, src/ and include/ are copied to a deeper path
under DIR, configured there with CONFIGURE_ARG (the build under test's
toolchain, build type and commit), and only the library target is built. Each
NAME is then compared between BUILD_DIR and the new build. A difference is
named with its first offset and whether either path shows in the file, the
usual leak.

Closing line: "N passed, N failed".
"""

import argparse
import os
import shutil
import subprocess
import sys

COPIED = ["CMakeLists.txt", "cmake", "src", "include"]


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                          timeout=1200)


def tail(proc):
    return "\n" + "\n".join(proc.stdout.decode(errors="replace").splitlines()[-20:])


def describe(name, a, b, paths):
    first = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
    detail = "%d and %d bytes, first difference at offset %#x" % (len(a), len(b), first)
    leaks = [p for p in paths if p.encode() in a or p.encode() in b]
    if leaks:
        detail += "; the file holds the build path %s" % ", ".join(leaks)
    return detail


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--target", default="HalvexDll")
    parser.add_argument("--file", action="append", required=True, help="a file of the build, relative to it")
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else []
    args = parser.parse_args(argv[:argv.index("--")] if "--" in argv else argv)

    results = []

    def record(what, ok, detail=""):
        results.append(ok)
        print("%s %s%s" % ("PASS" if ok else "FAIL", what, (": " + detail) if detail and not ok else ""))
        return ok

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    # Another depth and other names than the build under test.
    source = os.path.join(work, "a-copy", "of-the-sources")
    build = os.path.join(work, "built-elsewhere")
    for name in COPIED:
        path = os.path.join(args.source, name)
        if os.path.isdir(path):
            shutil.copytree(path, os.path.join(source, name))
        else:
            os.makedirs(source, exist_ok=True)
            shutil.copy2(path, source)

    proc = run([args.cmake, "-S", source, "-B", build, "-DHALVEX_TESTS=OFF", "-DHALVEX_TOOLS=OFF"] + extra)
    if record("the copy configures", proc.returncode == 0, tail(proc)):
        proc = run(["nice", args.cmake, "--build", build, "--target", args.target, "-j2"])
        if record("the copy builds %s" % args.target, proc.returncode == 0, tail(proc)):
            paths = [os.path.abspath(args.source), os.path.abspath(args.build), source, build]
            for name in args.file:
                try:
                    with open(os.path.join(args.build, name), "rb") as f:
                        a = f.read()
                    with open(os.path.join(build, name), "rb") as f:
                        b = f.read()
                except OSError as e:
                    record("%s in both builds" % name, False, str(e))
                    continue
                record("%s is the same in both builds" % name, a == b, describe(name, a, b, paths))
    if all(results):
        shutil.rmtree(work, ignore_errors=True)
    passed = sum(results)
    print("%d passed, %d failed" % (passed, len(results) - passed))
    return 0 if results and passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
