#!/bin/sh
# Builds everything for an ARM Debian system of this machine's own release (a
# Raspberry Pi) on this amd64 Debian 12 or 13 machine (tools/distro-test.sh
# runs it in a Debian 13 system), runs the whole test suite under emulation
# and makes and checks the package of that architecture:
#   tools/cross-build.sh arm64    64-bit: Raspberry Pi OS 64-bit, Debian arm64
#   tools/cross-build.sh armhf    32-bit ARMv7: Raspberry Pi OS 32-bit (Pi 2 on)
#
# It installs what it needs (with sudo when not root): Debian's cross
# compiler, the target's development packages beside the host's (multiarch),
# qemu-user registered with binfmt_misc so that the target's programs run
# here, also when a test or a server starts them. It configures into
# build-<arch>/ with cmake/toolchain-<arch>.cmake, builds, and runs ctest
# there: the test suite under emulation, the package test among it
# (build-<arch>/mirelto_<version>_<arch>.deb, lintian, hardening-check) and
# the installed-package test (install_system: apt-get install, the installed
# programs emulated, the INDI driver under indiserver, apt-get purge), in a
# scratch copy of this system (tests/install/scratch-install.sh), which this
# script runs unless MIRELTO_SYSTEM_INSTALL_TEST=0.
#
# BUILD_DIR, CMAKE_ARGS and CTEST_ARGS may be set (e.g. CTEST_ARGS="-R tst_link").
set -e
cd "$(dirname "$0")/.."

arch=${1:-}
case $arch in
    arm64) triplet=aarch64-linux-gnu; qemu=qemu-aarch64 ;;
    armhf) triplet=arm-linux-gnueabihf; qemu=qemu-arm ;;
    *)
        echo "usage: $0 arm64|armhf" >&2
        exit 2 ;;
esac

# The target's development packages, installed as <name>:<arch> beside the
# host's (they are Multi-Arch: same). A new library of the programs goes here
# as well as into tools/setup-debian.sh.
target_packages="qt6-base-dev qt6-serialport-dev qt6-svg-dev qt6-httpserver-dev qt6-websockets-dev libgl-dev libfontconfig-dev"
# The target's pkg-config (<triplet>-pkg-config); the desktop tests' X11 and
# XTest; Qt's keyboard check; the Wayland plugin of the Wayland smoke test.
target_packages="$target_packages pkgconf libx11-dev libxtst-dev libxkbcommon-dev qt6-wayland"
# The INDI driver's library. libindi-dev itself is not Multi-Arch (installing
# it for the target would remove the host's): it is unpacked into the build
# folder instead (below), against this library installed for the target.
# Its HTTP client for a focuser behind an Alpaca server (nlohmann-json3-dev,
# header-only and of no architecture, comes with tools/setup-debian.sh).
target_packages="$target_packages libindidriver1 libcurl4-openssl-dev"
unpacked_packages="libindi-dev"
# The build machine's side: the cross compiler, the emulator, the compiler
# cache.
host_packages="g++-$triplet qemu-user-static binfmt-support ccache"

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"
}

# ---- packages
tools/setup-debian.sh
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "Adding the $arch architecture to dpkg"
    $SUDO dpkg --add-architecture "$arch"
    $SUDO apt-get update -qq
fi
missing=""
for p in $host_packages; do installed "$p" || missing="$missing $p"; done
for p in $target_packages; do installed "$p:$arch" || missing="$missing $p:$arch"; done
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    [ -n "$(apt-cache policy "qt6-base-dev:$arch" 2>/dev/null)" ] || $SUDO apt-get update -qq
    # The target's libraries must be of the same versions as the host's, so
    # this may upgrade some of the host's packages to those versions.
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=600 $missing
fi

# ---- the emulator: binfmt_misc mounted and qemu registered with it
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    $SUDO mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
if ! grep -qx enabled "/proc/sys/fs/binfmt_misc/$qemu" 2>/dev/null; then
    # Debian 12's qemu-user-static registers through binfmt-support; Debian
    # 13's (qemu-user-binfmt) leaves a systemd-binfmt entry, which is written
    # to the kernel here when no systemd does it (a build container).
    $SUDO update-binfmts --enable "$qemu" 2>/dev/null || $SUDO update-binfmts --import "$qemu" 2>/dev/null \
        || { [ -f "/usr/lib/binfmt.d/$qemu.conf" ] \
             && sed -n '/^:/p' "/usr/lib/binfmt.d/$qemu.conf" | $SUDO tee /proc/sys/fs/binfmt_misc/register >/dev/null; } \
        || true
fi
grep -qx enabled "/proc/sys/fs/binfmt_misc/$qemu" || { echo "$qemu is not registered with binfmt_misc" >&2; exit 1; }

BUILD_DIR=${BUILD_DIR:-build-$arch}
mkdir -p "$BUILD_DIR"
build=$(cd "$BUILD_DIR" && pwd)

# ---- packages that are not multiarch, unpacked into the build folder
# (the version installed for the target, so that headers and library agree)
unpacked=$build/unpacked
version=$(dpkg-query -W -f='${Version}' "libindidriver1:$arch")
stamp="$unpacked_packages $version"
if [ "$(cat "$unpacked/.stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$unpacked"
    mkdir -p "$unpacked/debs"
    for p in $unpacked_packages; do
        (cd "$unpacked/debs" && apt-get download -qq "$p:$arch=$version" 2>/dev/null) \
            || { echo "cannot download $p:$arch=$version" >&2; exit 1; }
    done
    for deb in "$unpacked"/debs/*.deb; do
        dpkg-deb -x "$deb" "$unpacked"
    done
    # Its pkg-config file names the folders in here, and lies in lib/pkgconfig,
    # where CMake's pkg-config module looks in a cross build (it leaves out
    # the multiarch folder then).
    mkdir -p "$unpacked/usr/lib/pkgconfig"
    for pc in "$unpacked/usr/lib/$triplet/pkgconfig"/*.pc; do
        sed "s|^\([a-z_]*\)=/usr|\1=$unpacked/usr|" "$pc" >"$unpacked/usr/lib/pkgconfig/$(basename "$pc")"
    done
    # The development links point at the target's libraries, which are
    # installed (libindidriver1:<arch>), not unpacked.
    for link in "$unpacked/usr/lib/$triplet"/*.so; do
        [ -L "$link" ] || continue
        ln -sf "/usr/lib/$triplet/$(readlink "$link")" "$link"
    done
    echo "$stamp" >"$unpacked/.stamp"
fi

# ---- configure, build
# The compiler cache also serves a build of the same sources in another
# clone (CI's, in a new folder each time): paths below the sources are
# hashed relative to them, and the build folder is left out of the hash.
# Debug information may then name another clone's build folder; the package
# is stripped of it.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
cmake -S . -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_PREFIX_PATH="$unpacked/usr" $launcher $CMAKE_ARGS
start=$(date +%s)
cmake --build "$BUILD_DIR" -j"$(nproc)"
echo "cross build ($arch): $(($(date +%s) - start)) s"

# ---- the tests, under emulation
export MIRELTO_SYSTEM_INSTALL_TEST=${MIRELTO_SYSTEM_INSTALL_TEST:-1}
start=$(date +%s)
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j"$(nproc)" --timeout 900 $CTEST_ARGS) || status=$?
echo "tests ($arch, emulated): $(($(date +%s) - start)) s"

# ---- the package, installed with apt (install_system skips it on this
# machine: its dependency stm32flash is not Multi-Arch, so apt would replace
# the machine's own; the test runs in a scratch copy of the system instead)
set -- "$BUILD_DIR"/tests/install/package/mirelto_*_"$arch".deb
if [ -f "$1" ]; then
    deb=$build/$(basename "$1")
    cp "$1" "$deb"
    echo "package: $deb ($(stat -c %s "$deb") bytes)"
    if [ "$MIRELTO_SYSTEM_INSTALL_TEST" = 1 ]; then
        start=$(date +%s)
        $SUDO tests/install/scratch-install.sh "$deb" || status=1
        echo "install test in a scratch copy of the system: $(($(date +%s) - start)) s"
    fi
elif [ $status -eq 0 ]; then
    echo "no $arch package was made" >&2
    status=1
fi
exit $status
