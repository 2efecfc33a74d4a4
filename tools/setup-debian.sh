#!/bin/sh
# Installs the Debian 12 packages that building, running and testing need.
# Quiet and quick when everything is already there.
set -e
packages="cmake g++ make qt6-base-dev qt6-serialport-dev qt6-svg-dev libgl-dev
socat xvfb xauth stm32flash fontconfig"
if [ "$1" = "--fuzz" ]; then
    packages="$packages clang libclang-rt-14-dev"
fi
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
