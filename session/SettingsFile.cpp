#include "SettingsFile.h"

#include "ProgramFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The settings file's name for the program file: its name with the extension
// (if any) replaced by ".ini".
QString IniName(const QString &programPath)
{
    QString name = QFileInfo(programPath).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0)
        name.truncate(dot);
    return name + QStringLiteral(".ini");
}

// A regular file (after following links) that this user may write.
bool IsUsableFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    return ::stat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::access(native.constData(), W_OK) == 0;
}

class TFd
{
public:
    explicit TFd(int fd) : fd(fd) {}
    ~TFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    TFd(const TFd &) = delete;
    TFd &operator=(const TFd &) = delete;
    int get() const { return fd; }

private:
    int fd;
};

} // namespace

TSettingsFile::TSettingsFile(const QString &programPath)
{
    Locate(programPath, InstalledProgramFolder());
}

TSettingsFile::TSettingsFile(const QString &programPath, const QString &installedFolder)
{
    Locate(programPath, installedFolder);
}

void TSettingsFile::Locate(const QString &programPath, const QString &installedFolder)
{
    const QFileInfo program(programPath);
    const QString name = IniName(programPath);
    besideName = program.absoluteDir().filePath(name);
    userName = UserConfigFolder() + name;
    // A file beside the program keeps precedence while it can be used (a
    // portable copy's own settings); a folder the program may not write to
    // sends the settings to the user's folder instead of losing them.
    if (IsUsableFile(besideName) || ProgramFolderWritable(program.absolutePath(), installedFolder))
        fileName = besideName;
    else
        fileName = userName;
}

QString TSettingsFile::UserConfigFolder()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // Relative values are to be ignored, as the base directory rules say.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base) + QStringLiteral("/mirelto/");
}

QStringList TSettingsFile::ReadLines() const
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer for ever. The type is checked on the open file, so nothing can
    // be swapped in between the check and the read.
    const TFd fd(::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return {};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};

    QByteArray data(ReadLimit, Qt::Uninitialized);
    qint64 got = 0;
    while (got < ReadLimit) {
        const ssize_t n = ::read(fd.get(), data.data() + got, size_t(ReadLimit - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {}; // an error while loading: the lines count as absent
        if (n == 0)
            break;
        got += n;
    }
    data.truncate(got);
    // Cut short: a line split at the limit is not a line of the file.
    if (got == ReadLimit && st.st_size > ReadLimit) {
        const qsizetype lastEnd = qMax(data.lastIndexOf('\n'), data.lastIndexOf('\r'));
        data.truncate(lastEnd < 0 ? 0 : lastEnd);
    }
    // Lines end in CR LF, CR or LF. Cut by hand: a regular expression would
    // bring its compiler into memory at every start for these few lines.
    const QString text = QString::fromLocal8Bit(data);
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != u'\r' && c != u'\n')
            continue;
        lines.append(text.mid(start, i - start));
        if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    lines.append(text.mid(start));
    return lines;
}

bool TSettingsFile::Write(const QByteArray &content) const
{
    if (fileName == userName && !QDir().mkpath(QFileInfo(userName).absolutePath()))
        return false;
    // Only a regular file is replaced; a FIFO, device or folder in its place
    // is left alone (the new file would be renamed over it, and a link to a
    // device would have it replaced).
    struct stat st;
    if (::stat(QFile::encodeName(fileName).constData(), &st) == 0 && !S_ISREG(st.st_mode))
        return false;
    // The new settings go into a new file beside the old one, which reaches
    // the disk before it is renamed over the old one: a crash or a power cut
    // at any moment leaves the old settings or the new ones, never an empty
    // or half-written file. A link is followed and its target replaced.
    QSaveFile file(fileName);
    // A writable file in a folder where no new file may be made (a portable
    // copy's file in a read-only folder) is still written, in place, as it
    // always was: there the file cannot be replaced whole.
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Written out and flushed here, each step checked: QSaveFile's commit
    // writes what is still buffered and flushes it to the disk, but renames
    // the file over the old one even when either fails.
    if (file.write(content) != content.size() || !file.flush() || ::fsync(file.handle()) != 0)
        return false; // the new file is dropped
    if (!file.commit())
        return false;
    // The rename itself reaches the disk with its folder. Should that fail,
    // the old file or the new one is there all the same.
    const QByteArray folder = QFile::encodeName(QFileInfo(QFileInfo(fileName).canonicalFilePath()).absolutePath());
    const TFd dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
    return true;
}
