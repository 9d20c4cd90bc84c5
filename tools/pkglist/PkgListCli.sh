#!/bin/bash
# Drives pkglist as a user would: builds, shows and verifies the samples,
# damages copies one way each, and checks the exit code and the message.
# Usage: PkgListCli.sh <pkglist> <examples dir>
set -u
PKGLIST=$(realpath "$1")
EXAMPLES=$(realpath "$2")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
FAILURES=0

export LC_ALL=C  # byte-wise patterns, and the system's reasons in the words the rows expect

# check <case> <expected exit> <regex over stdout+stderr> -- args...
# A regex that starts with "!" must not match.
check() {
    local name=$1 want=$2 re=$3
    shift 4
    local out rc
    out=$(${AS_OTHER:-} "$PKGLIST" "$@" 2>"$WORK/stderr")
    rc=$?
    out=${out//$'\r'/}  # the Windows program's text mode
    local err
    err=$(tr -d '\r' <"$WORK/stderr")
    if [ "$rc" != "$want" ]; then
        echo "FAIL $name: exit $rc, expected $want; stderr: $err"
        FAILURES=$((FAILURES + 1))
    elif [ "${re:0:1}" = "!" ]; then
        if grep -Eq -- "${re:1}" <<<"$out$err"; then
            echo "FAIL $name: output matches /${re:1}/: ${out:0:600} ${err:0:600}"
            FAILURES=$((FAILURES + 1))
        fi
    elif [ -n "$re" ] && ! grep -Eq -- "$re" <<<"$out$err"; then
        echo "FAIL $name: output does not match /$re/: ${out:0:600} ${err:0:600}"
        FAILURES=$((FAILURES + 1))
    fi
}

# The CRC-32 that gzip stores in its trailer, as four little-endian bytes.
crc_le() { gzip -c "$1" | tail -c 8 | head -c 4; }

# Writes payload file $1 with its trailer to $2.
with_trailer() { cat "$1" >"$2" && crc_le "$1" >>"$2"; }

payload_of() { head -c $(($(stat -c %s "$1") - 4)) "$1"; }

for name in PkgMenuList PkgMenuListEx PkgStoreList; do
    check "build $name" 0 "$name.dat: [a-z]+ list" -- build "$EXAMPLES/$name.json" "$WORK/$name.dat"
    check "verify $name" 0 "OK: " -- verify "$WORK/$name.dat"
    check "show $name" 0 "" -- show "$WORK/$name.dat" -o "$WORK/$name.round.json"
    check "rebuild $name" 0 "" -- build "$WORK/$name.round.json" "$WORK/$name.round.dat"
    cmp -s "$WORK/$name.dat" "$WORK/$name.round.dat" || { echo "FAIL $name: show then build changed the file"; FAILURES=$((FAILURES + 1)); }
done
check "table" 0 "1009 +1 +Kart Mania +KartMania.exe +\(vdisk\) V:.VDisk.KartMania" -- show --table "$WORK/PkgMenuList.dat"
check "ext json" 0 '"ExtParams": "7=1"' -- show "$WORK/PkgMenuListEx.dat"
cp "$WORK/PkgMenuListEx.dat" "$WORK/list.bin"
check "kind by content" 0 "OK: ext list, 12 extension records" -- verify "$WORK/list.bin"

# Raw bytes survive show then build: a 33-byte name without terminator, an
# empty byte field, a zero inside a field, an id and numbers at their limits.
printf '{"kind":"menu","records":[{"PkgId":4294967295,"PkgAttr1":-5,"PkgType":-1,"PkgName":{"hex":"%s"},"PkgPath":{"hex":""},"VDiskPath":{"hex":"410042"}}]}' \
    "$(printf '41%.0s' $(seq 33))" >"$WORK/raw.json"
check "build raw" 0 "" -- build "$WORK/raw.json" "$WORK/raw.dat"
check "show raw" 0 '"PkgPath": \{' -- show "$WORK/raw.dat"
check "show raw to file" 0 "" -- show "$WORK/raw.dat" -o "$WORK/raw.round.json"
check "rebuild raw" 0 "" -- build "$WORK/raw.round.json" "$WORK/raw.round.dat"
cmp -s "$WORK/raw.dat" "$WORK/raw.round.dat" || { echo "FAIL raw: show then build changed the file"; FAILURES=$((FAILURES + 1)); }
check "table raw" 0 '4294967295 +-1 +A{33} .*\(vdisk\) A.x00B' -- show --table "$WORK/raw.dat"

# A payload bit flipped: both CRC values named.
cp "$WORK/PkgStoreList.dat" "$WORK/flip.dat"
printf '\x01' | dd of="$WORK/flip.dat" bs=1 seek=3 conv=notrunc status=none
check "bit flip" 1 "CRC trailer mismatch: stored 0x4C1507B5, computed 0x[0-9A-F]{8} over 1662 payload bytes" -- verify "$WORK/flip.dat"
check "bit flip show" 1 "CRC trailer mismatch" -- show "$WORK/flip.dat"

# A count the bytes cannot hold, under a valid trailer.
payload_of "$WORK/PkgStoreList.dat" >"$WORK/p"
printf '\x00\x00\x00\x06' | dd of="$WORK/p" bs=1 seek=0 conv=notrunc status=none
with_trailer "$WORK/p" "$WORK/count.dat"
check "implausible count" 1 "implausible record count 6: the 1658 bytes after it hold at most 5 package records of at least 309 bytes" -- verify "$WORK/count.dat"

# A record cut short inside a byte field, under a valid trailer.
path=$(printf 'D:\\\\Games\\\\%091d' 0)
printf '{"kind":"menu","records":[{"PkgId":7,"PkgPath":"%s"}]}' "$path" >"$WORK/one.json"
check "build one" 0 "" -- build "$WORK/one.json" "$WORK/one.dat"
payload_of "$WORK/one.dat" | head -c 354 >"$WORK/p"
with_trailer "$WORK/p" "$WORK/cut.dat"
check "cut in field" 1 "record 1 of 1 \(id 7, starting at payload offset 4\) cut short at offset 277 in field PkgPath: its length word says 101 bytes, 73 remain" -- verify --kind menu "$WORK/cut.dat"
payload_of "$WORK/one.dat" | head -c 413 >"$WORK/p"
with_trailer "$WORK/p" "$WORK/PkgStoreList.dat_"
cp "$WORK/PkgStoreList.dat_" "$WORK/cut.dat"
check "cut in last field" 1 "cut short at offset 413 in field PkgExtra5: needs 4 bytes, 0 remain" -- verify "$WORK/PkgStoreList.dat_"
check "guessed kind noted" 0 "kind guessed from the content" -- verify "$WORK/cut.dat"

# Bytes after the last record are no error, only a note.
payload_of "$WORK/one.dat" >"$WORK/p"
printf 'tail' >>"$WORK/p"
with_trailer "$WORK/p" "$WORK/tail.dat"
check "trailing bytes" 0 "4 bytes after the last record are ignored" -- verify "$WORK/tail.dat"

# Files too short for a trailer or a count.
printf 'abc' >"$WORK/three.dat"
check "three bytes" 1 "file of 3 bytes is too short for the 4-byte CRC trailer" -- verify "$WORK/three.dat"
printf '\x00\x00\x00\x00' >"$WORK/four.dat"
check "four bytes" 1 "payload of 0 bytes is too short for the 4-byte record count" -- verify "$WORK/four.dat"
check "one bad among good" 1 "" -- verify "$WORK/PkgMenuList.dat" "$WORK/four.dat"

# Bad JSON input.
printf '{"kind":"menu","records":[{"PkgId":1,' >"$WORK/bad.json"
check "not json" 1 "not JSON" -- build "$WORK/bad.json" "$WORK/x.dat"
printf '{"kind":"menu","records":[{"PkgId":1,"Bogus":2}]}' >"$WORK/bad.json"
check "unknown field" 1 'record 1: unknown field "Bogus"' -- build "$WORK/bad.json" "$WORK/x.dat"
printf '{"kind":"ext","records":[{"PkgName":"%033d"}]}' 0 >"$WORK/bad.json"
check "name too long" 1 "field PkgName: 33 bytes, at most 32 fit" -- build "$WORK/bad.json" "$WORK/x.dat"
printf '{"records":[{"PkgId":1,"PkgType":256}]}' >"$WORK/bad.json"
check "type range" 1 "PkgType: out of the byte range" -- build --kind store "$WORK/bad.json" "$WORK/x.dat"
printf '[{"PkgId":1}]' >"$WORK/bare.json"
check "kind unknown" 2 "give --kind" -- build "$WORK/bare.json" "$WORK/x.dat"
for field in PkgExtra2 PkgExtra3 PkgExtra4; do
    printf '{"records":[{"PkgId":1,"%s":2}]}' "$field" >"$WORK/bare.json"
    check "kind from $field" 0 "menu list, 1 records" -- build "$WORK/bare.json" "$WORK/x.dat"
done
printf '{"records":[{"PkgId":1,"PkgName":"x"},{"PkgId":2,"ExtParams":"1=a"}]}' >"$WORK/bare.json"
check "kind from a later record" 0 "ext" -- build "$WORK/bare.json" "$WORK/x.dat"
check "kind contradicts" 2 "contradicts" -- build --kind ext "$EXAMPLES/PkgMenuList.json" "$WORK/x.dat"

# Usage errors.
check "no subcommand" 2 "give a subcommand: build, show, verify, explain, diff, doctor" --
check "unknown subcommand" 2 'unknown subcommand "frobnicate"; the subcommands are build, show, verify, explain, diff, doctor' -- frobnicate
check "missing file" 2 "missing.dat: cannot read: No such file or directory" -- verify "$WORK/missing.dat"
check "bad kind" 2 "" -- verify --kind bogus "$WORK/PkgMenuList.dat"
check "help" 0 "build" -- --help

# Each mistake beside its mend: case | exit | regex ("!": must not match) | arguments.
g="$WORK/PkgMenuList.dat"
o="$WORK/out.dat"
mkdir -p "$WORK/adir"
json() { printf '%s' "$2" >"$WORK/$1.json"; }
json noid '{"kind":"menu","records":[{"PkgName":"x"}]}'
json id '{"kind":"menu","records":[{"PkgId":9,"PkgName":"x"}]}'
json dup '{"kind":"menu","records":[{"PkgId":5},{"PkgId":6},{"PkgId":5}]}'
json dupext '{"kind":"ext","records":[{"PkgId":5},{"PkgId":5,"ExtParams":"1=a"}]}'
json latin1 $'{"kind":"menu","records":[{"PkgId":5,"PkgPath":"C:\\\\Sp\xe9l"}]}'
json latin1key $'{"kind":"menu","records":[{"PkgId":5,"Pkg\xe9":1}]}'
json hex '{"kind":"menu","records":[{"PkgId":5,"PkgPath":{"hex":"433a5c5370e96c00"}}]}'
json utf8 $'{"kind":"menu","records":[{"PkgId":5,"PkgPath":"C:\\\\Sp\xc3\xa9l"}]}'
json ascii '{"kind":"menu","records":[{"PkgId":5,"PkgPath":"C:\\\\Spel"}]}'
json newer '{"format":2,"kind":"menu","records":[{"PkgId":5}]}'
json current '{"format":1,"kind":"menu","records":[{"PkgId":5}]}'
E9=$'\xe9'
while IFS='|' read -r name want re args; do
    [ -z "$name" ] && continue
    eval "set -- $args"
    check "$name" "$want" "$re" -- "$@"
done <<TABLE
build without PkgId|1|noid.json: record 1: no PkgId: every record needs its package id|build "$WORK/noid.json" "$o"
build with PkgId|0|out.dat: menu list, 1 records|build "$WORK/id.json" "$o"
build repeated id|1|records 1 and 3 both have PkgId 5: the catalogue keeps the last, record 3; give --allow-duplicates|build "$WORK/dup.json" "$o"
build repeated id allowed|0|warning: records 1 and 3 both have PkgId 5: the catalogue keeps the last, record 3|build --allow-duplicates "$WORK/dup.json" "$o"
build repeated ext id allowed|0|warning: records 1 and 2 both have PkgId 5: the merge applies record 2 over what record 1 made|build --allow-duplicates "$WORK/dupext.json" "$o"
build not UTF-8|1|record 1: field PkgPath: a byte that is not UTF-8 \\(0xE9 at line 1, column 55\\); JSON text is UTF-8: give other bytes as \\{"hex"|build "$WORK/latin1.json" "$o"
build not UTF-8 echoes no byte|1|!$E9|build "$WORK/latin1.json" "$o"
build not UTF-8 in a name|1|record 1: a field name: a byte that is not UTF-8|build "$WORK/latin1key.json" "$o"
build those bytes as hex|0|!warning|build "$WORK/hex.json" "$o"
build non-ASCII UTF-8|0|warning: record 1: field PkgPath: non-ASCII text is stored as its UTF-8 bytes|build "$WORK/utf8.json" "$o"
build ASCII|0|!warning|build "$WORK/ascii.json" "$o"
build newer format|1|"format" 2 is newer than this pkglist reads \\(1\\)|build "$WORK/newer.json" "$o"
build current format|0|out.dat: menu list, 1 records|build "$WORK/current.json" "$o"
build missing input|2|nothing.json: cannot read: No such file or directory|build "$WORK/nothing.json" "$o"
build directory input|2|adir: cannot read: Is a directory|build "$WORK/adir" "$o"
build into no directory|2|out.dat: cannot create: No such file or directory|build "$WORK/id.json" "$WORK/nodir/out.dat"
build into a directory|2|adir: cannot create: [IP][a-z]+ [a-z]+|build "$WORK/id.json" "$WORK/adir"
verify all given, one missing|2|missing.dat: cannot read: No such file or directory|verify "$WORK/missing.dat" "$g"
verify all given, the good one checked|2|PkgMenuList.dat: OK: menu list|verify "$WORK/missing.dat" "$g"
verify damaged and missing|2|four.dat: .*payload of 0 bytes|verify "$WORK/four.dat" "$WORK/missing.dat"
verify a directory|2|adir: cannot read: Is a directory|verify "$WORK/adir"
verify two good|0|PkgMenuList.dat: OK|verify "$g" "$g"
show missing|2|missing.dat: cannot read: No such file or directory|show "$WORK/missing.dat"
show versioned|0|^  "format": 1,\$|show "$g"
diff with a missing file|2|missing.dat: cannot read: No such file or directory|diff "$g" "$WORK/missing.dat"
diff with a directory|2|adir: Is a directory; give --answers to compare two data directories|diff "$g" "$WORK/adir"
diff answers with a file|2|PkgMenuList.dat: Not a directory; diff --answers compares two data directories|diff --answers "$WORK/adir" "$g"
diff answers with a missing directory|2|nodir: cannot read: No such file or directory|diff --answers "$WORK/adir" "$WORK/nodir"
diff JSON versioned|0|^  "format": 1,\$|diff --json "$g" "$g"
build help has exit codes|0|Exit codes: 0 the list was written; 1 the JSON|build --help
show help has exit codes|0|Exit codes: 0 shown; 1 the list file is damaged|show --help
verify help has exit codes|0|Exit codes, the worst of all files given|verify --help
explain help has exit codes|0|Exit codes: 0 explained|explain --help
diff help has exit codes|0|Exit codes: 0 equal; 1 different|diff --help
doctor help has exit codes|0|Exit codes: 0 every check is OK; 1 a check warns or fails|doctor --help
doctor unknown option|2|--frob|doctor --frob
doctor host missing|2|--host: File does not exist|doctor --host "$WORK/nohost"
TABLE
[ -e "$WORK/nodir" ] && { echo "FAIL: build made a directory"; FAILURES=$((FAILURES + 1)); }

# "-" is standard output: the list's bytes there, the summary on standard
# error, and no file named "-".
(cd "$WORK" && "$PKGLIST" build "$EXAMPLES/PkgMenuList.json" - >"$WORK/stdout.dat" 2>"$WORK/stderr")
rc=$?
if [ "$rc" != 0 ] || ! cmp -s "$WORK/stdout.dat" "$EXAMPLES/data/PkgMenuList.dat" || [ -e "$WORK/-" ] ||
   ! grep -q '^-: menu list, 10 records' "$WORK/stderr"; then
    echo "FAIL build to -: exit $rc; $(cat "$WORK/stderr")"
    FAILURES=$((FAILURES + 1))
fi

# A file this user may not read: the system's reason, and the other files
# still checked. Root reads anything, so as root these rows run as nobody.
cp "$g" "$WORK/secret.dat"
chmod 000 "$WORK/secret.dat"
AS_OTHER=
if [ "$(id -u)" = 0 ]; then
    chmod 755 "$WORK"
    AS_OTHER="setpriv --reuid=65534 --regid=65534 --clear-groups"
fi
# The Windows program runs through a wrapper that nobody may run (wine and its
# prefix are root's): there these rows need a second user of wine's own.
if [ -n "$AS_OTHER" ] && ! head -c 4 "$PKGLIST" | grep -q $'\x7fELF'; then
    echo "skip: the unreadable-file rows (the program runs under a wrapper another user cannot start)"
else
check "verify unreadable" 2 "secret.dat: cannot read: Permission denied" -- verify "$WORK/secret.dat" "$g"
check "verify unreadable, the good one checked" 2 "PkgMenuList.dat: OK" -- verify "$WORK/secret.dat" "$g"
check "show unreadable" 2 "secret.dat: cannot read: Permission denied" -- show "$WORK/secret.dat"
fi
AS_OTHER=

if [ "$FAILURES" != 0 ]; then
    echo "$FAILURES failures"
    exit 1
fi
echo "all pkglist checks passed"
