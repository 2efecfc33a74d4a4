// The wizard as the user meets it: the main window's port scan finds the
// simulated focuser, which has not been calibrated ("#QM!" answers 0), the
// wizard opens by itself, and an external-focuser run marks both ends and has
// the focuser store them. Real pointer events on the real windows, offscreen.
// Once with the simulator on a COM port, once behind an Alpaca server, where
// the scan finds it among the network focusers that discovery lists.

#ifdef MIRELTO_WIZARD_ALPACA
#include "AlpacaServerProcess.h"
#endif
#include "GuiTest.h"
#include "MainWindow.h"
#include "ManagerFixture.h"
#include "SerInterface.h"
#include "SimulatorProcess.h"
#include "WizardWin.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <functional>
#include <memory>

using namespace GuiTest;

class TstWizardE2E : public TManagerFixture
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void scanOpensWizardAndExtRunCalibrates_data();
    void scanOpensWizardAndExtRunCalibrates();
};

void TstWizardE2E::scanOpensWizardAndExtRunCalibrates_data()
{
    QTest::addColumn<bool>("throughServer");
    QTest::newRow("COM port") << false;
#ifdef MIRELTO_WIZARD_ALPACA
    QTest::newRow("through an Alpaca server") << true;
#endif
}

void TstWizardE2E::init()
{
    InitFixture();
}

void TstWizardE2E::cleanup()
{
    CleanupFixture();
}

void TstWizardE2E::scanOpensWizardAndExtRunCalibrates()
{
    QFETCH(bool, throughServer);
    TSimulatorProcess sim;
    // Behind the server the simulator's port is the server's, in a folder of
    // its own: the manager lists no COM port then.
    QVERIFY2(sim.Start({ QStringLiteral("--qm"), QStringLiteral("0"), QStringLiteral("--speed"),
                         QStringLiteral("2000") },
                       1, throughServer ? QString() : portDir->path()),
             qPrintable(sim.ErrorString()));
    const QByteArray discoveryBefore = qgetenv("MIRELTO_DISCOVERY_PORT");
    struct RestoreDiscovery {
        QByteArray value;
        ~RestoreDiscovery()
        {
            if (value.isNull())
                qunsetenv("MIRELTO_DISCOVERY_PORT");
            else
                qputenv("MIRELTO_DISCOVERY_PORT", value);
        }
    } restoreDiscovery{discoveryBefore};
#ifdef MIRELTO_WIZARD_ALPACA
    std::unique_ptr<TAlpacaServerProcess> server;
    if (throughServer) {
        server = std::make_unique<TAlpacaServerProcess>();
        QVERIFY2(server->Start(sim.LinkPath()), qPrintable(server->ErrorString()));
        // Connected first, so that the server's own handshake comes before
        // the commands looked at below.
        QCOMPARE(server->Call("PUT", "/api/v1/focuser/0/connected", "Connected=true")
                     .Member(QStringLiteral("ErrorNumber")).toInt(), 0);
        qputenv("MIRELTO_DISCOVERY_PORT", QByteArray::number(server->DiscoveryPort()));
    }
#endif
    const qsizetype commandsBefore = sim.ReceivedCommands().size();

    const QString settings = SettingsFile();
    MakeWindow();
    QVERIFY(!window->ControlsEnabled());
    QVERIFY(!QFile::exists(settings));

    // The wizard runs modally inside the main window's timer handler, so it
    // is driven from a timer of its own: one user action per tick, each once
    // the window shows what the user would wait for.
    bool sawWizardOpen = false;
    QPointer<TWizardWindow> seen;
    int stage = 0;
    int plusReplies = 0;
    auto part = [](const char *name) { return Child(WizardWindow, name); };
    // A jog as the user does it: press the button, then STOP once the
    // focuser has answered a few polls while moving.
    auto startJog = [&](const char *button) {
        return [&, button] {
            Click(part(button));
            plusReplies = sim.SentReplies().size();
            return WizardWindow->Running();
        };
    };
    auto stopJog = [&] {
        if (sim.SentReplies().size() < plusReplies + 4)
            return false;
        Click(part("btnStop"));
        return !WizardWindow->Running();
    };
    const QList<std::function<bool()>> actions = {
        // Choose the external focuser with the pointer: open the list, pick
        // the first item.
        [&] {
            Click(part("FocusModelCombo"));
            return true;
        },
        [&] {
            auto *combo = Child<QComboBox>(WizardWindow, "FocusModelCombo");
            QAbstractItemView *view = combo->view();
            if (!view->isVisible())
                return false;
            const QRect item = view->visualRect(combo->model()->index(0, 0));
            QTest::mouseClick(view->window()->windowHandle(), Qt::LeftButton, {},
                              view->viewport()->mapTo(view->window(), item.center()));
            return combo->currentIndex() == 0;
        },
        [&] { Click(part("navNextButton")); return WizardWindow->WizStep() == 1; },
        [&] { Click(part("navNextButton")); return WizardWindow->WizStep() == 2; },
        // Drive the drawtube in, then stop it once it has moved.
        startJog("btnPlus"),
        stopJog,
        [&] { Click(part("navNextButton")); return WizardWindow->WizStep() == 3; },
        // Drive it out for a while.
        startJog("btnMinus"),
        stopJog,
        [&] { Click(part("navNextButton")); return WizardWindow->WizStep() == 4; },
        [&] {
            // Wait until the store has gone out, as a user reading the page would.
            if (!sim.ReceivedCommands().contains(QStringLiteral("#PS!")))
                return false;
            Click(part("navNextButton"));
            return true;
        },
    };
    QTimer driver;
    driver.setInterval(30);
    connect(&driver, &QTimer::timeout, this, [&] {
        if (!WizardWindow || !WizardWindow->isVisible() || stage >= actions.size())
            return;
        if (!sawWizardOpen) {
            sawWizardOpen = true;
            seen = WizardWindow;
        }
        if (actions.at(stage)())
            ++stage;
    });
    driver.start();

    // The scan, as the user starts it: the magnifier button.
    Click(Child(window.get(), "autoscanButton"));

    QTRY_VERIFY_WITH_TIMEOUT(sawWizardOpen, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(stage, int(actions.size()), 60000);
    // The modal run has ended and the opener released the window.
    QTRY_VERIFY_WITH_TIMEOUT(seen.isNull(), 10000);
    driver.stop();
    QVERIFY(window->ControlsEnabled());

    // The wizard's commands went out in order, between the main window's polls.
    QTRY_VERIFY_WITH_TIMEOUT(sim.ReceivedCommands().count(QStringLiteral("#PS!")) == 2, 20000);
    const QRegularExpression polls(QStringLiteral("^#(QP|QT)!$"));
    QStringList wizardCommands;
    for (const QString &c : sim.ReceivedCommands().mid(commandsBefore)) {
        if (!polls.match(c).hasMatch())
            wizardCommands << c;
    }
    // What the scan sends before the wizard opens.
    const QStringList scanPart { "#MF!", "#QN!", "#QM!" };
    QCOMPARE(wizardCommands.mid(0, 3), scanPart);
    const QStringList afterScan = wizardCommands.mid(wizardCommands.indexOf(QStringLiteral("#FI!")));
    QCOMPARE(afterScan, (QStringList { "#FI!", "#MF!", "#Sm;0!", "#FO!", "#MF!", "#SM!", "#PS!", "#PS!" }));

    // The focuser now counts as calibrated: asked again, it answers 1.
    QVERIFY(SerialInterface);
    const int repliesBefore = sim.SentReplies().size();
    SerialInterface->EnqueueCommand(QStringLiteral("#QM!"));
    QTRY_VERIFY_WITH_TIMEOUT(sim.SentReplies().mid(repliesBefore).contains(QStringLiteral("QM;1!")), 20000);

    // The manager recorded that the wizard was run.
    QFile file(settings);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("DidWizard=Y\r\n"));
}

QTEST_MAIN(TstWizardE2E)
#include "tst_wizard_e2e.moc"
