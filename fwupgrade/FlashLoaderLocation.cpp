#include "FlashLoaderLocation.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString kLoaderName = QStringLiteral("STMFlashLoader");

} // namespace

QString InstalledFlashLoaderFolder()
{
    return QStringLiteral(MIRELTO_INSTALL_LOADER_DIR);
}

QString FindFlashLoader(const QString &toolFolder, const QString &installedFolder)
{
    const QString beside = QDir(toolFolder).filePath(kLoaderName);
    const QFileInfo besideInfo(beside);
    if (besideInfo.isFile() && besideInfo.isExecutable())
        return beside;
    const QString installed = QDir(installedFolder).filePath(kLoaderName);
    if (QFileInfo(installed).isFile())
        return installed;
    // Neither is there: the tool still names the loader beside itself, so
    // that its failure message shows where the loader was expected.
    return beside;
}
