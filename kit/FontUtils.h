#pragma once

#include <QFont>
#include <QString>

#include <stdexcept>

// Makes "Titillium Web" (regular and bold) available to this program's
// windows: when the family is unknown, writes the two font files beside the
// program if absent and adds them (an installed program adds them from its
// resources instead). Needs the application object (Qt's font
// database lives in it), so it runs right after the application object is
// created and before any window. Throws EFontResourceError when the program
// was built without its font resources.
void InstallFonts();

// InstallFonts with the folder given (ending in '/'): the files
// "TitilliumWeb-Regular.ttf" and "TitilliumWeb-Bold.ttf" are looked for and
// written there. When a file cannot be written (a read-only program folder),
// that font is added straight from the program's resources instead; an
// empty `folder` adds both from the resources without touching any file.
void InstallFontsInto(const QString &folder);

// Whether a TrueType family of that name (case ignored) is known to Qt's font
// database: the family is listed and its font file has TrueType outlines.
bool IsFontInstalled(const QString &family);

// The folder of the running program, with a trailing '/'.
QString GetAppFolder();

// A font of `family` whose character cell (ascent + descent, internal
// leading included) is `cellHeight` pixels: the meaning of a positive font
// height in the window layouts ("Titillium Web of height 22"). Qt's pixel
// size is the em, which is smaller than the cell, so the em is scaled by the
// family's own proportions.
QFont FontForCellHeight(const QString &family, int cellHeight, bool bold = false);

// The ascent and descent of `family`'s face (regular or bold) at 1000
// pixels of em, as FontForCellHeight measures it.
struct TFontCell
{
    qreal ascent = 0;
    qreal descent = 0;
};
TFontCell FontCellPer1000(const QString &family, bool bold = false);

class EFontResourceError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
