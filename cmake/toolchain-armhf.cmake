# 32-bit ARM with hardware floating point, ARMv7 (Raspberry Pi 2 and later on
# the 32-bit Raspberry Pi OS), with Debian's g++-arm-linux-gnueabihf.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# (tools/cross-build.sh armhf does all of it.)
set(MIRELTO_CROSS_PROCESSOR armv7l)
set(MIRELTO_CROSS_TRIPLET arm-linux-gnueabihf)
set(MIRELTO_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
