#include "ProgramFolder.h"

#include <QFileInfo>

#include <unistd.h>

QString InstalledProgramFolder()
{
    return QStringLiteral(MIRELTO_INSTALL_FULL_BINDIR);
}

bool ProgramFolderWritable(const QString &folder, const QString &installedFolder)
{
    const QFileInfo info(folder);
    if (!info.isDir())
        return false;
    // Compared as real paths: /bin and /usr/bin are one folder on a merged
    // /usr, and the program may have been started through a symbolic link.
    const QString real = info.canonicalFilePath();
    const QString installed = QFileInfo(installedFolder).canonicalFilePath();
    if (!installed.isEmpty() && real == installed)
        return false;
    return ::access(QFile::encodeName(real).constData(), W_OK) == 0;
}
