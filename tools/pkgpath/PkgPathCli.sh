#!/bin/bash
# Drives pkgpath as an operator would: its options, the ids it takes and
# refuses, and the hint when nothing was found; checks the exit code and the
# message. Usage: PkgPathCli.sh <pkgpath>
set -u
PKGPATH=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
FAILURES=0

# check <case> <expected exit> <regex over stdout+stderr> -- args...
check() {
    local name=$1 want=$2 re=$3
    shift 4
    local out rc
    out=$("$PKGPATH" "$@" 2>"$WORK/stderr")
    rc=$?
    LAST="$out$(cat "$WORK/stderr")"
    if [ "$rc" != "$want" ]; then
        echo "FAIL $name: exit $rc, expected $want; output: $LAST"
        FAILURES=$((FAILURES + 1))
    elif [ -n "$re" ] && ! grep -Eq -- "$re" <<<"$LAST"; then
        echo "FAIL $name: output does not match /$re/: $LAST"
        FAILURES=$((FAILURES + 1))
    fi
}

check "help" 0 "Exit status: 0 every id found; 1 some id not found; 2 " -- --help
grep -q "pause-before-reset" <<<"$LAST" && { echo "FAIL help: shows the test hook"; FAILURES=$((FAILURES + 1)); }
check "-h" 0 "Usage: .*ids" -- -h
check "version" 0 "^pkgpath [0-9]+\.[0-9]+" -- --version
check "no ids" 2 "ids is required" --
check "unknown option" 2 "not expected: --bogus" -- --bogus 1001
check "unknown short option" 2 "not expected: -x" -- -x 1001
check "hex id" 2 "not a package id \(decimal, 0 to 4294967295\): 0x3E9" -- 0x3E9
check "signed id" 2 "not a package id .*: \+1001" -- +1001
check "exponent" 2 "not a package id .*: 1e3" -- 1e3
check "too big" 2 "not a package id .*: 4294967296" -- 4294967296
check "buffer too big" 2 "--buffer" -- --buffer 2000000 1001
check "missing library" 2 "cannot load" -- --lib "$WORK/none.so" 1001

# Ids no catalogue holds: "not found", exit 1, and one line saying why the
# library may have loaded nothing (which one depends on whether a client view
# program runs on this machine).
# Other tests may run a client view for a while: the hint is held to the
# no-view case only when none ran before the run or after it.
pgrep -x HalvexView.exe >/dev/null && VIEW_BEFORE=1 || VIEW_BEFORE=0
check "nothing found" 1 "^4000000000 not found" -- 4000000000 4000000001
HINTS=$(grep -c "^pkgpath: no id was found: " "$WORK/stderr")
[ "$HINTS" = 1 ] || { echo "FAIL nothing found: $HINTS hint lines"; FAILURES=$((FAILURES + 1)); }
if [ "$VIEW_BEFORE" = 0 ] && ! pgrep -x HalvexView.exe >/dev/null; then
    grep -q "no HalvexView.exe is running that this user can see" "$WORK/stderr" ||
        { echo "FAIL nothing found: no client view, wrong hint: $(cat "$WORK/stderr")"; FAILURES=$((FAILURES + 1)); }
fi

echo "pkgpath cli: $FAILURES failures"
[ "$FAILURES" = 0 ]
