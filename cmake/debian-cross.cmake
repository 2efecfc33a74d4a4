# Cross compiling on Debian 12 with its own cross toolchain and multiarch
# packages: the target's libraries are installed beside the host's
# (qt6-base-dev:arm64 puts Qt in /usr/lib/aarch64-linux-gnu), so the target's
# root is the host's root, searched in the target's multiarch folders only.
# Included by the toolchain file of each target (toolchain-arm64.cmake,
# toolchain-armhf.cmake), which first sets:
#   MIRELTO_CROSS_PROCESSOR   CMAKE_SYSTEM_PROCESSOR of the target
#   MIRELTO_CROSS_TRIPLET     the GNU triplet and multiarch folder name
#   MIRELTO_DEBIAN_ARCH       Debian's name of the architecture
# tools/cross-build.sh installs the packages and configures with it.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${MIRELTO_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${MIRELTO_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${MIRELTO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MIRELTO_CROSS_TRIPLET}-g++)

# Libraries, headers and CMake packages come from the target's side; programs
# that run during the build or the tests (moc, rcc, Xvfb, indiserver,
# stm32flash, python3) from the host's.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt's host tools are the amd64 ones (qt6-base-dev-tools is Multi-Arch:
# foreign); Qt6HostInfo lives in the host's multiarch CMake folder.
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
                OUTPUT_VARIABLE mirelto_build_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${mirelto_build_multiarch}/cmake)

# pkg-config of the target (pkgconf:<arch> brings <triplet>-pkg-config).
set(PKG_CONFIG_EXECUTABLE /usr/bin/${MIRELTO_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config of the target")

# Read by the project: the hardening flags of this architecture
# (dpkg-buildflags with DEB_HOST_ARCH) and the package's Architecture.
set(MIRELTO_DEBIAN_ARCH ${MIRELTO_DEBIAN_ARCH} CACHE STRING "Debian architecture of the target")
