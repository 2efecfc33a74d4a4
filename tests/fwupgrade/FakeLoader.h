#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Writes an executable shell script (`executable` false: one that cannot be
// started).
bool WriteScript(const QString &path, const QByteArray &body, bool executable = true);

// Single-quotes a path for a shell script.
QByteArray ShellQuote(const QString &text);

// A stand-in for the flash loader: STMFlashLoader in `folder`, a script that
// records its arguments, waits until the test lets it end (at most 20 s, so
// that it never outlives a failed test for long) and ends as told.
class TFakeLoader
{
public:
    explicit TFakeLoader(const QString &folder);

    // `ending`: the script's last line, e.g. "exit 1" or "kill -SEGV $$".
    bool Write(const QByteArray &ending, bool executable = true);

    QString Path() const { return path; }
    QString ArgumentsFile() const { return argsFile; }
    QString GoFile() const { return goFile; }

    bool Started() const;
    // The arguments it was started with, or "<loader not started>".
    QStringList Arguments() const;
    // Lets it end (and any started later end at once).
    bool LetEnd();

private:
    QString path;
    QString argsFile;
    QString goFile;
};
