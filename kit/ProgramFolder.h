#pragma once

#include <QString>

// The folder the installation puts the programs in (e.g. /usr/bin), as built.
QString InstalledProgramFolder();

// Whether the program may keep files of its own (the manager's settings, the
// font files) in the folder it runs from, `folder` (ending in '/' or not).
// A portable copy in a folder of the user's may; a program installed by the
// package may not, even when started by root who could write there: files
// dropped into /usr/bin would belong to no package and outlive its removal.
// `installedFolder` is the folder the package installs the programs to.
bool ProgramFolderWritable(const QString &folder, const QString &installedFolder = InstalledProgramFolder());

