// End to end: the upgrade window switches the simulated focuser into its
// STM32 bootloader, follows it through the unplug and replug, and the real
// flash loader layer with stm32flash writes a 64 KiB image into it. The
// simulator's flash then holds exactly that image.
#include "FwTestUtil.h"
#include "GuiTest.h"
#include "MireltoFmwWin.h"
#include "SimulatorProcess.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace GuiTest;

class TstFwUpgradeEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void flashesImageIntoSimulator();
};

void TstFwUpgradeEndToEnd::cleanup()
{
    CheckNoWindowLeft();
}

void TstFwUpgradeEndToEnd::flashesImageIntoSimulator()
{
    if (QStandardPaths::findExecutable(QStringLiteral("stm32flash")).isEmpty())
        QSKIP("stm32flash is not installed");

    QTemporaryDir files;
    QVERIFY(files.isValid());
    const QString imagePath = files.filePath(QStringLiteral("MIRELTO firmware 3.0.bin"));
    const QString dumpPath = files.filePath(QStringLiteral("flash.dump"));
    QByteArray image(64 * 1024, Qt::Uninitialized);
    QRandomGenerator random(20261214);
    for (char &b : image)
        b = char(random.bounded(256));
    {
        QFile f(imagePath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(image);
    }

    TSimulatorProcess sim;
    QVERIFY2(sim.Start({"--bootloader-pause", "500", "--flash-dump", dumpPath}, 4), qPrintable(sim.ErrorString()));
    qputenv("MIRELTO_PORT_DIR", QFile::encodeName(sim.PortDir()));
    // Pseudo-terminals carry no parity.
    qputenv("MIRELTO_LOADER_PARITY", "none");

    TMireltoFmwWindow window;
    window.SetLoaderPath(QStringLiteral(MIRELTO_FLASHLOADER_PATH));
    window.SetPauses(200, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(ClickAndAnswerFileDialog(Child<QWidget>(&window, "btnSelFirmware"), imagePath));
    QVERIFY(PickComboItem(Child<QComboBox>(&window, "PortCombo"), QStringLiteral("COM4")));

    TProcedureObserver observer(&window);
    Click(Child<QWidget>(&window, "btnUpdate"));
    // The click returns at once; the run goes on in the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(!window.ProcedureRunning() && !observer.Messages().isEmpty()
                                 && !QApplication::activeModalWidget(),
                             60000);
    observer.Tick();

    QCOMPARE(observer.Messages().size(), 1);
    QCOMPARE(observer.Messages().first().text,
             QStringLiteral("Upload successful: unplug power and USB connector and plug again to start MIRELTO"));
    const QColor red(255, 0, 0), green(0, 128, 0), dark(35, 35, 35);
    // The simulated device leaves within milliseconds of the port being
    // released: the red prompt may be gone before the window handles an
    // event, which is when the observer looks.
    QStringList bands = Describe(observer.Bands());
    bands.removeAll(TMireltoFmwWindow::DisconnectPrompt + " on " + red.name());
    QCOMPARE(bands, (QStringList{"hidden", TMireltoFmwWindow::ReconnectPrompt + " on " + green.name(),
                                 TMireltoFmwWindow::ReconnectPrompt + " on " + dark.name(), "hidden"}));
    QVERIFY(sim.ReceivedCommands().contains(QStringLiteral("#FWUPGRADE!")));

    QByteArray flash;
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dumpPath) && (flash = [&] {
                                 QFile f(dumpPath);
                                 return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                             }()).size() == image.size(),
                             20000);
    QVERIFY(flash == image);
}

QTEST_MAIN(TstFwUpgradeEndToEnd)
#include "tst_fwupgrade_e2e.moc"
