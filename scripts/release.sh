#!/usr/bin/env bash
# A release in one command: the three packages of the version in the top
# CMakeLists.txt, built from a clean tree.
#
#   HalvexDll-<version>-win32.zip         the 32-bit DLL, import libraries, header, tools, docs
#   HalvexDll-<version>-win64.zip         the same for 64-bit Windows
#   HalvexDll-<version>-linux-x86_64.tar.gz  libHalvexDll.so, header, CMake package, pkg-config file, tools, docs
#
# Clean tree: the committed sources (git archive HEAD) are built in fresh
# build directories with tests and benchmarks off, so nothing untracked or
# left over from a development build reaches a package. RELEASE_WORKTREE=1
# builds the working tree as it is instead (uncommitted changes included).
# Packages land in dist/ (DIST=DIR elsewhere), each listed with its files.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIST=${DIST:-$ROOT/dist}
cd "$ROOT"

bash scripts/setup.sh

WORK=$(mktemp -d /tmp/halvex-release.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
SRC="$WORK/src"
mkdir -p "$SRC"
if [ "${RELEASE_WORKTREE:-0}" != "1" ] && git -C "$ROOT" rev-parse --git-dir >/dev/null 2>&1; then
  if [ -n "$(git -C "$ROOT" status --porcelain)" ]; then
    echo "release: the working tree has uncommitted changes; packaging HEAD $(git -C "$ROOT" rev-parse --short HEAD)"
  fi
  git -C "$ROOT" archive HEAD | tar -x -C "$SRC"
else
  tar -C "$ROOT" --exclude=./build --exclude=./dist --exclude=./.git -c . | tar -x -C "$SRC"
fi

mkdir -p "$DIST"
packages=()
for preset in mingw-i686 mingw-x64 native; do
  build="$WORK/build/$preset"
  echo "== $preset"
  # The presets' own build directories would be dirty; -B gives a fresh one.
  cmake -S "$SRC" --preset "$preset" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALVEX_TESTS=OFF -DHALVEX_BENCH=OFF \
    >"$WORK/$preset-configure.log" 2>&1 || { cat "$WORK/$preset-configure.log"; exit 1; }
  cmake --build "$build" -j2 >"$WORK/$preset-build.log" 2>&1 || { tail -40 "$WORK/$preset-build.log"; exit 1; }
  (cd "$build" && cpack >"$WORK/$preset-cpack.log" 2>&1) || { cat "$WORK/$preset-cpack.log"; exit 1; }
  for f in "$build"/package/HalvexDll-*.zip "$build"/package/HalvexDll-*.tar.gz; do
    [ -e "$f" ] || continue
    cp "$f" "$DIST/"
    packages+=("$DIST/$(basename "$f")")
  done
done

echo
for p in "${packages[@]}"; do
  echo "== $p ($(stat -c %s "$p") bytes)"
  cmake -E tar tf "$p" | sed 's/^/  /'
done
