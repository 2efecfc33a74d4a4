// The manager's window and its wizard read as a screen reader reads them:
// every control with its name, role and actions through Qt's accessibility
// interfaces, and the buttons pressed through the action interface, which
// must act exactly as a click does, commands on the focuser's port included.

#include "AccessibleTree.h"
#include "ButtonLabel.h"
#include "FontUtils.h"
#include "GuiTest.h"
#include "MainWindow.h"
#include "ManagerFixture.h"
#include "MireltoApplication.h"
#include "MireltoControls.h"
#include "SimulatorProcess.h"
#include "WizardWin.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

using namespace AccessibleTree;
using namespace GuiTest;

namespace {

const QString PressAction = QAccessibleActionInterface::pressAction();
const QString SetFocus = QAccessibleActionInterface::setFocusAction();

// What Qt's combo boxes offer: opening the list, by a press too.
QStringList ComboActions()
{
    return {QAccessibleActionInterface::showMenuAction(), QAccessibleActionInterface::pressAction()};
}

// The main window as it opens: disconnected, compact view. The motion
// buttons are disabled until a focuser is connected, so they offer no press
// yet; the label buttons are always enabled (their handlers do nothing while
// disconnected), as a click on them is always taken.
QList<TControl> ManagerControls()
{
    const QStringList press{PressAction};
    const QStringList none;
    const QStringList focus{SetFocus};
    const QStringList comboActions = ComboActions();
    const auto text = QAccessible::StaticText;
    const auto button = QAccessible::Button;
    const auto spin = QAccessible::SpinBox;
    return {
        {"MireltoWindow", "MIRELTO", QAccessible::Window, none},
        // The title strip.
        {"winCloseButton", "Close", button, press},
        {"winMaximizeButton", "Maximize", button, press},
        {"winMinimizeButton", "Minimize", button, press},
        {"LogoImage", "", QAccessible::Graphic, none},
        {"TitlebarSpace", "", text, none},
        {"Label14", "MIRELTO      ", text, none},
        {"Label15", "software 2.1" + QString(37, u' '), text, none},
        // The operator half.
        {"Label16", "Version 2.0", text, none},
        {"TemperatureLabel", "Temperature:", text, none},
        {"SerialNumberLabel", "Serial Numer:", text, none},
        {"FirmwareVersionLabel", "Firmware: ", text, none},
        {"Label13", "Position:", text, none},
        {"PositionLabel", "0", text, none},
        {"PortCombo", "Serial port", QAccessible::ComboBox, comboActions},
        {"OpenCloseButtonLabel", "Open/Close", button, press},
        {"autoscanButton", "Scan ports", button, press},
        {"btnLock", "Lock focuser", button, none},
        {"btnPlus10", "Step forward ten", button, none},
        {"btnPlus", "Step forward", button, none},
        {"StepSpin", "Step size", spin, focus},
        {"btnMinus", "Step back", button, none},
        {"btnMinus10", "Step back ten", button, none},
        {"btnStop", "STOP", button, none},
        {"btnReverse", "Reverse direction", button, none},
        {"btnWizard", "Calibration", button, none},
        // The tabs: the compact view shows the one that opens the full view.
        {"reduceButton", "Compact view", button, none},
        {"expandButton", "Full view", button, press},
        // The settings half.
        {"Label1", "Quick settings", text, none},
        {"LightButtonLabel", "Light and Fast", button, press},
        {"MediumButtonLabel", "Medium", button, press},
        {"HeavyButtonLabel", "Heavy and Slow", button, press},
        {"GotoButtonLabel", "Go To", button, press},
        {"QuickSpin", "Target position", spin, none},
        {"ReferenceButtonLabel", "Set as reference", button, press},
        {"Label2", "Advanced settings", text, none},
        {"Label3", "Current settings", text, none},
        {"Label6", "Acceleration", text, none},
        {"Label7", "Run", text, none},
        {"Label9", "Deceleration", text, none},
        {"Label11", "Hold", text, none},
        {"CurrentAccelSpin", "Acceleration current", spin, none},
        {"CurrentRunSpin", "Run current", spin, none},
        {"CurrentDecelSpin", "Deceleration current", spin, none},
        {"CurrentHoldSpin", "Hold current", spin, none},
        {"Label4", "Speed settings", text, none},
        {"Label5", "Acceleration", text, none},
        {"Label8", "Run", text, none},
        {"Label10", "Deceleration", text, none},
        {"Label12", "Hold", text, none},
        {"SpeedAccelSpin", "Acceleration speed", spin, none},
        {"SpeedRunSpin", "Run speed", spin, none},
        {"SpeedDecelSpin", "Deceleration speed", spin, none},
        {"SpeedHoldSpin", "Hold speed", spin, none},
        {"ReadButtonLabel", "Read", button, press},
        {"SendButtonLabel", "Send", button, press},
        {"DefaultButtonLabel", "Default", button, press},
        {"btnSaveParams", "Save parameters", button, none},
    };
}

// The wizard as it opens, on its start page once "< PREVIOUS" has gone.
QList<TControl> WizardControls()
{
    const QStringList press{PressAction};
    const QStringList none;
    const auto text = QAccessible::StaticText;
    const auto button = QAccessible::Button;
    return {
        {"WizardWindow", "MIRELTO configuration wizard", QAccessible::Dialog, none},
        {"Image1", "", QAccessible::Graphic, none},
        {"Label1", "MIRELTO", text, none},
        {"Label2", "configuration wizard", text, none},
        {"winCloseButton", "Close", button, press},
        {"LeftImage", "", QAccessible::Graphic, none},
        // Hidden for good: a store of the page texts.
        {"TextsMemo", "", QAccessible::EditableText, {SetFocus}},
        {"StepTitleLabel", "Welcome to the configuration wizard", text, none},
        {"Label3", OwnText, text, none},
        {"Label4", "Select your model type:", text, none},
        {"FocusModelCombo", "Model type", QAccessible::ComboBox, ComboActions()},
        {"Label5", OwnText, text, none},
        {"Label6", OwnText, text, none},
        {"Label7", OwnText, text, none},
        {"Label8", OwnText, text, none},
        {"Label9", "Turn the focuser clockwise until it stops", text, none},
        {"Label10", " Install the Mirelto", text, none},
        {"btnPlus", "Plus, move in", button, none},
        {"btnMinus", "Minus, move out", button, none},
        {"btnStop", "STOP", button, none},
        {"navPrevButton", "Previous", button, none},
        {"navNextButton", "Next", button, press},
        {"navCloseButton", "Cancel", button, press},
    };
}

} // namespace

class TestAccessibility : public TManagerFixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void managerControls_data();
    void managerControls();
    void managerTableIsComplete();
    void pressActsAsAClick_data();
    void pressActsAsAClick();
    void buttonsThatStayInTellIt_data();
    void buttonsThatStayInTellIt();
    void disabledCalibrationDoesNotOpenTheWizard();
    void calibrationOpensTheWizardAndItsCancelClosesIt();
    void wizardControls_data();
    void wizardControls();
    void wizardTableIsComplete();
    void wizardWalkedThroughByPresses();

private:
    std::unique_ptr<TWizardWindow> wizard;
    void MakeWizard();
    template <typename T = QWidget> T *W(const char *name) { return Child<T>(window.get(), name); }
};

void TestAccessibility::initTestCase()
{
    Activate();
}

void TestAccessibility::init()
{
    InitFixture();
}

void TestAccessibility::cleanup()
{
    wizard.reset();
    CleanupFixture();
}

void TestAccessibility::MakeWizard()
{
    wizard = std::make_unique<TWizardWindow>();
    wizard->show();
    QVERIFY(QTest::qWaitForWindowExposed(wizard.get()));
    // "< PREVIOUS" goes 50 ms after the start page is shown.
    QTRY_VERIFY(!Child(wizard.get(), "navPrevButton")->isVisible());
}

void TestAccessibility::managerControls_data()
{
    AddRows(ManagerControls());
}

void TestAccessibility::managerControls()
{
    MakeWindow();
    CheckRow(window.get());
}

void TestAccessibility::managerTableIsComplete()
{
    // Every control a reader finds is in the table, and nothing else.
    MakeWindow();
    QStringList found = ReadableControls(window.get());
    QStringList listed = ObjectNames(ManagerControls());
    listed.removeOne(QStringLiteral("MireltoWindow"));
    found.sort();
    listed.sort();
    QCOMPARE(found, listed);
}

void TestAccessibility::pressActsAsAClick_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("command");

    // The focuser stands at 100, the step is 20, the target field holds 0.
    QTest::newRow("Step forward ten") << "btnPlus10" << "#GT300!";
    QTest::newRow("Step forward") << "btnPlus" << "#GT120!";
    QTest::newRow("Step back") << "btnMinus" << "#GT80!";
    QTest::newRow("Step back ten") << "btnMinus10" << "#GT-100!";
    QTest::newRow("Lock focuser") << "btnLock" << "#MA!";
    QTest::newRow("STOP") << "btnStop" << "#MF!";
    QTest::newRow("Save parameters") << "btnSaveParams" << "#PS!";
    QTest::newRow("Go To") << "GotoButtonLabel" << "#GT0!";
    QTest::newRow("Set as reference") << "ReferenceButtonLabel" << "#SP0!";
    QTest::newRow("Default") << "DefaultButtonLabel" << "#SC;10;10;10;10!";
    QTest::newRow("Read") << "ReadButtonLabel" << "#GC!";
}

void TestAccessibility::pressActsAsAClick()
{
    QFETCH(QString, control);
    QFETCH(QString, command);

    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--position"), QStringLiteral("100")}, 5, portDir->path()),
             qPrintable(sim.ErrorString()));
    MakeWindow();

    // Connected as a reader's user does it: the port picked in the list,
    // then "Open/Close" pressed.
    auto *combo = W<QComboBox>("PortCombo");
    combo->setCurrentIndex(combo->findText(QStringLiteral("COM5")));
    QCOMPARE(combo->currentText(), QStringLiteral("COM5"));
    QVERIFY(AccessibleTree::Press(W("OpenCloseButtonLabel")));
    QTRY_VERIFY(window->ControlsEnabled());
    QTRY_COMPARE(W<QLabel>("PositionLabel")->text(), QStringLiteral("100"));

    QObject *target = W<QObject>(qPrintable(control));
    QCOMPARE(ActionNames(target), QStringList{PressAction});
    const int before = sim.ReceivedCommands().count(command);
    QVERIFY(AccessibleTree::Press(target));
    QVERIFY2(sim.WaitForCommand(command, 10000, before + 1), qPrintable(sim.ReceivedCommands().join(u' ')));
}

void TestAccessibility::buttonsThatStayInTellIt_data()
{
    QTest::addColumn<QString>("control");
    // Told as checked or not (else by its name).
    QTest::addColumn<bool>("checkable");
    QTest::addColumn<QString>("nameIn");
    QTest::newRow("Reverse direction") << "btnReverse" << true << "Reverse direction";
    QTest::newRow("Lock focuser") << "btnLock" << false << "Unlock focuser";
}

void TestAccessibility::buttonsThatStayInTellIt()
{
    QFETCH(QString, control);
    QFETCH(bool, checkable);
    QFETCH(QString, nameIn);

    TSimulatorProcess sim;
    QVERIFY2(sim.Start({}, 5, portDir->path()), qPrintable(sim.ErrorString()));
    MakeWindow();
    auto *combo = W<QComboBox>("PortCombo");
    combo->setCurrentIndex(combo->findText(QStringLiteral("COM5")));
    QVERIFY(AccessibleTree::Press(W("OpenCloseButtonLabel")));
    QTRY_VERIFY(window->ControlsEnabled());

    QObject *target = W<QObject>(qPrintable(control));
    const QString nameOut = Interface(target)->text(QAccessible::Name);
    QCOMPARE(Interface(target)->state().checkable, checkable);
    QVERIFY(!Interface(target)->state().checked);
    // Whether the press has acted: the step direction turned, or the lock
    // taken.
    const auto in = [&] {
        return control == QLatin1String("btnReverse") ? window->DirectionFactor() < 0
                                                      : Interface(target)->text(QAccessible::Name) == nameIn;
    };
    // In, then out again: each time the reader finds the new state. (That it
    // is told of the change as it happens takes a platform bridge, which the
    // offscreen platform has not: tst_atspi listens for it.)
    for (const bool pressedIn : {true, false}) {
        QVERIFY(AccessibleTree::Press(target));
        QTRY_COMPARE(in(), pressedIn);
        QCOMPARE(Interface(target)->text(QAccessible::Name), pressedIn ? nameIn : nameOut);
        QCOMPARE(Interface(target)->state().checkable, checkable);
        QCOMPARE(Interface(target)->state().checked, checkable && pressedIn);
    }
}

void TestAccessibility::disabledCalibrationDoesNotOpenTheWizard()
{
    // Disconnected, "Calibration" is disabled: its press does what a click
    // does then, nothing; opening the wizard would have written the
    // settings file.
    MakeWindow();
    QObject *calibration = W<QObject>("btnWizard");
    QVERIFY(Interface(calibration)->state().disabled);
    QVERIFY(AccessibleTree::Press(calibration));
    // A press queued after it has run once the view has widened.
    QVERIFY(AccessibleTree::Press(W("expandButton")));
    QTRY_COMPARE(window->width(), 1000);
    QVERIFY(!QFile::exists(SettingsFile()));
    QCOMPARE(window->DidWizard(), QStringLiteral("N"));
    // The tab pressed has gone, the other one offers its press instead.
    QCOMPARE(ActionNames(W("expandButton")), QStringList());
    QCOMPARE(ActionNames(W("reduceButton")), QStringList{PressAction});
}

void TestAccessibility::calibrationOpensTheWizardAndItsCancelClosesIt()
{
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--qm"), QStringLiteral("1")}, 6, portDir->path()),
             qPrintable(sim.ErrorString()));
    MakeWindow();
    auto *combo = W<QComboBox>("PortCombo");
    combo->setCurrentIndex(combo->findText(QStringLiteral("COM6")));
    QVERIFY(AccessibleTree::Press(W("OpenCloseButtonLabel")));
    QTRY_VERIFY(window->ControlsEnabled());

    // The wizard runs modally: a reader finds it in front and presses its
    // "Cancel", while the main window's buttons offer no press behind it.
    QString seen;
    QStringList behindActions{QStringLiteral("<not looked at>")};
    QTimer looker;
    looker.setInterval(20);
    connect(&looker, &QTimer::timeout, this, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !seen.isEmpty())
            return;
        seen = QString::fromLatin1(modal->metaObject()->className());
        behindActions = ActionNames(W("btnPlus"));
        AccessibleTree::Press(modal->findChild<QObject *>(QStringLiteral("navCloseButton")));
    });
    looker.start();
    QVERIFY(AccessibleTree::Press(W("btnWizard")));
    QTRY_COMPARE(seen, QStringLiteral("TWizardWindow"));
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QCOMPARE(behindActions, QStringList());
    QCOMPARE(window->DidWizard(), QStringLiteral("Y"));
    // Back in front, the main window's buttons take presses again.
    QCOMPARE(ActionNames(W("btnPlus")), QStringList{PressAction});
    QVERIFY(AccessibleTree::Press(W("btnSaveParams")));
    QVERIFY(sim.WaitForCommand(QStringLiteral("#PS!")));
}

void TestAccessibility::wizardControls_data()
{
    AddRows(WizardControls());
}

void TestAccessibility::wizardControls()
{
    MakeWizard();
    CheckRow(wizard.get());
}

void TestAccessibility::wizardTableIsComplete()
{
    MakeWizard();
    QStringList found = ReadableControls(wizard.get());
    QStringList listed = ObjectNames(WizardControls());
    listed.removeOne(QStringLiteral("WizardWindow"));
    found.sort();
    listed.sort();
    QCOMPARE(found, listed);
}

void TestAccessibility::wizardWalkedThroughByPresses()
{
    // The external focuser's whole run, by presses alone: the jog buttons
    // come with the jogging pages, the completion step leaves "Close".
    MakeWizard();
    Child<QComboBox>(wizard.get(), "FocusModelCombo")->setCurrentIndex(0);
    QObject *next = Child<QObject>(wizard.get(), "navNextButton");
    QObject *jog = Child<QObject>(wizard.get(), "btnPlus");
    auto *title = Child<QLabel>(wizard.get(), "StepTitleLabel");

    const QStringList titles{QStringLiteral("Configuration step 1"), QStringLiteral("Configuration step 2"),
                             QStringLiteral("Configuration step 3"), QStringLiteral("Configuration completed")};
    for (int step = 1; step <= 4; ++step) {
        QVERIFY(AccessibleTree::Press(next));
        QTRY_COMPARE(wizard->WizStep(), step);
        QCOMPARE(title->text(), titles.at(step - 1));
        const bool jogging = step == 2 || step == 3;
        QCOMPARE(ActionNames(jog), jogging ? QStringList{PressAction} : QStringList());
    }
    QCOMPARE(Interface(next)->text(QAccessible::Name), QStringLiteral("Close"));
    QCOMPARE(ActionNames(Child(wizard.get(), "navPrevButton")), QStringList());
    QCOMPARE(ActionNames(Child(wizard.get(), "navCloseButton")), QStringList());
    QVERIFY(AccessibleTree::Press(next));
    QTRY_VERIFY(!wizard->isVisible());
}

int main(int argc, char **argv)
{
    TMireltoApplication app(argc, argv);
    InstallFonts();
    TestAccessibility test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_accessibility.moc"
