#!/usr/bin/env bash
# Installs what building and testing need, and only what is missing.
# Idempotent: with everything present it changes nothing and asks no registry.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  googletest libgtest-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev zlib1g-dev libisal-dev
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  # The 32-bit DLL's run time: the same compiler's Win32-thread-model libraries.
  g++-mingw-w64-i686-win32
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine64 python3 gzip pkgconf
  # Release packages: their commit, the Windows zips.
  git zip
  # The 32-bit DLL under wine32 (from the i386 architecture, added below).
  wine wine32:i386
  # Hosts built the Windows way: clang-cl (clang-tools), lld-link (lld), llvm-dlltool (llvm).
  clang-tools lld llvm
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# wine32 is an i386 package; the architecture must be known to dpkg before
# apt can find it. The package lists are fetched below, as wine32 is missing.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: adding the i386 architecture"
  $SUDO dpkg --add-architecture i386
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "setup: done"
