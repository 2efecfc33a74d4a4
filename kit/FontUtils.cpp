#include "FontUtils.h"

#include "MireltoControls.h"
#include "ProgramFolder.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHash>
#include <QPair>
#include <QRawFont>
#include <QSaveFile>

namespace {

const QString kFamily = QStringLiteral("Titillium Web");

struct TEmbeddedFont
{
    const char *resource;
    const char *fileName;
};

const TEmbeddedFont kFonts[] = {
    {"fontNormal", "TitilliumWeb-Regular.ttf"},
    {"fontBold", "TitilliumWeb-Bold.ttf"},
};

QByteArray ReadFontResource(const QString &name)
{
    QFile resource(ResourcePath(name));
    if (!resource.open(QIODevice::ReadOnly))
        throw EFontResourceError(QStringLiteral("Resource %1 not found").arg(name).toStdString());
    return resource.readAll();
}

// Writes the whole file or nothing: a half-written font file would be taken
// as present by every later start and never replaced.
bool WriteFontFile(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// The cell of a 1000-pixel font, measured once per face: every label of a
// window asks. Emptied when fonts are added, since the face behind a family
// name may change.
QHash<QPair<QString, bool>, TFontCell> cellPer1000;

// The embedded Titillium Web's cell per 1000 pixels of em (ascent 1133,
// descent 388; both faces): the first guess at the em of a cell height.
constexpr qreal kTitilliumCell = 1521;

// The face `font` loads, measured at 1000 pixels. The face is reached
// through the font at its own size, an engine its window loads anyway when
// the guess was right, and copied to 1000 pixels outside Qt's font cache; a
// font engine loaded at 1000 pixels for the probe alone would stay, matched
// anew by fontconfig and kept for nothing.
TFontCell MeasureAt1000(const QFont &font)
{
    QRawFont raw = QRawFont::fromFont(font);
    if (raw.isValid())
        raw.setPixelSize(1000);
    if (raw.isValid() && qFuzzyCompare(raw.pixelSize(), 1000.0))
        return {raw.ascent(), raw.descent()};
    QFont probe(font);
    probe.setPixelSize(1000);
    const QFontMetricsF fm(probe);
    return {fm.ascent(), fm.descent()};
}

QFont FamilyFont(const QString &family, bool bold)
{
    QFont font(family);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setStyle(QFont::StyleNormal);
    return font;
}

TFontCell CellOf(const QString &family, bool bold, int guessPixelSize)
{
    const auto key = qMakePair(family, bold);
    auto known = cellPer1000.constFind(key);
    if (known == cellPer1000.constEnd()) {
        QFont font = FamilyFont(family, bold);
        font.setPixelSize(qMax(1, guessPixelSize));
        known = cellPer1000.insert(key, MeasureAt1000(font));
    }
    return *known;
}

} // namespace

TFontCell FontCellPer1000(const QString &family, bool bold)
{
    return CellOf(family, bold, 16);
}

QFont FontForCellHeight(const QString &family, int cellHeight, bool bold)
{
    QFont font = FamilyFont(family, bold);
    const TFontCell measured = CellOf(family, bold, qRound(cellHeight * 1000.0 / kTitilliumCell));
    const qreal cell = measured.ascent + measured.descent;
    const int pixelSize = cell > 0 ? qRound(cellHeight * 1000.0 / cell) : cellHeight;
    font.setPixelSize(qMax(1, pixelSize));
    return font;
}

QString GetAppFolder()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/');
}

bool IsFontInstalled(const QString &family)
{
    bool listed = false;
    const QStringList families = QFontDatabase::families();
    for (const QString &known : families) {
        if (known.compare(family, Qt::CaseInsensitive) == 0) {
            listed = true;
            break;
        }
    }
    if (!listed)
        return false;

    // Listed is not enough: bitmap and PostScript-outline (CFF) faces of that
    // name do not count. A TrueType font carries its outlines in a 'glyf' table.
    QFont font(family);
    font.setPixelSize(16);
    const QRawFont raw = QRawFont::fromFont(font);
    return raw.isValid() && raw.familyName().compare(family, Qt::CaseInsensitive) == 0
           && !raw.fontTable("glyf").isEmpty();
}

void InstallFontsInto(const QString &folder)
{
    if (IsFontInstalled(kFamily))
        return;

    for (const TEmbeddedFont &font : kFonts) {
        const QString path = folder.isEmpty() ? QString() : folder + QLatin1String(font.fileName);
        // Only the name is tested: a file that is there is used as it is.
        if (!path.isEmpty() && QFileInfo::exists(path)) {
            QFontDatabase::addApplicationFont(path); // a failure leaves a substitute face
            continue;
        }
        const QByteArray data = ReadFontResource(QLatin1String(font.resource));
        if (!path.isEmpty() && WriteFontFile(path, data))
            QFontDatabase::addApplicationFont(path);
        else
            // The program folder cannot be written (e.g. installed read-only):
            // the windows still get their typeface, straight from the resource.
            QFontDatabase::addApplicationFontFromData(data);
    }
    cellPer1000.clear();
}

void InstallFonts()
{
    // An installed program leaves its folder alone: the fonts come straight
    // from the resources (see ProgramFolderWritable).
    const QString folder = GetAppFolder();
    InstallFontsInto(ProgramFolderWritable(folder) ? folder : QString());
}
