#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Where the manager keeps its settings file, and reading and writing it
// safely. The file holds one short line ("DidWizard=Y"); what the lines mean
// is the main window's business.
//
// Location: the file is named after the program ("MireltoManager.ini") and
// lives beside it when the program's folder is the program's own (a portable
// copy, the build folder): when a usable file is there already, or when the
// folder may be written. An installed program's folder (/usr/bin) is not, so
// its file lives in the user's configuration folder,
// $XDG_CONFIG_HOME/mirelto/ (~/.config/mirelto/ without the variable).
//
// Reading never blocks and never reads much: only a regular file is read
// (opened without blocking, so a FIFO in its place cannot stall the start),
// and only its first ReadLimit bytes. Anything else counts as a missing file.
// Writing likewise replaces a regular file or creates a new one, nothing else,
// and replaces it whole: the new settings are written to a new file beside
// the old one, flushed to the disk and renamed over it, so that a crash or a
// power cut leaves the old settings or the new ones.
class TSettingsFile
{
public:
    static constexpr qint64 ReadLimit = 4096;

    // For the program at `programPath`; `installedFolder` is the folder the
    // package installs programs to (see ProgramFolderWritable).
    explicit TSettingsFile(const QString &programPath);
    TSettingsFile(const QString &programPath, const QString &installedFolder);

    // The file chosen by the rules above, and the two candidates.
    QString FileName() const { return fileName; }
    QString BesideProgramName() const { return besideName; }
    QString UserConfigName() const { return userName; }

    // The file's lines (CR LF, CR or LF ends); empty when the file is missing
    // or cannot be read as a settings file.
    QStringList ReadLines() const;

    // Replaces the file with `content`, creating its folder when it is the
    // user's configuration folder. False when that cannot be done.
    bool Write(const QByteArray &content) const;

    // The user's configuration folder for the manager, with a trailing '/':
    // $XDG_CONFIG_HOME/mirelto/ when the variable holds an absolute path,
    // else $HOME/.config/mirelto/.
    static QString UserConfigFolder();

private:
    void Locate(const QString &programPath, const QString &installedFolder);

    QString fileName;
    QString besideName;
    QString userName;
};
