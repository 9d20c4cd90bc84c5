#!/bin/bash
# pkglist.exe as an operator runs it on a client machine: the tool's own
# command-line test and the sample's list files rebuilt, through WRAPPER
# (pkglist.exe under wine). Exit 77 where the wrapper says Windows programs
# do not run here.
# Usage: pkglist_wine.sh WRAPPER PKGLISTCLI_SH EXAMPLES_DIR EXAMPLES_IN_STEP_CMAKE WORK_DIR
set -u
WRAPPER=$1 CLI=$2 EXAMPLES=$3 IN_STEP=$4 WORK=$5
out=$("$WRAPPER" --version 2>&1)
rc=$?
if [ "$rc" = 77 ]; then
    echo "$out"
    exit 77
fi
echo "pkglist.exe --version: $out (exit $rc)"
bash "$CLI" "$WRAPPER" "$EXAMPLES" || exit 1
cmake -DPKGLIST="$WRAPPER" -DEXAMPLES="$EXAMPLES" -DWORK="$WORK" -P "$IN_STEP" || exit 1
echo "the sample's list files built by pkglist.exe are the committed ones"
