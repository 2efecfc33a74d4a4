// Where the upgrade tool finds its flash loader: beside itself (the build
// folder, a portable copy), else in the installed loader folder.

#include "FlashLoaderLocation.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Builds a throwaway folder tree, calls FindFlashLoader on it and compares the returned path with
// the expected one. find_data() says in words what lies beside the tool and whether the installed
// folder holds a loader, and find() turns those words into files before making the call.
// installedFolderIsBuiltIn() leaves out the second argument, so it reads the real installed folder
// and works out its expected answer from what the machine running the test holds there.
class TestFlashLoaderLocation : public QObject
{
    Q_OBJECT

private slots:
    void find_data();
    void find();
    void installedFolderIsBuiltIn();
};

void TestFlashLoaderLocation::find_data()
{
    QTest::addColumn<QString>("beside");    // "exe", "plain" (not executable), "folder" or ""
    QTest::addColumn<bool>("installed");    // a loader in the installed folder
    QTest::addColumn<QString>("expected");  // "beside" or "installed"

    QTest::newRow("beside only") << "exe" << false << "beside";
    QTest::newRow("beside wins over installed") << "exe" << true << "beside";
    QTest::newRow("installed only") << "" << true << "installed";
    QTest::newRow("beside not executable") << "plain" << true << "installed";
    QTest::newRow("a folder of that name beside") << "folder" << true << "installed";
    // With no loader in either place the answer is still the path beside the tool. A returned path
    // therefore does not prove that a file exists there.
    QTest::newRow("neither: named beside") << "" << false << "beside";
}

void TestFlashLoaderLocation::find()
{
    QFETCH(QString, beside);
    QFETCH(bool, installed);
    QFETCH(QString, expected);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString toolDir = temp.filePath(QStringLiteral("bin"));
    const QString loaderDir = temp.filePath(QStringLiteral("libexec/mirelto"));
    QVERIFY(QDir().mkpath(toolDir));
    QVERIFY(QDir().mkpath(loaderDir));
    auto makeFile = [](const QString &path, bool executable) {
        QFile file(path);
        // The script line is ten bytes long with its newline, so a short write fails here just as
        // a failed open does.
        if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n") != 10)
            return false;
        file.close();
        return file.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                              : QFile::ReadOwner | QFile::WriteOwner);
    };
    const QString besidePath = toolDir + QStringLiteral("/STMFlashLoader");
    const QString installedPath = loaderDir + QStringLiteral("/STMFlashLoader");
    // An empty word matches neither branch and leaves the place beside the tool bare.
    if (beside == QLatin1String("exe") || beside == QLatin1String("plain"))
        QVERIFY(makeFile(besidePath, beside == QLatin1String("exe")));
    else if (beside == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(besidePath));
    if (installed)
        QVERIFY(makeFile(installedPath, true));

    const QString found = FindFlashLoader(toolDir, loaderDir);
    QCOMPARE(found, expected == QLatin1String("installed") ? installedPath : besidePath);
}

void TestFlashLoaderLocation::installedFolderIsBuiltIn()
{
    // The installed folder is an absolute path ending in the package's own
    // libexec folder, and the default of FindFlashLoader.
    const QString folder = InstalledFlashLoaderFolder();
    QVERIFY(QDir::isAbsolutePath(folder));
    QVERIFY2(folder.endsWith(QLatin1String("/mirelto")), qPrintable(folder));
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    // The temporary folder is empty, so the beside path is expected only when no loader is
    // installed on this machine.
    QCOMPARE(FindFlashLoader(temp.path()), QFileInfo::exists(folder + QStringLiteral("/STMFlashLoader"))
                                               ? folder + QStringLiteral("/STMFlashLoader")
                                               : temp.filePath(QStringLiteral("STMFlashLoader")));
}

QTEST_MAIN(TestFlashLoaderLocation)
#include "tst_flashloaderlocation.moc"
