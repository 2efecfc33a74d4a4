#pragma once

#include <QString>

// The folder the installation puts the flash loader in (a program of the
// package's own, not one for the command line: e.g. /usr/libexec/mirelto).
QString InstalledFlashLoaderFolder();

// The flash loader the upgrade tool starts: STMFlashLoader beside the tool
// (`toolFolder`) when it is there, as in the build folder or a portable copy;
// otherwise the one in `installedFolder`. The one place that decides it.
QString FindFlashLoader(const QString &toolFolder, const QString &installedFolder = InstalledFlashLoaderFolder());
