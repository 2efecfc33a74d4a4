/*
 * Gives a test of the main window a fresh port folder and no settings file, and takes both away
 * afterwards. InitFixture must run before MakeWindow, so that the environment is in place when the
 * window is constructed.
 */
#include "ManagerFixture.h"

#include "GuiTest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

QString TManagerFixture::SettingsFile()
{
    return TMireltoWindow::SettingsFileName();
}

void TManagerFixture::RemoveSettingsFile()
{
    const QString path = SettingsFile();
    // QFile::remove() does not delete folders, so a folder at this path needs its own way.
    if (QFileInfo(path).isDir())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

void TManagerFixture::InitFixture()
{
    // The offscreen platform warns at every pointer grab: none may happen.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("grabbing the mouse")));
    portDir = std::make_unique<QTemporaryDir>();
    QVERIFY(portDir->isValid());
    qputenv("MIRELTO_PORT_DIR", portDir->path().toLocal8Bit());
    RemoveSettingsFile();
}

void TManagerFixture::CleanupFixture()
{
    // The window goes first: a settings file it writes while closing is still removed below, and
    // CheckNoWindowLeft does not count it as left over.
    window.reset();
    RemoveSettingsFile();
    portDir.reset();
    GuiTest::CheckNoWindowLeft();
}

void TManagerFixture::MakeWindow()
{
    window = std::make_unique<TMireltoWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}
