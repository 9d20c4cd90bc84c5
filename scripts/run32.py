#!/usr/bin/env python3
"""Runs a command where 32-bit x86 (i386) Linux programs run, such as the
32-bit wine loader that runs the i686 DLL and its tests.

  run32.py [--] COMMAND [ARG]...   COMMAND by the route below, its exit code passed on
  run32.py --route                 says the route; exit 0 where there is one, 1 where not
  run32.py --check                 proves the route (a tiny i386 program runs by it) and
                                   that the machine's own binfmt_misc is left as it was
  run32.py --kernel-runs-i386      exit 0 where the kernel itself runs i386 programs

Routes, in this order:
  native             the kernel runs i386 programs (ia32 emulation on), or an
                     i386 program runs here already (an outer run32.py): COMMAND
                     runs as it is.
  private emulation  the kernel runs none (ia32_emulation=0, or no support
                     built in): COMMAND runs in a user and mount namespace of
                     its own, every id the caller has mapped to itself, whose
                     own binfmt_misc instance (Linux 6.7 and later) hands i386
                     programs to qemu-i386 (version 8 or later: older ones
                     spend minutes of each wine process searching for address
                     space). Nothing is registered for the machine; the entry
                     goes with the namespace's last process.
  none               neither: COMMAND still runs, told why, so that the suite's
                     probe skips the 32-bit rows with that reason.

COMMAND finds the route in HALVEX_I686_ROUTE: "native", "private emulation
(...)" or "none: REASON". scripts/setup.sh asks --kernel-runs-i386 whether to
install qemu-user-static.
"""

import argparse
import ctypes
import errno
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

ROUTE_ENV = "HALVEX_I686_ROUTE"
NATIVE = "native"
EMULATED = "private emulation"
NONE = "none"
QEMU_MIN_MAJOR = 8
QEMU_NAMES = ("qemu-i386", "qemu-i386-static")
BINFMT_DIR = "/proc/sys/fs/binfmt_misc"
PROBE_EXIT = 32  # what the tiny program exits with when it ran

# i386 ELF executables and shared objects (e_type 2 or 3, e_machine 3), as
# qemu's own binfmt table describes them.
I386_MAGIC = b"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
I386_MASK = b"\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18


def tiny_i386_program():
    """A static i386 ELF of one load segment that exits with PROBE_EXIT
    through the 32-bit system call gate: it runs only where i386 code runs."""
    base = 0x08048000
    code = bytes([0xB8, 1, 0, 0, 0,            # mov eax, 1 (exit)
                  0xBB, PROBE_EXIT, 0, 0, 0,   # mov ebx, PROBE_EXIT
                  0xCD, 0x80])                 # int 0x80
    ehsize, phsize = 52, 32
    size = ehsize + phsize + len(code)
    header = (b"\x7fELF\x01\x01\x01\x00" + bytes(8)
              + struct.pack("<HHIIIIIHHHHHH", 2, 3, 1, base + ehsize + phsize, ehsize, 0, 0, ehsize, phsize, 1, 0, 0,
                            0))
    segment = struct.pack("<IIIIIIII", 1, 0, base, base, size, size, 5, 0x1000)
    return header + segment + code


class Probe:
    """The tiny program in a file of its own, removed on exit."""

    def __enter__(self):
        fd, self.path = tempfile.mkstemp(prefix="halvex-i386-")
        with os.fdopen(fd, "wb") as f:
            f.write(tiny_i386_program())
        os.chmod(self.path, 0o700)
        return self

    def __exit__(self, *exc):
        os.unlink(self.path)

    def runs(self):
        """None where it ran, else the reason it did not."""
        try:
            proc = subprocess.run([self.path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=60)
        except OSError as e:
            return "an i386 program does not start: %s" % e.strerror
        except subprocess.TimeoutExpired:
            return "an i386 program did not end within 60 s"
        if proc.returncode != PROBE_EXIT:
            return "an i386 program ended with %d, not %d" % (proc.returncode, PROBE_EXIT)
        return None


def qemu_version(path):
    """(version, None) of one qemu-i386, or (None, reason)."""
    try:
        out = subprocess.run([path, "--version"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=30).stdout.decode(errors="replace")
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, "%s --version failed: %s" % (path, e)
    m = re.search(r"version (\d+)\.(\d+)(?:\.(\d+))?", out)
    if not m:
        return None, "%s --version names no version: %r" % (path, out.strip()[:80])
    version = m.group(0).split()[1]
    if int(m.group(1)) < QEMU_MIN_MAJOR:
        return None, ("%s is version %s; %d or later is needed (older ones spend minutes of each wine process "
                      "searching for address space; scripts/setup.sh installs a newer one)"
                      % (path, version, QEMU_MIN_MAJOR))
    return version, None


def find_qemu():
    """(path, version) of the first qemu-i386 new enough, or (None, reason)."""
    reasons = []
    for path in filter(None, map(shutil.which, QEMU_NAMES)):
        version, reason = qemu_version(path)
        if version:
            return path, version
        reasons.append(reason)
    if not reasons:
        reasons.append("qemu-i386 is not installed (scripts/setup.sh installs qemu-user %d or later)"
                       % QEMU_MIN_MAJOR)
    return None, "; ".join(reasons)


def id_map(kind):
    """The child's namespace's map, written by the parent from outside. Root:
    every id it has, mapped to itself. Anyone else may map only its own id:
    to the namespace's root, the one who may register in its binfmt_misc; the
    child then steps back to its own ids (back_to_own_ids)."""
    if os.geteuid() == 0:
        lines = []
        with open("/proc/self/%s_map" % kind) as f:
            for line in f:
                inside, _outside, count = line.split()
                lines.append("%s %s %s" % (inside, inside, count))
        return "\n".join(lines) + "\n"
    return "0 %d 1\n" % (os.geteuid() if kind == "uid" else os.getegid())


def write_maps(pid, where="/proc/%d"):
    base = where % pid
    if os.geteuid() != 0:
        # An unprivileged map of the own group needs setgroups refused first.
        with open(base + "/setgroups", "w") as f:
            f.write("deny")
    for kind in ("uid", "gid"):
        with open("%s/%s_map" % (base, kind), "w") as f:
            f.write(id_map(kind))


def back_to_own_ids(libc, uid, gid):
    """A non-root caller, root of the namespace so far: a user namespace
    below it where the caller is its own uid and gid again, so that files,
    the wine server's directory and its clients see who it is. The entry
    registered above still serves: the kernel looks for one up the chain."""
    libc_call(libc, "a user namespace back to the own ids (unshare)", libc.unshare, CLONE_NEWUSER)
    for name, text in (("setgroups", "deny"), ("uid_map", "%d 0 1\n" % uid), ("gid_map", "%d 0 1\n" % gid)):
        with open("/proc/self/" + name, "w") as f:
            f.write(text)


def libc_call(libc, what, fn, *args):
    if fn(*args) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "%s: %s" % (what, os.strerror(err)))


def escaped(data):
    return "".join("\\x%02x" % b for b in data)


def enter_namespace(qemu, probe, report):
    """In the forked child: a user and mount namespace of its own with
    qemu-i386 registered in its own binfmt_misc. Raises OSError with the step
    that failed."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.unshare.argtypes = [ctypes.c_int]
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p]
    uid, gid = os.geteuid(), os.getegid()
    try:
        libc_call(libc, "a user and mount namespace (unshare)", libc.unshare, CLONE_NEWUSER | CLONE_NEWNS)
    except OSError as e:
        raise OSError(e.errno, "%s; user namespaces may be off (sysctl user.max_user_namespaces, "
                      "kernel.unprivileged_userns_clone) or forbidden in this container" % e.strerror)
    report("unshared")
    report(None)  # waits for the parent to write the id maps
    # Nothing mounted here reaches the machine's namespace.
    libc_call(libc, "mounts made private", libc.mount, None, b"/", None, MS_REC | MS_PRIVATE, None)
    try:
        libc_call(libc, "binfmt_misc mounted in the namespace", libc.mount, b"binfmt_misc", BINFMT_DIR.encode(),
                  b"binfmt_misc", 0, None)
    except OSError as e:
        raise OSError(e.errno, "%s (a binfmt_misc of its own per user namespace needs Linux 6.7 or later; this "
                      "is %s)" % (e.strerror, os.uname().release))
    # F: the kernel opens qemu now, so it runs in any mount namespace below.
    entry = ":qemu-i386:M::%s:%s:%s:F" % (escaped(I386_MAGIC), escaped(I386_MASK), qemu)
    try:
        with open(os.path.join(BINFMT_DIR, "register"), "w") as f:
            f.write(entry)
    except OSError as e:
        raise OSError(e.errno, "qemu-i386 registered in the namespace's binfmt_misc: %s" % e.strerror)
    if uid != 0:
        back_to_own_ids(libc, uid, gid)
    reason = probe.runs()
    if reason:
        raise OSError(errno.ENOEXEC, "%s through qemu-i386 in the namespace: %s" % (qemu, reason))


def run_emulated(qemu, version, probe, command):
    """Runs COMMAND in the private namespace: its exit status, or (None,
    reason) where the namespace cannot be had. Returns (status, reason)."""
    to_child_r, to_child_w = os.pipe()
    to_parent_r, to_parent_w = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        os.close(to_child_w)
        os.close(to_parent_r)

        def report(word):
            if word is None:
                if os.read(to_child_r, 1) != b"g":
                    os._exit(1)
            else:
                os.write(to_parent_w, (word + "\n").encode())

        try:
            enter_namespace(qemu, probe, report)
        except OSError as e:
            report("fail %s" % (e.strerror or e))
            os._exit(127)
        report("ok")
        os.close(to_parent_w)
        env = dict(os.environ)
        env[ROUTE_ENV] = "%s (qemu-i386 %s, %s, in a user namespace's own binfmt_misc)" % (EMULATED, version, qemu)
        try:
            os.execvpe(command[0], command, env)
        except OSError as e:
            print("run32.py: %s: %s" % (command[0], e.strerror), file=sys.stderr)
        os._exit(127)
    os.close(to_child_r)
    os.close(to_parent_w)
    words = os.fdopen(to_parent_r)
    reason = None
    first = words.readline().strip()
    if first == "unshared":
        try:
            write_maps(pid)
        except OSError as e:
            reason = "the id maps of the namespace cannot be written: %s" % e
            os.kill(pid, signal.SIGKILL)
        else:
            os.write(to_child_w, b"g")
            first = words.readline().strip()
    os.close(to_child_w)
    if reason is None and first != "ok":
        reason = first[len("fail "):] if first.startswith("fail ") else "the namespace's set-up ended early"
    if reason is not None:
        words.close()
        os.waitpid(pid, 0)
        return None, reason
    words.close()
    # The command's own: a signal to this wrapper (a test timeout) goes on to it.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda s, _f: os.kill(pid, s))
    while True:
        try:
            _, status = os.waitpid(pid, 0)
            break
        except InterruptedError:
            continue
    return os.waitstatus_to_exitcode(status), None


def machine_entries():
    """Names of the machine's own binfmt_misc entries (none where it is not
    mounted or cannot be read)."""
    try:
        return sorted(n for n in os.listdir(BINFMT_DIR) if n not in ("register", "status"))
    except OSError:
        return []


def decide(probe):
    """(route, qemu, version): route "native", EMULATED (to be tried) or
    "none: reason"."""
    if probe.runs() is None:
        inherited = os.environ.get(ROUTE_ENV, "")
        return (inherited if inherited.startswith(EMULATED) else NATIVE), None, None
    qemu, version = find_qemu()
    if not qemu:
        return "%s: the kernel runs no 32-bit code and %s" % (NONE, version), None, None
    return EMULATED, qemu, version


def run(command):
    with Probe() as probe:
        route, qemu, version = decide(probe)
        if route == EMULATED:
            status, reason = run_emulated(qemu, version, probe, command)
            if reason is None:
                return status
            route = "%s: the kernel runs no 32-bit code and %s" % (NONE, reason)
    env = dict(os.environ, **{ROUTE_ENV: route})
    try:
        return subprocess.run(command, env=env).returncode
    except OSError as e:
        print("run32.py: %s: %s" % (command[0], e.strerror), file=sys.stderr)
        return 127


def command():
    """The words that run a command by the route, for a driver that runs
    only some of its commands by it."""
    return [sys.executable, os.path.abspath(__file__), "--"]


def route():
    """The route a command takes, as the command itself is told it."""
    proc = subprocess.run(command() + [sys.executable, "-c", "import os; print(os.environ[%r])" % ROUTE_ENV],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    text = proc.stdout.decode().strip()
    if proc.returncode != 0 or not text:
        return "%s: run32.py could not run a command (exit %d)" % (NONE, proc.returncode)
    return text


def say_route():
    text = route()
    print(text)
    return 1 if text.startswith(NONE) else 0


def check():
    """The route proven: an i386 program runs by it, and the machine's own
    binfmt_misc holds the same entries before and after."""
    before = machine_entries()
    with Probe() as probe:
        proc = subprocess.run(command() + [probe.path], stdin=subprocess.DEVNULL)
        text = route()
    after = machine_entries()
    print("route: %s" % text)
    if text.startswith(NONE):
        print("SKIP: 32-bit programs do not run here: %s" % text)
        return 77
    failed = False
    if proc.returncode != PROBE_EXIT:
        print("FAIL: an i386 program by this route ended with %d, not %d" % (proc.returncode, PROBE_EXIT))
        failed = True
    if before != after:
        print("FAIL: the machine's own binfmt_misc changed: %s before, %s after" % (before, after))
        failed = True
    if not failed:
        print("ok: an i386 program ran by this route; the machine's own binfmt_misc holds %s, as before"
              % (", ".join(after) or "nothing"))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                     usage="%(prog)s [--route | --check | --kernel-runs-i386 | [--] COMMAND [ARG]...]")
    parser.add_argument("--route", action="store_true", help="say the route; exit 1 where there is none")
    parser.add_argument("--check", action="store_true", help="prove the route")
    parser.add_argument("--kernel-runs-i386", action="store_true",
                        help="exit 0 where the kernel itself runs i386 programs, 1 where not")
    argv = sys.argv[1:]
    if argv and argv[0] == "--":
        argv = argv[1:]
    elif argv and not argv[0].startswith("-"):
        pass
    else:
        args = parser.parse_args(argv)
        if args.route:
            return say_route()
        if args.check:
            return check()
        if args.kernel_runs_i386:
            with Probe() as probe:
                return 0 if probe.runs() is None else 1
        parser.error("no command given")
    if not argv:
        parser.error("no command given")
    return run(argv)


if __name__ == "__main__":
    sys.exit(main())
