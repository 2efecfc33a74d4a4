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
// window asks, and loading a font engine for the probe is not free. Emptied
// when fonts are added, since the face behind a family name may change.
QHash<QPair<QString, bool>, qreal> cellPer1000;

} // namespace

QFont FontForCellHeight(const QString &family, int cellHeight, bool bold)
{
    QFont font(family);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setStyle(QFont::StyleNormal);
    const auto key = qMakePair(family, bold);
    auto known = cellPer1000.constFind(key);
    if (known == cellPer1000.constEnd()) {
        QFont probe(font);
        probe.setPixelSize(1000);
        const QFontMetricsF fm(probe);
        known = cellPer1000.insert(key, fm.ascent() + fm.descent());
    }
    const qreal cell = *known;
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
