#!/bin/sh
# The installed-package test (system-install.sh) for a package that cannot be
# installed beside this machine's own packages: a cross-built one, whose
# dependency stm32flash is not Multi-Arch, so that apt would replace the
# machine's stm32flash with the target's. The test runs in a scratch copy of
# this machine instead: an overlay over / whose changes go to a temporary
# memory file system, in a mount namespace of its own, entered with chroot.
# apt and dpkg there are the machine's own (at native speed), the package's
# programs run emulated, and when the test ends the copy and everything
# installed into it are gone; the machine itself is not changed.
# Run by tools/cross-build.sh, as root.
#   scratch-install.sh PACKAGE
set -eu
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"
[ "$(id -u)" -eq 0 ] || fail "the scratch copy of the system needs root"

scratch=$(mktemp -d)
cleanup() {
    umount "$scratch" 2>/dev/null || umount -l "$scratch" 2>/dev/null || true
    rmdir "$scratch" 2>/dev/null || true
}
trap cleanup EXIT
mount -t tmpfs -o size=4g,mode=0700 mirelto-scratch "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root" "$scratch/test"
cp "$here/system-install.sh" "$here/checks.sh" "$scratch/test/"
mkdir "$scratch/test/package"
cp "$deb" "$scratch/test/package/"

# The namespace's mounts end with it.
unshare --mount --propagation private sh -eu -c '
    scratch=$1
    root=$scratch/root
    mount -t overlay mirelto-scratch -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
    for d in proc sys dev; do mount --rbind "/$d" "$root/$d"; done
    mount -t tmpfs tmpfs "$root/tmp"
    mount -t tmpfs tmpfs "$root/run"
    mkdir -p "$root/run/lock"
    mkdir "$root/tmp/test"
    mount --bind "$scratch/test" "$root/tmp/test"
    MIRELTO_SCRATCH_ROOT=1 MIRELTO_SYSTEM_INSTALL_TEST=1 chroot "$root" sh /tmp/test/system-install.sh /tmp/test/package
' scratch-install "$scratch"
