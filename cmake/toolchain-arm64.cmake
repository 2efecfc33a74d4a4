# 64-bit ARM (Raspberry Pi 3, 4 and 5 on Raspberry Pi OS 64-bit, other
# Debian 12 arm64 systems), with Debian's g++-aarch64-linux-gnu.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
# (tools/cross-build.sh arm64 does all of it.)
set(MIRELTO_CROSS_PROCESSOR aarch64)
set(MIRELTO_CROSS_TRIPLET aarch64-linux-gnu)
set(MIRELTO_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
