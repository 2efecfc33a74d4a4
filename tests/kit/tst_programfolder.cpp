// Whether a program may write beside itself: a folder of its own may be
// written, the folder the package installs programs to never (not even by
// root), and an unwritable folder is not; fonts of a program that may not
// write there come from the resources and leave the folder untouched.

#include "FontUtils.h"
#include "ProgramFolder.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

class TestProgramFolder : public QObject
{
    Q_OBJECT

private slots:
    void writable_data();
    void writable();
    void installedProgramLeavesItsFolderAlone();
};

void TestProgramFolder::writable_data()
{
    QTest::addColumn<QString>("folder");    // below the temporary folder
    QTest::addColumn<QString>("installed"); // below the temporary folder
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("expected");

    QTest::newRow("own folder") << "prog" << "usr/bin" << false << true;
    QTest::newRow("own folder, trailing slash") << "prog/" << "usr/bin" << false << true;
    QTest::newRow("the installed folder") << "usr/bin" << "usr/bin" << false << false;
    QTest::newRow("the installed folder, through a link") << "bin" << "usr/bin" << false << false;
    QTest::newRow("the installed folder named through a link") << "usr/bin" << "bin" << false << false;
    QTest::newRow("a missing folder") << "missing" << "usr/bin" << false << false;
    QTest::newRow("read-only folder") << "prog" << "usr/bin" << true << false;
}

void TestProgramFolder::writable()
{
    QFETCH(QString, folder);
    QFETCH(QString, installed);
    QFETCH(bool, readOnly);
    QFETCH(bool, expected);
    if (readOnly && ::geteuid() == 0)
        QSKIP("root may write anywhere: permissions cannot make a folder read-only");

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("prog"))));
    QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("usr/bin"))));
    // A merged /usr: bin is a link to usr/bin.
    QVERIFY(QFile::link(temp.filePath(QStringLiteral("usr/bin")), temp.filePath(QStringLiteral("bin"))));
    const QString prog = temp.filePath(QStringLiteral("prog"));
    if (readOnly)
        QVERIFY(::chmod(QFile::encodeName(prog).constData(), 0555) == 0);

    QCOMPARE(ProgramFolderWritable(temp.filePath(folder), temp.filePath(installed)), expected);
    ::chmod(QFile::encodeName(prog).constData(), 0755);
}

void TestProgramFolder::installedProgramLeavesItsFolderAlone()
{
    // What InstallFonts does for an installed program: no folder. The fonts
    // must come from the resources, with no file written anywhere, not even
    // relative to the working folder.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString old = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    QVERIFY(!IsFontInstalled(QStringLiteral("Titillium Web")));
    InstallFontsInto(QString());
    QVERIFY(QDir::setCurrent(old));
    QVERIFY(IsFontInstalled(QStringLiteral("Titillium Web")));
    QCOMPARE(QDir(work.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList());
}

QTEST_MAIN(TestProgramFolder)
#include "tst_programfolder.moc"
