// The wizard as the user meets it: the main window's port scan finds the
// simulated focuser, which has not been calibrated ("#QM!" answers 0), the
// wizard opens by itself, and an external-focuser run marks both ends and has
// the focuser store them. Real pointer events on the real windows, offscreen.

#include "MainWindow.h"
#include "SerInterface.h"
#include "SimulatorProcess.h"
#include "WizardWin.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <functional>

namespace {

void Click(QWidget *w, Qt::MouseButton button = Qt::LeftButton)
{
    QWidget *top = w->window();
    QTest::mouseClick(top->windowHandle(), button, {}, w->mapTo(top, w->rect().center()));
}

} // namespace

class TstWizardE2E : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void scanOpensWizardAndExtRunCalibrates();

private:
    QTemporaryDir portDir;
};

void TstWizardE2E::initTestCase()
{
    QVERIFY(portDir.isValid());
    qputenv("MIRELTO_PORT_DIR", portDir.path().toLocal8Bit());
}

void TstWizardE2E::init()
{
    // The offscreen platform says so at every pointer grab: none may happen.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("grabbing the mouse")));
}

void TstWizardE2E::scanOpensWizardAndExtRunCalibrates()
{
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({ QStringLiteral("--qm"), QStringLiteral("0"), QStringLiteral("--speed"),
                         QStringLiteral("2000") },
                       1, portDir.path()),
             qPrintable(sim.ErrorString()));

    const QString settings = TMireltoWindow::SettingsFileName();
    QFile::remove(settings);

    TMireltoWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(!window.ControlsEnabled());
    QVERIFY(!QFile::exists(settings));

    // The wizard runs modally inside the main window's timer handler, so it
    // is driven from a timer of its own: one user action per tick, each once
    // the window shows what the user would wait for.
    bool sawWizardOpen = false;
    QPointer<TWizardWindow> seen;
    int stage = 0;
    int plusReplies = 0;
    auto part = [](const char *name) { return WizardWindow->findChild<QWidget *>(QLatin1String(name)); };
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
            auto *combo = WizardWindow->findChild<QComboBox *>(QStringLiteral("FocusModelCombo"));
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
    auto *scan = window.findChild<QWidget *>(QStringLiteral("autoscanButton"));
    QVERIFY(scan);
    Click(scan);

    QTRY_VERIFY_WITH_TIMEOUT(sawWizardOpen, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(stage, int(actions.size()), 60000);
    // The modal run has ended and the opener released the window.
    QTRY_VERIFY_WITH_TIMEOUT(seen.isNull(), 10000);
    driver.stop();
    QVERIFY(window.ControlsEnabled());

    // The wizard's commands went out in order, between the main window's polls.
    QTRY_VERIFY_WITH_TIMEOUT(sim.ReceivedCommands().count(QStringLiteral("#PS!")) == 2, 20000);
    const QRegularExpression polls(QStringLiteral("^#(QP|QT)!$"));
    QStringList wizardCommands;
    for (const QString &c : sim.ReceivedCommands()) {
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
    file.close();
    QFile::remove(settings);
}

QTEST_MAIN(TstWizardE2E)
#include "tst_wizard_e2e.moc"
