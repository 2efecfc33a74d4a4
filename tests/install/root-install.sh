#!/bin/sh
# The package of another architecture as a user of that system gets it: run
# by tools/cross-build.sh as a hook of mmdebstrap, which has made a fresh
# Debian 12 root of the package's architecture in ROOT (and runs its programs
# through qemu-user). Installs the package there with apt-get, which fetches
# its dependencies for that architecture; runs the installed programs
# (MireltoAlpaca's and MireltoSimulator's --help), the INDI
# driver under this machine's indiserver (a client's getProperties), purges
# the package and checks that nothing of it is left.
#
# Why not on this machine, as install_system does for a native package: the
# package depends on stm32flash, which is not Multi-Arch, so apt would
# replace the machine's own stm32flash with the target's.
#   root-install.sh ROOT PACKAGE
set -eu
root=$1 deb=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"

tmp=$(mktemp -d)
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
in_root() { chroot "$root" "$@"; }

wait_for() {
    limit=$1
    shift
    end=$(($(date +%s) + limit))
    until "$@"; do
        [ "$(date +%s)" -lt "$end" ] || return 1
        sleep 0.2
    done
}

# ---- install with apt, as on the target
name=$(basename "$deb")
cp "$deb" "$root/tmp/$name"
in_root find /usr /etc /var/lib /opt -xdev 2>/dev/null | sort >"$tmp/before.txt"
DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -qq --no-install-recommends "/tmp/$name" >"$tmp/apt-install.log" 2>&1 \
    || { cat "$tmp/apt-install.log"; fail "apt-get install in the $(dpkg-deb -f "$deb" Architecture) root"; }
rm -f "$root/tmp/$name"
in_root dpkg -L mirelto >"$tmp/files.txt"
echo "installed in a fresh root: $(grep -c '^Inst\|^Setting up' "$tmp/apt-install.log" || true) packages set up"

# ---- the installed programs start (emulated)
for program in MireltoAlpaca MireltoSimulator; do
    in_root "/usr/bin/$program" --help >"$tmp/help-$program.txt" 2>&1 \
        || { cat "$tmp/help-$program.txt"; fail "$program --help"; }
done
grep -q -- '--http-port' "$tmp/help-MireltoAlpaca.txt" || { cat "$tmp/help-MireltoAlpaca.txt"; fail "MireltoAlpaca --help names no --http-port"; }
grep -q -- '--port-dir' "$tmp/help-MireltoSimulator.txt" || { cat "$tmp/help-MireltoSimulator.txt"; fail "MireltoSimulator --help names no --port-dir"; }

# ---- the INDI driver, run in the root by this machine's indiserver
command -v indiserver >/dev/null 2>&1 || fail "indiserver (indi-bin) is not installed"
cat >"$tmp/driver" <<EOF
#!/bin/sh
exec chroot "$root" /usr/bin/indi_mirelto_focus
EOF
chmod 755 "$tmp/driver"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
indiserver -p "$port" -u "$tmp/indiserver.sock" "$tmp/driver" >"$tmp/indiserver.log" 2>&1 &
pids="$pids $!"
driver_defined() {
    indi_getprop -h 127.0.0.1 -p "$port" -t 5 'Mirelto Focuser.CONNECTION.*' >"$tmp/getprop.txt" 2>&1 \
        && grep -q '^Mirelto Focuser.CONNECTION.CONNECT=' "$tmp/getprop.txt"
}
wait_for 120 driver_defined || { cat "$tmp/indiserver.log" "$tmp/getprop.txt"; fail "the installed INDI driver did not define its properties under indiserver"; }
echo "INDI driver: $(grep -c '' "$tmp/getprop.txt") CONNECTION values"
for p in $pids; do kill "$p" 2>/dev/null || true; done
for p in $pids; do wait "$p" 2>/dev/null || true; done
pids=""

# ---- purge: nothing of the package is left
DEBIAN_FRONTEND=noninteractive in_root apt-get purge -y -qq mirelto >"$tmp/apt-purge.log" 2>&1 \
    || { cat "$tmp/apt-purge.log"; fail "apt-get purge"; }
if in_root dpkg -s mirelto >/dev/null 2>&1; then fail "mirelto still known to dpkg after purge"; fi
in_root find /usr /etc /var/lib /opt -xdev 2>/dev/null | sort >"$tmp/after.txt"
left=$(comm -13 "$tmp/before.txt" "$tmp/after.txt" | grep -i 'mirelto\|STMFlashLoader' || true)
[ -z "$left" ] || fail "left behind after purge: $left"
while read -r f; do
    [ -d "$root$f" ] || [ ! -e "$root$f" ] || fail "$f left behind after purge"
done <"$tmp/files.txt"
echo "install in a $(dpkg-deb -f "$deb" Architecture) root, programs, INDI driver and purge: ok"
