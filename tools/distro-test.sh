#!/bin/sh
# Builds and tests the tree on another Debian release from this machine, in a
# root file system of that release made from Debian's own packages:
#   tools/distro-test.sh trixie            Debian 13 (Raspberry Pi OS trixie's
#                                          base): the README's test command
#                                          (build, whole suite, package)
#   tools/distro-test.sh trixie arm64      the same system's arm64 cross build,
#                                          its suite under emulation, its
#                                          package and the installed-package
#                                          test (tools/cross-build.sh arm64)
#   tools/distro-test.sh trixie shell [COMMAND]
#                                          a shell in that system (or the
#                                          command, run in /src)
#   tools/distro-test.sh sid configure     Debian unstable: configure and build
#                                          only, to see what its Qt breaks
#
# The system is made once with mmdebstrap, from the mirror this machine's apt
# is configured with, into $MIRELTO_DISTRO_DIR/<release> (default
# /var/cache/mirelto-distro), and reused (with its compiler cache) when run
# again. The tree is bound into it at /src and builds into
# build-<release>[-<arch>]/ here. Everything runs in a mount and process
# namespace of its own: when the run ends, whether a step failed or not,
# every process started in it is killed and every mount it made is gone.
#
# Needs root (sudo when not root). CTEST_ARGS, CMAKE_ARGS and BUILD_TYPE are
# passed on, e.g. CTEST_ARGS="-R tst_alpaca".
set -e
cd "$(dirname "$0")/.."
src=$PWD

# The Debian release number an os-release file names (empty for unstable).
release_number() {
    sed -n 's/^VERSION_ID="\{0,1\}\([0-9]*\).*/\1/p' "$1"
}

# --refused PACKAGE...: apt on this system must refuse each package that was
# built for another Debian release (its dependencies name that release's
# libraries); a package of this release, or none, is passed over.
if [ "${1:-}" = --refused ]; then
    shift
    here=$(release_number /etc/os-release)
    for deb in "$@"; do
        [ -f "$deb" ] || continue
        case $deb in *~deb"$here"_*) continue ;; esac
        if apt-get install -s --no-install-recommends "./$deb" >/tmp/mirelto-refused.log 2>&1; then
            cat /tmp/mirelto-refused.log
            echo "FAIL: $(basename "$deb") would install on Debian $here" >&2
            exit 1
        fi
        echo "$(basename "$deb") is refused on Debian $here, as it must be:"
        grep -E "Depends:|but it is not|but .* is to be installed|not installable" /tmp/mirelto-refused.log | head -n 4
    done
    exit 0
fi

release=${1:-}
what=${2:-amd64}
case $release in
    trixie|sid) ;;
    bookworm) ;;
    *)
        echo "usage: $0 trixie|bookworm|sid [amd64|arm64|armhf|configure|shell]" >&2
        exit 2 ;;
esac
case $what in
    amd64|arm64|armhf|configure|shell) ;;
    *)
        echo "usage: $0 $release [amd64|arm64|armhf|configure|shell]" >&2
        exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=CI,CTEST_ARGS,CMAKE_ARGS,BUILD_TYPE,MIRELTO_DISTRO_DIR,MIRELTO_SYSTEM_INSTALL_TEST "$0" "$@"
fi

# ---- inside the new namespaces (the script runs itself there, below)
if [ "${MIRELTO_DISTRO_INNER:-}" = 1 ]; then
    root=$MIRELTO_DISTRO_ROOT
    # Nothing mounted here reaches the machine's own mount table.
    mount --make-rprivate /
    # The system's root is a mount of its own, as / is on a booted system:
    # `ip -n` and `ip netns exec` make / a slave mount in their own mount
    # namespace, and so does the scratch copy of the installed-package test;
    # both fail (EINVAL) on a plain folder.
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    mount -t tmpfs -o mode=755 tmpfs "$root/run"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    mkdir -p "$root/src"
    mount --bind "$src" "$root/src"
    # The emulator's registrations are the kernel's, shared with the machine:
    # the chroot sees them, and makes them, with binfmt_misc in its /proc.
    mount -t binfmt_misc binfmt_misc "$root/proc/sys/fs/binfmt_misc" 2>/dev/null || true
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    tag=$MIRELTO_DISTRO_TAG
    case $what in
        shell)
            set -- bash -l
            [ -z "$MIRELTO_DISTRO_COMMAND" ] || set -- bash -lc "cd /src && $MIRELTO_DISTRO_COMMAND"
            exec chroot "$root" /usr/bin/env -i TERM="${TERM:-dumb}" HOME=/root LANG=C.UTF-8 \
                PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@" ;;
        configure) script='
            tools/setup-debian.sh
            export CCACHE_DIR=/var/cache/ccache CCACHE_BASEDIR=/src CCACHE_NOHASHDIR=true
            cmake -S . -B "build-$tag" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
                -DCMAKE_CXX_COMPILER_LAUNCHER=ccache $CMAKE_ARGS
            cmake --build "build-$tag" -j"$(nproc)" -- -k' ;;
        amd64) script='
            export CCACHE_DIR=/var/cache/ccache CCACHE_BASEDIR=/src CCACHE_NOHASHDIR=true
            BUILD_DIR="build-$tag" CMAKE_ARGS="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache $CMAKE_ARGS" \
                tools/run-tests.sh
            tools/distro-test.sh --refused build/tests/install/package/mirelto_*_amd64.deb' ;;
        *) script='
            export CCACHE_DIR=/var/cache/ccache
            BUILD_DIR="build-$tag" tools/cross-build.sh "$what"' ;;
    esac
    exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        CI="${CI:-}" CTEST_ARGS="${CTEST_ARGS:-}" CMAKE_ARGS="${CMAKE_ARGS:-}" BUILD_TYPE="${BUILD_TYPE:-}" \
        MIRELTO_SYSTEM_INSTALL_TEST="${MIRELTO_SYSTEM_INSTALL_TEST:-}" \
        tag="$tag" what="$what" sh -ec "cd /src; $script"
fi

# ---- on the machine: the root file system, made once
installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"
}
missing=""
for p in mmdebstrap util-linux; do installed "$p" || missing="$missing $p"; done
if [ -n "$missing" ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
fi

# The mirror this machine's apt uses for Debian itself (and its security
# archive): never a host written here.
repo_uri() {
    apt-get indextargets --format '$(LABEL) $(REPO_URI)' 'Identifier: Packages' \
        | awk -v label="$1" '$1 == label { print $2; exit }'
}
mirror=$(repo_uri Debian)
security=$(repo_uri Debian-Security)
[ -n "$mirror" ] || { echo "this machine's apt names no Debian mirror" >&2; exit 1; }
sources="deb $mirror $release main"
case $release in
    sid) ;;
    *)
        sources="$sources
deb $mirror $release-updates main"
        [ -z "$security" ] || sources="$sources
deb $security $release-security main" ;;
esac

base=${MIRELTO_DISTRO_DIR:-/var/cache/mirelto-distro}
root=$base/$release
mkdir -p "$base"
if [ ! -e "$root/.made" ]; then
    rm -rf "$root"
    start=$(date +%s)
    # What building needs before tools/setup-debian.sh runs inside; the
    # compiler cache serves the runs after the first.
    # Unstable's Release file is valid for a week only: a mirror that keeps
    # a snapshot (as here) serves one that has "expired". Its signature is
    # still checked.
    aptopt=
    [ "$release" != sid ] || aptopt='--aptopt=Acquire::Check-Valid-Until "false"'
    echo "$sources" | mmdebstrap --variant=apt --quiet ${aptopt:+"$aptopt"} \
        --include=ca-certificates,build-essential,cmake,ccache,git,sudo,procps,iproute2 \
        "$release" "$root" -
    echo "$release: root file system made in $(($(date +%s) - start)) s"
    touch "$root/.made"
fi

# Some of the release's -dev packages ship library manual pages that differ
# between architectures (trixie's libpsl-dev: "trying to overwrite shared
# .../libpsl.3.gz"), so the target's packages would not install beside the
# machine's for a cross build. Nothing here reads those pages.
exclude=$root/etc/dpkg/dpkg.cfg.d/mirelto-no-library-manpages
[ -e "$exclude" ] || echo 'path-exclude=/usr/share/man/man3/*' >"$exclude"

tag=deb$(release_number "$root/etc/os-release")
[ "$tag" != deb ] || tag=$release
case $what in
    amd64|configure|shell) ;;
    *) tag=$tag-$what ;;
esac

start=$(date +%s)
status=0
[ "$what" != shell ] || { shift 2; MIRELTO_DISTRO_COMMAND="$*"; }
MIRELTO_DISTRO_INNER=1 MIRELTO_DISTRO_ROOT=$root MIRELTO_DISTRO_TAG=$tag MIRELTO_DISTRO_COMMAND=${MIRELTO_DISTRO_COMMAND:-} \
    unshare --mount --pid --fork --kill-child "$0" "$release" "$what" || status=$?
echo "$release $what: $(($(date +%s) - start)) s, exit status $status"
# And the other way round: this release's package on the machine.
if [ "$what" = amd64 ] && [ $status -eq 0 ]; then
    "$0" --refused "build-$tag"/tests/install/package/mirelto_*_amd64.deb || status=1
fi
exit $status
