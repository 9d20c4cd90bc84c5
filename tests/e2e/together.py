#!/usr/bin/env python3
"""Two end-to-end runs started at the same moment on one machine must both
pass, as when two checkouts test at once.

  together.py [--runs N] -- E2E_RUN_ARGUMENT...

Starts N (2) copies of "e2e.py run E2E_RUN_ARGUMENT..." together, each
printing into its own buffer, and passes when every run exits 0 with every
case passed (a skipped case fails here: it would mean the runs saw each
other). The cases to choose are those another run's client view or live
channel would change: not_running, valid, two_views, live_channel.

Skips (exit 77, one line) where runs cannot be kept apart: native runs are
apart only in PID namespaces of their own (root and unshare); elsewhere the
test runner's lock keeps them one at a time.
Closing line: "N passed, N failed".
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    own, run_args = argv[:argv.index("--")], argv[argv.index("--") + 1:]
    runs = 2
    if own[:1] == ["--runs"] and len(own) == 2 and own[1].isdigit() and int(own[1]) >= 2:
        runs = int(own[1])
    elif own:
        print("together.py: unknown arguments %s" % own, file=sys.stderr)
        return 2
    if e2e.isolation_prefix() is None:
        print("SKIP: two runs at once are kept apart only in PID namespaces of their own (root and unshare)")
        return 77

    command = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e.py"), "run"] + run_args
    procs = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
             for _ in range(runs)]
    outputs = [p.communicate(timeout=e2e.HOST_TIMEOUT * 5)[0].decode(errors="replace") for p in procs]
    results = []
    for i, (proc, out) in enumerate(zip(procs, outputs), 1):
        lines = out.splitlines()
        cases = [line for line in lines if line.split(" ", 1)[0] in ("PASS", "FAIL", "SKIP")]
        ok = proc.returncode == 0 and cases and all(line.startswith("PASS") for line in cases)
        results.append(ok)
        print("%s run %d of %d (exit %d)" % ("PASS" if ok else "FAIL", i, runs, proc.returncode))
        print("\n".join("  " + line for line in lines))
    passed = sum(results)
    print("%d passed, %d failed" % (passed, len(results) - passed))
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
