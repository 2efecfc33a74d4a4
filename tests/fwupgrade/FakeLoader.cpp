/*
 * Writes small shell scripts to disk and uses one as a fake loader that a test steers through
 * files in one folder. The generated script saves its arguments to the args file, polls for the go
 * file, then runs the ending it was given. Started() and Arguments() read the first file and
 * LetEnd() creates the second, so the two processes share nothing but these paths. Write() has to
 * come before the script is launched.
 */
#include "FakeLoader.h"

#include <QDir>
#include <QFile>

bool WriteScript(const QString &path, const QByteArray &body, bool executable)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    f.write("#!/bin/sh\n" + body);
    f.close();
    QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (executable)
        mode |= QFileDevice::ExeOwner;
    return f.setPermissions(mode);
}

QByteArray ShellQuote(const QString &text)
{
    QByteArray bytes = text.toLocal8Bit();
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and reopens it: a'b becomes 'a'\''b'.
    bytes.replace("'", "'\\''");
    return "'" + bytes + "'";
}

TFakeLoader::TFakeLoader(const QString &folder)
    : path(QDir(folder).filePath(QStringLiteral("STMFlashLoader")))
    , argsFile(QDir(folder).filePath(QStringLiteral("args")))
    , goFile(QDir(folder).filePath(QStringLiteral("go")))
{
}

bool TFakeLoader::Write(const QByteArray &ending, bool executable)
{
    // The arguments go NUL-separated into a file that appears whole.
    const QByteArray body = "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + ShellQuote(argsFile + ".tmp")
                            + " && mv " + ShellQuote(argsFile + ".tmp") + " " + ShellQuote(argsFile) + "\n"
                            + "i=0; while [ ! -e " + ShellQuote(goFile) + " ] && [ $i -lt 2000 ]; do sleep 0.01; "
                              "i=$((i+1)); done\n"
                            + ending + "\n";
    return WriteScript(path, body, executable);
}

bool TFakeLoader::Started() const
{
    return QFile::exists(argsFile);
}

QStringList TFakeLoader::Arguments() const
{
    QFile f(argsFile);
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("<loader not started>")};
    QByteArray all = f.readAll();
    // Every argument ends in NUL, so without this split() would add an empty last argument.
    if (all.endsWith('\0'))
        all.chop(1);
    QStringList args;
    for (const QByteArray &a : all.split('\0'))
        args << QString::fromLocal8Bit(a);
    return args;
}

bool TFakeLoader::LetEnd()
{
    QFile go(goFile);
    return go.exists() || go.open(QIODevice::WriteOnly);
}
