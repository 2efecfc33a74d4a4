#include "AlpacaSettings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>
#include <cmath>

namespace {

// A UniqueID that does not change even if the file cannot be written: made
// from the machine's id and the settings file's place.
QString StableId(const QString &filePath)
{
    QFile machineId(QStringLiteral("/etc/machine-id"));
    // Where the machine id cannot be read, the file's path alone is the seed.
    QByteArray seed = machineId.open(QIODevice::ReadOnly) ? machineId.readAll().trimmed() : QByteArray();
    // The path sets apart several settings files on the same machine.
    seed += '\n' + filePath.toUtf8();
    // Must stay as it is: another namespace would give another id for the same machine and path.
    const QUuid ns(QStringLiteral("{5d3c1f2e-8a1b-4f62-9e0c-6a2b7d4c9e11}"));
    return QUuid::createUuidV5(ns, seed).toString(QUuid::WithoutBraces);
}

} // namespace

QString TAlpacaSettings::ServiceFolder(const QString &dir, const char *xdgVariable, const QString &xdgDefault)
{
    if (!dir.isEmpty())
        return dir;
    const QString state = qEnvironmentVariable("STATE_DIRECTORY");
    if (!state.isEmpty())
        // systemd may list several folders, separated by ":".
        return state.section(QLatin1Char(':'), 0, 0);
    QString base = qEnvironmentVariable(xdgVariable);
    if (base.isEmpty())
        base = QDir::homePath() + QLatin1Char('/') + xdgDefault;
    return base + QStringLiteral("/mirelto");
}

QString TAlpacaSettings::FolderFor(const QString &dir)
{
    return ServiceFolder(dir, "XDG_CONFIG_HOME", QStringLiteral(".config"));
}

QString TAlpacaSettings::FileNameFor(int n)
{
    return n == 0 ? QStringLiteral("MireltoAlpaca.ini") : QStringLiteral("MireltoAlpaca-%1.ini").arg(n);
}

TAlpacaSettings::TAlpacaSettings(const QString &folder, int n)
    : filePath(QDir(folder).filePath(FileNameFor(n)))
{
    QSettings file(filePath, QSettings::IniFormat);
    port = file.value(QStringLiteral("Port/Path")).toString();
    portGivenAs = file.value(QStringLiteral("Port/GivenAs")).toString();
    motion.maxPosition = std::clamp<qlonglong>(
        file.value(QStringLiteral("Motion/MaxStep"), qlonglong(motion.maxPosition)).toLongLong(), 1, INT32_MAX);
    motion.reversed = file.value(QStringLiteral("Motion/Reversed"), false).toBool();
    motion.negativeTravel = file.value(QStringLiteral("Motion/NegativeTravel"), false).toBool();
    motion.backlashEnabled = file.value(QStringLiteral("Motion/BacklashEnabled"), false).toBool();
    motion.backlashSteps = std::clamp(file.value(QStringLiteral("Motion/BacklashSteps"), 0).toInt(), -10000, 10000);
    const double coefficient = file.value(QStringLiteral("TempComp/Coefficient"), 0.0).toDouble();
    motion.compensationCoefficient = std::isfinite(coefficient)
        ? std::clamp(coefficient, -TTempCompensation::MaxCoefficient, TTempCompensation::MaxCoefficient)
        : 0.0;
    motion.compensationEnabled = file.value(QStringLiteral("TempComp/Enabled"), false).toBool();
    motion.compensationWindowSeconds = std::clamp(
        file.value(QStringLiteral("TempComp/Window"), motion.compensationWindowSeconds).toInt(), 0,
        TTempCompensation::MaxWindowSeconds);
    motion.compensationSmallestCorrection = std::clamp(
        file.value(QStringLiteral("TempComp/SmallestCorrection"), motion.compensationSmallestCorrection).toInt(), 1,
        TTempCompensation::MaxSmallestCorrection);
    uniqueId = file.value(QStringLiteral("Device/UniqueID")).toString();
    if (file.status() != QSettings::NoError)
        lastError = QStringLiteral("The settings file %1 could not be read.").arg(filePath);
    if (QUuid::fromString(uniqueId).isNull()) {
        uniqueId = StableId(filePath);
        Save();
    }
}

// With COM5 chosen while the server was started with COM3, COM5 holds for further starts with
// COM3; a start with COM4 uses COM4.
QString TAlpacaSettings::PortFor(const QString &given) const
{
    return !port.isEmpty() && portGivenAs == given ? port : given;
}

bool TAlpacaSettings::SetPort(const QString &p, const QString &given)
{
    // An empty port undoes the choice, since PortFor then falls back to the given one.
    port = p;
    portGivenAs = given;
    return Save();
}

bool TAlpacaSettings::SetMotion(const TMotionSettings &m)
{
    motion = m;
    return Save();
}

bool TAlpacaSettings::Save()
{
    const QFileInfo info(filePath);
    if (!QDir().mkpath(info.absolutePath())) {
        lastError = QStringLiteral("The folder %1 could not be made.").arg(info.absolutePath());
        return false;
    }
    const QString writeError = QStringLiteral("The settings could not be written to %1.").arg(filePath);
    // QSettings makes the file's text, in a scratch copy of the file (which
    // keeps the lines this version does not know). It does not write the
    // file itself: its save renames the new file over the old one even when
    // the text could not all be written out or flushed to the disk.
    QTemporaryDir scratch;
    const QString scratchPath = scratch.filePath(info.fileName());
    if (!scratch.isValid() || (info.isFile() && !QFile::copy(filePath, scratchPath))) {
        lastError = writeError;
        return false;
    }
    {
        QSettings file(scratchPath, QSettings::IniFormat);
        file.setValue(QStringLiteral("Port/Path"), port);
        file.setValue(QStringLiteral("Port/GivenAs"), portGivenAs);
        file.setValue(QStringLiteral("Motion/MaxStep"), qlonglong(motion.maxPosition));
        file.setValue(QStringLiteral("Motion/Reversed"), motion.reversed);
        file.setValue(QStringLiteral("Motion/NegativeTravel"), motion.negativeTravel);
        file.setValue(QStringLiteral("Motion/BacklashEnabled"), motion.backlashEnabled);
        file.setValue(QStringLiteral("Motion/BacklashSteps"), motion.backlashSteps);
        file.setValue(QStringLiteral("TempComp/Coefficient"), motion.compensationCoefficient);
        file.setValue(QStringLiteral("TempComp/Enabled"), motion.compensationEnabled);
        file.setValue(QStringLiteral("TempComp/Window"), motion.compensationWindowSeconds);
        file.setValue(QStringLiteral("TempComp/SmallestCorrection"), motion.compensationSmallestCorrection);
        file.setValue(QStringLiteral("Device/UniqueID"), uniqueId);
        file.sync();
        if (file.status() != QSettings::NoError) {
            lastError = writeError;
            return false;
        }
    }
    QFile made(scratchPath);
    if (!made.open(QIODevice::ReadOnly)) {
        lastError = writeError;
        return false;
    }
    const QByteArray text = made.readAll();

    // The text goes into a new file beside the old one, which reaches the
    // disk before it is renamed over the old one: a crash or a power cut at
    // any moment leaves the old settings or the new ones, whole.
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.flush()
        || ::fsync(file.handle()) != 0 || !file.commit()) {
        lastError = writeError;
        return false;
    }
    // The rename reaches the disk with the folder; should that fail, the old
    // file or the new one is there all the same.
    const int folder = ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    lastError.clear();
    return true;
}
