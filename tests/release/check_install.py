#!/usr/bin/env python3
"""Installs a build into a fresh directory and checks the tree a user gets.

  check_install.py --cmake CMAKE --build BUILD_DIR --work DIR --platform linux|windows
                   --version V --libdir lib [--consumer SRC [--cxx CXX] [--generator G]
                   [--toolchain FILE]] [-- RUNNER...]

Both platforms: exactly the expected files (library, header, import
libraries, CMake package, on Linux a pkg-config file, tools, README, LICENSE,
CHANGELOG.md, BUILDINFO naming version and commit, docs, examples), nothing
else. With --consumer, a user's project is configured against the installed
tree alone with find_package(HalvexDll), built and run: on Linux directly,
where the library's SONAME is libHalvexDll.so.1, the package refuses another
major version, the same source built with the flags pkg-config gives runs
without LD_LIBRARY_PATH, and the installed pkgpath finds the installed library;
on Windows with the MinGW toolchain, run by RUNNER (e2e.py exec under wine;
its exit 77 is a skip) with the installed DLL beside it, as a host ships it.

Closing line: "N passed, N failed".
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

DOC_FILES = ["README.md", "LICENSE", "CHANGELOG.md", "BUILDINFO", "docs/LogChannel.md", "examples/expected.json",
             "examples/data/PkgMenuList.dat"]
# The library's name in programs built against it, and the file a run-time
# install has.
SONAME = "libHalvexDll.so.1"


def expected_files(platform, libdir, version):
    if platform == "windows":
        files = ["bin/HalvexDll.dll", "bin/pkgpath.exe", "bin/HalvexView.exe", "bin/logmon.exe", "bin/pkglist.exe",
                 libdir + "/HalvexDll.lib", libdir + "/libHalvexDll.dll.a", "include/HalvexDll.h"]
        return files + cmake_package(libdir) + DOC_FILES, [""]
    files = [libdir + "/libHalvexDll.so", libdir + "/" + SONAME, libdir + "/libHalvexDll.so." + version, "bin/pkgpath", "bin/pkglist", "bin/logmon", "bin/HalvexView.exe",
             "include/HalvexDll.h", libdir + "/pkgconfig/HalvexDll.pc"] + cmake_package(libdir)
    doc = "share/doc/HalvexDll/"
    return files + [doc + f for f in DOC_FILES], [doc]


def cmake_package(libdir):
    return [libdir + "/cmake/HalvexDll/" + f
            for f in ("HalvexDllConfig.cmake", "HalvexDllConfigVersion.cmake", "HalvexDllTargets.cmake")]


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                          timeout=600, **kw)


def tail(proc):
    return "\n" + "\n".join(proc.stdout.decode(errors="replace").splitlines()[-15:])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--platform", choices=["linux", "windows"], required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--libdir", default="lib")
    parser.add_argument("--consumer")
    parser.add_argument("--cxx")
    parser.add_argument("--generator")
    parser.add_argument("--toolchain")
    argv = sys.argv[1:]
    runner = argv[argv.index("--") + 1:] if "--" in argv else []
    args = parser.parse_args(argv[:argv.index("--")] if "--" in argv else argv)
    args.runner = runner

    results = []

    def record(what, ok, detail=""):
        results.append(ok)
        print("%s %s%s" % ("PASS" if ok else "FAIL", what, (": " + detail) if detail and not ok else ""))
        return ok

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    inst = os.path.join(work, "inst")
    proc = run([args.cmake, "--install", args.build, "--prefix", inst])
    if not record("cmake --install into a fresh directory", proc.returncode == 0, tail(proc)):
        return finish(results)

    installed = sorted(os.path.relpath(os.path.join(d, f), inst).replace(os.sep, "/")
                       for d, _, names in os.walk(inst) for f in names)
    print("installed tree:\n  " + "\n  ".join(installed))
    files, doc_dirs = expected_files(args.platform, args.libdir, args.version)
    missing = [f for f in files if f not in installed]
    record("the tree holds the library, header, tools and docs", not missing, "missing %s" % missing)
    cmake_dir = args.libdir + "/cmake/HalvexDll/"
    stray = [f for f in installed if f not in files and not any(f.startswith(d + p) for d in doc_dirs
                                                                for p in ("docs/", "examples/"))
             and not f.startswith(cmake_dir + "HalvexDllTargets-")]
    record("nothing else is installed", not stray, "unexpected %s" % stray)
    buildinfo = [f for f in installed if f.endswith("BUILDINFO")]
    if buildinfo:
        with open(os.path.join(inst, buildinfo[0])) as f:
            text = f.read()
        record("BUILDINFO names the version and a commit", "version: %s\n" % args.version in text
               and re.search(r"^commit: (\w+)", text, re.M) is not None, text)

    if args.consumer:
        consumer = build_consumer(args, inst, work, record)
        if consumer and args.platform == "windows":
            shutil.copy2(os.path.join(inst, "bin", "HalvexDll.dll"), os.path.dirname(consumer))
            proc = run(args.runner + [consumer])
            if proc.returncode == 77:
                print("SKIP the consumer runs: " + proc.stdout.decode(errors="replace").strip())
            else:
                record("the consumer runs", proc.returncode == 0 and b"consumer: ok" in proc.stdout, tail(proc))
        elif consumer:
            proc = run([consumer])
            record("the consumer runs", proc.returncode == 0 and b"consumer: ok" in proc.stdout, tail(proc))
            consume_linux(args, inst, work, record)
    return finish(results)


def configure_consumer(args, inst, build, *extra):
    configure = [args.cmake, "-S", args.consumer, "-B", build, "-DCMAKE_PREFIX_PATH=" + inst,
                 "-DCMAKE_BUILD_TYPE=Release"] + list(extra)
    if args.generator:
        configure += ["-G", args.generator]
    if args.toolchain:
        configure += ["-DCMAKE_TOOLCHAIN_FILE=" + args.toolchain]
    elif args.cxx:
        configure += ["-DCMAKE_CXX_COMPILER=" + args.cxx]
    return run(configure)


def build_consumer(args, inst, work, record):
    """Configures and builds the consumer against the installed tree alone;
    its program's path, or None."""
    build = os.path.join(work, "consumer")
    proc = configure_consumer(args, inst, build)
    if not record("a consumer project configures with find_package(HalvexDll)", proc.returncode == 0, tail(proc)):
        return None
    proc = run([args.cmake, "--build", build])
    if not record("the consumer builds against HalvexDll::HalvexDll", proc.returncode == 0, tail(proc)):
        return None
    return os.path.join(build, "consumer.exe" if args.platform == "windows" else "consumer")


def check_versions_asked(args, inst, work, record):
    """The CMake package serves any 1.x request and refuses another major
    version, older or newer."""
    major = int(args.version.split(".")[0])
    for want, ok in (("%d.0" % major, True), ("%d.0" % (major + 1), False), ("%d.9" % (major - 1), False)):
        proc = configure_consumer(args, inst, os.path.join(work, "consumer-wants-" + want), "-DHALVEX_WANT=" + want)
        record("find_package(HalvexDll %s) %s version %s" % (want, "accepts" if ok else "refuses", args.version),
               (proc.returncode == 0) == ok, tail(proc))


def needed_libraries(path):
    proc = run(["readelf", "-d", path])
    return re.findall(rb"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", proc.stdout)


def consume_linux(args, inst, work, record):
    lib = os.path.join(inst, args.libdir, "libHalvexDll.so")
    proc = run(["readelf", "-d", lib])
    record("the library's SONAME is %s" % SONAME, ("Library soname: [%s]" % SONAME).encode() in proc.stdout,
           tail(proc))
    check_versions_asked(args, inst, work, record)

    # The same source with the flags pkg-config gives.
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(inst, args.libdir, "pkgconfig"))
    pkg_config = shutil.which("pkg-config") or shutil.which("pkgconf")
    if not record("pkg-config is there", pkg_config is not None, "install pkgconf"):
        return
    proc = run([pkg_config, "--modversion", "HalvexDll"], env=env)
    version = proc.stdout.decode().strip()
    record("pkg-config --modversion HalvexDll is %s" % args.version, version == args.version, "said %r" % version)
    proc = run([pkg_config, "--cflags", "--libs", "HalvexDll"], env=env)
    flags = proc.stdout.decode().split()
    if record("pkg-config --cflags --libs HalvexDll", proc.returncode == 0 and "-lHalvexDll" in flags, tail(proc)):
        exe = os.path.join(work, "consumer-pc")
        proc = run([args.cxx or "c++", "-o", exe, os.path.join(args.consumer, "consumer.cpp")] + flags)
        if record("the consumer builds with pkg-config's flags", proc.returncode == 0, tail(proc)):
            needed = needed_libraries(exe)
            record("that consumer asks for %s" % SONAME, SONAME.encode() in needed, "needs %s" % needed)
            # The .pc file's run path finds the library, as the README says:
            # no LD_LIBRARY_PATH.
            proc = run([exe], env={k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"})
            record("that consumer runs without LD_LIBRARY_PATH", proc.returncode == 0 and b"consumer: ok" in proc.stdout,
                   tail(proc))

    # The installed host finds the installed library through its run path:
    # exit 0 or 1 is an answer (another client view may be running), 2 is not.
    pkgpath = os.path.join(inst, "bin", "pkgpath")
    proc = run([pkgpath, "--version"])
    said = proc.stdout.decode().strip()
    record("installed pkgpath --version says %s" % args.version, said == "pkgpath " + args.version, "said %r" % said)
    proc = run([pkgpath, "1001"], env={k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"})
    record("installed pkgpath loads the installed library", proc.returncode in (0, 1), tail(proc))


def finish(results):
    passed = sum(results)
    print("%d passed, %d failed" % (passed, len(results) - passed))
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
