// The main window on its own: start-up state, the settings file, the frame
// (dragging, views, centring of the layout, the tab rule) and the label
// button colours while disconnected.

#include "ButtonLabel.h"
#include "FontUtils.h"
#include "MainWindow.h"
#include "GuiTest.h"
#include "ManagerFixture.h"
#include "ModalCloser.h"
#include "MireltoApplication.h"
#include "MireltoControls.h"
#include "SimulatorProcess.h"
#include "TitleBarDrag.h"
#include "WizardWin.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QMouseEvent>
#include <QFile>
#include <QFontMetrics>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

using namespace GuiTest;

namespace {

// A mouse event as the window system delivers it to `widget`, for a pointer
// at `global` on the screen.
void SendMouse(QWidget *widget, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons,
               const QPoint &global)
{
    // The window's pos() counts as the origin of its contents because the window is frameless.
    // With the window at (100, 50), the widget at (10, 5) inside it and the pointer at (130, 65),
    // local is (20, 10).
    QWidget *top = widget->window();
    const QPoint local = global - top->pos() - widget->mapTo(top, QPoint(0, 0));
    QMouseEvent event(type, QPointF(local), QPointF(global), button, buttons, Qt::NoModifier);
    // sendEvent delivers at once, without the event queue, so a test can check the window right
    // after the call. It also leaves the event with the caller, which is why one on the stack will
    // do.
    QApplication::sendEvent(widget, &event);
}

} // namespace

// QtTest runs each private slot as a test. A slot whose name ends in _data supplies the rows for
// the slot with the same name without that ending, and init() and cleanup() surround every single
// row, so each row starts with its own fixture. The tests share the fixture's window pointer and
// call MakeWindow() themselves, because some must first put a settings file or simulators in place
// for the window to find at start-up.
class TestMainWindow : public TManagerFixture
{
    Q_OBJECT

private slots:
    // QtTest finds init() and cleanup() by these exact names; renamed, they would run as ordinary
    // tests and the fixture would not be set up around the others.
    void init();
    void cleanup();

    void startUpState();
    void startUpListsPortsInNumericOrder();

    void settingsFile_data();
    void settingsFile();
    void openingWizardRewritesFileToOneLine();
    void wizardWithUnwritableFile();
    void firstTimeWizardSkippedWhenDone();

    void dragByTitleStrip_data();
    void dragByTitleStrip();
    void movesWithoutPressDoNothing();
    void viewSwitching();
    void settingsHalfMadeWhenFirstNeeded_data();
    void settingsHalfMadeWhenFirstNeeded();
    void formResizeCentresLayout_data();
    void formResizeCentresLayout();
    void tabRuleWhenMaximised();
    void hoverColoursWhileDisconnected_data();
    void hoverColoursWhileDisconnected();
    void disconnectedControlsAreInert();

private:
};

void TestMainWindow::init()
{
    InitFixture();
}

void TestMainWindow::cleanup()
{
    CleanupFixture();
}

void TestMainWindow::startUpState()
{
    MakeWindow();
    QCOMPARE(MireltoWindow, window.get());
    QCOMPARE(SerialInterface, nullptr);
    QVERIFY(!window->ControlsEnabled());
    // With no settings file present, the value falls back to N.
    QCOMPARE(window->DidWizard(), QStringLiteral("N"));
    QCOMPARE(window->SerialPortText(), QStringLiteral("AUTO"));
    QCOMPARE(window->DirectionFactor(), 1);
    QVERIFY(!window->Locked());
    QVERIFY(window->windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(window->windowTitle(), QStringLiteral("MIRELTO"));
    QCOMPARE(window->size(), QSize(455, 584));
    QCOMPARE(window->palette().color(QPalette::Window), QColor(35, 35, 35));

    // Centred on the screen.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Whole-number division drops the half pixel: on a screen 1920 wide, x is 1465 / 2 = 732.
    QCOMPARE(window->x(), (screen.width() - 455) / 2);
    QCOMPARE(window->y(), (screen.height() - 584) / 2);

    auto *step = Child<QSpinBox>(window.get(), "StepSpin");
    QCOMPARE(step->value(), 20);
    QVERIFY(step->isEnabled());
    QCOMPARE(step->minimum(), 1);
    QCOMPARE(step->maximum(), 100000);
    // The settings half is made once the full view is shown, as it was
    // when the window opened (settingsHalfMadeWhenFirstNeeded).
    QVERIFY(!window->findChild<QSpinBox *>(QStringLiteral("QuickSpin")));
    Click(Child<TSimpleBitmapButton>(window.get(), "expandButton"));
    // Polls while the event loop runs, since a new window size may only settle some time after the
    // click.
    QTRY_COMPARE(window->width(), 1000);
    for (const char *name : {"QuickSpin", "CurrentAccelSpin", "CurrentRunSpin", "CurrentDecelSpin",
                             "CurrentHoldSpin", "SpeedAccelSpin", "SpeedRunSpin", "SpeedDecelSpin"}) {
        auto *spin = Child<QSpinBox>(window.get(), name);
        QVERIFY2(!spin->isEnabled(), name);
        QCOMPARE(spin->value(), 0);
        // The colour is read from the Disabled group because that is the group Qt paints with
        // while the spin is disabled.
        QCOMPARE(spin->palette().color(QPalette::Disabled, QPalette::Base), QColor(51, 51, 51));
        QCOMPARE(spin->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    }
    // The hold speed spin and its label exist in the full view but stay hidden, so the loop above
    // leaves this spin out.
    QVERIFY(Child<QSpinBox>(window.get(), "SpeedHoldSpin")->isHidden());
    QVERIFY(Child<QLabel>(window.get(), "Label12")->isHidden());
    // Back to the compact view, because the title bar geometry and the tab checks below hold for a
    // width of 455.
    Click(Child<TSimpleBitmapButton>(window.get(), "reduceButton"));
    QTRY_COMPARE(window->width(), 455);

    for (const char *name : {"btnPlus10", "btnPlus", "btnMinus", "btnMinus10", "btnLock", "btnReverse",
                             "btnWizard", "btnSaveParams", "btnStop"}) {
        auto *button = Child<TSimpleBitmapButton>(window.get(), name);
        QVERIFY2(!button->isEnabled(), name);
    }
    auto *lock = Child<TSimpleBitmapButton>(window.get(), "btnLock");
    // The trailing blanks belong to the caption and are compared too.
    QCOMPARE(lock->Text(), QStringLiteral("Lock focuser            "));
    QCOMPARE(lock->geometry(), QRect(75, 267, 169, 39));
    QCOMPARE(Child<TSimpleBitmapButton>(window.get(), "btnStop")->Text(), QStringLiteral("STOP"));
    QCOMPARE(Child<TSimpleBitmapButton>(window.get(), "btnWizard")->Text(), QStringLiteral("Calibration"));
    // The three window buttons stand edge to edge, each 29 wide: 87 + 29 = 116, 116 + 29 = 145,
    // and the last ends at 174, inside the 185 wide panel.
    QCOMPARE(Child<TSimpleBitmapButton>(window.get(), "winCloseButton")->geometry(), QRect(145, 6, 29, 29));
    QCOMPARE(Child<TSimpleBitmapButton>(window.get(), "winMaximizeButton")->geometry(), QRect(116, 6, 29, 29));
    QCOMPARE(Child<TSimpleBitmapButton>(window.get(), "winMinimizeButton")->geometry(), QRect(87, 6, 29, 29));
    QCOMPARE(Child<TSimpleBitmapButton>(window.get(), "autoscanButton")->geometry(), QRect(381, 341, 20, 20));

    // Compact view: the expand tab shows, the title bar follows the width.
    QVERIFY(Child<TSimpleBitmapButton>(window.get(), "expandButton")->isVisible());
    QVERIFY(!Child<TSimpleBitmapButton>(window.get(), "reduceButton")->isVisible());
    // The logo panel is the window width less 159, here 455 - 159 = 296. The buttons panel is 185
    // wide and ends at the right edge, so it starts at 455 - 185 = 270 and the two overlap by 26
    // pixels.
    QCOMPARE(Child<QWidget>(window.get(), "LogoPanel")->geometry(), QRect(0, 0, 296, 41));
    QCOMPARE(Child<QWidget>(window.get(), "WinButtonsPanel")->geometry(), QRect(270, 0, 185, 41));
    QCOMPARE(Child<QWidget>(window.get(), "LayoutPanel")->pos(), QPoint(0, 0));

    struct Caption
    {
        const char *name;
        const char *text;
    };
    // Captions are compared character for character, including blanks at the end.
    for (const Caption &c : {Caption{"PositionLabel", "0"}, Caption{"TemperatureLabel", "Temperature:"},
                             Caption{"SerialNumberLabel", "Serial Numer:"}, Caption{"FirmwareVersionLabel", "Firmware: "},
                             Caption{"Label14", "MIRELTO      "}, Caption{"Label16", "Version 2.0"},
                             Caption{"Label1", "Quick settings"}, Caption{"Label2", "Advanced settings"}}) {
        auto *label = Child<QLabel>(window.get(), c.name);
        QCOMPARE(label->text(), QString::fromLatin1(c.text));
        // Plain text makes the label show its characters as they are, where Qt's automatic format
        // could take some texts for markup.
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }
    QCOMPARE(Child<QLabel>(window.get(), "Label15")->text().size(), 49);
    auto *position = Child<QLabel>(window.get(), "PositionLabel");
    QCOMPARE(position->geometry(), QRect(154, 204, 99, 44));
    QCOMPARE(position->palette().color(QPalette::WindowText), QColor(211, 29, 61));
    // Layout font heights are character cells: ascent + descent.
    QVERIFY2(qAbs(QFontMetrics(position->font()).height() - 33) <= 1,
             qPrintable(QString::number(QFontMetrics(position->font()).height())));
    // family() gives the name that was asked for, whether or not such a font was found; the height
    // check above is the one that measures the font really in use.
    QCOMPARE(position->font().family(), QStringLiteral("Titillium Web"));
    QVERIFY(position->font().bold());

    auto *combo = Child<QComboBox>(window.get(), "PortCombo");
    QCOMPARE(combo->count(), 0);
    // An index of -1 is how a combo box reports that nothing is selected.
    QCOMPARE(combo->currentIndex(), -1);
    // The port list holds the keyboard focus again after the trip to the full view and back.
    QCOMPARE(QApplication::focusWidget(), combo);

    // No settings file appears until the wizard is opened.
    QVERIFY(!QFile::exists(SettingsFile()));
}

void TestMainWindow::startUpListsPortsInNumericOrder()
{
    // Port 12 is started before port 2, and as text "COM12" sorts before "COM2", so neither start
    // order nor a plain text sort would give the expected list. Both must run before MakeWindow(),
    // as the list is read right after it.
    TSimulatorProcess sim12, sim2;
    QVERIFY2(sim12.Start({}, 12, portDir->path()), qPrintable(sim12.ErrorString()));
    QVERIFY2(sim2.Start({}, 2, portDir->path()), qPrintable(sim2.ErrorString()));
    // A port that another program holds is not offered.
    MakeWindow();
    auto *combo = Child<QComboBox>(window.get(), "PortCombo");
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    QCOMPARE(items, QStringList({QStringLiteral("COM2"), QStringLiteral("COM12")}));
    // Ports are listed but none is chosen or opened; that is left to the user.
    QCOMPARE(combo->currentIndex(), -1);
    QVERIFY(!window->ControlsEnabled());
    // Start-up sends nothing.
    QTest::qWait(500);
    // The wait above keeps the event loop running, so a command sent late by a timer would have
    // arrived by now.
    QVERIFY(sim2.ReceivedCommands().isEmpty());
    QVERIFY(sim12.ReceivedCommands().isEmpty());
}

void TestMainWindow::settingsFile_data()
{
    // A separate flag for the file's presence is needed because an empty content could mean either
    // no file or an empty one; the first and last rows cover the two, and both end in N.
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");

    QTest::newRow("no file") << false << QByteArray() << "N";
    QTest::newRow("plain Y") << true << QByteArray("DidWizard=Y\r\n") << "Y";
    QTest::newRow("blanks around the equals, other key ignored")
        << true << QByteArray("DidWizard = Y\r\nOther=1\r\n") << "Y";
    // Control characters are cut from both ends just as blanks are: the key shrinks to DidWizard
    // and the value, from byte 1 through byte 2, to Y. The \x01 escape ends at the Y since that is
    // no hex digit.
    QTest::newRow("tabs and control characters trimmed") << true << QByteArray("\t DidWizard\t=\x01Y \x02\n") << "Y";
    // A key with an index counts as the plain key, and the number itself makes no difference: [2]
    // here and [ 3 ] in the next row both set the value.
    QTest::newRow("index form") << true << QByteArray("DidWizard[2]=Y") << "Y";
    QTest::newRow("index with blanks, text after the bracket dropped")
        << true << QByteArray("DidWizard [ 3 ]junk = Y") << "Y";
    // A skipped line leaves the value as it was, which here is the starting N.
    QTest::newRow("negative index skipped") << true << QByteArray("DidWizard[-1]=Y") << "N";
    QTest::newRow("index not a number skipped") << true << QByteArray("DidWizard[x]=Y") << "N";
    // No index can be taken from "]0[", so the whole text is the key, and it does not equal
    // DidWizard.
    QTest::newRow("brackets the wrong way round: whole key") << true << QByteArray("DidWizard]0[=Y") << "N";
    QTest::newRow("key is case-sensitive") << true << QByteArray("didwizard=Y") << "N";
    QTest::newRow("later line wins (N)") << true << QByteArray("DidWizard=Y\r\nDidWizard=N\r\n") << "N";
    // A lone CR ends a line as well, giving two lines here of which the second counts. Were CR not
    // a line end, the value would begin with N.
    QTest::newRow("later line wins (Y), CR line ends") << true << QByteArray("DidWizard=N\rDidWizard=Y\r") << "Y";
    QTest::newRow("line without equals skipped, rest read") << true << QByteArray("DidWizard Y\nDidWizard=Y\n")
                                                            << "Y";
    // Only the first equals sign separates key from value; later ones stay in the value, hence
    // Y=Z.
    QTest::newRow("first equals splits") << true << QByteArray("DidWizard=Y=Z") << "Y=Z";
    QTest::newRow("other value kept as read") << true << QByteArray("DidWizard=yes") << "yes";
    // An empty value still replaces the starting N, unlike a line that is skipped.
    QTest::newRow("empty value") << true << QByteArray("DidWizard=\r\n") << "";
    QTest::newRow("empty file") << true << QByteArray() << "N";
}

void TestMainWindow::settingsFile()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    if (present) {
        // The file object lives only in this block, so its content is flushed and the file closed
        // before the window reads it.
        QFile file(SettingsFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    MakeWindow();
    QCOMPARE(window->DidWizard(), expected);
    // Reading never writes.
    QCOMPARE(QFile::exists(SettingsFile()), present);
    if (present) {
        QFile file(SettingsFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Both opens are without the Text flag, so line ends are not translated and the comparison
        // is byte for byte.
        QCOMPARE(file.readAll(), content);
    }
}

void TestMainWindow::openingWizardRewritesFileToOneLine()
{
    {
        // Another key, blanks around the equals sign and a comment line give the rewrite something
        // to lose.
        QFile file(SettingsFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Other=1\r\nDidWizard = N\r\n# comment\r\n");
    }
    MakeWindow();
    QCOMPARE(window->DidWizard(), QStringLiteral("N"));
    // Set up before OpenWizard() so that it is there when the modal wizard appears. It records
    // windows by class name, which still works after the call, when WizardWindow is null again.
    TModalCloser closer;
    window->OpenWizard(false);
    QCOMPARE(closer.Count("TWizardWindow"), 1);
    QCOMPARE(WizardWindow, nullptr);
    // Opening is enough to turn the value to Y; this test does not go through the wizard's steps.
    QCOMPARE(window->DidWizard(), QStringLiteral("Y"));
    QFile file(SettingsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file is replaced, not edited: the other key and the comment are gone, and the line ends
    // in CR LF.
    QCOMPARE(file.readAll(), QByteArray("DidWizard=Y\r\n"));
}

void TestMainWindow::wizardWithUnwritableFile()
{
    // A folder where the file should be: it can be neither read nor written.
    QVERIFY(QDir().mkpath(SettingsFile()));
    MakeWindow();
    QCOMPARE(window->DidWizard(), QStringLiteral("N"));
    TModalCloser closer;
    window->OpenWizard(false);
    // The wizard opened, and no error box came.
    QCOMPARE(closer.seen.size(), 1);
    QCOMPARE(closer.Count("TWizardWindow"), 1);
    // The value in memory changes even though it could not be stored.
    QCOMPARE(window->DidWizard(), QStringLiteral("Y"));
    QVERIFY(QFileInfo(SettingsFile()).isDir());
}

void TestMainWindow::firstTimeWizardSkippedWhenDone()
{
    {
        QFile file(SettingsFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("DidWizard=Y\nOther=2\n");
    }
    MakeWindow();
    TModalCloser closer;
    // With true the wizard opens only if the value is not yet Y. The short wait after it gives a
    // wizard opened through the event loop time to show up in the closer's list.
    window->OpenWizard(true);
    QTest::qWait(100);
    QVERIFY(closer.seen.isEmpty());
    QFile file(SettingsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The bare LF ends and the other key are still there, so the file was not rewritten; a rewrite
    // would have left the single CR LF line.
    QCOMPARE(file.readAll(), QByteArray("DidWizard=Y\nOther=2\n"));
    // Closed so that the file can be removed, which Windows refuses while it is open, and so that
    // the same object can be opened again below.
    file.close();

    // Not done yet: the first-time call opens it.
    window.reset();
    // The file must be gone before the second window is made, as the value is read at start-up.
    // The first window is destroyed beforehand because MireltoWindow points to just one.
    QVERIFY(QFile::remove(SettingsFile()));
    MakeWindow();
    window->OpenWizard(true);
    // The same closer serves both calls; it had seen nothing during the first, so this one belongs
    // to the second.
    QCOMPARE(closer.Count("TWizardWindow"), 1);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("DidWizard=Y\r\n"));
}

void TestMainWindow::dragByTitleStrip_data()
{
    // The press point is in the named widget's own coordinates, while delta is the pointer's whole
    // travel on the screen.
    QTest::addColumn<QString>("widget");
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<QPoint>("press");
    QTest::addColumn<QPoint>("delta");

    QTest::newRow("Label15, 10 right") << "Label15" << Qt::LeftButton << QPoint(20, 10) << QPoint(10, 0);
    QTest::newRow("Label14, down-left") << "Label14" << Qt::LeftButton << QPoint(5, 5) << QPoint(-7, 13);
    QTest::newRow("bare strip") << "TitlebarSpace" << Qt::LeftButton << QPoint(300, 20) << QPoint(25, -4);
    // The drag is not tied to the left button: this row and the next expect the same movement from
    // the right and middle ones.
    QTest::newRow("right button") << "Label15" << Qt::RightButton << QPoint(30, 8) << QPoint(-40, 22);
    QTest::newRow("middle button") << "TitlebarSpace" << Qt::MiddleButton << QPoint(200, 5) << QPoint(3, 3);
}

void TestMainWindow::dragByTitleStrip()
{
    QFETCH(QString, widget);
    QFETCH(Qt::MouseButton, button);
    QFETCH(QPoint, press);
    QFETCH(QPoint, delta);
    MakeWindow();
    auto *strip = Child<QWidget>(window.get(), widget);
    auto *drag = window->findChild<TTitleBarDrag *>();
    QVERIFY(drag);
    const QPoint start = window->pos();
    // The pointer on the screen: pressed on the strip, then moved twice.
    const QPoint grabbed = start + strip->mapTo(window.get(), press);
    SendMouse(strip, QEvent::MouseButtonPress, button, button, grabbed);
    QVERIFY(drag->MoveWindowActive());
    // Integer halves cut toward zero: (-7, 13) gives (-3, 6).
    const QPoint half(delta.x() / 2, delta.y() / 2);
    // In a move event no button has changed, so the button is NoButton and the one held is passed
    // in buttons, as Qt does it.
    SendMouse(strip, QEvent::MouseMove, Qt::NoButton, button, grabbed + half);
    QCOMPARE(window->pos(), start + half);
    SendMouse(strip, QEvent::MouseMove, Qt::NoButton, button, grabbed + delta);
    // The window follows the pointer's distance from the press point, not the sum of the moves:
    // for (-7, 13) it ends at start + (-7, 13), not at start + (-10, 19). The window has already
    // moved by then, so SendMouse works out a local point from its new position.
    QCOMPARE(window->pos(), start + delta);
    SendMouse(strip, QEvent::MouseButtonRelease, button, Qt::NoButton, grabbed + delta);
    QVERIFY(!drag->MoveWindowActive());
    // Released: further moves leave the window where it is.
    SendMouse(strip, QEvent::MouseMove, Qt::NoButton, Qt::NoButton, grabbed + delta + QPoint(30, 30));
    QCOMPARE(window->pos(), start + delta);
}

void TestMainWindow::movesWithoutPressDoNothing()
{
    MakeWindow();
    auto *strip = Child<QWidget>(window.get(), "Label15");
    auto *drag = window->findChild<TTitleBarDrag *>();
    QVERIFY(drag);
    const QPoint start = window->pos();
    SendMouse(strip, QEvent::MouseMove, Qt::NoButton, Qt::NoButton, start + QPoint(140, 15));
    // The two moves lie (30, 20) apart, so a drag wrongly under way would shift the window
    // visibly.
    SendMouse(strip, QEvent::MouseMove, Qt::NoButton, Qt::NoButton, start + QPoint(170, 35));
    QCOMPARE(window->pos(), start);
    QVERIFY(!drag->MoveWindowActive());
}

void TestMainWindow::settingsHalfMadeWhenFirstNeeded_data()
{
    QTest::addColumn<QString>("how");
    // These words pick the branch in the test, where anything other than expand, maximise or
    // resize is taken as the reader case.
    QTest::newRow("full-view tab") << "expand";
    QTest::newRow("maximised") << "maximise";
    QTest::newRow("made wider by the window system") << "resize";
    QTest::newRow("a screen reader starts listening") << "reader";
}

void TestMainWindow::settingsHalfMadeWhenFirstNeeded()
{
    QFETCH(QString, how);
    // The order of the layout's controls (which screen readers and the
    // stacking follow) and of keyboard focus, as when the whole window was
    // made at once.
    const QStringList controls{
        "BackImage", "Label1", "Label2", "Label3", "Label6", "Label7", "Label9", "Label11", "Label4", "Label5",
        "Label8", "Label10", "Label12", "Label16", "Label13", "TemperatureLabel", "SerialNumberLabel",
        "FirmwareVersionLabel", "PositionLabel", "PortCombo", "OpenCloseButtonPanel", "StepSpin", "QuickSpin",
        "GotoButtonPanel", "ReferenceButtonPanel", "CurrentAccelSpin", "CurrentRunSpin", "CurrentDecelSpin",
        "CurrentHoldSpin", "SpeedAccelSpin", "SpeedRunSpin", "SpeedDecelSpin", "SpeedHoldSpin", "LightButtonPanel",
        "MediumButtonPanel", "HeavyButtonPanel", "ReadButtonPanel", "SendButtonPanel", "DefaultButtonPanel",
        "btnPlus10", "btnPlus", "btnMinus", "btnMinus10", "btnLock", "btnReverse", "btnWizard", "btnSaveParams",
        "btnStop", "autoscanButton"};
    // SpeedHoldSpin is listed although it is hidden, because the walk below looks at focus policy
    // and not at visibility.
    const QStringList focusOrder{"PortCombo", "StepSpin", "QuickSpin", "CurrentAccelSpin", "CurrentRunSpin",
                                 "CurrentDecelSpin", "CurrentHoldSpin", "SpeedAccelSpin", "SpeedRunSpin",
                                 "SpeedDecelSpin", "SpeedHoldSpin"};
    MakeWindow();
    auto *layout = Child<QWidget>(window.get(), "LayoutPanel");
    // A spin, a label and a label button stand for the settings half; none may exist yet, or the
    // steps below would prove nothing.
    QVERIFY(!window->findChild<QSpinBox *>(QStringLiteral("QuickSpin")));
    QVERIFY(!window->findChild<QLabel *>(QStringLiteral("Label1")));
    QVERIFY(!window->findChild<TButtonLabel *>(QStringLiteral("ReadButtonLabel")));

    if (how == QLatin1String("expand"))
        Click(Child<TSimpleBitmapButton>(window.get(), "expandButton"));
    else if (how == QLatin1String("maximise"))
        Click(Child<TSimpleBitmapButton>(window.get(), "winMaximizeButton"));
    else if (how == QLatin1String("resize"))
        window->resize(700, window->height());
    else
        QAccessible::setActive(true);
    // Polled because the controls may be made only after the event loop has run.
    QTRY_VERIFY(window->findChild<QSpinBox *>(QStringLiteral("QuickSpin")));
    // This switch belongs to the whole application, so it is turned off again for the tests that
    // follow.
    if (how == QLatin1String("reader"))
        QAccessible::setActive(false);

    // Qt keeps child widgets in stacking order, lowest first, so this one list checks both
    // creation order and which control lies on top. Children that are not widgets are passed over.
    QStringList children;
    for (QObject *child : layout->children())
        if (child->isWidgetType())
            children << child->objectName();
    QCOMPARE(children, controls);
    // A reader walks the same children, in the same order.
    QAccessibleInterface *panel = QAccessible::queryAccessibleInterface(layout);
    QVERIFY(panel);
    QStringList read;
    for (int i = 0; i < panel->childCount(); ++i)
        read << panel->child(i)->object()->objectName();
    QCOMPARE(read, controls);
    QStringList focus;
    // The focus chain is a ring, so the walk ends when it is back at the window. The line edit
    // inside each spin box is left out, being part of the spin and not a stop of its own.
    for (QWidget *w = window->nextInFocusChain(); w != window.get(); w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && w->objectName() != QLatin1String("qt_spinbox_lineedit"))
            focus << w->objectName();
    QCOMPARE(focus, focusOrder);

    // Shown where the layout has them, and hidden as it has them hidden.
    for (const char *name : {"Label1", "Label2", "Label11", "QuickSpin", "SpeedDecelSpin", "ReadButtonPanel",
                             "DefaultButtonPanel"})
        QVERIFY2(!Child(window.get(), name)->isHidden(), name);
    QVERIFY(Child(window.get(), "Label12")->isHidden());
    QVERIFY(Child(window.get(), "SpeedHoldSpin")->isHidden());
    // Positions are relative to LayoutPanel, so they hold in all four cases, even when maximising
    // has moved the panel itself.
    QCOMPARE(Child(window.get(), "Label2")->pos(), QPoint(666, 231));
    QCOMPARE(Child(window.get(), "SpeedDecelSpin")->geometry(), QRect(730, 405, 118, 33));
    QCOMPARE(Child(window.get(), "DefaultButtonPanel")->geometry(), QRect(807, 458, 118, 34));
    // Disconnected: as DisableControls leaves them.
    QVERIFY(!Child(window.get(), "CurrentRunSpin")->isEnabled());
    QCOMPARE(Child<QSpinBox>(window.get(), "CurrentRunSpin")->palette().color(QPalette::Disabled, QPalette::Base),
             QColor(51, 51, 51));
    QCOMPARE(Child(window.get(), "ReadButtonLabel")->cursor().shape(), Qt::ArrowCursor);
}

void TestMainWindow::viewSwitching()
{
    MakeWindow();
    auto *expand = Child<TSimpleBitmapButton>(window.get(), "expandButton");
    auto *reduce = Child<TSimpleBitmapButton>(window.get(), "reduceButton");
    const int screenWidth = QGuiApplication::primaryScreen()->geometry().width();
    const int top = window->y() + 7;
    // Moves the window off its centred start in both directions, so that the checks below can tell
    // a recentred x from a y that was kept.
    window->move(window->x() + 33, top);
    QTRY_COMPARE(window->y(), top);

    Click(expand);
    QTRY_COMPARE(window->width(), 1000);
    QCOMPARE(window->height(), 584);
    // A switch of view centres the window across the screen again, e.g. at (1920 - 1000) / 2 =
    // 460, but leaves its height on the screen alone.
    QCOMPARE(window->x(), (screenWidth - 1000) / 2);
    QCOMPARE(window->y(), top);
    QVERIFY(reduce->isVisible());
    QVERIFY(!expand->isVisible());
    // The same margins as in the compact view: 1000 - 159 = 841 and 1000 - 185 = 815.
    QCOMPARE(Child<QWidget>(window.get(), "LogoPanel")->width(), 841);
    QCOMPARE(Child<QWidget>(window.get(), "WinButtonsPanel")->x(), 815);
    QCOMPARE(Child<QWidget>(window.get(), "LayoutPanel")->pos(), QPoint(0, 0));

    Click(reduce);
    QTRY_COMPARE(window->width(), 455);
    QCOMPARE(window->x(), (screenWidth - 455) / 2);
    QCOMPARE(window->y(), top);
    QVERIFY(expand->isVisible());
    QVERIFY(!reduce->isVisible());
    QCOMPARE(Child<QWidget>(window.get(), "LogoPanel")->width(), 296);
}

void TestMainWindow::formResizeCentresLayout_data()
{
    QTest::addColumn<QSize>("client");
    QTest::addColumn<QPoint>("layout");
    // The offset is half the room left around a 1000 x 584 layout: (1920 - 1000) / 2 = 460 and
    // (1050 - 584) / 2 = 233.
    QTest::newRow("maximised 1920x1050") << QSize(1920, 1050) << QPoint(460, 233);
    QTest::newRow("exactly 1000") << QSize(1000, 584) << QPoint(0, 0);
    QTest::newRow("1001 truncates to 0") << QSize(1001, 584) << QPoint(0, 0);
    QTest::newRow("1003 x 600") << QSize(1003, 600) << QPoint(1, 8);
    // Across, a window narrower than the layout keeps it at 0 instead of (455 - 1000) / 2 = -272,
    // so the left part stays in view.
    QTest::newRow("compact") << QSize(455, 584) << QPoint(0, 0);
    // Downwards the offset may turn negative: (501 - 584) / 2 is -41.5, cut to -41. Rounding down
    // would give -42.
    QTest::newRow("lower than the layout truncates toward zero") << QSize(455, 501) << QPoint(0, -41);
}

void TestMainWindow::formResizeCentresLayout()
{
    QFETCH(QSize, client);
    QFETCH(QPoint, layout);
    MakeWindow();
    window->resize(client);
    QTRY_COMPARE(window->size(), client);
    QCOMPARE(Child<QWidget>(window.get(), "LayoutPanel")->pos(), layout);
    // For a width of 1920 the buttons panel starts at 1735 and the logo panel below is 1761 wide.
    QCOMPARE(Child<QWidget>(window.get(), "WinButtonsPanel")->geometry(), QRect(client.width() - 185, 0, 185, 41));
    QCOMPARE(Child<QWidget>(window.get(), "LogoPanel")->width(), client.width() - 159);
}

void TestMainWindow::tabRuleWhenMaximised()
{
    MakeWindow();
    auto *expand = Child<TSimpleBitmapButton>(window.get(), "expandButton");
    auto *reduce = Child<TSimpleBitmapButton>(window.get(), "reduceButton");
    auto *maximize = Child<TSimpleBitmapButton>(window.get(), "winMaximizeButton");
    QVERIFY(maximize->isEnabled());
    Click(maximize);
    QTRY_VERIFY(window->isMaximized());
    // The tab rule runs at start-up and on tab clicks only: the tab showing
    // stays as it was after maximising.
    QVERIFY(expand->isVisible());
    // A tab clicked while maximised hides both.
    Click(expand);
    // The click hides the tabs but does not change the view: the window stays maximised.
    QVERIFY(!expand->isVisible());
    QVERIFY(!reduce->isVisible());
    QVERIFY(window->isMaximized());
    // The same button restores the window. The tabs stay hidden afterwards, since restoring is not
    // a tab click and does not run the rule.
    Click(maximize);
    QTRY_VERIFY(!window->isMaximized());
    QVERIFY(!expand->isVisible());
    QVERIFY(!reduce->isVisible());
}

void TestMainWindow::hoverColoursWhileDisconnected_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QColor>("over");
    // Opening a port must be possible while disconnected, so this label still reacts to the
    // pointer; the others need a connection and keep their idle colour.
    QTest::newRow("Open/Close lights up") << "OpenCloseButtonLabel" << QColor(48, 48, 48);
    QTest::newRow("Read stays dark") << "ReadButtonLabel" << QColor(35, 35, 35);
    QTest::newRow("preset stays dark") << "MediumButtonLabel" << QColor(35, 35, 35);
    QTest::newRow("Go To stays dark") << "GotoButtonLabel" << QColor(35, 35, 35);
}

void TestMainWindow::hoverColoursWhileDisconnected()
{
    QFETCH(QString, label);
    QFETCH(QColor, over);
    MakeWindow();
    // The full view comes first because labels such as ReadButtonLabel do not exist until it has
    // been shown.
    Click(Child<TSimpleBitmapButton>(window.get(), "expandButton"));
    QTRY_COMPARE(window->width(), 1000);
    auto *button = Child<TButtonLabel>(window.get(), label);
    QCOMPARE(button->Color(), QColor(35, 35, 35));
    QTest::mouseMove(button, button->rect().center());
    // Waits until Qt has registered the pointer over the label; the colour read before that could
    // still be the idle one.
    QTRY_VERIFY(button->underMouse());
    QCOMPARE(button->Color(), over);
    // Takes the pointer to a spot in the window away from the label, so that its idle colour comes
    // back.
    QTest::mouseMove(window.get(), QPoint(60, 170));
    QTRY_VERIFY(!button->underMouse());
    QCOMPARE(button->Color(), QColor(35, 35, 35));
}

void TestMainWindow::disconnectedControlsAreInert()
{
    MakeWindow();
    Click(Child<TSimpleBitmapButton>(window.get(), "expandButton"));
    QTRY_COMPARE(window->width(), 1000);
    auto *hold = Child<QSpinBox>(window.get(), "CurrentHoldSpin");
    auto *medium = Child<TButtonLabel>(window.get(), "MediumButtonLabel");
    for (const char *name : {"LightButtonLabel", "MediumButtonLabel", "HeavyButtonLabel", "DefaultButtonLabel",
                             "ReadButtonLabel", "SendButtonLabel", "GotoButtonLabel", "ReferenceButtonLabel"}) {
        auto *label = Child<TButtonLabel>(window.get(), name);
        // The arrow in place of the hand shows the user that the label does nothing now.
        QCOMPARE(label->cursor().shape(), Qt::ArrowCursor);
        Click(label);
    }
    // A preset that had acted would show in the hold current or in the label's Tag; both are still
    // at their starting 0.
    QCOMPARE(hold->value(), 0);
    QCOMPARE(medium->Tag, 0);
    QCOMPARE(Child<TButtonLabel>(window.get(), "OpenCloseButtonLabel")->cursor().shape(), Qt::PointingHandCursor);
    // Qt passes no mouse clicks to a disabled widget, so lock and direction must still have their
    // start-up values afterwards.
    for (const char *name : {"btnPlus10", "btnPlus", "btnMinus", "btnMinus10", "btnLock", "btnReverse",
                             "btnSaveParams", "btnStop"})
        Click(Child<TSimpleBitmapButton>(window.get(), name));
    QVERIFY(!window->Locked());
    QCOMPARE(window->DirectionFactor(), 1);
    QCOMPARE(Child<TSimpleBitmapButton>(window.get(), "btnLock")->ImageBase(), 0);
    QCOMPARE(SerialInterface, nullptr);
    // Open/Close and the magnifier with an empty list do nothing either.
    Click(Child<TButtonLabel>(window.get(), "OpenCloseButtonLabel"));
    Click(Child<TSimpleBitmapButton>(window.get(), "autoscanButton"));
    QCOMPARE(SerialInterface, nullptr);
    QVERIFY(!window->ControlsEnabled());

    // The step spin stays editable.
    auto *step = Child<QSpinBox>(window.get(), "StepSpin");
    step->setFocus();
    // Selecting the text makes the typed digits replace the 20 instead of being added to it. The
    // result, 75, lies within the spin's range of 1 to 100000.
    step->selectAll();
    QTest::keyClicks(step, "75");
    QCOMPARE(step->value(), 75);
}

int main(int argc, char **argv)
{
    // The application object must come first: Qt needs it before fonts can be loaded or widgets
    // made. InstallFonts() follows before any test builds a window, so the first window already
    // finds its fonts.
    TMireltoApplication app(argc, argv);
    InstallFonts();
    TestMainWindow test;
    // qExec returns the number of failed tests, so the process exits with 0 only if none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
