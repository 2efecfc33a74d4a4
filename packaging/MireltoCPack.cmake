# The Debian package, built by CPack from the install rules:
#   cd build && cpack -G DEB        ->  build/mirelto_<version>_<arch>.deb
# Its dependencies are read from the programs' shared libraries
# (dpkg-shlibdeps: Qt's libraries, libqt6httpserver6 for MireltoAlpaca,
# libindi and libcurl for the INDI driver), plus stm32flash, which the flash loader runs.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${MIRELTO_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "MIRELTO")
set(CPACK_PACKAGE_CONTACT "MIRELTO packaging <packaging@mirelto.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "manager and firmware upgrade tool for the MIRELTO telescope focuser")
set(CPACK_PACKAGE_DESCRIPTION
"The MIRELTO is a motorised telescope focuser attached by USB.
The manager finds it on its serial port, moves it, shows its position and
temperature, sets its drive currents and speeds and runs a configuration
wizard that marks both ends of its travel. The firmware upgrade tool writes
a new firmware image into the focuser with stm32flash.
.
The package also contains MireltoAlpaca, an ASCOM Alpaca server that puts
the focuser on the network for imaging programs (with a systemd service,
not enabled), MireltoSimulator, a simulated focuser on a pseudo-terminal for
trying the programs without the device, and a udev rule that gives the
focuser's serial port to the user logged in at the seat.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
# Directories created by the package: root-owned, 0755, whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build's package is of its target's architecture (the toolchain
# file names it); a native one's is dpkg's own, which CPack asks for.
if(CMAKE_CROSSCOMPILING AND MIRELTO_DEBIAN_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MIRELTO_DEBIAN_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "stm32flash")
# Qt HttpServer keeps its binary interface only within a minor version: a
# MireltoAlpaca built against 6.4 stops at its first call into 6.8's ("undefined
# symbol"), although dpkg-shlibdeps is content with any later version. So the
# package asks for the minor version it was built against. (Qt's other
# libraries keep theirs, and what shlibdeps asks of them holds.)
if(Qt6HttpServer_FOUND)
    string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _mm "${Qt6HttpServer_VERSION}")
    math(EXPR _next_minor "${CMAKE_MATCH_2} + 1")
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
        ", libqt6httpserver6 (>= ${Qt6HttpServer_VERSION}), libqt6httpserver6 (<< ${CMAKE_MATCH_1}.${_next_minor}~)")
endif()

# The Debian revision says which release the package is for (packaging/CMakeLists.txt).
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MIRELTO_DEBIAN_REVISION})
# The icon cache, desktop database and AppStream cache are refreshed by the
# triggers of the packages that own them; nothing of ours runs at install.

include(CPack)
