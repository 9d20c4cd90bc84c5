#!/usr/bin/env python3
"""End-to-end runs of the library inside a real host process.

The substitute client view program (HalvexView.exe) is started from a fresh
temporary directory whose "data" directory holds list files written here; the
host program pkgpath loads the library, which finds the client view program
among the machine's processes, loads its lists, and answers package ids.

  e2e.py run --platform native --lib libHalvexDll.so --view HalvexView.exe --host pkgpath [--case NAME]...
  e2e.py run --platform wine --prefix DIR --lib HalvexDll.dll --view HalvexView.exe --host pkgpath.exe ...
  e2e.py prefix-setup --prefix DIR      fresh wine prefix and a wineserver kept alive for the suite
  e2e.py prefix-stop --prefix DIR       stops that wineserver and removes the prefix
  e2e.py exec --prefix DIR -- PROGRAM ARG...   runs one Windows program in the prefix
  e2e.py isolated -- COMMAND ARG...   runs another driver as "run" runs its cases (below)

The 32-bit build runs under Debian's 32-bit loader in a win32 prefix
(--wine /usr/lib/wine/wine --wine-arch win32), each run started through
scripts/run32.py, which emulates 32-bit code where the kernel runs none
(prefix-setup runs its own 32-bit commands through it and leaves the
server outside). Whether 32-bit code runs at all differs between machines,
so prefix-setup given --probe EXE first runs that tiny program and writes
the verdict and run32.py's route to --probe-result; run and exec given the
same --probe-result then skip (exit 77, one line saying why) where it said
no.

Every process a case starts is stopped by the case, by its own process id.
Native runs as root run in a PID namespace of their own (unshare), with their
own /proc and /dev/shm, so two runs on one machine never see each other's
client views or live channels; elsewhere a case that fails while a client
view this run did not start is running says so and is skipped.
Closing line: "N passed, N failed, N skipped". Exit 0 only when none failed.
"""

import argparse
import datetime
import json
import os
import pwd
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import halvex_lists as L  # noqa: E402
import run32  # noqa: E402

WINE_DEFAULT = "/usr/lib/wine/wine64"
VIEW_NAME = "HalvexView.exe"
READY_TIMEOUT = 60.0  # a cold wine process can take a while
HOST_TIMEOUT = 120.0


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


# ---------------------------------------------------------------------------
# The catalogue the cases lay out, and what the library must answer from it.

def menu_records():
    return [
        L.package(101, "Alpha", "D:\\Games\\Alpha"),
        L.package(102, "Beta", "D:\\Games\\Beta", vdisk="V:\\Beta"),
        L.package(103, "Gamma", "D:\\Games\\Gamma"),
        L.package(104, "Delta", "D:\\Games\\Delta"),
    ]


def store_records():
    return [
        L.package(101, "Alpha", "E:\\Store\\Alpha"),
        L.package(201, "Echo", "E:\\Store\\Echo", pkg_type=2),
        L.package(202, "Foxtrot", "E:\\Store\\Foxtrot", pkg_type=1),
    ]


def ex_records():
    return [
        L.package_ex(101, "Alpha"),
        L.package_ex(102, "Beta", "1=7;10=menu"),
        L.package_ex(104, "Delta", "2=V:\\Delta.vhd"),
        L.package_ex(201, "Echo", pkg_type=2),
        L.package_ex(202, "Foxtrot", "2=W:\\Foxtrot", pkg_type=2),  # type differs from the store's
        L.package_ex(203, "Golf"),  # in neither list: a default record without a path
    ]


# Every id of the extension list answers; the menu list's record wins over the
# store list's; a virtual-disk path wins over the package path.
VALID_ANSWERS = {
    101: "D:\\Games\\Alpha",
    102: "V:\\Beta",
    104: "V:\\Delta.vhd",
    201: "E:\\Store\\Echo",
    202: "W:\\Foxtrot",
    203: "",
}
VALID_ABSENT = [0, 103, 999, 4294967295]

# Extension file missing: the menu list's records, unmerged.
NO_EX_ANSWERS = {
    101: "D:\\Games\\Alpha",
    102: "V:\\Beta",
    103: "D:\\Games\\Gamma",
    104: "D:\\Games\\Delta",
}
NO_EX_ABSENT = [0, 201, 202, 203, 999]

# Menu list damaged: the extension list is merged onto the store list alone.
NO_MENU_ANSWERS = {
    101: "E:\\Store\\Alpha",
    102: "",
    104: "V:\\Delta.vhd",
    201: "E:\\Store\\Echo",
    202: "W:\\Foxtrot",
    203: "",
}
NO_MENU_ABSENT = [0, 103, 999]


def write_lists(data_dir, menu=True, ex=True, store=True):
    os.makedirs(data_dir, exist_ok=True)
    files = {
        "PkgMenuList.dat": (menu, menu_records),
        "PkgMenuListEx.dat": (ex, ex_records),
        "PkgStoreList.dat": (store, store_records),
    }
    for name, (wanted, records) in files.items():
        if wanted:
            with open(os.path.join(data_dir, name), "wb") as f:
                f.write(L.list_file(records()))


def write_seven(data_dir, tag):
    """Lists of one package, 7, whose path names the client view that holds them."""
    os.makedirs(data_dir)
    with open(os.path.join(data_dir, "PkgMenuList.dat"), "wb") as f:
        f.write(L.list_file([L.package(7, "Seven", "C:\\" + tag + "\\Seven")]))
    with open(os.path.join(data_dir, "PkgMenuListEx.dat"), "wb") as f:
        f.write(L.list_file([L.package_ex(7, "Seven")]))


def damage(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0x10]))


# ---------------------------------------------------------------------------
# Running programs natively or under wine64.

class Runner:
    def __init__(self, args):
        self.platform = args.platform
        self.lib = os.path.abspath(args.lib)
        self.view = os.path.abspath(args.view)
        self.host = os.path.abspath(args.host)
        self.examples = args.examples
        self.monitor = os.path.abspath(args.monitor) if args.monitor else None
        self.linked_hosts = [os.path.abspath(h) for h in args.linked_host]
        unload_host = getattr(args, "unload_host", None)  # other drivers build their own arguments
        self.unload_host = os.path.abspath(unload_host) if unload_host else None
        self.sanitized = getattr(args, "sanitized", False)
        self.env = dict(os.environ)
        if self.platform == "wine":
            self.wine = args.wine
            self.env.update(wine_env(args.prefix, args.wine_arch, args.wine))

    def command(self, exe, *args, uid=None):
        if self.platform == "wine":
            return [self.wine, exe] + list(args)
        if uid is not None:  # another user of the machine, with no groups of root's
            return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", exe] + list(args)
        return [exe] + list(args)

    def host_dir(self, workdir, program=None, name="host"):
        """A host directory of its own: pkgpath (or the program given) with the
        library beside it, so the daily log lands in this case's temporary
        directory."""
        program = program or self.host
        d = os.path.join(workdir, name)
        os.makedirs(d)
        host = os.path.join(d, os.path.basename(program))
        shutil.copy2(program, host)
        shutil.copy2(self.lib, os.path.join(d, os.path.basename(self.lib)))
        return host

    def view_dir(self, workdir, name="cv", exe_name=VIEW_NAME):
        d = os.path.join(workdir, name)
        os.makedirs(d)
        exe = os.path.join(d, exe_name)
        shutil.copy2(self.view, exe)
        return exe


class View:
    """A started client view program, stopped by its own process id."""

    def __init__(self, runner, exe, *args, uid=None):
        self.proc = subprocess.Popen(runner.command(exe, *args, uid=uid), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=runner.env)
        OWN_VIEWS.add(self.proc.pid)
        self.ready = self._wait_ready()
        m = re.search(r"pid=(\d+)", self.ready)
        self.reported_pid = int(m.group(1)) if m else None

    def _wait_ready(self):
        deadline = time.monotonic() + READY_TIMEOUT
        buf = b""
        fd = self.proc.stdout.fileno()
        while b"\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0:
                self.stop()
                raise Failure("client view program gave no ready line in %.0f s" % READY_TIMEOUT)
            readable, _, _ = select.select([fd], [], [], left)
            if not readable:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                err = self.proc.stderr.read().decode(errors="replace")
                self.proc.wait()
                raise Failure("client view program ended before it was ready (exit %s): %s"
                              % (self.proc.returncode, err.strip()))
            buf += chunk
        line = buf.split(b"\n", 1)[0].decode(errors="replace")
        if not line.startswith("HalvexView ready"):
            self.stop()
            raise Failure("unexpected first line from the client view program: %r" % line)
        return line

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
            except ProcessLookupError:
                pass
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


ANSWER = re.compile(r"^(\d+) (.*?)\r?$")


def parse_answers(out):
    found, absent = {}, set()
    for line in out.splitlines():
        m = ANSWER.match(line)
        if not m:
            continue  # log lines of the library share standard output
        pkg_id, text = int(m.group(1)), m.group(2)
        if text == "not found":
            absent.add(pkg_id)
        else:
            found[pkg_id] = text
    return found, absent


def end_process(proc):
    """A process a case started and may have left running: killed and reaped."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def run_host(runner, host, ids, *extra, uid=None, timeout=HOST_TIMEOUT):
    args = list(extra) + [str(i) for i in ids]
    proc = subprocess.run(runner.command(host, *args, uid=uid), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, env=runner.env, timeout=timeout)
    return proc.returncode, proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1")


def expect_answers(rc, out, err, answers, absent, what):
    found, not_found = parse_answers(out)
    diag = "\n--- host exit %d\n--- stdout\n%s--- stderr\n%s" % (rc, out, err)
    for pkg_id, path in answers.items():
        check(pkg_id in found, "%s: id %d not answered, expected %r%s" % (what, pkg_id, path, diag))
        check(found[pkg_id] == path, "%s: id %d answered %r, expected %r%s" % (what, pkg_id, found[pkg_id], path, diag))
    for pkg_id in absent:
        check(pkg_id in not_found, "%s: id %d should answer 0%s" % (what, pkg_id, diag))
    check(rc == (1 if absent else 0), "%s: host exit code %d, expected %d%s" % (what, rc, 1 if absent else 0, diag))


def ids_of(answers, absent):
    return list(answers) + list(absent)


def other_view_processes():
    """Native only: processes that the library would take for the client view
    program, so a stray one fails a case with a plain message."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            name = os.path.basename(os.readlink("/proc/%s/exe" % entry).replace(" (deleted)", ""))
        except OSError:
            try:
                with open("/proc/%s/comm" % entry) as f:
                    name = f.read().strip()
            except OSError:
                continue
        if name.lower() == VIEW_NAME.lower():
            found.append(int(entry))
    return found


# ---------------------------------------------------------------------------
# Sharing the machine. The library takes any process of the client view's
# name for the client view, so a HalvexView.exe that another checkout's tests
# or a forgotten demo started changes a case's answers.

ISOLATED_ENV = "HALVEX_E2E_ISOLATED"
OWN_VIEWS = set()  # the client views this run started, by process id


def isolation_prefix():
    """Native runs as root: the command prefix that runs a command in a PID
    namespace of its own, with its own /proc and /dev/shm (where the live
    channels lie), so the library finds only this run's processes and
    channels. None where that cannot be had: not root, no unshare, or a
    container that forbids new namespaces."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return None
    # --kill-child: a run stopped from outside (a test timeout) takes its
    # namespace, and every process in it, along.
    prefix = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "--", "sh", "-c",
              'mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm && exec "$@"', "isolated"]
    try:
        probe = subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return prefix if probe.returncode == 0 else None


def run_isolated(command):
    """COMMAND's exit code, run in a namespace of its own (isolation_prefix);
    None where none can be had, or this process already runs in one."""
    prefix = None if os.environ.get(ISOLATED_ENV) else isolation_prefix()
    if prefix is None:
        return None
    sys.stdout.flush()
    return subprocess.run(prefix + command, env=dict(os.environ, **{ISOLATED_ENV: "1"})).returncode


def foreign_views(runner):
    """Client views on this machine that this run did not start, as
    "pid N (path)" texts; none on wine (its own prefix) or in a namespace."""
    if runner.platform != "native" or os.environ.get(ISOLATED_ENV):
        return set()
    found = set()
    for pid in other_view_processes():
        if pid in OWN_VIEWS:
            continue
        try:
            path = os.readlink("/proc/%d/exe" % pid)
        except OSError:
            path = "executable unreadable"
        found.add("pid %d (%s)" % (pid, path))
    return found


# ---------------------------------------------------------------------------
# The cases. Each gets the runner and a fresh temporary directory.

def case_smoke(runner, work):
    """The host loads the library, resolves both exports (by ordinal and by
    name where the system has ordinals, and finds them the same), calls both,
    and unloads it; a library that is not there is a plain error."""
    host = runner.host_dir(work)
    rc, out, err = run_host(runner, host, [1, 2], "--reset")
    expect_answers(rc, out, err, {}, [1, 2], "smoke")
    check("Reset: no answer changed" in out, "Reset was not called:\n" + out + err)
    # No client view runs here: the one line allowed says so, nothing else.
    others = [l for l in err.splitlines() if l.strip() and not l.startswith("pkgpath: no id was found")]
    check(not others, "unexpected standard error output:\n" + err)
    rc, out, err = run_host(runner, host, [1], "--lib", "NoSuchLibrary.dll")
    check(rc == 2 and "cannot load" in err, "a missing library gave exit %d:\n%s%s" % (rc, out, err))


def case_not_running(runner, work):
    if runner.platform == "native":
        strays = other_view_processes()
        check(not strays, "another %s is running (pid %s); stop it and run again" % (VIEW_NAME, strays))
    host = runner.host_dir(work)
    ids = list(VALID_ANSWERS) + VALID_ABSENT
    rc, out, err = run_host(runner, host, ids, "--reset")
    expect_answers(rc, out, err, {}, ids, "client view not running")


def run_valid(runner, work, host, what):
    """Runs the host over the valid lists with a client view program; checks
    its answers and returns its output and the client view's executable."""
    exe = runner.view_dir(work)
    write_lists(os.path.join(os.path.dirname(exe), "data"))
    view = View(runner, exe, "--no-write")
    try:
        rc, out, err = run_host(runner, host, ids_of(VALID_ANSWERS, VALID_ABSENT))
    finally:
        view.stop()
    expect_answers(rc, out, err, VALID_ANSWERS, VALID_ABSENT, what)
    return out, exe


def case_valid(runner, work):
    _, exe = run_valid(runner, work, runner.host_dir(work), "valid lists")
    # The working copies are taken beside the list files, never elsewhere.
    data = os.path.join(os.path.dirname(exe), "data")
    check(os.path.exists(os.path.join(data, "PkgMenuList.dat_")), "no working copy of the menu list")
    check(not os.path.exists(os.path.join(data, "PkgMenuListEx.dat_")), "the extension list was copied")


def case_reset_after_load(runner, work):
    host = runner.host_dir(work)
    exe = runner.view_dir(work)
    data = os.path.join(os.path.dirname(exe), "data")
    write_lists(data)
    view = View(runner, exe, "--no-write")
    try:
        ids = ids_of(VALID_ANSWERS, VALID_ABSENT)
        proc = subprocess.Popen(runner.command(host, "--reset", "--pause-before-reset", *map(str, ids)),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=runner.env)
        try:
            first = b""
            deadline = time.monotonic() + HOST_TIMEOUT
            while b"waiting before Reset" not in first:
                check(time.monotonic() < deadline, "host never reached Reset")
                readable, _, _ = select.select([proc.stdout], [], [], 1.0)
                if readable:
                    chunk = os.read(proc.stdout.fileno(), 4096)
                    check(chunk, "host ended before Reset: %r" % first)
                    first += chunk
            # A library that reloaded on Reset would now see a different catalogue.
            with open(os.path.join(data, "PkgMenuListEx.dat"), "wb") as f:
                f.write(L.list_file([L.package_ex(999, "Changed", "2=X:\\Changed")]))
            for name in ("PkgMenuList.dat_", "PkgStoreList.dat_"):
                if os.path.exists(os.path.join(data, name)):
                    os.remove(os.path.join(data, name))
            rest, err = proc.communicate(b"\n", timeout=HOST_TIMEOUT)
        finally:
            end_process(proc)
    finally:
        view.stop()
    out = (first + rest).decode("latin-1")
    err = err.decode("latin-1")
    check("Reset: no answer changed" in out, "answers changed after Reset (exit %d)\n%s%s" % (proc.returncode, out, err))
    expect_answers(proc.returncode, out, err, VALID_ANSWERS, VALID_ABSENT, "after Reset")


def case_refresh(runner, work):
    """A running host sees lists changed after its load through RefreshPkgList
    (pkgpath --refresh), without unloading the library: 7 moves, 8 comes, and
    a refresh with nothing changed answers 0 and changes no answer. pkgpath
    resolves the export by name and by ordinal 3 and requires the same
    function."""
    host = runner.host_dir(work)
    exe = runner.view_dir(work)
    data = os.path.join(os.path.dirname(exe), "data")
    os.makedirs(data)
    first_answers, _ = reload_lists(data, 2)  # 7 only
    view = View(runner, exe, "--no-write")
    try:
        proc = subprocess.Popen(runner.command(host, "--refresh", "7", "8"), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=runner.env)
        try:
            first = read_until(proc, proc.stdout, lambda t: "8 not found" in t, HOST_TIMEOUT)
            check("7 %s" % first_answers[7] in first, "before the refresh: %r" % first)
            answers, _ = reload_lists(data, 3)  # 7 moved, 8 added
            rest, err = proc.communicate(b"\n\n", timeout=HOST_TIMEOUT)
        finally:
            end_process(proc)
    finally:
        view.stop()
    out = rest.decode("latin-1").replace("\r", "")
    err = err.decode("latin-1")
    rounds = out.split("refresh ")[1:]
    check(len(rounds) == 2, "two refreshes expected (exit %d):\n%s%s" % (proc.returncode, out, err))
    check(rounds[0].startswith("1\n"), "the first refresh did not publish:\n%s%s" % (out, err))
    check(rounds[1].startswith("0\n"), "the second refresh found something changed:\n%s%s" % (out, err))
    for text in rounds:
        for pkg_id, path in answers.items():
            check("%d %s\n" % (pkg_id, path) in text, "id %d after the refresh:\n%s%s" % (pkg_id, out, err))
    check(proc.returncode == 0, "exit %d:\n%s%s" % (proc.returncode, out, err))


def case_missing_ex(runner, work):
    host = runner.host_dir(work)
    exe = runner.view_dir(work)
    write_lists(os.path.join(os.path.dirname(exe), "data"), ex=False)
    view = View(runner, exe)
    try:
        rc, out, err = run_host(runner, host, ids_of(NO_EX_ANSWERS, NO_EX_ABSENT))
    finally:
        view.stop()
    expect_answers(rc, out, err, NO_EX_ANSWERS, NO_EX_ABSENT, "extension list missing")


def case_damaged_menu(runner, work):
    host = runner.host_dir(work)
    exe = runner.view_dir(work)
    data = os.path.join(os.path.dirname(exe), "data")
    write_lists(data)
    damage(os.path.join(data, "PkgMenuList.dat"), 4 + 8)  # a byte of the first record's name
    view = View(runner, exe)
    try:
        rc, out, err = run_host(runner, host, ids_of(NO_MENU_ANSWERS, NO_MENU_ABSENT))
    finally:
        view.stop()
    expect_answers(rc, out, err, NO_MENU_ANSWERS, NO_MENU_ABSENT, "menu list damaged")
    check("CRC error" in out, "no CRC error line for the damaged menu list:\n" + out)


def case_two_views(runner, work):
    host = runner.host_dir(work)
    exes = []
    for tag in ("first", "second"):
        exe = runner.view_dir(work, tag)
        write_seven(os.path.join(os.path.dirname(exe), "data"), tag)
        exes.append((tag, exe))
    views = []
    try:
        for tag, exe in exes:
            views.append((tag, View(runner, exe)))
        rc, out, err = run_host(runner, host, [7])
    finally:
        for _, view in views:
            view.stop()
    # Only the first process of the snapshot counts. On Linux the snapshot is
    # in ascending process id order (ids wrap, so the later one may be lower);
    # wine's server lists processes in the order they were created, whatever
    # ids it handed out (it reuses freed ones).
    if runner.platform == "native":
        first = min(views, key=lambda v: v[1].proc.pid)[0]
    else:
        first = "first"
    expect_answers(rc, out, err, {7: "C:\\%s\\Seven" % first}, [], "two client view programs")


def case_name_case(runner, work):
    host = runner.host_dir(work)
    exe = runner.view_dir(work, exe_name="halvexview.EXE")
    write_lists(os.path.join(os.path.dirname(exe), "data"))
    view = View(runner, exe)
    try:
        rc, out, err = run_host(runner, host, ids_of(VALID_ANSWERS, VALID_ABSENT))
    finally:
        view.stop()
    expect_answers(rc, out, err, VALID_ANSWERS, VALID_ABSENT, "name in other letter case")


def case_longer_name(runner, work):
    if runner.platform == "native":
        strays = other_view_processes()
        check(not strays, "another %s is running (pid %s); stop it and run again" % (VIEW_NAME, strays))
    host = runner.host_dir(work)
    exe = runner.view_dir(work, exe_name="MyHalvexView.exe")
    write_lists(os.path.join(os.path.dirname(exe), "data"))
    view = View(runner, exe)
    try:
        ids = list(VALID_ANSWERS)
        rc, out, err = run_host(runner, host, ids)
    finally:
        view.stop()
    expect_answers(rc, out, err, {}, ids, "a longer name that contains the client view's")


def case_daily_log(runner, work):
    host = runner.host_dir(work)
    exe = runner.view_dir(work)
    write_lists(os.path.join(os.path.dirname(exe), "data"))
    view = View(runner, exe)
    try:
        rc, out, err = run_host(runner, host, ids_of(VALID_ANSWERS, []))
    finally:
        view.stop()
    expect_answers(rc, out, err, VALID_ANSWERS, [], "valid lists")
    log_dir = os.path.join(os.path.dirname(host), "Log")
    check(os.path.isdir(log_dir), "no Log directory beside the host")
    stem = os.path.splitext(os.path.basename(host))[0].lower()
    names = sorted(os.listdir(log_dir))
    if not names:
        raise Skip("the Log directory is empty: daily file output is not built")
    # The date is the local date of the run; a run across midnight may give either.
    dates = {datetime.date.today().strftime("%Y%m%d")}
    expected = ["%s%s.log" % (stem, d) for d in dates]
    daily = [n for n in names if n in expected]
    check(daily, "no daily file %s in %s: %s" % (expected, log_dir, names))
    with open(os.path.join(log_dir, daily[0]), "rb") as f:
        text = f.read().decode("latin-1")
    check("CopyRightFile succeed" in text, "the daily file lacks the load's lines:\n" + text)
    check("\r\n" in text, "the daily file is not in text mode (no CR LF line ends)")


# Lines that only a failed load writes.
FAILURE_LINES = ("LoadVLFFromFile FAIDED", "CRC error", "decode error", "LoadVLFFromFile Exception", "CopyRightFile Failed!")
BUSY_RECORDS = 100000
# Rounds per host count; HALVEX_BUSY_ROUNDS asks for more (or fewer) by hand.
BUSY_ROUNDS = {"native": 6, "wine": 2}


def busy_lists(data_dir, n=BUSY_RECORDS):
    """Lists large enough that loads overlap: n menu records (ids 1..n), n
    store records (ids 1000001..), and an extension list that keeps every
    even menu id (some with a virtual disk), takes every store id, and names
    one id in neither list. A host that missed the extension list answers
    the odd menu ids; one that missed the store list answers the store ids
    without paths."""
    menu = [L.package(i, "M%d" % i, "D:\\M\\%d" % i) for i in range(1, n + 1)]
    store = [L.package(1000000 + i, "S%d" % i, "E:\\S\\%d" % i, pkg_type=1) for i in range(1, n + 1)]
    ex = [L.package_ex(i, "M%d" % i, "2=V:\\%d" % i if i % 6 == 0 else "") for i in range(2, n + 1, 2)]
    ex += [L.package_ex(1000000 + i, "S%d" % i, pkg_type=1) for i in range(1, n + 1, 2)]
    ex.append(L.package_ex(5000000, "Nowhere"))
    os.makedirs(data_dir, exist_ok=True)
    for name, records in (("PkgMenuList.dat", menu), ("PkgMenuListEx.dat", ex), ("PkgStoreList.dat", store)):
        with open(os.path.join(data_dir, name), "wb") as f:
            f.write(L.list_file(records))
    step = max(1, n // 150)
    ids = sorted(set(list(range(1, n + 1, step)) + list(range(2, n + 1, step)) +
                     [1000000 + i for i in range(1, n + 1, step)] + [1000000 + i for i in range(2, n + 1, step)] +
                     [5000000, 0, n + 1, 4294967295]))
    expected = {}
    for i in ids:
        if 1 <= i <= n:
            expected[i] = None if i % 2 else ("V:\\%d" % i if i % 6 == 0 else "D:\\M\\%d" % i)
        elif 1000000 < i <= 1000000 + n:
            expected[i] = "E:\\S\\%d" % (i - 1000000) if i % 2 else None
        elif i == 5000000:
            expected[i] = ""
        else:
            expected[i] = None
    return ids, expected


def busy_hosts(runner, work, counts):
    """Hosts started together load the same lists: each must answer as a
    quiet host does, and log no failure."""
    exe = runner.view_dir(work)
    data = os.path.join(os.path.dirname(exe), "data")
    ids, expected = busy_lists(data)
    hosts = [runner.host_dir(os.path.join(work, "h%d" % k)) for k in range(max(counts))]
    view = View(runner, exe, "--no-write")
    failures = []
    rounds = int(os.environ.get("HALVEX_BUSY_ROUNDS", BUSY_ROUNDS[runner.platform]))
    try:
        rc, out, err = run_host(runner, hosts[0], ids)
        found, absent = parse_answers(out)
        for i, path in expected.items():
            got = found.get(i) if i not in absent else None
            check(got == path, "quiet host: id %d answered %r, expected %r" % (i, got, path))
        check(not [l for l in out.splitlines() if any(f in l for f in FAILURE_LINES)],
              "quiet host logged a failure:\n" + out)
        quiet = (found, absent)
        for count in counts:
            for r in range(rounds):
                procs = [subprocess.Popen(runner.command(h, *map(str, ids)), stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=runner.env)
                         for h in hosts[:count]]
                for k, proc in enumerate(procs):
                    out, err = proc.communicate(timeout=HOST_TIMEOUT)
                    out = out.decode("latin-1")
                    bad = [l for l in out.splitlines() if any(f in l for f in FAILURE_LINES)]
                    answers = parse_answers(out)
                    if answers != quiet or bad:
                        diff = [i for i in ids if (answers[0].get(i), i in answers[1]) != (quiet[0].get(i), i in quiet[1])]
                        failures.append("%d hosts, round %d, host %d: %d answers differ (first ids %s); failure lines %s"
                                        % (count, r + 1, k + 1, len(diff), diff[:5], bad[:3]))
    finally:
        view.stop()
    print("busy hosts: %s hosts x %d rounds, %d host runs differed" % ("/".join(map(str, counts)), rounds, len(failures)))
    check(not failures, "\n".join(failures[:8] + (["..."] if len(failures) > 8 else [])))


def case_busy_hosts(runner, work):
    busy_hosts(runner, work, [2, 4])


LOG_LINE = re.compile(r"^\[\d\d:\d\d:\d\d\.\d\d\d\]\|\[[0-9a-f]{4,}\]\|\[(\w+)\]\|")


def read_until(proc, stream, pred, timeout):
    """Reads a child's stream until pred(text so far) holds or the time ends."""
    deadline = time.monotonic() + timeout
    buf = b""
    fd = stream.fileno()
    while not pred(buf.decode("latin-1")):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        readable, _, _ = select.select([fd], [], [], left)
        if not readable:
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        buf += chunk
    return buf.decode("latin-1")


def case_live_channel(runner, work):
    """A monitor following the host's channel sees every line the host logs,
    in order, with its level, while the host runs."""
    if not runner.monitor:
        raise Skip("no monitor given")
    host = runner.host_dir(work)
    exe = runner.view_dir(work)
    write_lists(os.path.join(os.path.dirname(exe), "data"))
    view = View(runner, exe, "--no-write")
    stem = os.path.splitext(os.path.basename(host))[0].lower()
    mon = subprocess.Popen(runner.command(runner.monitor, "--color=never", "--timeout", "120", stem),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=runner.env)
    try:
        # Before any host the monitor waits for the channel, and then shows it from its first line.
        started = lambda t: "following" in t or "waiting for host" in t
        ready = read_until(mon, mon.stderr, started, READY_TIMEOUT)
        check(started(ready), "the monitor did not start: %r" % ready)
        # The host holds its channel at its pause until the monitor follows it:
        # on Windows the objects go with their last handle, which the host's
        # unload now closes, so a monitor must attach while the host lives.
        ids = [str(i) for i in ids_of(VALID_ANSWERS, VALID_ABSENT)]
        proc = subprocess.Popen(runner.command(host, "--reset", "--pause-before-reset", *ids), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.PIPE, env=runner.env)
        try:
            first = read_until(proc, proc.stdout, lambda t: "waiting before Reset" in t, READY_TIMEOUT)
            if "following" not in ready:
                ready += read_until(mon, mon.stderr, lambda t: "following" in t, READY_TIMEOUT)
            check("following" in ready, "the monitor never followed the host's channel: %r" % ready)
            rest, err = proc.communicate(input=b"\n", timeout=HOST_TIMEOUT)
        finally:
            end_process(proc)
        rc, out, err = proc.returncode, first + rest.decode("latin-1"), err.decode("latin-1")
        expect_answers(rc, out, err, VALID_ANSWERS, VALID_ABSENT, "valid lists, monitored")
        logged = [l.rstrip("\r") for l in out.splitlines() if LOG_LINE.match(l)]
        check(len(logged) >= 5, "the host logged too few lines:\n" + out)
        seen = read_until(mon, mon.stdout, lambda t: len([l for l in t.splitlines() if LOG_LINE.match(l)]) >= len(logged),
                          30)
    finally:
        if mon.poll() is None:
            os.kill(mon.pid, signal.SIGTERM)
        try:
            mon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(mon.pid, signal.SIGKILL)
            mon.wait(timeout=10)
        mon.stdout.close()
        mon.stderr.close()
        view.stop()
    followed = [l.rstrip("\r") for l in seen.splitlines() if LOG_LINE.match(l)]
    check(followed == logged, "the monitor's lines differ from the host's:\n--- host\n%s\n--- monitor\n%s"
          % ("\n".join(logged), "\n".join(followed)))
    print("live_channel: %d lines followed" % len(followed))
    levels = {LOG_LINE.match(l).group(1) for l in followed}
    check("Info" in levels, "no Info line came through the channel: %s" % sorted(levels))


def deep_dir(base, length):
    """Makes and returns a directory under base whose path has at least `length` bytes."""
    d = base
    n = 0
    while len(d) < length:
        d = os.path.join(d, "%02d" % n + "x" * 98)
        n += 1
    os.makedirs(d)
    return d


def case_long_paths(runner, work):
    """A path that does not fit its buffer is no path: a client view beyond
    260 bytes is not found (its cut path named a parent folder, whose data
    was loaded), and a host beyond 512 bytes writes no daily file (its cut
    path named a parent folder's Log)."""
    if runner.platform != "native":
        raise Skip("native only: wine starts no program beyond the Windows path limit")
    strays = other_view_processes()
    check(not strays, "another %s is running (pid %s); stop it and run again" % (VIEW_NAME, strays))
    ids = list(VALID_ANSWERS)

    view_dir = deep_dir(os.path.join(work, "cv"), 300)
    exe = os.path.join(view_dir, VIEW_NAME)
    shutil.copy2(runner.view, exe)
    write_lists(os.path.join(view_dir, "data"))
    cut = exe[:259]  # what a 260-byte buffer held, a backslash for each slash
    decoy = cut[:cut.rfind("/")]
    write_lists(os.path.join(decoy, "data"))
    host = runner.host_dir(work)
    view = View(runner, exe, "--no-write")
    try:
        rc, out, err = run_host(runner, host, ids)
    finally:
        view.stop()
    expect_answers(rc, out, err, {}, ids, "client view beyond 260 bytes")
    check("first module error.Error code:122" in out, "no Trace line for the path that does not fit:\n" + out)

    host_dir = deep_dir(os.path.join(work, "host-deep"), 600)
    host = os.path.join(host_dir, os.path.basename(runner.host))
    lib = os.path.join(host_dir, os.path.basename(runner.lib))
    shutil.copy2(runner.host, host)
    shutil.copy2(runner.lib, lib)
    # The folder a 512-byte buffer's cut path would name holds a read-only
    # deleted-package list, which is not this host's to touch.
    cut = host[:511]
    foreign = os.path.join(cut[:cut.rfind("/")], "Data", "PkgDeleted.ini")
    os.makedirs(os.path.dirname(foreign))
    with open(foreign, "w") as f:
        f.write("[deleted]\n")
    os.chmod(foreign, 0o444)
    exe = runner.view_dir(work, "cv2")
    write_lists(os.path.join(os.path.dirname(exe), "data"))
    view = View(runner, exe, "--no-write")
    try:
        rc, out, err = run_host(runner, host, ids, "--lib", lib)
    finally:
        view.stop()
    expect_answers(rc, out, err, VALID_ANSWERS, [], "host beyond 512 bytes")
    check(os.stat(foreign).st_mode & 0o777 == 0o444, "the attributes of %s were reset" % foreign)
    logs = [os.path.join(d, "Log") for d, subdirs, _ in os.walk(os.path.join(work, "host-deep")) if "Log" in subdirs]
    check(not logs, "a Log directory was made for a host path that does not fit: %s" % logs)


def unused_uid():
    """A user id with no account and no process on this machine."""
    busy = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                busy.add(os.stat("/proc/" + entry).st_uid)
            except OSError:
                pass
    for uid in range(47000, 48000):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            if uid not in busy:
                return uid
    raise Skip("no unused user id in 47000-47999")


def chown_tree(path, uid):
    for d, subdirs, files in os.walk(path):
        os.chown(d, uid, uid)
        for name in files:
            os.chown(os.path.join(d, name), uid, uid)


def case_two_users(runner, work):
    """Processes of another user come first: one that only calls itself
    HalvexView.exe (its process name, which any process can set) and that
    user's real client view. This user's host cannot read their executables;
    it takes its own client view, found after them."""
    if runner.platform != "native":
        raise Skip("native only: the second user is a Linux user id")
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        raise Skip("needs root and setpriv to run the host as a second user")
    uid = unused_uid()
    os.chmod(work, 0o755)
    exes = {}
    for tag in ("root", "user"):
        exe = runner.view_dir(work, tag)
        write_seven(os.path.join(os.path.dirname(exe), "data"), tag)
        exes[tag] = exe
    host_parent = os.path.join(work, "user-host")
    os.makedirs(host_parent)
    host = runner.host_dir(host_parent)
    chown_tree(os.path.dirname(exes["user"]), uid)
    chown_tree(host_parent, uid)

    named = subprocess.Popen([sys.executable, "-c", "import sys, time\n"
                              "open('/proc/self/comm', 'w').write('%s')\n"
                              "print('named', flush=True)\n"
                              "time.sleep(120)" % VIEW_NAME],
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    views = []
    try:
        check(named.stdout.readline().strip() == b"named", "the named process did not start")
        views.append(View(runner, exes["root"]))
        views.append(View(runner, exes["user"], uid=uid))
        rc, out, err = run_host(runner, host, [7], uid=uid)
    finally:
        for view in views:
            view.stop()
        named.kill()
        named.wait()
        named.stdout.close()
    if not (named.pid < views[0].proc.pid < views[1].proc.pid):
        print("two_users: process ids wrapped; the other user's processes did not all come first")
    expect_answers(rc, out, err, {7: "C:\\user\\Seven"}, [], "host of the second user")


def case_foreign_channel(runner, work):
    """Channel objects that another user made first, writable by everyone: the
    host leaves its channel off, answers as ever, still logs to its console and
    daily file, and leaves the planted objects as they were."""
    if runner.platform != "native":
        raise Skip("the objects are POSIX shared memory on the native platform only")
    setpriv = shutil.which("setpriv")
    if os.geteuid() != 0 or not setpriv:
        raise Skip("needs root and setpriv to act as a second user")
    uid = unused_uid()
    # A channel of its own: other runs on this machine use pkgpath's.
    stem = "pkgforeign%d" % os.getpid()
    host = os.path.join(os.path.dirname(runner.host_dir(work)), stem)
    os.rename(os.path.join(os.path.dirname(host), os.path.basename(runner.host)), host)
    planted = {"/dev/shm/Global.%s.mem" % stem: 131072, "/dev/shm/Global.%s.evt" % stem: 4}
    plant = ("import os, sys\n"
             "for path, size in zip(sys.argv[1::2], sys.argv[2::2]):\n"
             "    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)\n"
             "    os.fchmod(fd, 0o666)\n"
             "    os.write(fd, b'\\x5a' * int(size))\n"
             "    os.close(fd)\n")
    args = [a for path, size in planted.items() for a in (path, str(size))]
    try:
        subprocess.run([setpriv, "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", sys.executable, "-c",
                        plant] + args, check=True, stdin=subprocess.DEVNULL, timeout=60)
        out, _ = run_valid(runner, work, host, "channel planted by another user")
        logged = [l for l in out.splitlines() if LOG_LINE.match(l)]
        check(len(logged) >= 5, "the host's console lost its log lines:\n" + out)
        log_dir = os.path.join(os.path.dirname(host), "Log")
        daily = os.path.join(log_dir, "%s%s.log" % (stem, datetime.date.today().strftime("%Y%m%d")))
        check(os.path.exists(daily), "no daily file: %s" % (os.listdir(log_dir) if os.path.isdir(log_dir) else "no Log"))
        with open(daily, "rb") as f:
            check(f.read().count(b"\r\n") >= len(logged), "the daily file lacks the host's lines")
        for path, size in planted.items():
            st = os.stat(path)
            check(st.st_uid == uid and (st.st_mode & 0o7777) == 0o666,
                  "%s changed owner or mode: uid %d, mode %o" % (path, st.st_uid, st.st_mode & 0o7777))
            with open(path, "rb") as f:
                check(f.read() == b"\x5a" * size, "the host wrote into %s" % path)
    finally:
        for path in planted:
            if os.path.exists(path):
                os.remove(path)


def case_sample(runner, work):
    if not runner.examples or not os.path.exists(os.path.join(runner.examples, "expected.json")):
        raise Skip("no examples/expected.json")
    with open(os.path.join(runner.examples, "expected.json")) as f:
        expected = json.load(f)
    answers, absent = sample_expectations(expected)
    host = runner.host_dir(work)
    exe = runner.view_dir(work)
    view = View(runner, exe, "--write-sample")
    try:
        rc, out, err = run_host(runner, host, ids_of(answers, absent))
    finally:
        view.stop()
    expect_answers(rc, out, err, answers, absent, "shipped sample")


def case_linked_host(runner, work):
    """Hosts linked to the library through its import libraries (Reset by its
    decorated name, no run-time lookup) load it at start and answer with the
    client view program running."""
    if not runner.linked_hosts:
        raise Skip("no linked hosts given")
    exe = runner.view_dir(work)
    write_lists(os.path.join(os.path.dirname(exe), "data"))
    view = View(runner, exe, "--no-write")
    try:
        for n, program in enumerate(runner.linked_hosts):
            name = os.path.basename(program)
            host = runner.host_dir(work, program, "host%d" % n)
            rc, out, err = run_host(runner, host, ids_of(VALID_ANSWERS, VALID_ABSENT))
            check("Reset called" in out, "%s did not call Reset (exit %d):\n%s%s" % (name, rc, out, err))
            expect_answers(rc, out, err, VALID_ANSWERS, VALID_ABSENT, name)
            print("%s: %d answers" % (name, len(VALID_ANSWERS) + len(VALID_ABSENT)))
    finally:
        view.stop()


UNLOAD_RECORDS = 20000  # enough that freeing the catalogue takes a while
UNLOAD_THREADS = 3


def unload_host_setup(runner, work):
    """The unload host with a copy of the library beside it, and a client view
    whose data directory is still empty: (host, lib, view exe, data dir)."""
    d = os.path.join(work, "host")
    os.makedirs(d)
    host = os.path.join(d, os.path.basename(runner.unload_host))
    shutil.copy2(runner.unload_host, host)
    lib = os.path.join(d, os.path.basename(runner.lib))
    shutil.copy2(runner.lib, lib)
    exe = runner.view_dir(work)
    data = os.path.join(os.path.dirname(exe), "data")
    os.makedirs(data)
    return host, lib, exe, data


def case_unload_exit(runner, work):
    """The host returns from main while three of its threads keep asking: the
    library unloads during the process's exit under their lookups. Each answer
    must be the right path or 0, and nothing freed may be read (the sanitizer
    builds run this case too)."""
    if runner.platform != "native" or not runner.unload_host:
        raise Skip("needs the native unload host")
    host, lib, exe, data = unload_host_setup(runner, work)
    ids = range(1, UNLOAD_RECORDS + 1)
    for name, records in (("PkgMenuList.dat", [L.package(i, "P%d" % i, "D:\\Unload\\%d" % i) for i in ids]),
                          ("PkgMenuListEx.dat", [L.package_ex(i, "P%d" % i) for i in ids]),
                          ("PkgStoreList.dat", [])):
        with open(os.path.join(data, name), "wb") as f:
            f.write(L.list_file(records))
    asked = list(range(1, UNLOAD_RECORDS + 1, 199))
    answers = {i: "D:\\Unload\\%d" % i for i in asked}
    absent = [0, UNLOAD_RECORDS + 1]
    view = View(runner, exe, "--no-write")
    try:
        proc = subprocess.run(runner.command(host, "--lib", lib, "--threads", str(UNLOAD_THREADS),
                                             *[str(i) for i in asked + absent]),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              env=runner.env, timeout=HOST_TIMEOUT)
    finally:
        view.stop()
    out, err = proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1")
    diag = "\n--- host exit %d\n--- stdout\n%s--- stderr\n%s" % (proc.returncode, out[-3000:], err[-6000:])
    check(proc.returncode == 0, "the host did not end cleanly" + diag)
    # A report from a thread while the process exits may not change its exit code.
    check("Sanitizer" not in err, "a sanitizer report" + diag)
    check("asking on %d threads" % UNLOAD_THREADS in out, "the threads never asked" + diag)
    found, not_found = parse_answers(out)
    for pkg_id, path in answers.items():
        check(found.get(pkg_id) == path, "id %d answered %r, expected %r%s" % (pkg_id, found.get(pkg_id), path, diag))
    for pkg_id in absent:
        check(pkg_id in not_found, "id %d should answer 0%s" % (pkg_id, diag))


RELOAD_CYCLES = 200
RELOAD_BASELINE = 20  # cycles before the counts are taken as the baseline: first loads settle the run time
# What the process may hold more at the end than at the baseline: a fixed
# allowance for the system's own caches, far below one cycle's worth of
# growth times the cycles that follow (a leak of one handle, mapping or
# 128 KiB channel block per cycle shows as 180 of them).
RELOAD_ALLOWANCE = {"files": 2, "maps": 4, "handles": 4, "tls": 2, "bytes": 1 << 20, "heap": 64 << 10}

def reload_lists(data, cycle):
    """The lists of one cycle, and what a load must answer from them: 7's path
    names the cycle, 8 is there on odd cycles only."""
    menu = [L.package(7, "Seven", "C:\\Reload\\%d\\Seven" % cycle)]
    ex = [L.package_ex(7, "Seven")]
    if cycle % 2:
        menu.append(L.package(8, "Eight", "C:\\Reload\\%d\\Eight" % cycle))
        ex.append(L.package_ex(8, "Eight"))
    for name, records in (("PkgMenuList.dat", menu), ("PkgMenuListEx.dat", ex), ("PkgStoreList.dat", [])):
        with open(os.path.join(data, name), "wb") as f:
            f.write(L.list_file(records))
    answers = {7: "C:\\Reload\\%d\\Seven" % cycle}
    if cycle % 2:
        answers[8] = "C:\\Reload\\%d\\Eight" % cycle
    return answers, ([] if cycle % 2 else [8]) + [999]


def case_reload(runner, work):
    """A host that sees changed lists by unloading and loading the library
    again, 200 times, the lists rewritten between loads: every load answers
    from the lists as they are then, and what the process holds of the system
    (open files and mappings on Linux, handles under wine; memory everywhere)
    stays flat instead of growing with the cycles."""
    if not runner.unload_host:
        raise Skip("needs the unload host")
    host, lib, exe, data = unload_host_setup(runner, work)
    expected = reload_lists(data, 1)
    # A Windows host finds the library beside its executable by name.
    lib_arg = lib if runner.platform == "native" else os.path.basename(lib)
    view = View(runner, exe, "--no-write")
    counts = {}
    try:
        proc = subprocess.Popen(runner.command(host, "--lib", lib_arg, "--cycles", str(RELOAD_CYCLES), "--step",
                                               "7", "8", "999"),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=runner.env)
        try:
            for cycle in range(1, RELOAD_CYCLES + 1):
                done = re.compile(r"^resources %d .*\n" % cycle, re.M)
                text = read_until(proc, proc.stdout, lambda t: done.search(t) is not None, HOST_TIMEOUT)
                lines = text.replace("\r", "").split("\n")
                res = [l for l in lines if l.startswith("resources %d " % cycle)]
                diag = "\n--- stdout of cycle %d\n%s" % (cycle, text[-3000:])
                if not res and proc.poll() is not None:
                    diag += "\n--- stderr\n" + proc.stderr.read().decode("latin-1")[-3000:]
                check(res, "cycle %d: the host gave no resource counts (exit %s)%s" % (cycle, proc.poll(), diag))
                found, absent = parse_answers(text)
                answers, zero = expected
                for pkg_id, path in answers.items():
                    check(found.get(pkg_id) == path, "cycle %d: id %d answered %r, expected %r%s"
                          % (cycle, pkg_id, found.get(pkg_id), path, diag))
                for pkg_id in zero:
                    check(pkg_id in absent, "cycle %d: id %d should answer 0%s" % (cycle, pkg_id, diag))
                counts[cycle] = {k: int(v) for k, v in (f.split("=") for f in res[0].split()[2:])}
                if cycle < RELOAD_CYCLES:
                    expected = reload_lists(data, cycle + 1)
                    proc.stdin.write(b"\n")
                    proc.stdin.flush()
            proc.stdin.close()
            proc.wait(timeout=HOST_TIMEOUT)
            err = proc.stderr.read().decode("latin-1")
            check(proc.returncode == 0, "the host ended with exit %d:\n%s" % (proc.returncode, err[-3000:]))
        finally:
            end_process(proc)
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                if stream and not stream.closed:
                    stream.close()
    finally:
        view.stop()
    base, last = counts[RELOAD_BASELINE], counts[RELOAD_CYCLES]
    print("reload: after cycle 1 %s" % counts[1])
    print("reload: after cycle %d %s" % (RELOAD_BASELINE, base))
    print("reload: after cycle %d %s" % (RELOAD_CYCLES, last))
    for key, allowance in RELOAD_ALLOWANCE.items():
        if base.get(key, -1) < 0:
            continue  # this system has no such count
        if runner.sanitized and key != "files":
            print("reload: %s not counted: the sanitizers' allocators keep what is freed" % key)
            continue
        peak = max(c[key] for n, c in counts.items() if n >= RELOAD_BASELINE)
        check(peak - base[key] <= allowance,
              "%s grew from %d after cycle %d to %d (peak %d) after cycle %d: more than %d"
              % (key, base[key], RELOAD_BASELINE, last[key], peak, RELOAD_CYCLES, allowance))


def sample_expectations(expected):
    """The sample's answers: {id: path} and the ids that answer 0.

    Exactly the file's two keys: a renamed or missing one must fail here, not
    quietly check nothing."""
    check(sorted(expected) == ["answers", "zero"],
          "expected.json holds the keys %s, not exactly answers and zero" % sorted(expected))
    answers = {int(k): v for k, v in expected["answers"].items()}
    return answers, [int(i) for i in expected["zero"]]


def timed_host(runner, host, ids, timeout=HOST_TIMEOUT):
    start = time.monotonic()
    rc, out, err = run_host(runner, host, ids, timeout=timeout)
    return rc, out, err, time.monotonic() - start


# A load that opens a pipe without O_NONBLOCK waits for a writer that never
# comes: such a case gives up after this long and says so, rather than
# waiting for the test run's own limit.
BLOCKED_LOAD_SECONDS = 15.0


def case_planted_names(runner, work):
    """A pipe at a list's or a right file's name, as anyone who may create
    files in the data folder can leave one: the host's load ends at once and
    answers from the other lists."""
    cases = [
        ("PkgMenuListEx.dat", NO_EX_ANSWERS, NO_EX_ABSENT),
        ("PkgMenuList.dat", NO_MENU_ANSWERS, NO_MENU_ABSENT),
        ("PkgMenuList.dat_", VALID_ANSWERS, VALID_ABSENT),
    ]
    for n, (name, answers, absent) in enumerate(cases):
        host = runner.host_dir(work, name="host%d" % n)
        exe = runner.view_dir(work, name="cv%d" % n)
        data = os.path.join(os.path.dirname(exe), "data")
        write_lists(data)
        path = os.path.join(data, name)
        if os.path.exists(path):
            os.unlink(path)
        os.mkfifo(path)
        view = View(runner, exe)
        try:
            rc, out, err, seconds = timed_host(runner, host, ids_of(answers, absent), timeout=BLOCKED_LOAD_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failure("pipe at %s: the host's load blocked (no answers after %.0f s): a list or right file "
                          "opened as if it were a plain file" % (name, BLOCKED_LOAD_SECONDS))
        finally:
            view.stop()
        print("pipe at %s: first answers after %.2f s" % (name, seconds))
        expect_answers(rc, out, err, answers, absent, "pipe at " + name)
        check(seconds < 3.0, "pipe at %s: the host took %.2f s" % (name, seconds))


def daily_log_text(host):
    """What the host's daily files hold so far ("" before the first line)."""
    log_dir = os.path.join(os.path.dirname(host), "Log")
    stem = os.path.splitext(os.path.basename(host))[0].lower()
    text = ""
    for name in sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else []:
        if name.startswith(stem) and name.endswith(".log"):
            with open(os.path.join(log_dir, name), "rb") as f:
                text += f.read().decode("latin-1")
    return text


def wait_for_event(event, proc, what, timeout=HOST_TIMEOUT):
    """Polls event() until it holds; fails once proc has ended first or the
    timeout has passed."""
    end = time.monotonic() + timeout
    while not event():
        if proc.poll() is not None:
            raise Failure("%s: the host ended first" % what)
        if time.monotonic() > end:
            raise Failure("%s: not seen in %.0f s" % (what, timeout))
        time.sleep(0.01)


def case_stalled_writer(runner, work):
    """The client view rewrites its menu list in place and stands still
    half-way: a host loading meanwhile waits and answers from the whole new
    list, never gives the list up as damaged. The writer stands still from
    the host's first read of the half-written list on (its daily file says
    so), however late the host starts."""
    for n, stall in enumerate((0.6, 2.0)):
        host = runner.host_dir(work, name="host%d" % n)
        exe = runner.view_dir(work, name="cv%d" % n)
        data = os.path.join(os.path.dirname(exe), "data")
        write_lists(data)
        path = os.path.join(data, "PkgMenuList.dat")
        new_records = [L.package(101, "Alpha", "D:\\Gamez\\Alpha")] + menu_records()[1:]
        new = L.list_file(new_records)
        with open(path, "rb") as f:
            old = f.read()
        check(len(old) == len(new), "the new menu list has the old one's size")
        half = len(new) // 2
        with open(path, "r+b") as f:
            f.write(new[:half])
        view = View(runner, exe)
        try:
            proc = subprocess.Popen(runner.command(host, *[str(i) for i in ids_of(VALID_ANSWERS, VALID_ABSENT)]),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                    env=runner.env)
            start = time.monotonic()
            wait_for_event(lambda: "the copy file CRC error." in daily_log_text(host), proc,
                           "writer standing still %.1f s: the host's read of the half-written list" % stall)
            time.sleep(stall)  # the writer stands still: the case's own condition, not a wait for an outcome
            with open(path, "r+b") as f:
                f.seek(half)
                f.write(new[half:])
            out, err = proc.communicate(timeout=HOST_TIMEOUT)
            seconds = time.monotonic() - start
        finally:
            view.stop()
        answers = dict(VALID_ANSWERS)
        answers[101] = "D:\\Gamez\\Alpha"
        print("writer standing still %.1f s: first answers after %.2f s" % (stall, seconds))
        expect_answers(proc.returncode, out.decode("latin-1"), err.decode("latin-1"), answers, VALID_ABSENT,
                       "writer standing still %.1f s" % stall)


CASES = {
    "smoke": case_smoke,
    "not_running": case_not_running,
    "valid": case_valid,
    "reset_after_load": case_reset_after_load,
    "refresh": case_refresh,
    "missing_ex": case_missing_ex,
    "damaged_menu": case_damaged_menu,
    "two_views": case_two_views,
    "name_case": case_name_case,
    "longer_name": case_longer_name,
    "daily_log": case_daily_log,
    "live_channel": case_live_channel,
    "foreign_channel": case_foreign_channel,
    "sample": case_sample,
    "linked_host": case_linked_host,
    "long_paths": case_long_paths,
    "two_users": case_two_users,
    "busy_hosts": case_busy_hosts,
    "unload_exit": case_unload_exit,
    "reload": case_reload,
    "planted_names": case_planted_names,
    "stalled_writer": case_stalled_writer,
}


# ---------------------------------------------------------------------------
# The wine prefix: one per suite run, with one wineserver kept alive.

def wine_env(prefix, arch, wine):
    return {
        "WINEPREFIX": os.path.abspath(prefix),
        "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
        "WINEARCH": arch,
        # The server a loader starts where none runs yet: the suite's own.
        "WINESERVER": wineserver_of(wine),
    }


def i386_route():
    """How scripts/run32.py runs 32-bit programs for this process (empty
    where it did not start it)."""
    return os.environ.get(run32.ROUTE_ENV, "")


def wineserver_of(wine):
    # The server of the loader's own width: a 32-bit-only install has no
    # wineserver64. Where 32-bit code is emulated the 64-bit server serves
    # the win32 prefix: the i386 one under qemu lists no process's modules
    # (CreateToolhelp32Snapshot), so the client view would go unseen.
    wide = os.path.basename(wine).endswith("64") or i386_route().startswith(run32.EMULATED)
    own = "wineserver64" if wide else "wineserver32"
    for name in (own, "wineserver"):
        path = os.path.join(os.path.dirname(wine), name)
        if os.path.exists(path):
            return path
    return shutil.which("wineserver") or "wineserver"


# ---------------------------------------------------------------------------
# The probe: does this machine run the build's Windows programs at all?

PROBE_OK = "yes"


def programs_of(args):
    return "32-bit Windows programs" if args.wine_arch == "win32" else "64-bit Windows programs"


def read_probe(path):
    """None where the probe said yes, else its reason."""
    if not path:
        return None
    try:
        with open(path) as f:
            verdict = f.readline().strip()
    except OSError:
        return "no probe result at %s (the prefix setup did not run)" % path
    return None if verdict == PROBE_OK else verdict


def write_probe(path, reason):
    """The verdict on its first line; then, for 32-bit programs, the route
    scripts/run32.py took ("route: ..."), which scripts/test.sh reports."""
    with open(path, "w") as f:
        f.write((reason or PROBE_OK) + "\n")
        if i386_route():
            f.write("route: %s\n" % i386_route())


def probe_loader(args):
    """The reason the loader cannot start, or None."""
    if not os.path.exists(args.wine):
        return "no wine loader at %s (the wine32 package for i386 is not installed)" % args.wine
    if not os.access(args.wine, os.X_OK):
        return "%s is not executable" % args.wine
    return None


def probe_program(args, env, by_route):
    """Runs the probe program in the booted prefix; the reason it did not run, or None."""
    try:
        proc = subprocess.run(by_route + [args.wine, os.path.abspath(args.probe)], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    except OSError as e:
        return "the kernel cannot start the 32-bit loader: %s" % e
    except subprocess.TimeoutExpired:
        return "the probe program did not end within 120 s"
    out = proc.stdout.decode(errors="replace").strip()
    if proc.returncode != 0 or not out.startswith("runs"):
        err = proc.stderr.decode(errors="replace").strip().splitlines()
        return "the probe program failed (exit %d): %s" % (proc.returncode, (err or [out or "no output"])[-1])
    return None


def stop_server(server, env):
    """Stops the prefix's wineserver; one that cannot even start (no 32-bit
    support) has nothing to stop."""
    try:
        subprocess.run([server, "-k"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    except OSError:
        pass


def prefix_setup(args):
    prefix = os.path.abspath(args.prefix)
    by_route = []
    if args.wine_arch == "win32":
        # 32-bit programs run by scripts/run32.py's route, where emulated each
        # command in a namespace of its own. The server is not one of them:
        # left in the machine's own namespaces it may read every client's
        # memory (ReadProcessMemory, module lists), which a server in a
        # sibling namespace may not.
        os.environ[run32.ROUTE_ENV] = run32.route()
        by_route = run32.command()
    env = dict(os.environ)
    env.update(wine_env(prefix, args.wine_arch, args.wine))
    server = wineserver_of(args.wine)
    if args.probe_result and os.path.exists(args.probe_result):
        os.remove(args.probe_result)  # a verdict belongs to one run
    if args.probe:
        route = i386_route()
        if route.startswith(run32.NONE + ":"):
            return probe_verdict(args, route[len(run32.NONE) + 1:].strip())
        reason = probe_loader(args)
        if reason:
            return probe_verdict(args, reason)
    if os.path.isdir(prefix):
        stop_server(server, env)
        shutil.rmtree(prefix)
    start = time.monotonic()
    os.makedirs(prefix)
    # Kept alive until prefix-stop, so each case does not pay for a new server.
    # Its own standard streams: a daemon that inherited the test runner's pipe
    # would keep the runner waiting for as long as the server lives.
    try:
        subprocess.run([server, "-p"], env=env, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    except (OSError, subprocess.CalledProcessError) as e:
        if args.probe:  # a 32-bit server on a kernel without 32-bit support
            return probe_verdict(args, "%s does not start: %s" % (server, e))
        raise
    # Output to a file, not a pipe: the services wineboot starts inherit it
    # and would hold a pipe open for as long as the server lives.
    with tempfile.TemporaryFile() as log:
        try:
            proc = subprocess.run(by_route + [args.wine, "wineboot", "-i"], env=env, stdout=log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, timeout=300)
        except OSError as e:
            if args.probe:
                return probe_verdict(args, "the kernel cannot start the 32-bit loader: %s" % e)
            raise
        if proc.returncode != 0:
            log.seek(0)
            text = log.read().decode(errors="replace")
            if args.probe:
                lines = text.strip().splitlines()
                return probe_verdict(args, "wineboot failed (exit %d): %s"
                                     % (proc.returncode, lines[-1] if lines else "no output"))
            print(text)
            print("wineboot -i failed with exit code %d" % proc.returncode)
            return 1
    print("wine prefix %s ready in %.1f s" % (prefix, time.monotonic() - start))
    if args.probe:
        return probe_verdict(args, probe_program(args, env, by_route))
    return 0


def probe_verdict(args, reason):
    """Records the probe's verdict for the suite and says it in one line; a
    machine that cannot run the programs skips, it does not fail."""
    if args.probe_result:
        write_probe(args.probe_result, reason)
    if reason:
        print("SKIP: %s do not run here: %s" % (programs_of(args), reason))
        return 77
    route = i386_route()
    print("probe: %s run here (%s)%s" % (programs_of(args), args.wine, ", route: " + route if route else ""))
    return 0


def prefix_stop(args):
    prefix = os.path.abspath(args.prefix)
    env = dict(os.environ)
    env.update(wine_env(prefix, args.wine_arch, args.wine))
    stop_server(wineserver_of(args.wine), env)
    if os.path.isdir(prefix):
        shutil.rmtree(prefix, ignore_errors=True)
    print("wine prefix %s stopped and removed" % prefix)
    return 0


def exec_program(args):
    """One Windows program under wine, its exit code passed on."""
    if not args.command:
        raise SystemExit("exec: no program given")
    reason = read_probe(args.probe_result)
    if reason:
        print("SKIP: %s do not run here: %s" % (programs_of(args), reason))
        return 77
    env = dict(os.environ)
    env.update(wine_env(args.prefix, args.wine_arch, args.wine))
    return subprocess.run([args.wine] + args.command, env=env, stdin=subprocess.DEVNULL).returncode


def run_cases(args):
    if args.platform == "wine":
        reason = read_probe(args.probe_result)
        if reason:
            print("SKIP: %s do not run here: %s" % (programs_of(args), reason))
            return 77
    if args.platform == "native" and not os.environ.get(ISOLATED_ENV):
        rc = run_isolated([sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
        if rc is not None:
            return rc
        print("not isolated (a PID namespace needs root and unshare): a %s that another program runs on this "
              "machine is seen" % VIEW_NAME)
    elif os.environ.get(ISOLATED_ENV):
        print("isolated: a PID namespace, /proc and /dev/shm of this run's own")
    runner = Runner(args)
    names = args.case or list(CASES)
    passed = failed = skipped = 0
    for name in names:
        start = time.monotonic()
        work = tempfile.mkdtemp(prefix="halvex-e2e-%s-" % name)
        foreign = foreign_views(runner)
        try:
            CASES[name](runner, work)
            print("PASS %s (%.1f s)" % (name, time.monotonic() - start))
            passed += 1
        except Skip as e:
            print("SKIP %s: %s" % (name, e))
            skipped += 1
        except Failure as e:
            foreign |= foreign_views(runner)
            if foreign:
                # Not this library's fault: say whose answers these may be.
                print("SKIP %s: another %s runs on this machine, not started by this run: %s; the library may "
                      "have taken it for the case's client view, so the case proves nothing. What it saw: %s"
                      % (name, VIEW_NAME, ", ".join(sorted(foreign)), e))
                skipped += 1
            else:
                print("FAIL %s: %s" % (name, e))
                failed += 1
        finally:
            shutil.rmtree(work, ignore_errors=True)
        sys.stdout.flush()
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    if failed:
        return 1
    return 77 if skipped and not passed else 0  # 77: the test runner's "skipped"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["run", "prefix-setup", "prefix-stop", "exec", "list", "isolated"])
    parser.add_argument("--platform", choices=["native", "wine"], default="native")
    parser.add_argument("--lib")
    parser.add_argument("--view")
    parser.add_argument("--host")
    parser.add_argument("--monitor", help="the live channel monitor")
    parser.add_argument("--unload-host", help="the host that asks on several threads while it exits")
    parser.add_argument("--examples", help="directory with expected.json for the shipped sample")
    parser.add_argument("--sanitized", action="store_true",
                        help="the library is built with sanitizers: reload counts open files only")
    parser.add_argument("--linked-host", action="append", default=[],
                        help="a host linked through an import library (repeatable)")
    parser.add_argument("--wine", default=WINE_DEFAULT)
    parser.add_argument("--prefix", help="wine prefix directory")
    parser.add_argument("--wine-arch", choices=["win64", "win32"], default="win64", help="the prefix's architecture")
    parser.add_argument("--probe", help="prefix-setup: a tiny program that must run in the prefix")
    parser.add_argument("--probe-result", help="where prefix-setup records whether the probe ran")
    parser.add_argument("--case", action="append", choices=list(CASES))
    # exec's program and its arguments follow "--", untouched by the parser.
    argv = sys.argv[1:]
    command = argv[argv.index("--") + 1:] if "--" in argv else []
    args = parser.parse_args(argv[:len(argv) - len(command) - (1 if "--" in argv else 0)])
    args.command = command
    if args.action == "list":
        print("\n".join(CASES))
        return 0
    if args.action == "isolated":
        if not command:
            parser.error("isolated: no command given")
        rc = run_isolated(command)
        return subprocess.run(command).returncode if rc is None else rc
    if args.action in ("prefix-setup", "prefix-stop", "exec"):
        if not args.prefix:
            parser.error("--prefix is required")
        if args.action == "exec":
            return exec_program(args)
        return prefix_setup(args) if args.action == "prefix-setup" else prefix_stop(args)
    for name in ("lib", "view", "host"):
        if not getattr(args, name):
            parser.error("--%s is required" % name)
    if args.platform == "wine" and not args.prefix:
        parser.error("--prefix is required with --platform wine")
    return run_cases(args)


if __name__ == "__main__":
    sys.exit(main())
