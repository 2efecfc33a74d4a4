#!/bin/sh
# The package as a user gets it: installs it with apt-get on this machine,
# starts the installed programs from /usr/bin under a private Xvfb with a
# temporary HOME, lets the manager open the wizard by itself (a port scan
# that finds an uncalibrated focuser: the installed simulator), closes the
# wizard with a real click, checks that "DidWizard=Y" went to
# ~/.config/mirelto/MireltoManager.ini and is read at the next start, runs
# the Alpaca server's --help and the INDI driver under indiserver (a client's
# getProperties), then purges the package and checks that nothing is left
# behind. It refuses to install a package that would remove another one.
#
# It changes the machine, so it runs only as root and when CI=true or
# MIRELTO_SYSTEM_INSTALL_TEST=1; otherwise it says so and exits 77 (skipped).
#   system-install.sh PACKAGE_DIR
set -eu
debdir=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"

if [ "${CI:-}" != true ] && [ "${MIRELTO_SYSTEM_INSTALL_TEST:-}" != 1 ]; then
    echo "skipped: installs a package on this machine; set MIRELTO_SYSTEM_INSTALL_TEST=1 (or CI=true) to run it"
    exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing the package needs root"
    exit 77
fi
if dpkg-query -W -f='${Status}' mirelto 2>/dev/null | grep -q "ok installed"; then
    echo "skipped: a mirelto package is installed already; this test would replace and purge it"
    exit 77
fi
set -- "$debdir"/mirelto_*.deb
[ -f "$1" ] || fail "no package in $debdir (the package test builds it)"
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
    if dpkg-query -W -f='${Status}' mirelto 2>/dev/null | grep -q "ok installed"; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq mirelto >/dev/null 2>&1 || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Waits until the command succeeds, at most $1 seconds (the condition is
# polled; nothing waits for a fixed time).
wait_for() {
    limit=$1
    shift
    end=$(($(date +%s) + limit))
    until "$@"; do
        [ "$(date +%s)" -lt "$end" ] || return 1
        sleep 0.05
    done
}
nonempty() { [ -s "$1" ]; }
window_of() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1; }
has_window() { [ -n "$(window_of "$1")" ]; }
no_window() { [ -z "$(window_of "$1")" ]; }

# ---- install, never at the price of another package: the package must
# install beside what is there (for a cross-built package: the target's
# libraries beside the machine's own, which dpkg's multiarch allows only for
# libraries marked Multi-Arch: same)
apt-get install -s --no-install-recommends "$deb" >"$tmp/apt-simulate.log" 2>&1 \
    || { cat "$tmp/apt-simulate.log"; fail "apt-get install -s"; }
removed=$(sed -n 's/^Remv \([^ ]*\).*/\1/p' "$tmp/apt-simulate.log" | tr '\n' ' ')
if [ -n "$removed" ]; then
    if [ "${MIRELTO_SCRATCH_ROOT:-}" = 1 ]; then
        # scratch-install.sh: a throw-away copy of the machine.
        echo "note: in this scratch copy of the system the package replaces: $removed"
    elif [ "$(dpkg-deb -f "$deb" Architecture)" != "$(dpkg --print-architecture)" ]; then
        # A cross-built package: a dependency that is not Multi-Arch
        # (stm32flash) would take the place of the machine's own.
        echo "skipped: installing this $(dpkg-deb -f "$deb" Architecture) package here would remove: ${removed}(not multiarch); tools/cross-build.sh installs it in a scratch copy of the system (scratch-install.sh)"
        exit 77
    else
        fail "installing the package would remove: $removed"
    fi
fi
before=$tmp/before.txt
find /usr /etc /var/lib/mirelto /opt -xdev 2>/dev/null | sort >"$before"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "$deb" >"$tmp/apt-install.log" 2>&1 \
    || { cat "$tmp/apt-install.log"; fail "apt-get install"; }
dpkg -L mirelto >"$tmp/files.txt"
for f in /usr/bin/MireltoManager /usr/bin/Mirelto_FirmwareUpgrade /usr/bin/MireltoSimulator \
         /usr/libexec/mirelto/STMFlashLoader /usr/lib/udev/rules.d/70-mirelto-focuser.rules \
         /usr/share/applications/org.mirelto.Manager.desktop /usr/share/applications/org.mirelto.FirmwareUpgrade.desktop; do
    [ -e "$f" ] || fail "$f not installed"
done

# ---- a private X server on a free display, a fresh user home
# -noreset: between the programs no client is connected, and a server that
# resets then may refuse the next program that connects meanwhile.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
pids="$pids $!"
wait_for 30 nonempty "$tmp/display" || fail "Xvfb did not start"
DISPLAY=:$(head -n 1 "$tmp/display")
export DISPLAY
HOME=$tmp/home
XDG_RUNTIME_DIR=$tmp/runtime
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export HOME XDG_RUNTIME_DIR
unset XDG_CONFIG_HOME 2>/dev/null || true
ini=$HOME/.config/mirelto/MireltoManager.ini

# ---- the simulated focuser, from the package, on a pseudo-terminal
mkdir -p "$tmp/ports"
MIRELTO_PORT_DIR=$tmp/ports
export MIRELTO_PORT_DIR
/usr/bin/MireltoSimulator --port-dir "$tmp/ports" --com 3 >"$tmp/sim.log" 2>&1 &
pids="$pids $!"
sim_ready() { grep -q '^READY COM3' "$tmp/sim.log"; }
wait_for 30 sim_ready || { cat "$tmp/sim.log"; fail "simulator not ready"; }

# ---- first start: the scan finds the uncalibrated focuser, the wizard opens
/usr/bin/MireltoManager >"$tmp/manager1.log" 2>&1 &
manager=$!
pids="$pids $manager"
wait_for 30 has_window '^MIRELTO$' || { cat "$tmp/manager1.log"; fail "the manager's window did not come up"; }
[ ! -e "$ini" ] || fail "settings written before the wizard opened"
win=$(window_of '^MIRELTO$')
# The desktop ties the window to its menu entry by its class.
class=$(sed -n 's/^StartupWMClass=//p' /usr/share/applications/org.mirelto.Manager.desktop)
xprop -id "$win" WM_CLASS | grep -q "\"$class\"\$" || fail "window class $(xprop -id "$win" WM_CLASS), menu entry says $class"
# The magnifier (the port scan) at 381,341 + 10,10 of the window.
xdotool mousemove --window "$win" 391 351 click 1
wait_for 60 has_window '^WizardWindow$' || { cat "$tmp/manager1.log"; fail "the wizard did not open after the scan"; }
wiz=$(window_of '^WizardWindow$')
# The wizard's own close button, at 548,6 (29 x 29) of its window.
xdotool mousemove --window "$wiz" 562 20 click 1
wait_for 30 no_window '^WizardWindow$' || fail "the wizard did not close on its close button"
[ -f "$ini" ] || fail "no settings file at $ini"
[ "$(od -An -c "$ini" | tr -s ' ')" = "$(printf 'DidWizard=Y\r\n' | od -An -c | tr -s ' ')" ] \
    || fail "settings file holds: $(od -c "$ini")"
kill "$manager"
wait "$manager" 2>/dev/null || true

# ---- second start: the setting is read from the user's folder
strace -qq -o /dev/null true || fail "strace cannot trace programs here, so the reading of the settings cannot be watched"
strace -f -qq -e trace=openat -o "$tmp/trace" /usr/bin/MireltoManager >"$tmp/manager2.log" 2>&1 &
traced=$!
pids="$pids $traced"
wait_for 30 has_window '^MIRELTO$' || { cat "$tmp/manager2.log"; fail "the manager did not come up the second time"; }
read_ini() { grep -q "openat(.*\"$ini\", O_RDONLY" "$tmp/trace"; }
wait_for 30 read_ini || { grep mirelto "$tmp/trace"; fail "the second start did not read $ini"; }
kill "$(xdotool getwindowpid "$(window_of '^MIRELTO$')")"
wait "$traced" 2>/dev/null || true
grep -q 'DidWizard=Y' "$ini" || fail "settings file changed by the second start"

# ---- the upgrade tool comes up from /usr/bin too
/usr/bin/Mirelto_FirmwareUpgrade >"$tmp/fw.log" 2>&1 &
fw=$!
pids="$pids $fw"
wait_for 30 has_window '^Mirelto Firmware Upgrade$' || { cat "$tmp/fw.log"; fail "the upgrade tool's window did not come up"; }
class=$(sed -n 's/^StartupWMClass=//p' /usr/share/applications/org.mirelto.FirmwareUpgrade.desktop)
xprop -id "$(window_of '^Mirelto Firmware Upgrade$')" WM_CLASS | grep -q "\"$class\"\$" \
    || fail "upgrade tool's window class does not match its menu entry ($class)"
kill "$fw"
wait "$fw" 2>/dev/null || true

# ---- the Alpaca server and the INDI driver, when the package has them
if [ -e /usr/bin/MireltoAlpaca ]; then
    /usr/bin/MireltoAlpaca --help >"$tmp/alpaca-help.txt" 2>&1 || { cat "$tmp/alpaca-help.txt"; fail "MireltoAlpaca --help"; }
    grep -q -- '--http-port' "$tmp/alpaca-help.txt" || { cat "$tmp/alpaca-help.txt"; fail "MireltoAlpaca --help names no --http-port"; }
    # The server as its service starts it (the unit's command line, with a
    # folder of its own for the focusers' links and free ports), answering
    # its management API: a package whose libraries do not fit the system
    # fails here, not at --help alone.
    exec_start=$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/mirelto-alpaca.service)
    [ "${exec_start%% *}" = /usr/bin/MireltoAlpaca ] || fail "the service does not start /usr/bin/MireltoAlpaca: $exec_start"
    mkdir -p "$tmp/alpaca-devices" "$tmp/alpaca-state"
    free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
    http_port=$(free_port)
    STATE_DIRECTORY="$tmp/alpaca-state" $(echo "$exec_start" | sed "s|/dev/mirelto|$tmp/alpaca-devices|") \
        --http-port "$http_port" --discovery-port "$(free_port)" >"$tmp/alpaca.log" 2>&1 &
    alpaca=$!
    pids="$pids $alpaca"
    api_answers() {
        python3 - "$http_port" >"$tmp/apiversions.txt" 2>&1 <<'PY'
import json, sys, urllib.request
with urllib.request.urlopen("http://127.0.0.1:%s/management/apiversions" % sys.argv[1], timeout=5) as r:
    body = json.load(r)
print(body)
sys.exit(0 if body.get("Value") == [1] else 1)
PY
    }
    wait_for 60 api_answers || { cat "$tmp/alpaca.log" "$tmp/apiversions.txt"; fail "the installed Alpaca server did not answer its management API"; }
    kill "$alpaca"
    wait "$alpaca" 2>/dev/null || true
fi
if [ -e /usr/bin/indi_mirelto_focus ]; then
    command -v indiserver >/dev/null 2>&1 || fail "indiserver (indi-bin) is not installed"
    # A free port, and a private local socket (indiserver's default one is
    # shared by every indiserver on the machine).
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    indiserver -p "$port" -u "$tmp/indiserver.sock" /usr/bin/indi_mirelto_focus >"$tmp/indiserver.log" 2>&1 &
    pids="$pids $!"
    # getProperties, as a client sends it: the driver defines its properties.
    driver_defined() {
        indi_getprop -h 127.0.0.1 -p "$port" -t 5 'Mirelto Focuser.CONNECTION.*' >"$tmp/getprop.txt" 2>&1 \
            && grep -q '^Mirelto Focuser.CONNECTION.CONNECT=' "$tmp/getprop.txt"
    }
    wait_for 120 driver_defined || { cat "$tmp/indiserver.log" "$tmp/getprop.txt"; fail "the installed INDI driver did not define its properties under indiserver"; }
fi

# Nothing was written beside the installed programs.
for f in /usr/bin/*.ini /usr/bin/*.ttf /usr/libexec/mirelto/*.ini /usr/libexec/mirelto/*.ttf; do
    [ ! -e "$f" ] || fail "$f was written beside an installed program"
done

# ---- purge: nothing of the package is left
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 mirelto >"$tmp/apt-purge.log" 2>&1 \
    || { cat "$tmp/apt-purge.log"; fail "apt-get purge"; }
if dpkg -s mirelto >/dev/null 2>&1; then fail "mirelto still known to dpkg after purge"; fi
find /usr /etc /var/lib/mirelto /opt -xdev 2>/dev/null | sort >"$tmp/after.txt"
left=$(comm -13 "$before" "$tmp/after.txt" | grep -i 'mirelto\|STMFlashLoader\|Titillium' || true)
[ -z "$left" ] || fail "left behind after purge: $left"
while read -r f; do
    [ -d "$f" ] || [ ! -e "$f" ] || fail "$f left behind after purge"
done <"$tmp/files.txt"
echo "system install, start, wizard, settings and purge: ok"
