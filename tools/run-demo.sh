#!/usr/bin/env bash
# Starts a simulated MIRELTO focuser in a temporary port directory and tells
# how to point the manager at it. Extra arguments go to the simulator, e.g.
#   tools/run-demo.sh --position 12000 --wire-timing
# Environment: BUILD_DIR (default: build beside this script's folder),
#              COM (default 1).
# Stop with Ctrl+C; the port entry and the directory are removed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
sim="$build/bin/MireltoSimulator"
com="${COM:-1}"

if [[ ! -x "$sim" ]]; then
    echo "MireltoSimulator not found at $sim; build it first:" >&2
    echo "  cmake -S \"$here\" -B \"$build\" -G Ninja && cmake --build \"$build\" --target MireltoSimulator" >&2
    exit 1
fi

portdir="$(mktemp -d "${TMPDIR:-/tmp}/mirelto-demo.XXXXXX")"
log="$portdir.log"
simpid=""
cleanup() {
    if [[ -n "$simpid" ]] && kill -0 "$simpid" 2>/dev/null; then
        kill -TERM "$simpid" 2>/dev/null || true
        wait "$simpid" 2>/dev/null || true
    fi
    rmdir "$portdir" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The simulator prints READY (and later GONE/MODE lines) on stdout.
"$sim" --port-dir "$portdir" --com "$com" --log "$log" "$@" &
simpid=$!

for _ in $(seq 1 100); do
    [[ -L "$portdir/COM$com" ]] && break
    kill -0 "$simpid" 2>/dev/null || { echo "the simulator did not start" >&2; exit 1; }
    sleep 0.1
done

cat <<INFO

Simulated focuser on COM$com (port directory $portdir).
In another terminal, start the manager or the upgrade tool against it:

  MIRELTO_PORT_DIR=$portdir $build/bin/MireltoManager
  MIRELTO_PORT_DIR=$portdir $build/bin/Mirelto_FirmwareUpgrade

Choose COM$com and "Open/Close", or use the magnifier to scan.
Every command and reply is logged to $log (tail -f it to watch; it is kept).
Press Ctrl+C here to unplug the focuser and end the demo.

INFO
wait "$simpid"
