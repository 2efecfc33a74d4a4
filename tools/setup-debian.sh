#!/bin/sh
# Installs the Debian packages (Debian 12 or 13: the same names) that
# building, running and testing need.
# Quiet and quick when everything is already there.
#   --fuzz   also the clang toolchain for the libFuzzer targets
set -e
# Build and run; the manager reads fontconfig's configuration itself at start
packages="cmake g++ make pkg-config qt6-base-dev qt6-serialport-dev qt6-svg-dev libgl-dev fontconfig libfontconfig-dev"
# The INDI driver and its tests; the driver reaches a focuser behind an
# Alpaca server with libcurl and reads its answers with nlohmann's JSON
packages="$packages libindi-dev indi-bin libcurl4-openssl-dev nlohmann-json3-dev"
# The Alpaca server (Qt HttpServer's CMake package needs Qt WebSockets') and
# the test of its set-up page in a real browser
packages="$packages qt6-httpserver-dev qt6-websockets-dev chromium chromium-driver python3-selenium"
# Tests: pseudo-terminals, the flash loader's back end, the desktop layer
# (Xvfb, a real window manager, XTest input, a headless Wayland compositor)
packages="$packages socat xvfb xauth stm32flash openbox libx11-dev libxtst-dev x11-utils weston qt6-wayland"
# Installation and the Debian package: validators, packaging tools
packages="$packages desktop-file-utils appstream libxml2-utils dpkg-dev fakeroot file lintian"
# The package test checks every program's hardening with hardening-check
packages="$packages devscripts"
# The installed-package test: real clicks on the installed programs, and
# watching which settings file they open
packages="$packages xdotool strace"
# The screen-reader test: a private D-Bus session, the AT-SPI bus and a
# reader's side in Python
packages="$packages dbus at-spi2-core python3-pyatspi libglib2.0-bin"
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
