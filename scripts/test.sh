#!/usr/bin/env bash
# Installs what is missing, then configures, builds and tests every preset:
# native, native-asan, native-tsan, mingw-i686 (DLL tables, and wine32 runs:
# natively where the kernel runs 32-bit code, else emulated by qemu-i386 in
# a namespace of their own (scripts/run32.py), else skipped, which the summary's
# last line then says), mingw-x64 (DLL tables
# and wine64 runs), makefiles (the library built with the Unix Makefiles
# generator, whose link order differs from Ninja's, and two end-to-end cases
# against it), and finally a short fuzzing run.
# Goes on after a failure so the summary shows everything; exits non-zero if
# anything failed.
#
# Environment: PRESETS="native mingw-x64" to run fewer presets;
#              FUZZ_SECONDS (default 30 per target; 0 skips fuzzing).
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

PRESETS=${PRESETS:-"native native-asan native-tsan mingw-i686 mingw-x64 makefiles"}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
LOGDIR="$ROOT/build/logs"
mkdir -p "$LOGDIR"

START=$SECONDS
summary=()
tests_passed=0
tests_skipped=0
tests_failed=0
failures=0

note() { summary+=("$(printf '%-12s %-10s %5ss  %s' "$1" "$2" "$3" "$4")"); }

# The product is the i686 DLL: where it did not run, the summary's last line
# says so and why, whatever else passed.
I686_PROBE="$ROOT/build/mingw-i686/tests/e2e/wine_probe.txt"
i686_not_run=""
case " $PRESETS " in
  *" mingw-i686 "*) ;;
  *) i686_not_run="the i686 DLL under wine32: mingw-i686 is not among PRESETS" ;;
esac
# The route its wine32 rows took, from their probe; where they did not run, why.
i686_verdict() {
  local skipped=$1 verdict route
  if [ ! -f "$I686_PROBE" ]; then
    i686_not_run="the i686 DLL under wine32: the prefix setup gave no verdict ($I686_PROBE)"
    return
  fi
  verdict=$(sed -n 1p "$I686_PROBE")
  route=$(sed -n 's/^route: //p' "$I686_PROBE")
  summary+=("$(printf '%-12s route: %s' i686 "${route:-not said}")")
  if [ "$verdict" != yes ]; then
    i686_not_run="the i686 DLL under wine32 ($skipped rows skipped): $verdict"
  fi
}

if ! bash scripts/setup.sh; then
  echo "test.sh: setup failed"
  exit 1
fi

# Not a preset: the library, the host and the substitute client view built
# with the Unix Makefiles generator, then the end-to-end smoke case and a load
# of valid lists with the client view running.
run_makefiles() {
  local dir="$ROOT/build/makefiles" log="$LOGDIR/makefiles.log" t0=$SECONDS
  echo
  echo "=== makefiles: configure, build, end-to-end"
  if ! { cmake -S . -B "$dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVEX_TESTS=OFF &&
         cmake --build "$dir" -j2 --target HalvexDll pkgpath HalvexView; } >"$log" 2>&1; then
    grep -E "error|Error" "$log" | head -30
    note makefiles BUILD $((SECONDS - t0)) "see build/logs/makefiles.log"
    failures=$((failures + 1)); tests_failed=$((tests_failed + 1)); return
  fi
  python3 tests/e2e/e2e.py run --platform native --lib "$dir/libHalvexDll.so.1" \
    --view "$dir/tools/HalvexView/HalvexView.exe" --host "$dir/pkgpath" --case smoke --case valid 2>&1 | tee -a "$log"
  local rc=${PIPESTATUS[0]} line
  line=$(grep -E "^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped" "$log" | tail -1)
  if [[ $line =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed,\ ([0-9]+)\ skipped ]]; then
    tests_passed=$((tests_passed + BASH_REMATCH[1])); tests_failed=$((tests_failed + BASH_REMATCH[2]))
    tests_skipped=$((tests_skipped + BASH_REMATCH[3]))
  else
    tests_failed=$((tests_failed + 1))
  fi
  if [ "$rc" -ne 0 ] || [ -z "$line" ]; then
    failures=$((failures + 1))
    note makefiles FAILED $((SECONDS - t0)) "${line:-e2e exit $rc}"
  else
    note makefiles ok $((SECONDS - t0)) "$line"
  fi
}

for preset in $PRESETS; do
  t0=$SECONDS
  if [ "$preset" = makefiles ]; then
    run_makefiles
    continue
  fi
  echo
  echo "=== $preset: configure"
  if ! cmake --preset "$preset" >"$LOGDIR/$preset-configure.log" 2>&1; then
    tail -30 "$LOGDIR/$preset-configure.log"
    note "$preset" "CONFIGURE" $((SECONDS - t0)) "see build/logs/$preset-configure.log"
    [ "$preset" = mingw-i686 ] && i686_not_run="the i686 DLL under wine32: mingw-i686 did not configure"
    failures=$((failures + 1)); tests_failed=$((tests_failed + 1)); continue
  fi
  echo "=== $preset: build"
  if ! cmake --build --preset "$preset" -j2 >"$LOGDIR/$preset-build.log" 2>&1; then
    grep -E "error|FAILED" "$LOGDIR/$preset-build.log" | head -30
    note "$preset" "BUILD" $((SECONDS - t0)) "see build/logs/$preset-build.log"
    [ "$preset" = mingw-i686 ] && i686_not_run="the i686 DLL under wine32: mingw-i686 did not build"
    failures=$((failures + 1)); tests_failed=$((tests_failed + 1)); continue
  fi
  echo "=== $preset: test"
  [ "$preset" = mingw-i686 ] && rm -f "$I686_PROBE"  # this run's verdict only
  ctest --preset "$preset" 2>&1 | tee "$LOGDIR/$preset-test.log"
  rc=${PIPESTATUS[0]}
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$LOGDIR/$preset-test.log" | tail -1)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    nfail=${BASH_REMATCH[1]}; ntotal=${BASH_REMATCH[2]}
  else
    nfail=1; ntotal=1
  fi
  # Skipped tests (a 32-bit run where this machine cannot run 32-bit code)
  # count apart: ctest lists them among those that did not run.
  nskip=$(grep -cE '^\s+[0-9]+ - .* \(Skipped\)$' "$LOGDIR/$preset-test.log")
  tests_skipped=$((tests_skipped + nskip))
  tests_passed=$((tests_passed + ntotal - nfail - nskip))
  tests_failed=$((tests_failed + nfail))
  if [ "$rc" -ne 0 ] || [ "$nfail" -ne 0 ] || [ "$ntotal" -eq 0 ]; then
    failures=$((failures + 1))
    note "$preset" "FAILED" $((SECONDS - t0)) "${line:-ctest exit $rc}"
  else
    note "$preset" "ok" $((SECONDS - t0)) "$line"
  fi
  [ "$preset" = mingw-i686 ] && i686_verdict "$nskip"
done

if [ "$FUZZ_SECONDS" != "0" ] && [ -f fuzz/run.sh ]; then
  t0=$SECONDS
  echo
  echo "=== fuzz: ${FUZZ_SECONDS}s per target"
  if bash fuzz/run.sh "$FUZZ_SECONDS" 2>&1 | tee "$LOGDIR/fuzz.log"; [ "${PIPESTATUS[0]}" -eq 0 ]; then
    note "fuzz" "ok" $((SECONDS - t0)) "no findings"
    tests_passed=$((tests_passed + 1))
  else
    note "fuzz" "FAILED" $((SECONDS - t0)) "see build/logs/fuzz.log and build/fuzz/findings"
    failures=$((failures + 1)); tests_failed=$((tests_failed + 1))
  fi
fi

echo
echo "=== summary ($((SECONDS - START)) s)"
for s in "${summary[@]}"; do echo "$s"; done
echo "total: $tests_passed passed, $tests_failed failed, $tests_skipped skipped"
if [ -n "$i686_not_run" ]; then
  echo "!!! NOT RUN: $i686_not_run"
fi
[ "$failures" -eq 0 ]
