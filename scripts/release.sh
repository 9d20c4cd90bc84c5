#!/usr/bin/env bash
# A release in one command: the three packages of the version in the top
# CMakeLists.txt, built from a clean tree, and SHA256SUMS beside them.
#
#   HalvexDll-<version>-win32.zip            the 32-bit DLL, import libraries, header, tools, docs
#   HalvexDll-<version>-win64.zip            the same for 64-bit Windows
#   HalvexDll-<version>-linux-x86_64.tar.gz  libHalvexDll.so.1, header, CMake package, pkg-config file, tools, docs
#
# usage: scripts/release.sh [--check]
#   --check  build everything twice, from two copies of the sources at
#            different paths into two build directories, and fail naming
#            every file that differs by a byte; the packages are kept only
#            when both builds agree
#
# Clean tree: the committed sources (git archive HEAD) are built in fresh
# build directories with tests and benchmarks off, so nothing untracked or
# left over from a development build reaches a package. RELEASE_WORKTREE=1
# builds the working tree as it is instead (uncommitted changes included).
# Packages land in dist/ (DIST=DIR elsewhere), each listed with its files.
# RELEASE_PRESETS="mingw-i686" makes only the packages of the presets named.
#
# The same commit gives the same bytes wherever and whenever it is built on a
# machine set up by scripts/setup.sh: the compilers map the source and build
# directories away and write no link time (top CMakeLists.txt); here every
# archive entry has the commit's time, owner 0, a fixed mode, and entries in
# name order, and gzip writes no name or time. Each package carries BUILDINFO
# (version, commit); its binaries are stripped, with their debug information
# beside them as NAME.debug, which debuggers find through a debug link.
set -euo pipefail

usage() {
  sed -n '9,13p' "$0" | sed 's/^# \{0,1\}//'
}

CHECK=0
while [ $# -gt 0 ]; do
  case $1 in
    --check) CHECK=1 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "release: unknown option '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIST=${DIST:-$ROOT/dist}
cd "$ROOT"
umask 022

bash scripts/setup.sh

WORK=$(mktemp -d /tmp/halvex-release.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# The commit and its time: what BUILDINFO and the version resources name, and
# the time of every archive entry.
if git -C "$ROOT" rev-parse --git-dir >/dev/null 2>&1; then
  COMMIT=$(git -C "$ROOT" rev-parse HEAD)
  export SOURCE_DATE_EPOCH=$(git -C "$ROOT" show -s --format=%ct HEAD)
else
  COMMIT=unknown
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-0}
fi
USE_GIT=0
if [ "${RELEASE_WORKTREE:-0}" != "1" ] && [ "$COMMIT" != unknown ]; then
  USE_GIT=1
  if [ -n "$(git -C "$ROOT" status --porcelain)" ]; then
    echo "release: the working tree has uncommitted changes; packaging HEAD ${COMMIT:0:7}"
  fi
elif [ "$COMMIT" != unknown ] && [ -n "$(git -C "$ROOT" status --porcelain)" ]; then
  COMMIT="$COMMIT-modified"
fi

# export_sources DIR: the sources to build, into DIR.
export_sources() {
  mkdir -p "$1"
  if [ "$USE_GIT" = 1 ]; then
    git -C "$ROOT" archive HEAD | tar -x -C "$1"
  else
    tar -C "$ROOT" --exclude=./build --exclude=./dist --exclude=./.git -c . | tar -x -C "$1"
  fi
}

# split_debug TOOLPREFIX DIR: each program and library in DIR stripped, its
# debug information in NAME.debug beside it and named in its debug link.
split_debug() {
  local prefix=$1 dir=$2 f
  # binutils rewriting a PE file stamps it with SOURCE_DATE_EPOCH, or the
  # current time without it: 0, as the linker leaves it.
  local SOURCE_DATE_EPOCH=0
  while IFS= read -r -d '' f; do
    case $(head -c 4 "$f" | od -An -tx1 | tr -d ' ') in
      7f454c46 | 4d5a*) ;;  # ELF, PE
      *) continue ;;
    esac
    "${prefix}objcopy" --only-keep-debug "$f" "$f.debug"
    chmod 0644 "$f.debug"
    if [[ $f == *.so.* || $f == *.dll ]]; then
      "${prefix}strip" --strip-unneeded "$f"
    else
      "${prefix}strip" --strip-all "$f"
    fi
    # The link holds the file's base name; objcopy reads it from the cwd.
    (cd "$(dirname "$f")" && "${prefix}objcopy" --add-gnu-debuglink="$(basename "$f").debug" "$(basename "$f")")
  done < <(find "$dir/bin" "$dir/lib" -maxdepth 1 -type f ! -name '*.a' ! -name '*.lib' -print0 2>/dev/null)
}

# archive STAGE NAME OUT: STAGE/NAME packed into OUT (.zip or .tar.gz), the
# same bytes for the same files whenever and by whomever it is made.
archive() {
  local stage=$1 name=$2 out=$3
  chmod -R u=rwX,go=rX "$stage/$name"
  find "$stage/$name" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  rm -f "$out"
  case $out in
    *.tar.gz)
      tar -C "$stage" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
        --mtime="@$SOURCE_DATE_EPOCH" -cf - "$name" | gzip -9n >"$out" ;;
    *.zip)
      # Zip times are local times: UTC, so every machine writes the same.
      # -X: no extra fields (owners, second time stamps).
      (cd "$stage" && find "$name" -print | LC_ALL=C sort | TZ=UTC zip -q -X -9 -@ "$out") ;;
  esac
}

# build_release SRC BUILD OUT: the three packages of the sources in SRC,
# built under BUILD, into OUT with SHA256SUMS.
build_release() {
  local src=$1 build_root=$2 out=$3 preset build toolprefix name stage package
  mkdir -p "$out" "$build_root"
  for preset in ${RELEASE_PRESETS:-mingw-i686 mingw-x64 native}; do
    build="$build_root/$preset"
    echo "== $preset ($build)"
    # The presets' own build directories would be dirty; -B gives a fresh one.
    # Release with debug information, which split_debug moves beside the
    # binaries; tools that find the library through their install run path
    # carry that one already (a build run path would hold the build path).
    nice cmake -S "$src" --preset "$preset" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALVEX_TESTS=OFF \
      -DHALVEX_BENCH=OFF -DHALVEX_COMMIT="$COMMIT" -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g" \
      -DCMAKE_C_FLAGS_RELEASE="-O3 -DNDEBUG -g" -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON \
      >"$build_root/$preset-configure.log" 2>&1 || { cat "$build_root/$preset-configure.log"; return 1; }
    nice cmake --build "$build" -j2 >"$build_root/$preset-build.log" 2>&1 ||
      { tail -40 "$build_root/$preset-build.log"; return 1; }
    case $preset in
      mingw-i686) toolprefix=i686-w64-mingw32-; name=win32; package=zip ;;
      mingw-x64) toolprefix=x86_64-w64-mingw32-; name=win64; package=zip ;;
      native) toolprefix=; name="linux-$(uname -m)"; package=tar.gz ;;
    esac
    name="HalvexDll-$(sed -n 's/^#define HALVEX_VERSION "\(.*\)"$/\1/p' "$build/generated/HalvexVersion.h")-$name"
    stage="$build_root/stage-$preset"
    cmake --install "$build" --prefix "$stage/$name" >/dev/null
    split_debug "$toolprefix" "$stage/$name"
    archive "$stage" "$name" "$out/$name.$package"
  done
  (cd "$out" && sha256sum HalvexDll-* >SHA256SUMS)
}

# compare A B: every package of A against B, naming each file inside that
# differs; 0 when all are equal.
compare() {
  local a=$1 b=$2 f bad=0 entry
  for f in "$a"/*; do
    f=$(basename "$f")
    if cmp -s "$a/$f" "$b/$f"; then
      continue
    fi
    bad=1
    echo "DIFFERS $f"
    case $f in
      *.zip | *.tar.gz)
        mkdir -p "$WORK/unpacked/a/$f" "$WORK/unpacked/b/$f"
        cmake -E chdir "$WORK/unpacked/a/$f" cmake -E tar xf "$a/$f"
        cmake -E chdir "$WORK/unpacked/b/$f" cmake -E tar xf "$b/$f"
        while IFS= read -r entry; do
          echo "  DIFFERS $entry"
        done < <(diff -rq "$WORK/unpacked/a/$f" "$WORK/unpacked/b/$f" 2>&1 |
          sed -e "s#$WORK/unpacked/[ab]/$f/##g")
        [ -n "$(diff -rq "$WORK/unpacked/a/$f" "$WORK/unpacked/b/$f" 2>&1)" ] ||
          echo "  the same files: the archive itself differs (times, order, owners)"
        ;;
    esac
  done
  return $bad
}

if [ "$CHECK" = 1 ]; then
  # Different lengths and names, so a path that leaks into a file shows.
  export_sources "$WORK/one/src"
  export_sources "$WORK/second-copy/of/the/sources"
  build_release "$WORK/one/src" "$WORK/one/build" "$WORK/one/dist"
  build_release "$WORK/second-copy/of/the/sources" "$WORK/second-copy/build-elsewhere" "$WORK/second-copy/dist"
  echo
  if ! compare "$WORK/one/dist" "$WORK/second-copy/dist"; then
    echo "release --check: the two builds differ (above); no packages written" >&2
    exit 1
  fi
  echo "release --check: both builds are byte-identical"
  OUT="$WORK/one/dist"
else
  export_sources "$WORK/src"
  build_release "$WORK/src" "$WORK/build" "$WORK/dist"
  OUT="$WORK/dist"
fi

mkdir -p "$DIST"
rm -f "$DIST/SHA256SUMS"
cp "$OUT"/* "$DIST/"
echo
for p in "$OUT"/HalvexDll-*; do
  p="$DIST/$(basename "$p")"
  echo "== $p ($(stat -c %s "$p") bytes)"
  cmake -E tar tf "$p" | sed 's/^/  /'
done
echo "== $DIST/SHA256SUMS"
sed 's/^/  /' "$DIST/SHA256SUMS"
