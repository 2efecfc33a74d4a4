#pragma once

#include "FocuserWorker.h"

#include <QString>

// A focuser's settings file, MireltoAlpaca.ini: the port chosen in the set-up
// page, the move settings (travel, reverse, backlash, SCT mapping, the
// temperature compensation's switch, coefficient, averaging window and
// smallest correction) and the device's UniqueID. Kept in the folder given with --settings-dir, else in
// the service's state folder ($STATE_DIRECTORY), else in
// $XDG_CONFIG_HOME/mirelto (~/.config/mirelto). Every change is written at
// once, whole, to a new file that is flushed to the disk and then renamed
// over the old one, so a crash or a power cut never leaves half a file.
class TAlpacaSettings
{
public:
    // The folder as chosen by the rules above (dir overrides them).
    static QString FolderFor(const QString &dir);
    // The service's folder: `dir` when given, else systemd's first
    // $STATE_DIRECTORY, else $<xdgVariable>/mirelto ($HOME/<xdgDefault>/mirelto
    // without it). The settings and the night's history both live there.
    static QString ServiceFolder(const QString &dir, const char *xdgVariable, const QString &xdgDefault);

    // The file of focuser n: MireltoAlpaca.ini for focuser 0 (as before
    // there were several), MireltoAlpaca-<n>.ini for the others.
    static QString FileNameFor(int n);
    // Reads focuser n's file in folder; a missing file gives the defaults.
    explicit TAlpacaSettings(const QString &folder, int n = 0);
    // The port given on the command line (or found in the device folder)
    // when the file was last written; empty when there is no file.
    QString GivenPort() const { return portGivenAs; }

    QString FilePath() const { return filePath; }
    // An empty string, or why the file could not be read or written.
    QString LastError() const { return lastError; }

    // The port to use when the server is started with --device given: the
    // one chosen in the set-up page as long as the server is still started
    // with the same --device, else given itself.
    QString PortFor(const QString &given) const;
    bool SetPort(const QString &port, const QString &given);

    TMotionSettings Motion() const { return motion; }
    bool SetMotion(const TMotionSettings &m);

    // Made once and then kept: the same across restarts.
    QString UniqueId() const { return uniqueId; }

private:
    bool Save();

    QString filePath;
    QString lastError;
    QString port;
    QString portGivenAs;
    TMotionSettings motion;
    QString uniqueId;
};
