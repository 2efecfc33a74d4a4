#!/usr/bin/env bash
# Runs the focuser manager against a simulated MIRELTO focuser.
#
#   tools/run-demo.sh                      # on a desktop
#   xvfb-run -a tools/run-demo.sh          # without a display
#   tools/run-demo.sh --position 12000 --wire-timing   # options for the simulator
#
# Installs what is missing (tools/setup-debian.sh), builds the manager and the
# simulator into build/, publishes the simulated focuser as a COM port in a
# temporary port directory (MIRELTO_PORT_DIR) and opens the manager on it:
# choose the port and "Open/Close", or use the magnifier to scan. When the
# manager is closed the simulator is stopped and the port directory removed.
#
# Environment: BUILD_DIR (default: build beside this script's folder),
#              COM (default 1), SKIP_SETUP=1 (do not run setup-debian.sh),
#              SKIP_BUILD=1 (use the programs already built).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
com="${COM:-1}"
sim="$build/bin/MireltoSimulator"
manager="$build/bin/MireltoManager"

if [[ "${SKIP_SETUP:-0}" != 1 ]]; then
    "$here/tools/setup-debian.sh"
fi

if [[ "${SKIP_BUILD:-0}" != 1 ]]; then
    generator=()
    if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1; then
        generator=(-G Ninja)
    fi
    cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target MireltoManager MireltoSimulator -j"$(nproc)"
fi

for program in "$sim" "$manager"; do
    if [[ ! -x "$program" ]]; then
        echo "run-demo: $program is missing" >&2
        exit 1
    fi
done

portdir="$(mktemp -d "${TMPDIR:-/tmp}/mirelto-demo.XXXXXX")"
log="$portdir.log"
simpid=""
ready="$portdir.ready"
cleanup() {
    if [[ -n "$simpid" ]] && kill -0 "$simpid" 2>/dev/null; then
        # SIGTERM lets the simulator remove its port entry.
        kill -TERM "$simpid" 2>/dev/null || true
        wait "$simpid" 2>/dev/null || true
    fi
    rm -f "$ready"
    rm -rf "$portdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The simulator prints "READY COM<n> <pty>" once the port answers.
"$sim" --port-dir "$portdir" --com "$com" --log "$log" "$@" >"$ready" &
simpid=$!
for _ in $(seq 1 150); do
    grep -q '^READY' "$ready" 2>/dev/null && break
    if ! kill -0 "$simpid" 2>/dev/null; then
        echo "run-demo: the simulator did not start" >&2
        exit 1
    fi
    sleep 0.1
done
if ! grep -q '^READY' "$ready"; then
    echo "run-demo: the simulator did not report READY" >&2
    exit 1
fi

echo "Simulated focuser on COM$com (port directory $portdir)."
echo "Every command and reply is logged to $log (kept after the demo)."
echo "Choose COM$com and \"Open/Close\", or click the magnifier to scan."

# Not exec: the trap must stop the simulator once the manager has ended.
status=0
MIRELTO_PORT_DIR="$portdir" "$manager" || status=$?
exit "$status"
