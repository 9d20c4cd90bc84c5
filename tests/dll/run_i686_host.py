#!/usr/bin/env python3
"""Runs a 32-bit Windows program under a wine that can run one, in a fresh
prefix removed afterwards; exits 77 (skipped) with the reason when none can.

  run_i686_host.py EXE [ARG]...
"""

import errno
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def find_wine():
    # Debian's wine64 package alone runs only 64-bit programs; the 32-bit
    # loader comes with wine32 as /usr/lib/wine/wine (or "wine" on PATH).
    for candidate in [os.environ.get("HALVEX_WINE32"), "/usr/lib/wine/wine", shutil.which("wine")]:
        if candidate and os.access(candidate, os.X_OK) and not candidate.endswith("64"):
            return candidate
    return None


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    wine = find_wine()
    if not wine:
        print("SKIP: no wine here runs 32-bit Windows programs (only wine64 is installed); "
              "the stack alignment is checked in the disassembly instead (dll_stack_alignment)")
        return SKIP
    prefix = tempfile.mkdtemp(prefix="halvex-wine32-")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    try:
        try:
            proc = subprocess.run([wine] + sys.argv[1:], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=240)
        except OSError as e:
            if e.errno != errno.ENOEXEC:
                raise
            # The kernel runs no 32-bit code: the same verdict as the suite's probe.
            print("SKIP: 32-bit Windows programs do not run here: %s" % e)
            return SKIP
        out = proc.stdout.decode(errors="replace")
        print(out)
        if proc.returncode != 0 and "passed," not in out:
            # No closing line: either the program faulted or this wine cannot
            # start 32-bit programs at all; say which it looks like.
            if "Bad EXE format" in out or "wine32 is missing" in out or "not supported" in out:
                print("SKIP: %s cannot start 32-bit programs" % wine)
                return SKIP
        return proc.returncode
    finally:
        server = os.path.join(os.path.dirname(wine), "wineserver")
        if os.access(server, os.X_OK):
            subprocess.run([server, "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
