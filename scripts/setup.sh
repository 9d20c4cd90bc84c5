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
else
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  echo "setup: done"
fi

# The 32-bit DLL's runs on a kernel that runs no 32-bit code (ia32 emulation
# off or not built): qemu-i386, registered by scripts/run32.py only inside the
# tests' own namespaces. Older than 8 it spends minutes of each wine process
# searching for address space, so where the release's own is older it comes
# from the release's backports suite, on the mirror already configured.
# qemu-user, not qemu-user-static: from 8 on the latter only pulls in the
# former (static binaries since) and qemu-user-binfmt, which would register
# qemu for every i386 program of the machine.
QEMU_PKG=qemu-user
QEMU_MIN=1:8
qemu_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }
if python3 "$(dirname "$0")/run32.py" --kernel-runs-i386; then
  exit 0
fi
installed=$(qemu_version "$QEMU_PKG")
if [ -n "$installed" ] && dpkg --compare-versions "$installed" ge "$QEMU_MIN"; then
  echo "setup: the kernel runs no 32-bit code; $QEMU_PKG $installed emulates it for the 32-bit tests"
  exit 0
fi
VERSION_CODENAME=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
candidate=$(apt-cache policy "$QEMU_PKG" | awk '/Candidate:/ { print $2 }')
if [ -z "$candidate" ] || [ "$candidate" = "(none)" ] || ! dpkg --compare-versions "$candidate" ge "$QEMU_MIN"; then
  backports="${VERSION_CODENAME}-backports"
  mirror=$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 'Identifier: Packages' |
           awk -v suite="$VERSION_CODENAME" '$1 == suite { print $2; exit }')
  if [ -z "$mirror" ]; then
    echo "setup: no apt source for $VERSION_CODENAME to take $backports from; the 32-bit tests will skip"
    exit 0
  fi
  echo "setup: the kernel runs no 32-bit code and $QEMU_PKG ${candidate:-(none)} is older than 8:" \
       "taking it from $backports on $mirror"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  {
    echo "Types: deb"
    echo "URIs: $mirror"
    echo "Suites: $backports"
    echo "Components: main"
    if [ -f "$keyring" ]; then echo "Signed-By: $keyring"; fi
  } | $SUDO tee /etc/apt/sources.list.d/halvex-backports.sources >/dev/null
  # Only qemu from there; everything else stays with the release.
  printf 'Package: %s\nPin: release n=%s\nPin-Priority: 990\n' "$QEMU_PKG" "$backports" |
    $SUDO tee /etc/apt/preferences.d/halvex-qemu >/dev/null
  $SUDO apt-get update -qq
  candidate=$(apt-cache policy "$QEMU_PKG" | awk '/Candidate:/ { print $2 }')
fi
# Without it only the 32-bit runs skip, each saying why; the rest still runs.
if [ -z "$candidate" ] || [ "$candidate" = "(none)" ] || ! dpkg --compare-versions "$candidate" ge "$QEMU_MIN"; then
  echo "setup: no $QEMU_PKG 8 or later to be had (${candidate:-none}); the 32-bit tests will skip"
elif DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$QEMU_PKG"; then
  echo "setup: $QEMU_PKG $(qemu_version "$QEMU_PKG") installed for the 32-bit tests"
else
  echo "setup: $QEMU_PKG $candidate did not install; the 32-bit tests will skip"
fi
