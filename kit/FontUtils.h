#pragma once

#include <QString>

// Makes "Titillium Web" (regular and bold) available to this program's
// windows: when the family is unknown, writes the two font files beside the
// program if absent and adds them. Needs the application object.
void InstallFonts();

// Whether a TrueType family of that name is known to Qt's font database.
bool IsFontInstalled(const QString &family);

// The folder of the running program, with a trailing '/'.
QString GetAppFolder();
