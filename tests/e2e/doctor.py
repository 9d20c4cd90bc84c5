#!/usr/bin/env python3
"""pkglist doctor on machines laid out in a temporary directory, one thing
wrong each.

Each case builds a client view folder (the substitute HalvexView.exe, its
data folder with the three lists and their right files) and a host folder,
breaks one thing, runs `pkglist doctor --host HOST` and `--json`, and
expects its WARN or FAIL line, every other check OK, and exit 1; the healthy
machine expects all OK and exit 0. Every case also checks that the doctor
left the machine exactly as it found it: every file and folder under the
case's directory (bytes, mode, owner, times) and the shared-memory objects.

  doctor.py --pkglist P --view V --host H [--case NAME]...
  doctor.py --platform wine --wine W --prefix DIR [--wine-arch win32] --pkglist P.exe ... 

Under wine the Windows build looks at the same machines (the cases that
need POSIX users, mounts or shared memory stay Linux-only).

Run as root it runs in a PID namespace of its own (through e2e.py isolated),
so only this run's client views are seen; the cases that need a second user
or a mount (another user's client view, right file and channel, a read-only
folder as root, a full file system) are skipped otherwise, saying why.
Closing line: "N passed, N failed, N skipped". Exit 0 only when none failed.
"""

import argparse
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import halvex_lists as L  # noqa: E402
from e2e import Failure, Skip, check  # noqa: E402

TIMEOUT = 60
LISTS = ("PkgMenuList.dat", "PkgMenuListEx.dat", "PkgStoreList.dat")
RIGHTS = ("PkgMenuList.dat_", "PkgStoreList.dat_")
HOUR_AGO = 3600


class Machine:
    """A client view folder with healthy lists and right files, and a host."""

    def __init__(self, args, work):
        self.work = work
        self.view_exe = os.path.join(work, "cv", e2e.VIEW_NAME)
        self.data = os.path.join(work, "cv", "data")
        os.makedirs(self.data)
        shutil.copy2(args.view, self.view_exe)
        e2e.write_lists(self.data)
        # Right files as the last load left them: the same bytes, mode 0644.
        for right in RIGHTS:
            shutil.copyfile(os.path.join(self.data, right[:-1]), os.path.join(self.data, right))
            os.chmod(os.path.join(self.data, right), 0o644)
        # Written an hour ago: no writer is at work.
        self.age_all()
        # A host name of this run's own: its channel is nobody else's.
        self.stem = "doctorhost%d" % os.getpid()
        self.wine = args.platform == "wine"
        exe = ".exe" if self.wine else ""
        os.makedirs(os.path.join(work, "host"))
        self.host = os.path.join(work, "host", self.stem + exe)
        shutil.copy2(args.host, self.host)
        self.channel = ["/dev/shm/Global.%s.mem" % self.stem, "/dev/shm/Global.%s.evt" % self.stem]
        # The doctor itself runs from here too: a daily log or a channel of
        # its own (the library's logger, built by mistake) would show.
        os.makedirs(os.path.join(work, "tools"))
        self.pkglist = os.path.join(work, "tools", "pkglist%d%s" % (os.getpid(), exe))
        shutil.copy2(args.pkglist, self.pkglist)
        self.channel += ["/dev/shm/Global.pkglist%d.mem" % os.getpid(), "/dev/shm/Global.pkglist%d.evt" % os.getpid()]
        self.runs = []  # (options, exit, stdout, stderr) of each doctor run

    def path(self, name):
        return os.path.join(self.data, name)

    def age_all(self):
        then = time.time() - HOUR_AGO
        for name in os.listdir(self.data):
            os.utime(self.path(name), (then, then))


def snapshot(machine):
    """Everything under the case's directory, and the channel's objects."""
    state = {}
    for d, subdirs, files in os.walk(machine.work):
        subdirs.sort()
        for name in sorted(subdirs + files):
            path = os.path.join(d, name)
            st = os.lstat(path)
            digest = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            state[os.path.relpath(path, machine.work)] = (digest, st.st_mode, st.st_uid, st.st_nlink,
                                                          st.st_mtime_ns, st.st_size)
    for path in machine.channel:
        try:
            st = os.lstat(path)
            state[path] = (st.st_mode, st.st_uid, st.st_size, st.st_mtime_ns)
        except FileNotFoundError:
            state[path] = None
    return state


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def doctor(args, machine, *extra, uid=None):
    """Runs the doctor; its outputs are kept on the machine for a failure's record."""
    rc, out, err = run_doctor(args, machine, *extra, uid=uid)
    machine.runs.append((list(extra), rc, out, err))
    return rc, out, err


def run_doctor(args, machine, *extra, uid=None):
    env = dict(os.environ, NO_COLOR="1")
    if machine.wine:
        env.update(e2e.wine_env(args.prefix, args.wine_arch, args.wine))
        cmd = [args.wine, machine.pkglist, "doctor", "--host", windows_path(machine.host)] + list(extra)
    else:
        cmd = [machine.pkglist, "doctor", "--host", machine.host] + list(extra)
    if uid is not None:
        cmd = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + cmd
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          timeout=TIMEOUT, env=env)
    return proc.returncode, proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1")


def check_outcome(args, machine, expected, uid=None, changing=()):
    """Runs the doctor twice (text, JSON); expected maps a check's name to
    its status, every check not named must be OK. The machine must be as it
    was, but for the files a case's own writer changes."""
    before = snapshot(machine)
    rc, out, err = doctor(args, machine, uid=uid)
    rcj, outj, errj = doctor(args, machine, "--json", uid=uid)
    after = snapshot(machine)
    changed = sorted(k for k in set(before) | set(after)
                     if before.get(k) != after.get(k) and os.path.basename(k) not in changing)
    check(not changed, "the doctor changed the machine: %s\n%s" % (changed, out))
    want_rc = 0 if all(s == "OK" for s in expected.values()) else 1
    check(rc == want_rc and rcj == want_rc, "exit %d / %d, expected %d\n%s%s" % (rc, rcj, want_rc, out, err + errj))
    try:
        doc = json.loads(outj)
    except ValueError as e:
        raise Failure("doctor --json is not JSON (%s):\n%s" % (e, outj))
    check(doc.get("format") == 1 and doc.get("exit") == want_rc, "JSON format/exit: %r %r" % (doc.get("format"),
                                                                                         doc.get("exit")))
    got = {c["check"]: c["status"] for c in doc["checks"]}
    for name, status in expected.items():
        check(got.get(name) == status, "check %r: %r, expected %s\n%s" % (name, got.get(name), status, out))
        line = [l for l in out.splitlines() if l.strip().startswith(status) and (" %s: " % name) in l]
        check(len(line) == 1, "no %s line for %r in the text:\n%s" % (status, name, out))
        if status != "OK":
            advice = [c["advice"] for c in doc["checks"] if c["check"] == name][0]
            check(advice and advice in line[0], "the %s line of %r gives no advice:\n%s" % (status, name, line[0]))
    others = {k: v for k, v in got.items() if k not in expected and v != "OK"}
    check(not others, "other checks not OK: %s\n%s" % (others, out))
    return doc, out


def runner_of(args):
    return e2e.Runner(argparse.Namespace(platform=args.platform, lib=args.host, view=args.view, host=args.host,
                                         examples=None, monitor=None, linked_host=[], wine=args.wine,
                                         prefix=args.prefix, wine_arch=args.wine_arch))


def native_only(args, what):
    if args.platform != "native":
        raise Skip("%s: Linux only" % what)


def with_view(args, machine, fn, uid=None):
    runner = runner_of(args)
    view = e2e.View(runner, machine.view_exe, uid=uid)
    try:
        return fn()
    finally:
        view.stop()


def need_root(args, what):
    native_only(args, what)
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        raise Skip("needs root and setpriv for %s" % what)
    if not os.environ.get(e2e.ISOLATED_ENV):
        raise Skip("needs a PID namespace of its own for %s" % what)


# ---------------------------------------------------------------------------
# The cases: each lays out its machine, breaks one thing and says what the
# doctor must say.

def case_healthy(args, m):
    doc, out = with_view(args, m, lambda: check_outcome(args, m, {"client view": "OK"}))
    check(doc["client_view"]["taken"] is not None and len(doc["client_view"]["candidates"]) == 1,
          "client view: %s" % doc["client_view"])
    check([l["records"] for l in doc["lists"]] == [len(e2e.menu_records()), len(e2e.ex_records()),
                                                    len(e2e.store_records())], "records: %s" % doc["lists"])
    check([r["next_load"] for r in doc["right_files"]] == ["keep", "keep"], "right files: %s" % doc["right_files"])


def case_no_view(args, m):
    doc, _ = check_outcome(args, m, {"client view": "FAIL"})
    check(doc["client_view"]["candidates"] == [] and doc["lists"] == [], "client view: %s" % doc["client_view"])


def case_two_views(args, m):
    """Ours and another user's: ours is taken, the other named."""
    need_root(args, "another user's client view")
    uid = e2e.unused_uid()
    other = os.path.join(m.work, "other")
    os.makedirs(other)
    exe = os.path.join(other, e2e.VIEW_NAME)
    shutil.copy2(args.view, exe)
    e2e.chown_tree(other, uid)
    os.chmod(m.work, 0o755)

    def run():
        return with_view(args, m, lambda: check_outcome(args, m, {"client view": "WARN"}))

    runner = runner_of(args)
    theirs = e2e.View(runner, exe, uid=uid)
    try:
        doc, out = run()
    finally:
        theirs.stop()
    reasons = [(c["reason"], c["taken"]) for c in doc["client_view"]["candidates"]]
    check(reasons == [("own user", True), ("another user's", False)], "order: %s\n%s" % (reasons, out))
    check("uid %d" % uid in doc["client_view"]["candidates"][1]["owner"], "owner: %s" % doc["client_view"])


def case_bad_crc(args, m):
    e2e.damage(m.path("PkgMenuListEx.dat"), 10)
    m.age_all()  # damaged an hour ago: no writer at work
    doc, _ = with_view(args, m, lambda: check_outcome(args, m, {"list PkgMenuListEx.dat": "FAIL"}))
    check(not doc["lists"][1]["crc_right"] and "CRC" in doc["lists"][1]["problem"], "list: %s" % doc["lists"][1])


def case_rewritten(args, m):
    """A writer at work on the extension list all through the look: it
    rewrites the list in place, never whole (as one stopped half-way), from
    before the doctor starts until both of its runs have ended. Whatever the
    doctor's looks catch, a list that changes between them or does not check
    and was just written, it is being written: the outcome does not hang on
    when the writer's thread gets to run."""
    path = m.path("PkgMenuListEx.dat")
    with open(path, "rb") as f:
        good = f.read()
    half = len(good) // 2
    torn = [bytes(b ^ key for b in good[:half]) + good[half:] for key in (0x5A, 0xA5)]
    with open(path, "r+b") as f:  # the first half-way state, in place before the doctor runs
        f.write(torn[0])
    stop = threading.Event()

    def writer():
        i = 1
        while not stop.wait(0.01):
            with open(path, "r+b") as f:
                f.write(torn[i % 2])
            i += 1
        with open(path, "r+b") as f:
            f.write(good)

    t = threading.Thread(target=writer)
    t.start()
    try:
        doc, _ = with_view(args, m, lambda: check_outcome(args, m, {"list PkgMenuListEx.dat": "WARN"},
                                                           changing=("PkgMenuListEx.dat",)))
    finally:
        stop.set()
        t.join()
    check(doc["lists"][1]["being_written"], "list: %s" % doc["lists"][1])


def case_hard_link(args, m):
    os.link(m.path("PkgMenuList.dat_"), os.path.join(m.work, "second-name"))
    doc, _ = with_view(args, m, lambda: check_outcome(args, m, {"right file PkgMenuList.dat_": "WARN"}))
    check(doc["right_files"][0]["links"] == 2 and doc["right_files"][0]["next_load"] == "replace",
          "right file: %s" % doc["right_files"][0])


def case_foreign_right(args, m):
    need_root(args, "a right file of another user")
    uid = e2e.unused_uid()
    os.chown(m.path("PkgStoreList.dat_"), uid, uid)
    doc, _ = with_view(args, m, lambda: check_outcome(args, m, {"right file PkgStoreList.dat_": "WARN"}))
    check(doc["right_files"][1]["next_load"] == "replace" and not doc["right_files"][1]["own"],
          "right file: %s" % doc["right_files"][1])


def dead_pid():
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


def boot_id():
    """This boot's identity as a write's temporary carries it: 16 hex digits."""
    with open("/proc/sys/kernel/random/boot_id") as f:
        return "".join(c for c in f.read() if c in "0123456789abcdef")[:16]


def case_dead_temporary(args, m):
    # "<name>.<boot>.<space>.<pid>.<start>.<n>.tmp" on POSIX (the space: the PID
    # namespace's inode); Windows' earlier "<name>.<pid>.<creation>.<n>.tmp",
    # which loads there never sweep.
    if args.platform == "native":
        name = "PkgMenuList.dat_.%s.%d.%d.1.0.tmp" % (boot_id(), os.stat("/proc/self/ns/pid").st_ino, dead_pid())
    else:
        name = "PkgMenuList.dat_.%d.1.0.tmp" % dead_pid()
    # Beside it, a name of the pattern's shape that no write makes (a pid
    # past 32 bits): someone else's file, listed, never removed.
    foreign = "PkgMenuList.dat_.ZZZZZZZZZZZZZZZZ.9999999999999999999.1.0.tmp"
    for n in (name, foreign):
        with open(m.path(n), "wb") as f:
            f.write(b"\0" * 4096)
    doc, _ = with_view(args, m, lambda: check_outcome(args, m, {"temporary " + name: "WARN", "file " + foreign: "OK"}))
    temps = {t["name"]: t for t in doc["right_files"][0]["temporaries"]}
    check(sorted(temps) == sorted([name, foreign]), "temporaries: %s" % temps)
    # A write on Windows leaves no named temporary to sweep (the system
    # deletes it with its writer), so none is removed there.
    ours = temps[name]
    check(not ours["foreign"] and ours["swept"] == (args.platform == "native") and not ours["writer_running"],
          "temporaries: %s" % temps)
    check(temps[foreign]["foreign"] and not temps[foreign]["swept"] and temps[foreign]["pid"] is None,
          "the foreign name: %s" % temps[foreign])


def read_only(path):
    """Makes a folder read-only for this user: its mode for an ordinary user,
    a read-only bind mount for root (whom modes do not stop)."""
    if os.geteuid() != 0:
        os.chmod(path, 0o555)
        return lambda: os.chmod(path, 0o755)
    if not os.environ.get(e2e.ISOLATED_ENV):
        raise Skip("root needs a mount namespace of its own for a read-only folder")
    subprocess.run(["mount", "--bind", path, path], check=True)
    if subprocess.run(["mount", "-o", "remount,ro,bind", path]).returncode != 0:
        subprocess.run(["umount", path])
        raise Skip("a read-only bind mount is not allowed here")
    return lambda: subprocess.run(["umount", path], check=True)


def case_read_only_data(args, m):
    native_only(args, "a read-only folder by mode or mount")
    undo = read_only(m.data)
    try:
        # The right files hold the lists' bytes: kept, so only the folder warns.
        doc, _ = with_view(args, m, lambda: check_outcome(args, m, {"data folder": "WARN"}))
    finally:
        undo()
    check(not doc["data_folder"]["writable"], "data folder: %s" % doc["data_folder"])


def case_full_disk(args, m):
    """The data folder on a small file system with no room left."""
    native_only(args, "a small file system")
    if os.geteuid() != 0 or not os.environ.get(e2e.ISOLATED_ENV):
        raise Skip("a full file system needs root in a mount namespace of its own")
    saved = os.path.join(m.work, "saved")
    shutil.copytree(m.data, saved)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", m.data]).returncode != 0:
        raise Skip("tmpfs cannot be mounted here")
    try:
        for name in os.listdir(saved):
            shutil.copy2(os.path.join(saved, name), m.path(name))
        try:
            with open(m.path("filler"), "wb") as f:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
        except OSError:
            pass
        m.age_all()
        doc, _ = with_view(args, m, lambda: check_outcome(args, m, {"free space": "WARN"}))
        check(doc["data_folder"]["free_bytes"] < doc["data_folder"]["copies_bytes"], "%s" % doc["data_folder"])
    finally:
        subprocess.run(["umount", "-l", m.data])


def case_foreign_channel(args, m):
    need_root(args, "channel objects of another user")
    uid = e2e.unused_uid()
    plant = ("import os, sys\n"
             "for path, size in zip(sys.argv[1::2], sys.argv[2::2]):\n"
             "    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)\n"
             "    os.write(fd, b'\\0' * int(size))\n"
             "    os.close(fd)\n")
    subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", sys.executable, "-c", plant,
                    m.channel[0], "131072", m.channel[1], "4"], check=True, stdin=subprocess.DEVNULL, timeout=60)
    try:
        doc, _ = with_view(args, m, lambda: check_outcome(args, m, {"channel \\" + m.stem: "WARN"}))
    finally:
        for path in m.channel:
            if os.path.exists(path):
                os.remove(path)
    check("uid %d" % uid in (doc["host"]["channel"]["block"]["foreign_owner"] or ""), "channel: %s" % doc["host"])


def case_short_channel(args, m):
    """A block of the host's own user, cut short: no monitor can follow it."""
    native_only(args, "channel objects in /dev/shm")
    fd = os.open(m.channel[0], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, b"\0" * 4096)
    os.close(fd)
    try:
        doc, _ = with_view(args, m, lambda: check_outcome(args, m, {"channel \\" + m.stem: "WARN"}))
    finally:
        os.remove(m.channel[0])
    block = doc["host"]["channel"]["block"]
    check(block["size"] == 4096 and not doc["host"]["channel"]["followable"], "channel: %s" % doc["host"])


def case_expired_logs(args, m):
    log = os.path.join(m.work, "host", "Log")
    os.makedirs(log)
    old = os.path.join(log, "%s20000101.log" % m.stem)
    with open(old, "w") as f:
        f.write("old\n")
    doc, _ = with_view(args, m, lambda: check_outcome(args, m, {"log retention": "WARN"}))
    check(doc["host"]["log_dir"]["expired"] == [os.path.basename(old)], "log: %s" % doc["host"]["log_dir"])


CASES = [("healthy", case_healthy), ("no_view", case_no_view), ("two_views", case_two_views),
         ("bad_crc", case_bad_crc), ("rewritten", case_rewritten), ("hard_link", case_hard_link),
         ("foreign_right", case_foreign_right), ("dead_temporary", case_dead_temporary),
         ("read_only_data", case_read_only_data), ("full_disk", case_full_disk),
         ("foreign_channel", case_foreign_channel), ("short_channel", case_short_channel),
         ("expired_logs", case_expired_logs)]


def usage_errors(args):
    env = dict(os.environ)
    prefix = []
    if args.platform == "wine":
        env.update(e2e.wine_env(args.prefix, args.wine_arch, args.wine))
        prefix = [args.wine]
    for argv, want in ((["doctor", "--no-such"], 2), (["doctor", "--host"], 2), (["doctor", "--help"], 0)):
        proc = subprocess.run(prefix + [args.pkglist] + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=TIMEOUT, env=env)
        check(proc.returncode == want, "%s: exit %d, expected %d" % (argv, proc.returncode, want))


def keep_failure(args, name, machine, message):
    """Writes what a failed case saw where it outlives the run: the message,
    every doctor run's output and the data folder's listing."""
    if not args.keep:
        return
    os.makedirs(args.keep, exist_ok=True)
    path = os.path.join(args.keep, "%s-%d.txt" % (name, os.getpid()))
    with open(path, "w", encoding="utf-8", errors="replace") as f:
        f.write("FAIL %s at %s: %s\n" % (name, time.strftime("%Y-%m-%d %H:%M:%S"), message))
        for extra, rc, out, err in (machine.runs if machine else []):
            f.write("\n--- doctor %s: exit %d\n%s\n--- stderr\n%s" % (" ".join(extra), rc, out, err))
        if machine and os.path.isdir(machine.data):
            f.write("\n--- data folder\n")
            for entry in sorted(os.listdir(machine.data)):
                st = os.lstat(os.path.join(machine.data, entry))
                f.write("%s %o %d %.3f\n" % (entry, st.st_mode, st.st_size, st.st_mtime))
    print("kept the failed case's output in %s" % path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("pkglist", "view", "host"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--case", action="append")
    parser.add_argument("--platform", choices=["native", "wine"], default="native")
    parser.add_argument("--wine", default=e2e.WINE_DEFAULT)
    parser.add_argument("--prefix", help="wine prefix directory")
    parser.add_argument("--wine-arch", choices=["win64", "win32"], default="win64")
    parser.add_argument("--probe-result", help="the prefix setup's verdict on running Windows programs here")
    parser.add_argument("--keep", help="folder where a failed case's doctor output is kept")
    args = parser.parse_args()
    if args.platform == "wine":
        reason = e2e.read_probe(args.probe_result)
        if reason:
            print("SKIP: %s do not run here: %s" % (e2e.programs_of(args), reason))
            return 77
    args.pkglist, args.view, args.host = (os.path.abspath(p) for p in (args.pkglist, args.view, args.host))
    if args.platform == "native" and os.geteuid() == 0 and not os.environ.get(e2e.ISOLATED_ENV):
        rc = e2e.run_isolated([sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
        if rc is not None:
            return rc
    passed = failed = skipped = 0
    for name, fn in [("usage", None)] + CASES:
        if args.case and name not in args.case:
            continue
        work = tempfile.mkdtemp(prefix="halvex-doctor-%s-" % name)
        machine = None
        try:
            if fn is None:
                usage_errors(args)
            else:
                if args.platform == "native" and not os.environ.get(e2e.ISOLATED_ENV) and e2e.other_view_processes():
                    raise Skip("another HalvexView.exe runs on this machine: %s" % e2e.other_view_processes())
                machine = Machine(args, work)
                fn(args, machine)
            print("PASS %s" % name)
            passed += 1
        except Skip as e:
            print("SKIP %s: %s" % (name, e))
            skipped += 1
        except Failure as e:
            print("FAIL %s: %s" % (name, e))
            keep_failure(args, name, machine, str(e))
            failed += 1
        except (OSError, subprocess.SubprocessError) as e:
            print("FAIL %s: %s: %s" % (name, type(e).__name__, e))
            keep_failure(args, name, machine, "%s: %s" % (type(e).__name__, e))
            failed += 1
        finally:
            shutil.rmtree(work, ignore_errors=True)
        sys.stdout.flush()
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
