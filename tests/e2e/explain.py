#!/usr/bin/env python3
"""pkglist explain and diff, checked against the library in a real host.

Each fixture is a client view data directory. pkglist explain --json reads it
and must leave it exactly as it was; then the substitute client view program
runs from that directory and pkgpath asks the library for the same ids: every
answer explain gives must be the library's. The table of expectations then
checks the explanation itself.

  explain.py --pkglist P --lib L --view V --host H --examples DIR

Closing line: "N passed, N failed". Exit 0 only when none failed.
"""

import argparse
import copy
import hashlib
import json
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import halvex_lists as L  # noqa: E402
from e2e import Failure, check  # noqa: E402

TIMEOUT = 120
STRAY_ATTEMPTS = 30
STRAY_PAUSE = 2.0


# ---------------------------------------------------------------------------
# Fixtures: the three lists, and what explain must say of each id.

def menu_records():
    return [
        L.package(1, "Alpha", "D:\\Alpha"),
        L.package(2, "Bravo", "D:\\Bravo"),
    ]


def store_records():
    return [
        L.package(3, "Three", "E:\\Three"),
        L.package(6, "Sixes", "E:\\Six"),
        L.package(7, "Seven", "E:\\Seven"),
        L.package(8, "Eight", "E:\\Eight", pkg_type=1),
        L.package(9, "Nine", "E:\\Nine", pkg_type=2),
    ]


def ex_records():
    return [
        L.package_ex(1, "Alpha", "1=+7;2=V:\\Alpha.vhd;junk;17=x;abc=1;3="),
        L.package_ex(9, "Nine", pkg_type=2),
        L.package_ex(8, "Eight", "2=W:\\Eight", pkg_type=2),
        L.package_ex(7, "seven"),
        L.package_ex(6, "Six"),
        L.package_ex(4, "Four", "2=V:\\Four", pkg_type=-1),
        L.package_ex(1, "Alpha", "10=again"),
    ]


IDS = [1, 2, 3, 4, 6, 7, 8, 9, 999]


def keys_of(step):
    return [(k["token"], k["result"], k["field"]) for k in step["keys"]]


def expect_merge_fixture(doc, by_id):
    """All three lists loaded: the extension list decides, menu then store."""
    check([l["library"] for l in doc["lists"]] == ["loaded"] * 3, "lists: %s" % doc["lists"])
    one = by_id[1]
    check(one["answer"] == "V:\\Alpha.vhd" and one["field"] == "VDiskPath", "id 1: %s" % one)
    check([s["base"] for s in one["merge"]] == ["menu", "earlier extension record"], "id 1 bases: %s" % one)
    check(keys_of(one["merge"][0]) == [
        ("1=+7", "applied", "PkgLocalClass"),
        ("2=V:\\Alpha.vhd", "applied", "VDiskPath"),
        ("junk", "no =", None),
        ("17=x", "unknown key", None),
        ("abc=1", "unknown key", None),
        ("3=", "applied", "LargeUrl"),
    ], "id 1 keys: %s" % keys_of(one["merge"][0]))
    check(one["merge"][0]["keys"][0]["number"] == 7, "key 1 is read as the number 7")
    check(keys_of(one["merge"][1]) == [("10=again", "applied", "ExtText10")], "id 1, second record")
    two = by_id[2]
    check(two["result"] == 0 and two["dropped"] and two["listed"] == {"menu": True, "ext": False, "store": False},
          "id 2: %s" % two)
    check("does not list it" in two["why"] and "dropped" in two["why"], "id 2 why: %s" % two["why"])
    three = by_id[3]
    check(three["result"] == 0 and not three["dropped"] and three["listed"]["store"], "id 3: %s" % three)
    four = by_id[4]
    check(four["result"] == 0 and four["in_catalogue"] and four["PkgType"] == -1, "id 4: %s" % four)
    for pkg_id, store_name, ext_name, case_only in ((6, "Sixes", "Six", False), (7, "Seven", "seven", True)):
        step = by_id[pkg_id]["merge"][0]
        check(by_id[pkg_id]["answer"] == "" and step["base"] == "default" and step["store"] == "name differs",
              "id %d: %s" % (pkg_id, by_id[pkg_id]))
        check((step["store_name"], step["ext_name"], step["case_only"]) == (store_name, ext_name, case_only),
              "id %d names: %s" % (pkg_id, step))
    eight = by_id[8]["merge"][0]
    check(by_id[8]["answer"] == "W:\\Eight" and eight["store"] == "type differs", "id 8: %s" % by_id[8])
    check((eight["store_type"], eight["ext_type"]) == (1, 2), "id 8 types: %s" % eight)
    check("type differs: 1 against 2" in eight["why"], "id 8 why: %s" % eight["why"])
    nine = by_id[9]
    check(nine["answer"] == "E:\\Nine" and nine["merge"][0]["base"] == "store"
          and nine["merge"][0]["store"] == "taken", "id 9: %s" % nine)
    absent = by_id[999]
    check(absent["result"] == 0 and absent["listed"] == {"menu": False, "ext": False, "store": False},
          "id 999: %s" % absent)


def expect_ext_crc(doc, by_id, verify_words):
    """Extension list fails its CRC: the menu list's records, unmerged."""
    menu, ext, store = doc["lists"]
    check(ext["library"] == "read failed" and ext["verify"] == verify_words["PkgMenuListEx.dat"],
          "extension list: %s, verify says %r" % (ext, verify_words["PkgMenuListEx.dat"]))
    check(ext["verify"].startswith("CRC trailer mismatch"), "verify words: %s" % ext["verify"])
    check("returns 0 and merges nothing" in ext["effect"], "effect: %s" % ext["effect"])
    check(store["library"] == "not read", "store list: %s" % store)
    check(doc["load_result"] == 0, "LoadPkgList result %s" % doc["load_result"])
    check(by_id[1]["answer"] == "D:\\Alpha" and by_id[1]["merge"] == [], "id 1: %s" % by_id[1])
    check(by_id[2]["answer"] == "D:\\Bravo", "id 2: %s" % by_id[2])
    check(by_id[9]["result"] == 0 and "did not load" in by_id[9]["why"], "id 9: %s" % by_id[9])


def expect_menu_crc(doc, by_id, verify_words):
    """Menu list fails its CRC: extension records start from the store list or a default."""
    menu = doc["lists"][0]
    check(menu["library"] == "failed" and menu["verify"] == verify_words["PkgMenuList.dat"],
          "menu list: %s, verify says %r" % (menu, verify_words["PkgMenuList.dat"]))
    check("starts empty" in menu["effect"], "effect: %s" % menu["effect"])
    one = by_id[1]
    check(one["merge"][0]["base"] == "default" and one["merge"][0]["store"] == "not listed", "id 1: %s" % one)
    check(one["answer"] == "V:\\Alpha.vhd", "id 1 answer: %s" % one)
    check(by_id[2]["result"] == 0 and not by_id[2]["dropped"], "id 2: %s" % by_id[2])


def damage(path):
    e2e.damage(path, 4 + 8)  # a byte of the first record's name, under the old trailer


FIXTURES = [
    # name, damaged file, expectation
    ("merge", None, expect_merge_fixture),
    ("ext_crc", "PkgMenuListEx.dat", expect_ext_crc),
    ("menu_crc", "PkgMenuList.dat", expect_menu_crc),
]


# ---------------------------------------------------------------------------

class Tools:
    def __init__(self, args):
        self.pkglist = os.path.abspath(args.pkglist)
        self.examples = os.path.abspath(args.examples)
        self.runner = e2e.Runner(argparse.Namespace(platform="native", lib=args.lib, view=args.view, host=args.host,
                                                    examples=args.examples, monitor=None,
                                                    linked_host=[]))

    def pkglist_run(self, *argv, env=None):
        proc = subprocess.run([self.pkglist] + [str(a) for a in argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=TIMEOUT, env=env)
        return proc.returncode, proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1")

    def explain_json(self, data, ids):
        rc, out, err = self.pkglist_run("explain", "--json", data, *ids)
        check(rc == 0, "explain exit %d: %s" % (rc, err))
        try:
            doc = json.loads(out)
        except ValueError as e:
            raise Failure("explain --json is not JSON (%s):\n%s" % (e, out))
        check(doc.get("format") == 1, "explain --json: format %r, expected 1" % doc.get("format"))
        return doc


def snapshot(directory):
    """Everything explain could change in a directory."""
    state = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        st = os.stat(path)
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        state[name] = (digest, st.st_mode, st.st_mtime_ns, st.st_size)
    return state


def explain_untouched(tools, data, ids):
    before = snapshot(data)
    doc = tools.explain_json(data, ids)
    check(snapshot(data) == before, "explain changed the data directory:\n%s\n%s" % (before, snapshot(data)))
    return doc


def strays(view):
    return [pid for pid in e2e.other_view_processes() if pid != view.proc.pid]


def library_agrees(tools, work, view_exe, doc, view_args=("--no-write",)):
    """The library, in a host, answers every id exactly as explain says."""
    ids = [e["id"] for e in doc["ids"]]
    host = tools.runner.host_dir(work)
    view = e2e.View(tools.runner, view_exe, *view_args)
    try:
        # The library takes the first client view program among all the
        # machine's processes: another suite's, running at the same moment,
        # would answer for ours. Ask again until ours was the only one.
        for _ in range(STRAY_ATTEMPTS):
            before = strays(view)
            rc, out, err = e2e.run_host(tools.runner, host, ids)
            after = strays(view)
            if not before and not after:
                break
            time.sleep(STRAY_PAUSE)
        else:
            raise Failure("other client view programs kept running (pids %s)" % sorted(set(before + after)))
    finally:
        view.stop()
    found, absent = e2e.parse_answers(out)
    for e in doc["ids"]:
        if e["result"]:
            check(found.get(e["id"]) == e["answer"], "id %d: explain says %r, the library answers %r\n%s%s"
                  % (e["id"], e["answer"], found.get(e["id"]), out, err))
        else:
            check(e["id"] in absent, "id %d: explain says 0, the library answers %r" % (e["id"], found.get(e["id"])))


def case_fixture(tools, work, name, damaged, expect):
    exe = tools.runner.view_dir(work)
    data = os.path.join(os.path.dirname(exe), "data")
    os.makedirs(data)
    for file_name, records in (("PkgMenuList.dat", menu_records), ("PkgMenuListEx.dat", ex_records),
                               ("PkgStoreList.dat", store_records)):
        with open(os.path.join(data, file_name), "wb") as f:
            f.write(L.list_file(records()))
    verify_words = {}
    if damaged:
        damage(os.path.join(data, damaged))
        # What pkglist verify says of the damaged file, after "path: ".
        rc, _, err = tools.pkglist_run("verify", os.path.join(data, damaged))
        check(rc == 1, "verify accepted the damaged %s" % damaged)
        verify_words[damaged] = err.strip().split(": ", 1)[1]
    doc = explain_untouched(tools, data, IDS)
    by_id = {e["id"]: e for e in doc["ids"]}
    check([e["id"] for e in doc["ids"]] == IDS, "explain answered ids %s" % list(by_id))
    library_agrees(tools, work, exe, doc)
    if damaged:
        expect(doc, by_id, verify_words)
    else:
        expect(doc, by_id)


def case_sample(tools, work):
    """The shipped sample: every id of the extension list by default, the
    answers of expected.json, and what the library answers."""
    data = os.path.join(tools.examples, "data")
    doc = explain_untouched(tools, data, [])
    with open(os.path.join(tools.examples, "PkgMenuListEx.json")) as f:
        ext_ids = [r["PkgId"] for r in json.load(f)["records"]]
    check([e["id"] for e in doc["ids"]] == ext_ids, "default ids %s" % [e["id"] for e in doc["ids"]])
    with open(os.path.join(tools.examples, "expected.json")) as f:
        expected = json.load(f)
    answers, zero = e2e.sample_expectations(expected)
    doc = tools.explain_json(data, sorted(set(answers) | set(zero)))
    for e in doc["ids"]:
        if e["id"] in answers:
            check(e["result"] == 1 and e["answer"] == answers[e["id"]], "sample id %d: %s" % (e["id"], e))
        else:
            check(e["result"] == 0, "sample id %d should answer 0: %s" % (e["id"], e))
    exe = tools.runner.view_dir(work)
    library_agrees(tools, work, exe, doc, ("--write-sample",))


def case_table_and_colour(tools, work):
    """The readable table: no colour into a pipe; colour on a terminal unless NO_COLOR is set."""
    data = os.path.join(tools.examples, "data")
    rc, out, err = tools.pkglist_run("explain", data, 2002)
    check(rc == 0, "explain exit %d: %s" % (rc, err))
    check('"Tower Siege" against "tower siege" (only letter case differs)' in out, "table:\n" + out)
    check("\033[" not in out, "colour codes into a pipe:\n" + out)

    def on_terminal(no_color):
        env = dict(os.environ)
        env.pop("NO_COLOR", None)
        if no_color:
            env["NO_COLOR"] = "1"
        master, slave = pty.openpty()
        try:
            proc = subprocess.run([tools.pkglist, "explain", data, "2002"], stdout=slave, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, env=env, timeout=TIMEOUT)
        finally:
            os.close(slave)
        chunks = []
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's far end is closed: all read
                break
            if not chunk:
                break
            chunks.append(chunk)
        os.close(master)
        check(proc.returncode == 0, "explain on a terminal: exit %d" % proc.returncode)
        return b"".join(chunks).decode("latin-1")

    check("\033[" in on_terminal(False), "no colour on a terminal")
    check("\033[" not in on_terminal(True), "colour on a terminal despite NO_COLOR")


def build_list(tools, doc, path):
    src = path + ".json"
    with open(src, "w") as f:
        json.dump(doc, f)
    rc, _, err = tools.pkglist_run("build", src, path)
    check(rc == 0, "build %s: %s" % (path, err))
    os.remove(src)


def sample_json(tools, name):
    with open(os.path.join(tools.examples, name + ".json")) as f:
        return json.load(f)


def case_diff_files(tools, work):
    old = os.path.join(work, "old", "PkgMenuList.dat")
    new = os.path.join(work, "new", "PkgMenuList.dat")
    os.makedirs(os.path.dirname(old))
    os.makedirs(os.path.dirname(new))
    doc = sample_json(tools, "PkgMenuList")
    build_list(tools, doc, old)
    changed = copy.deepcopy(doc)
    by_id = {r["PkgId"]: r for r in changed["records"]}
    by_id[1002]["PkgPath"] = "E:\\Moved\\StarRacer"
    by_id[1002]["PkgNewVer"] = 20250101
    changed["records"] = [r for r in changed["records"] if r["PkgId"] != 1007]
    added = copy.deepcopy(by_id[1001])
    added["PkgId"] = 1011
    added["PkgName"] = "New One"
    changed["records"].append(added)
    build_list(tools, changed, new)

    rc, out, err = tools.pkglist_run("diff", "--json", old, new)
    check(rc == 1, "diff of changed lists: exit %d %s" % (rc, err))
    d = json.loads(out)
    check(d.get("format") == 1, "diff --json: format %r, expected 1" % d.get("format"))
    check([a["id"] for a in d["added"]] == [1011], "added: %s" % d["added"])
    check([r["id"] for r in d["removed"]] == [1007], "removed: %s" % d["removed"])
    check(d["changed"] == [{"id": 1002, "fields": [
        {"field": "PkgNewVer", "old": 20240101, "new": 20250101},
        {"field": "PkgPath", "old": "D:\\Games\\StarRacer", "new": "E:\\Moved\\StarRacer"}]}],
        "changed: %s" % d["changed"])
    rc, out, _ = tools.pkglist_run("diff", old, new)
    check(rc == 1 and "added    1011" in out and "removed  1007" in out and "PkgPath:" in out, "table:\n" + out)

    rows = [
        # argv, exit code, text expected on stdout or stderr
        (["diff", old, old], 0, "equal: 10 records"),
        (["diff", old, os.path.join(tools.examples, "data", "PkgMenuListEx.dat")], 2, "lists of one kind"),
        (["diff", old, os.path.join(work, "missing.dat")], 2, "missing.dat: cannot read: No such file"),
        (["diff", "--answers", old, new], 2, "two data directories"),
        (["diff", old], 2, ""),
    ]
    damaged = os.path.join(work, "damaged.dat")
    shutil.copy(new, damaged)
    damage(damaged)
    rows.append((["diff", old, damaged], 2, "CRC trailer mismatch"))
    for argv, want, text in rows:
        rc, out, err = tools.pkglist_run(*argv)
        check(rc == want and text in out + err, "%s: exit %d (want %d), output:\n%s%s" % (argv, rc, want, out, err))


def case_diff_answers(tools, work):
    """The sample against an update: 2002's name mended, 1001 no longer listed."""
    old = os.path.join(tools.examples, "data")
    new = os.path.join(work, "data")
    shutil.copytree(old, new)
    ext = sample_json(tools, "PkgMenuListEx")
    ext["records"] = [r for r in ext["records"] if r["PkgId"] != 1001]
    for r in ext["records"]:
        if r["PkgId"] == 2002:
            r["PkgName"] = "Tower Siege"
    build_list(tools, ext, os.path.join(new, "PkgMenuListEx.dat"))

    rc, out, err = tools.pkglist_run("diff", "--answers", "--json", old, new)
    check(rc == 1, "diff --answers: exit %d %s" % (rc, err))
    d = json.loads(out)
    check(d.get("format") == 1, "diff --answers --json: format %r, expected 1" % d.get("format"))
    got = {c["id"]: (c["old"], c["new"]) for c in d["changed"]}
    check(got == {
        1001: ({"result": 1, "answer": "D:\\Games\\DragonSaga"}, {"result": 0, "answer": None}),
        2002: ({"result": 1, "answer": ""}, {"result": 1, "answer": "E:\\Store\\TowerSiege"}),
    }, "changed answers: %s" % got)
    rc, out, err = tools.pkglist_run("diff", "--answers", old, old)
    check(rc == 0 and "0 differ" in out, "diff --answers of one directory: exit %d\n%s%s" % (rc, out, err))


CASES = [(name, (lambda t, w, n=name, d=damaged, e=expect: case_fixture(t, w, n, d, e)))
         for name, damaged, expect in FIXTURES]
CASES += [("sample", case_sample), ("table_and_colour", case_table_and_colour), ("diff_files", case_diff_files),
          ("diff_answers", case_diff_answers)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("pkglist", "lib", "view", "host", "examples"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--case", action="append")
    args = parser.parse_args()
    tools = Tools(args)
    passed = failed = 0
    for name, fn in CASES:
        if args.case and name not in args.case:
            continue
        work = tempfile.mkdtemp(prefix="halvex-explain-%s-" % name)
        try:
            fn(tools, work)
            print("PASS %s" % name)
            passed += 1
        except Failure as e:
            print("FAIL %s: %s" % (name, e))
            failed += 1
        finally:
            shutil.rmtree(work, ignore_errors=True)
        sys.stdout.flush()
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
