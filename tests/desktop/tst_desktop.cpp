// The programs as a user meets them: the real MireltoManager and
// Mirelto_FirmwareUpgrade under a private Xvfb, driven by real pointer and
// key events through XTest, with the simulated focuser or a scripted one on
// pseudo-terminals. Every flow is judged by the bytes that reach the port,
// by the windows the X server maps and by the pixels it shows.
//
// The same table of flows runs twice: once on a bare X server (no window
// manager) and once under openbox (built with MIRELTO_DESKTOP_OPENBOX).
#include "DesktopProgram.h"
#include "PtyPeer.h"
#ifdef MIRELTO_DESKTOP_ALPACA
#include "AlpacaServerProcess.h"
#endif
#include "SimulatorProcess.h"
#include "XSession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <unistd.h>

namespace {

constexpr int Deadline = 30000;

// Window colour of all three windows.
const QColor WindowColor(35, 35, 35);

// Places in the windows' client areas, from their fixed pixel layouts.
namespace Manager {
const QPoint PortCombo(348, 317);
const QPoint OpenClose(332, 346);
const QPoint OpenCloseInside(293, 335); // inside the label, clear of its caption
const QRect Magnifier(381, 341, 20, 20);
const QPoint StepPlus(141, 417);
const QRect Position(154, 204, 99, 44);
const QRect Stop(181, 455, 89, 85);
const QRect Calibration(276, 500, 160, 39);
const QPoint TitleStrip(150, 20);
const QPoint Bare(12, 575); // a spot on the background picture, away from every control
const QPoint WindowGround(260, 40);
const QRect Close(455 - 185 + 145, 6, 29, 29); // at the right end in the compact view
} // namespace Manager

namespace Tool {
const QPoint PortCombo(124, 92);
const QRect SelectFirmware(40, 120, 152, 59);
const QRect Upload(200, 120, 152, 59);
const QRect Close(354, 6, 29, 29);
const QPoint TitleStrip(150, 20);
const QPoint Bare(10, 112);
const QPoint WindowGround(200, 40);
} // namespace Tool

namespace Wizard {
const QRect Cancel(461, 355, 112, 39);
const QRect Close(548, 6, 29, 29);
const QPoint TitleStrip(300, 20);
const QPoint WindowGround(300, 3);
} // namespace Wizard

QPoint Centre(const QRect &r)
{
    return r.topLeft() + QPoint(r.width() / 2, r.height() / 2);
}

// Pixels that only a white caption gives (the artwork has no white).
int WhitePixels(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            n += qRed(p) >= 235 && qGreen(p) >= 235 && qBlue(p) >= 235;
        }
    return n;
}

// Strongly red pixels: the error icon of a critical message box.
int RedPixels(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            n += qRed(p) >= 150 && qGreen(p) < 90 && qBlue(p) < 90;
        }
    return n;
}

QString Describe(const QColor &c)
{
    return QStringLiteral("(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

// A firmware image for the upgrade tool's file dialog: `size` bytes of
// `fill`, written to `folder`. Empty when it could not be written.
QString WriteImage(const QTemporaryDir &folder, const QString &name, qsizetype size, char fill)
{
    const QString path = folder.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(size, fill)) != size)
        return QString();
    return path;
}

} // namespace

class TstDesktop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void flows_data();
    void flows();

private:
    enum TFlow {
        FileDialogReturnThenUpload,
        OversizedImageEndsInFailure,
        UnplugLooksDisabledReplugConnects,
        ErrorBoxKeyThenMagnifier,
        WizardClosedThenStepButton,
        HoverComesAndGoes,
        NoPointerGrab,
        TitleStripDrag,
        PortListRefilledWhenOpened,
        NetworkFocuserConnectAndMove,
        ServerAddedByAddress,
    };

    QProcessEnvironment ProgramEnvironment(const QString &portDir) const;
    // Waits for the program's first window with this title and for it to
    // show its colours.
    XWindowId WaitForMainWindow(TDesktopProgram &program, const QString &title, QPoint ground);
    // Opens a combo box's list with the pointer, walks `downs` rows with
    // the arrow key and takes the row with Return.
    void PickFromList(TDesktopProgram &program, XWindowId window, QPoint combo, int downs);
    // Saves the screen for a failure report; returns a note naming the file.
    QString SaveScreen();
    // Describes the popup windows the program still shows, for a failure.
    QString PopupsLeft(TDesktopProgram &program);
    // Chooses `path` (in the tool's current folder) by typing its name and Return.
    void ChooseFileInDialog(TDesktopProgram &program, XWindowId window, const QString &path);
    // Drags the window by `pressAt` with `button`; `hoverProbe` is a button
    // of the window that lights up under the pointer.
    void Drag(XWindowId window, QPoint pressAt, QPoint travel, int button, const QRect &hoverProbe);
    // The pointer on `place` until the pixels there change from `before`.
    void HoverUntilLit(XWindowId window, const QRect &place, const QImage &before);

    // In the upgrade tool: picks COM1, chooses `image` in the real file
    // dialog and clicks "Upload firmware" once, which must send the upgrade
    // command. Returns the tool's window (0 when a step failed).
    XWindowId UploadWithOneClick(TDesktopProgram &tool, TSimulatorProcess &sim, const QString &image);

    void RunFileDialogReturnThenUpload();
    void RunOversizedImageEndsInFailure();
    void RunUnplugLooksDisabledReplugConnects();
    void RunErrorBoxKeyThenMagnifier();
    void RunWizardClosedThenStepButton();
    void RunHoverComesAndGoes();
    void RunNoPointerGrab();
    void RunTitleStripDrag();
    void RunPortListRefilledWhenOpened();
    void RunNetworkFocuserConnectAndMove();
    void RunServerAddedByAddress();
    // Opens the manager's port list (again, until the network focuser that
    // its search adds is in it) and takes its first row.
    void PickFirstWhenListed(TDesktopProgram &program, XWindowId window);

    XWindowId ConnectManager(TDesktopProgram &manager, TSimulatorProcess &sim);
    XWindowId OpenWizard(TDesktopProgram &manager, XWindowId main);

    TXSession x;
    std::unique_ptr<QTemporaryDir> home;
};

void TstDesktop::initTestCase()
{
#ifdef MIRELTO_DESKTOP_OPENBOX
    const auto wm = TXSession::WithWindowManager;
#else
    const auto wm = TXSession::Bare;
#endif
    QVERIFY2(x.Start(wm), qPrintable(x.ErrorString()));
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(TDesktopProgram::MakeHome(*home));
}

void TstDesktop::cleanupTestCase()
{
    x.Stop();
}

QProcessEnvironment TstDesktop::ProgramEnvironment(const QString &portDir) const
{
    QProcessEnvironment env = TDesktopProgram::Environment(x.DisplayName(), *home);
    env.remove(QStringLiteral("MIRELTO_LOADER_UNATTENDED"));
    env.insert(QStringLiteral("MIRELTO_PORT_DIR"), portDir);
    // Pseudo-terminals carry no parity.
    env.insert(QStringLiteral("MIRELTO_LOADER_PARITY"), QStringLiteral("none"));
    return env;
}

XWindowId TstDesktop::WaitForMainWindow(TDesktopProgram &program, const QString &title, QPoint ground)
{
    if (!program.Started()) {
        qWarning("%s did not start", qPrintable(title));
        return 0;
    }
    const XWindowId w = x.WaitForWindow(program.Pid(), title, Deadline);
    if (!w) {
        qWarning("no window \"%s\" was mapped%s", qPrintable(title), qPrintable(SaveScreen()));
        return 0;
    }
    const bool painted = WaitUntil([&] { return x.Pixel(x.ClientOrigin(w) + ground) == WindowColor; }, Deadline);
    if (!painted) {
        qWarning("the window \"%s\" shows %s where its colour belongs%s", qPrintable(title),
                 qPrintable(Describe(x.Pixel(x.ClientOrigin(w) + ground))), qPrintable(SaveScreen()));
        return 0;
    }
    return w;
}

void TstDesktop::PickFromList(TDesktopProgram &program, XWindowId window, QPoint combo, int downs)
{
    x.Click(x.ClientOrigin(window) + combo);
    QVERIFY2(WaitUntil([&] { return !x.PopupsOf(program.Pid()).isEmpty(); }, Deadline),
             "the port list did not open (is it empty?)");
    const XWindowId popup = x.PopupsOf(program.Pid()).constFirst();
    for (int i = 0; i < downs; ++i)
        x.Key("Down");
    x.Key("Return");
    QVERIFY2(x.WaitUntilUnmapped(popup, Deadline), "the port list did not close after Return");
}

QString TstDesktop::SaveScreen()
{
    const QString path = QDir::temp().filePath(
        QStringLiteral("mirelto-desktop-%1-%2.png").arg(QCoreApplication::applicationPid()).arg(QTest::currentDataTag()));
    return x.Grab(QRect(QPoint(0, 0), x.ScreenSize())).save(path) ? QStringLiteral("; the screen is in ") + path
                                                                  : QString();
}

QString TstDesktop::PopupsLeft(TDesktopProgram &program)
{
    QString text;
    // Given a moment: a popup closing with its dialog is not left behind.
    WaitUntil([&] { return x.PopupsOf(program.Pid()).isEmpty(); }, 1000);
    for (XWindowId w : x.PopupsOf(program.Pid())) {
        const QRect r = x.Geometry(w);
        text += QStringLiteral("; a popup window of %1 x %2 at %3, %4 is still shown")
                    .arg(r.width())
                    .arg(r.height())
                    .arg(r.x())
                    .arg(r.y());
    }
    return text;
}

void TstDesktop::ChooseFileInDialog(TDesktopProgram &program, XWindowId window, const QString &path)
{
    x.Click(x.ClientOrigin(window) + Centre(Tool::SelectFirmware));
    const XWindowId dialog = x.WaitForWindow(program.Pid(), QStringLiteral("Open firmware file"), Deadline);
    QVERIFY2(dialog, "the file dialog did not open");
    // The keyboard goes where the pointer is when no one sets the focus.
    x.MovePointer(x.Geometry(dialog).center());
    QVERIFY2(WaitUntil([&] { return x.HasKeyboard(dialog); }, Deadline), "the file dialog never got the keyboard");
    // The dialog opens in the current folder, where the tool was started
    // and the image lies; the file name field has the focus. The name is
    // typed, so that the completion list can only offer this file.
    x.Type(QFileInfo(path).fileName());
    x.Key("Return");
    QVERIFY2(x.WaitUntilUnmapped(dialog, Deadline),
             qPrintable("the file dialog did not close after Return" + SaveScreen()));
}

void TstDesktop::Drag(XWindowId window, QPoint pressAt, QPoint travel, int button, const QRect &hoverProbe)
{
    const QPoint origin = x.ClientOrigin(window);
    // The pointer comes over the window first, as a user's does: once a
    // button has lit up, the window has handled everything the window
    // system told it before (its place among it).
    {
        const QRect probe = hoverProbe.translated(origin);
        const QImage before = x.Grab(probe);
        x.MovePointer(probe.center());
        QVERIFY2(WaitUntil([&] { return x.Grab(probe) != before; }, Deadline),
                 "the window's button shows no highlight before the drag");
    }
    const QPoint start = origin + pressAt;
    x.MovePointer(start);
    x.Press(button);
    // The drag has begun once the window follows a one-pixel nudge of the
    // pointer. A window manager that runs the move itself takes the
    // pointer's place when it gets there, which may be one nudge late: the
    // window then trails the pointer by that one pixel, and by no more.
    QPoint lag;
    bool nudged = false;
    const bool begun = WaitUntil(
        [&] {
            nudged = !nudged;
            const QPoint p = nudged ? start + QPoint(1, 0) : start;
            x.MovePointer(p);
            if (!WaitUntil([&] { return x.ClientOrigin(window) != origin; }, 150))
                return false;
            lag = (p - start) - (x.ClientOrigin(window) - origin);
            return true;
        },
        Deadline);
    auto where = [&] {
        return QStringLiteral("; the window is at %1, %2, it was at %3, %4")
            .arg(x.ClientOrigin(window).x())
            .arg(x.ClientOrigin(window).y())
            .arg(origin.x())
            .arg(origin.y());
    };
    if (!begun || (lag != QPoint(0, 0) && lag != QPoint(1, 0))) {
        x.Release(button);
        QFAIL(qPrintable(QStringLiteral("the window \"%1\" did not start to follow the pointer").arg(x.Title(window))
                         + where()));
    }
    // Then the pointer goes on in two legs; each leg is repeated (one pixel
    // short, then on the spot) until the window is where the pointer's
    // travel puts it.
    auto leg = [&](QPoint to) {
        bool shortOfIt = true;
        return WaitUntil(
            [&] {
                const QPoint p = shortOfIt ? to - QPoint(1, 0) : to;
                shortOfIt = !shortOfIt;
                x.MovePointer(p);
                return WaitUntil([&] { return x.ClientOrigin(window) == origin + (p - start) - lag; }, 150)
                    && p == to;
            },
            Deadline);
    };
    const bool halfway = leg(start + travel / 2);
    const bool there = halfway && leg(start + travel);
    x.Release(button);
    QVERIFY2(halfway, qPrintable(QStringLiteral("the window \"%1\" did not follow the pointer").arg(x.Title(window))
                                 + where()));
    QVERIFY2(there, qPrintable("the window did not follow the pointer to the end of the drag" + where()));
    travel -= lag;
    // After the release the drag is over: the pointer goes on to one of the
    // window's buttons, and once the button shows its highlight (the window
    // has seen that motion) the window is still where it was dropped.
    const QRect probe = hoverProbe.translated(origin + travel);
    const QImage before = x.Grab(probe);
    x.MovePointer(probe.center());
    QVERIFY2(WaitUntil([&] { return x.Grab(probe) != before; }, Deadline),
             "the window's button shows no highlight after the drag");
    QCOMPARE(x.ClientOrigin(window), origin + travel);
    // The pointer leaves the button again and its highlight goes.
    const QImage lit = x.Grab(probe);
    x.MovePointer(probe.center() + QPoint(0, 60));
    QVERIFY2(WaitUntil([&] { return x.Grab(probe) != lit; }, Deadline),
             "the window's button keeps its highlight after the pointer left");
}

void TstDesktop::HoverUntilLit(XWindowId window, const QRect &place, const QImage &before)
{
    const QRect onScreen = place.translated(x.ClientOrigin(window));
    x.MovePointer(onScreen.center());
    QVERIFY2(WaitUntil([&] { return x.Grab(onScreen) != before; }, Deadline),
             "the control shows no highlight under the pointer");
}

XWindowId TstDesktop::ConnectManager(TDesktopProgram &manager, TSimulatorProcess &sim)
{
    const XWindowId main = WaitForMainWindow(manager, QStringLiteral("MIRELTO"), Manager::WindowGround);
    if (!main)
        return 0;
    PickFromList(manager, main, Manager::PortCombo, 1);
    if (QTest::currentTestFailed())
        return 0;
    x.Click(x.ClientOrigin(main) + Manager::OpenClose);
    if (!sim.WaitForCommand(QStringLiteral("#QSN!"), Deadline))
        return 0;
    // Connected: the captions of the operator buttons turn white.
    const QRect stop = Manager::Stop.translated(x.ClientOrigin(main));
    if (!WaitUntil([&] { return WhitePixels(x.Grab(stop)) > 0; }, Deadline))
        return 0;
    return main;
}

XWindowId TstDesktop::OpenWizard(TDesktopProgram &manager, XWindowId main)
{
    x.Click(x.ClientOrigin(main) + Centre(Manager::Calibration));
    const XWindowId wizard = x.WaitForWindow(manager.Pid(), QStringLiteral("WizardWindow"), Deadline);
    if (!wizard)
        return 0;
    const bool painted = WaitUntil(
        [&] { return x.Pixel(x.ClientOrigin(wizard) + Wizard::WindowGround) == WindowColor; }, Deadline);
    return painted ? wizard : 0;
}

void TstDesktop::flows_data()
{
    QTest::addColumn<int>("flow");
    // Upgrade tool: a path typed into the file dialog and Return, then one
    // click on "Upload firmware" sends the command.
    QTest::newRow("upgrade-typed-path-then-upload") << int(FileDialogReturnThenUpload);
    // Upgrade tool: an image over 256 KiB through the real loader and the
    // simulated bootloader ends in "Upload failed" without a click.
    QTest::newRow("upgrade-oversized-image-fails") << int(OversizedImageEndsInFailure);
    // Manager: unplugged while connected looks disabled; replugged, the
    // port is listed and one connect works.
    QTest::newRow("manager-unplug-replug") << int(UnplugLooksDisabledReplugConnects);
    // Manager: an error box closed with a key, then one click scans.
    QTest::newRow("manager-error-box-then-scan") << int(ErrorBoxKeyThenMagnifier);
    // Manager: the wizard opened and closed, then one click on a step button.
    QTest::newRow("manager-wizard-then-step") << int(WizardClosedThenStepButton);
    QTest::newRow("hover-comes-and-goes") << int(HoverComesAndGoes);
    QTest::newRow("no-pointer-grab") << int(NoPointerGrab);
    QTest::newRow("title-strip-drag") << int(TitleStripDrag);
    // Upgrade tool: a focuser plugged in after the start is in the port
    // list once it is opened, next to the port chosen before, and gets the
    // upgrade command.
    QTest::newRow("upgrade-port-list-refilled") << int(PortListRefilledWhenOpened);
#ifdef MIRELTO_DESKTOP_ALPACA
    // Manager: the focuser behind an Alpaca server, found by discovery,
    // picked from the list, connected with a click and moved: the simulator
    // behind the server receives the move.
    QTest::newRow("manager-network-focuser") << int(NetworkFocuserConnectAndMove);
    // Manager: a server added by address from the list's context menu is
    // kept in the settings file and its focuser connects.
    QTest::newRow("manager-server-by-address") << int(ServerAddedByAddress);
#endif
}

void TstDesktop::flows()
{
    QFETCH(int, flow);
    // Every flow starts with the pointer on the bare screen.
    x.MovePointer(QPoint(x.ScreenSize().width() - 5, x.ScreenSize().height() - 5));
    switch (TFlow(flow)) {
    case FileDialogReturnThenUpload:
        RunFileDialogReturnThenUpload();
        break;
    case OversizedImageEndsInFailure:
        RunOversizedImageEndsInFailure();
        break;
    case UnplugLooksDisabledReplugConnects:
        RunUnplugLooksDisabledReplugConnects();
        break;
    case ErrorBoxKeyThenMagnifier:
        RunErrorBoxKeyThenMagnifier();
        break;
    case WizardClosedThenStepButton:
        RunWizardClosedThenStepButton();
        break;
    case HoverComesAndGoes:
        RunHoverComesAndGoes();
        break;
    case NoPointerGrab:
        RunNoPointerGrab();
        break;
    case TitleStripDrag:
        RunTitleStripDrag();
        break;
    case PortListRefilledWhenOpened:
        RunPortListRefilledWhenOpened();
        break;
    case NetworkFocuserConnectAndMove:
        RunNetworkFocuserConnectAndMove();
        break;
    case ServerAddedByAddress:
        RunServerAddedByAddress();
        break;
    }
}

void TstDesktop::RunFileDialogReturnThenUpload()
{
    TSimulatorProcess sim;
    QVERIFY2(sim.Start(), qPrintable(sim.ErrorString()));
    QTemporaryDir files(QDir::tempPath() + QStringLiteral("/mirelto-fw-XXXXXX"));
    const QString image = WriteImage(files, QStringLiteral("firmware.bin"), 4096, '\x5a');
    QVERIFY(!image.isEmpty());

    TDesktopProgram tool(QStringLiteral(MIRELTO_FWUPGRADE_PATH), ProgramEnvironment(sim.PortDir()), files.path());
    UploadWithOneClick(tool, sim, image);
}

XWindowId TstDesktop::UploadWithOneClick(TDesktopProgram &tool, TSimulatorProcess &sim, const QString &image)
{
    const XWindowId window = WaitForMainWindow(tool, QStringLiteral("Mirelto Firmware Upgrade"), Tool::WindowGround);
    if (!window) {
        QTest::qFail("the upgrade tool's window did not appear", __FILE__, __LINE__);
        return 0;
    }
    PickFromList(tool, window, Tool::PortCombo, 1);
    if (QTest::currentTestFailed())
        return 0;
    ChooseFileInDialog(tool, window, image);
    if (QTest::currentTestFailed())
        return 0;
    // "Upload firmware" is enabled now: its caption is white.
    const QRect upload = Tool::Upload.translated(x.ClientOrigin(window));
    if (!WaitUntil([&] { return WhitePixels(x.Grab(upload)) > 0; }, Deadline)) {
        QTest::qFail("\"Upload firmware\" did not turn enabled after the file was chosen", __FILE__, __LINE__);
        return 0;
    }
    const QString popups = PopupsLeft(tool);
    x.Click(upload.center());
    if (!sim.WaitForCommand(QStringLiteral("#FWUPGRADE!"), Deadline)) {
        QTest::qFail(qPrintable("one click on \"Upload firmware\" did not send #FWUPGRADE!" + popups), __FILE__,
                     __LINE__);
        return 0;
    }
    return window;
}

void TstDesktop::RunOversizedImageEndsInFailure()
{
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--bootloader-pause"), QStringLiteral("300")}), qPrintable(sim.ErrorString()));
    QTemporaryDir files(QDir::tempPath() + QStringLiteral("/mirelto-fw-XXXXXX"));
    const QString image = WriteImage(files, QStringLiteral("oversized.bin"), 256 * 1024 + 1, '\x33');
    QVERIFY(!image.isEmpty());

    TDesktopProgram tool(QStringLiteral(MIRELTO_FWUPGRADE_PATH), ProgramEnvironment(sim.PortDir()), files.path());
    const XWindowId window = UploadWithOneClick(tool, sim, image);
    if (!window)
        return;
    x.MovePointer(QPoint(x.ScreenSize().width() - 5, x.ScreenSize().height() - 5));

    // The simulated device leaves and comes back as its bootloader by
    // itself; the loader runs, refuses the image, and the tool reports it.
    // Nobody clicks anything meanwhile.
    XWindowId box = 0;
    QRect loaderWindow;
    const bool reported = WaitUntil(
        [&] {
            // The loader is a program of its own, known by its title; its
            // place is taken while it is shown.
            // A window listed here may be gone by the time its geometry is
            // asked for (it closes by itself): keep the last place seen.
            const QList<XWindowId> loader = x.WindowsTitled(QStringLiteral("STMFlashLoader"));
            if (!loader.isEmpty()) {
                if (const QRect seen = x.Geometry(loader.constFirst()); !seen.isNull())
                    loaderWindow = seen;
            }
            for (XWindowId w : x.WindowsOf(tool.Pid())) {
                if (w != window && !TitleMatches(x.Title(w), QStringLiteral("Open firmware file"))) {
                    box = w;
                    return true;
                }
            }
            return false;
        },
        120000);
    QVERIFY2(reported, "the upgrade tool gave no outcome without a click (is the loader waiting for one?)");
    // "Upload failed" is an error box: it carries the red error sign.
    const QRect boxRect = x.Geometry(box);
    QVERIFY2(WaitUntil([&] { return RedPixels(x.Grab(boxRect)) > 20; }, Deadline),
             "the outcome shown is not an error box");
    QVERIFY2(sim.OutputLines().contains(QStringLiteral("MODE bootloader")), "the device never reached its bootloader");
    QVERIFY2(!loaderWindow.isNull(), "the flash loader's window was never shown");
    QVERIFY2(x.WindowsTitled(QStringLiteral("STMFlashLoader")).isEmpty(),
             "the flash loader's window is still open beside the outcome");
    // It stood in the middle of the screen (a window manager's frame may
    // shift the client area by its title bar).
    const QPoint offCentre = loaderWindow.center() - QRect(QPoint(0, 0), x.ScreenSize()).center();
    QVERIFY2(qAbs(offCentre.x()) <= 40 && qAbs(offCentre.y()) <= 40,
             qPrintable(QStringLiteral("the flash loader's window stood at %1, %2 (%3 x %4), not centred")
                            .arg(loaderWindow.x())
                            .arg(loaderWindow.y())
                            .arg(loaderWindow.width())
                            .arg(loaderWindow.height())));
}

void TstDesktop::RunUnplugLooksDisabledReplugConnects()
{
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--qm"), QStringLiteral("1"), QStringLiteral("--usr2"), QStringLiteral("unplug")}),
             qPrintable(sim.ErrorString()));
    TDesktopProgram manager(QStringLiteral(MIRELTO_MANAGER_PATH), ProgramEnvironment(sim.PortDir()));
    const XWindowId main = ConnectManager(manager, sim);
    QVERIFY2(main, "the manager did not connect to the simulated focuser");
    const QRect stop = Manager::Stop.translated(x.ClientOrigin(main));
    const QRect calibration = Manager::Calibration.translated(x.ClientOrigin(main));
    QVERIFY(WhitePixels(x.Grab(calibration)) > 0);

    // Unplugged while connected: the window tells so in a box...
    const int outputBefore = sim.OutputLines().size();
    QVERIFY(sim.SendSignal(SIGUSR2));
    QVERIFY(sim.WaitForOutputLine(QStringLiteral("GONE COM1"), Deadline, outputBefore));
    const XWindowId box = x.WaitForWindow(manager.Pid(), QString(), Deadline, {main});
    QVERIFY2(box, "no message told that the focuser was lost");
    // A box that comes up on its own, not from a click, has the keyboard
    // only once it is clicked when no window manager hands it over.
    x.Click(x.Geometry(box).topLeft() + QPoint(12, 12));
    QVERIFY2(WaitUntil([&] { return x.HasKeyboard(box); }, Deadline), "the message box never got the keyboard");
    x.Key("Return");
    QVERIFY2(x.WaitUntilUnmapped(box, Deadline), "the message box did not close with Return");
    x.MovePointer(QPoint(x.ScreenSize().width() - 5, x.ScreenSize().height() - 5));
    // ...and its controls look disabled: no white caption is left.
    QVERIFY2(WaitUntil([&] { return WhitePixels(x.Grab(stop)) == 0 && WhitePixels(x.Grab(calibration)) == 0; },
                       5000),
             "STOP and Calibration keep their enabled look after the focuser was lost");

    // Plugged in again: the port is in the list when the list is opened,
    // and one connect works.
    const int outputReplug = sim.OutputLines().size();
    QVERIFY(sim.SendSignal(SIGUSR2));
    QVERIFY(WaitUntil(
        [&] {
            const QStringList lines = sim.OutputLines().mid(outputReplug);
            return std::any_of(lines.begin(), lines.end(),
                               [](const QString &l) { return l.startsWith(QLatin1String("READY COM1 ")); });
        },
        Deadline));
    const int mfBefore = sim.ReceivedCommands().count(QStringLiteral("#MF!"));
    PickFromList(manager, main, Manager::PortCombo, 1);
    if (QTest::currentTestFailed())
        return;
    x.Click(x.ClientOrigin(main) + Manager::OpenClose);
    QVERIFY2(sim.WaitForCommand(QStringLiteral("#MF!"), Deadline, mfBefore + 1),
             "the replugged focuser could not be connected from the port list");
    QVERIFY(sim.WaitForCommand(QStringLiteral("#QSN!"), Deadline, 2));
}

void TstDesktop::RunErrorBoxKeyThenMagnifier()
{
    // The focuser on COM1, and on COM2 a port that goes away between the
    // choice and the click on Open/Close.
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--qm"), QStringLiteral("1")}), qPrintable(sim.ErrorString()));
    TPtyPeer doomed;
    QVERIFY2(doomed.Open(sim.PortDir(), 2), qPrintable(doomed.ErrorString()));

    TDesktopProgram manager(QStringLiteral(MIRELTO_MANAGER_PATH), ProgramEnvironment(sim.PortDir()));
    const XWindowId main = WaitForMainWindow(manager, QStringLiteral("MIRELTO"), Manager::WindowGround);
    QVERIFY2(main, "the manager's window did not appear");
    PickFromList(manager, main, Manager::PortCombo, 2);
    if (QTest::currentTestFailed())
        return;
    doomed.Vanish();
    x.Click(x.ClientOrigin(main) + Manager::OpenClose);
    const XWindowId box = x.WaitForWindow(manager.Pid(), QString(), Deadline, {main});
    QVERIFY2(box, "no error box for a port that cannot be opened");
    QVERIFY(doomed.Received().isEmpty());

    x.MovePointer(x.Geometry(box).center());
    QVERIFY2(WaitUntil([&] { return x.HasKeyboard(box); }, Deadline), "the error box never got the keyboard");
    x.Key("Return");
    QVERIFY2(x.WaitUntilUnmapped(box, Deadline), "the error box did not close with Return");

    x.Click(x.ClientOrigin(main) + Centre(Manager::Magnifier));
    QVERIFY2(sim.WaitForCommand(QStringLiteral("#QN!"), Deadline),
             "one click on the magnifier after the error box did not scan the ports");
    QCOMPARE(sim.ReceivedCommands().mid(0, 2), (QStringList{QStringLiteral("#MF!"), QStringLiteral("#QN!")}));
}

void TstDesktop::RunWizardClosedThenStepButton()
{
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--qm"), QStringLiteral("1")}), qPrintable(sim.ErrorString()));
    TDesktopProgram manager(QStringLiteral(MIRELTO_MANAGER_PATH), ProgramEnvironment(sim.PortDir()));
    const XWindowId main = ConnectManager(manager, sim);
    QVERIFY2(main, "the manager did not connect to the simulated focuser");

    const XWindowId wizard = OpenWizard(manager, main);
    QVERIFY2(wizard, "Calibration did not open the wizard");
    x.Click(x.ClientOrigin(wizard) + Centre(Wizard::Cancel));
    QVERIFY2(x.WaitUntilUnmapped(wizard, Deadline), "CANCEL did not close the wizard");

    auto goTos = [&] {
        int n = 0;
        for (const QString &c : sim.ReceivedCommands())
            n += c.startsWith(QLatin1String("#GT"));
        return n;
    };
    QCOMPARE(goTos(), 0);
    x.Click(x.ClientOrigin(main) + Manager::StepPlus);
    QVERIFY2(WaitUntil([&] { return goTos() == 1; }, Deadline),
             "one click on the step button after the wizard closed sent no move");
}

void TstDesktop::RunHoverComesAndGoes()
{
    TSimulatorProcess sim;
    QVERIFY2(sim.Start(), qPrintable(sim.ErrorString()));
    TDesktopProgram manager(QStringLiteral(MIRELTO_MANAGER_PATH), ProgramEnvironment(sim.PortDir()));
    const XWindowId main = WaitForMainWindow(manager, QStringLiteral("MIRELTO"), Manager::WindowGround);
    QVERIFY2(main, "the manager's window did not appear");
    const QPoint origin = x.ClientOrigin(main);

    // A bitmap button: the magnifier shows its highlighted image under the
    // pointer and its normal one again after the pointer left.
    const QRect magnifier = Manager::Magnifier.translated(origin);
    const QImage normal = x.Grab(magnifier);
    HoverUntilLit(main, Manager::Magnifier, normal);
    if (QTest::currentTestFailed())
        return;
    x.MovePointer(origin + Manager::Bare);
    QVERIFY2(WaitUntil([&] { return x.Grab(magnifier) == normal; }, Deadline),
             "the magnifier keeps its highlight after the pointer left");

    // A label button: "Open/Close" lights up while disconnected.
    const QPoint inside = origin + Manager::OpenCloseInside;
    QCOMPARE(Describe(x.Pixel(inside)), Describe(WindowColor));
    x.MovePointer(origin + Manager::OpenClose);
    QVERIFY2(WaitUntil([&] { return x.Pixel(inside) == QColor(48, 48, 48); }, Deadline),
             qPrintable("Open/Close under the pointer shows " + Describe(x.Pixel(inside))));
    x.MovePointer(origin + Manager::Bare);
    QVERIFY2(WaitUntil([&] { return x.Pixel(inside) == WindowColor; }, Deadline),
             qPrintable("Open/Close after the pointer left shows " + Describe(x.Pixel(inside))));
    QVERIFY(sim.ReceivedCommands().isEmpty());
}

void TstDesktop::RunNoPointerGrab()
{
    QVERIFY2(x.OtherClientCanGrabPointer(), "the pointer is held before any program runs");
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--qm"), QStringLiteral("1")}), qPrintable(sim.ErrorString()));

    // The upgrade tool: its big button and its close button.
    {
        TDesktopProgram tool(QStringLiteral(MIRELTO_FWUPGRADE_PATH), ProgramEnvironment(sim.PortDir()));
        const XWindowId window =
            WaitForMainWindow(tool, QStringLiteral("Mirelto Firmware Upgrade"), Tool::WindowGround);
        QVERIFY2(window, "the upgrade tool's window did not appear");
        const QPoint origin = x.ClientOrigin(window);
        for (const QRect &control : {Tool::SelectFirmware, Tool::Close}) {
            x.MovePointer(origin + Tool::Bare);
            const QImage before = x.Grab(control.translated(origin));
            HoverUntilLit(window, control, before);
            if (QTest::currentTestFailed())
                return;
            QVERIFY2(x.OtherClientCanGrabPointer(), "the upgrade tool holds the pointer while it rests on a button");
        }
        x.MovePointer(origin + Tool::TitleStrip);
        QVERIFY2(x.OtherClientCanGrabPointer(), "the upgrade tool holds the pointer over its title strip");
    }

    // The manager: a bitmap button and a label button, then the wizard.
    TDesktopProgram manager(QStringLiteral(MIRELTO_MANAGER_PATH), ProgramEnvironment(sim.PortDir()));
    const XWindowId main = ConnectManager(manager, sim);
    QVERIFY2(main, "the manager did not connect to the simulated focuser");
    const QPoint origin = x.ClientOrigin(main);
    for (const QRect &control : {Manager::Magnifier, Manager::Calibration,
                                 QRect(Manager::OpenCloseInside, QSize(4, 4))}) {
        x.MovePointer(origin + Manager::Bare);
        const QImage before = x.Grab(control.translated(origin));
        HoverUntilLit(main, control, before);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(x.OtherClientCanGrabPointer(), "the manager holds the pointer while it rests on a control");
    }
    x.MovePointer(origin + Manager::TitleStrip);
    QVERIFY2(x.OtherClientCanGrabPointer(), "the manager holds the pointer over its title strip");

    const XWindowId wizard = OpenWizard(manager, main);
    QVERIFY2(wizard, "Calibration did not open the wizard");
    const QPoint wizardOrigin = x.ClientOrigin(wizard);
    x.MovePointer(wizardOrigin + Wizard::TitleStrip);
    const QImage before = x.Grab(Wizard::Cancel.translated(wizardOrigin));
    HoverUntilLit(wizard, Wizard::Cancel, before);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(x.OtherClientCanGrabPointer(), "the wizard holds the pointer while it rests on CANCEL");
    x.MovePointer(wizardOrigin + Wizard::TitleStrip);
    QVERIFY2(x.OtherClientCanGrabPointer(), "the wizard holds the pointer over its title strip");
}

void TstDesktop::RunTitleStripDrag()
{
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--qm"), QStringLiteral("1")}), qPrintable(sim.ErrorString()));
    const QPoint travel(70, 46);
    {
        TDesktopProgram tool(QStringLiteral(MIRELTO_FWUPGRADE_PATH), ProgramEnvironment(sim.PortDir()));
        const XWindowId window =
            WaitForMainWindow(tool, QStringLiteral("Mirelto Firmware Upgrade"), Tool::WindowGround);
        QVERIFY2(window, "the upgrade tool's window did not appear");
        Drag(window, Tool::TitleStrip, travel, 1, Tool::Close);
        if (QTest::currentTestFailed())
            return;
    }
    TDesktopProgram manager(QStringLiteral(MIRELTO_MANAGER_PATH), ProgramEnvironment(sim.PortDir()));
    const XWindowId main = ConnectManager(manager, sim);
    QVERIFY2(main, "the manager did not connect to the simulated focuser");
    Drag(main, Manager::TitleStrip, travel, 1, Manager::Close);
    if (QTest::currentTestFailed())
        return;
    // Any button drags, the right one too.
    Drag(main, Manager::TitleStrip, -travel, 3, Manager::Close);
    if (QTest::currentTestFailed())
        return;
    const XWindowId wizard = OpenWizard(manager, main);
    QVERIFY2(wizard, "Calibration did not open the wizard");
    Drag(wizard, Wizard::TitleStrip, travel, 1, Wizard::Close);
}

void TstDesktop::RunPortListRefilledWhenOpened()
{
    // The simulated focuser is COM1 when the tool starts.
    TSimulatorProcess sim;
    QVERIFY2(sim.Start(), qPrintable(sim.ErrorString()));
    QTemporaryDir files(QDir::tempPath() + QStringLiteral("/mirelto-fw-XXXXXX"));
    const QString image = WriteImage(files, QStringLiteral("firmware.bin"), 4096, '\x5a');
    QVERIFY(!image.isEmpty());
    TDesktopProgram tool(QStringLiteral(MIRELTO_FWUPGRADE_PATH), ProgramEnvironment(sim.PortDir()), files.path());
    const XWindowId window = WaitForMainWindow(tool, QStringLiteral("Mirelto Firmware Upgrade"), Tool::WindowGround);
    QVERIFY2(window, "the upgrade tool's window did not appear");
    PickFromList(tool, window, Tool::PortCombo, 1);
    if (QTest::currentTestFailed())
        return;

    // A second focuser is plugged in as COM2 while the tool is open. The
    // list, opened again with a click, has read the ports anew and kept
    // COM1 chosen: one row down from it is the new port. Had it kept its
    // old rows, or lost the choice, that row would be COM1 and the command
    // would go to the first focuser.
    TPtyPeer later;
    QVERIFY2(later.Open(sim.PortDir(), 2), qPrintable(later.ErrorString()));
    PickFromList(tool, window, Tool::PortCombo, 1);
    if (QTest::currentTestFailed())
        return;
    ChooseFileInDialog(tool, window, image);
    if (QTest::currentTestFailed())
        return;
    const QRect upload = Tool::Upload.translated(x.ClientOrigin(window));
    QVERIFY2(WaitUntil([&] { return WhitePixels(x.Grab(upload)) > 0; }, Deadline),
             "\"Upload firmware\" did not turn enabled after the file was chosen");
    x.Click(upload.center());
    QVERIFY2(later.WaitForReceived("#FWUPGRADE!", Deadline),
             "the upgrade command did not reach the focuser plugged in after the start");
    QCOMPARE(later.Received(), QByteArray("#FWUPGRADE!"));
    QVERIFY(!sim.ReceivedCommands().contains(QStringLiteral("#FWUPGRADE!")));
}

void TstDesktop::PickFirstWhenListed(TDesktopProgram &program, XWindowId window)
{
    // The list is filled at the start and the network focusers join it as
    // their servers answer; an empty list does not open.
    const QPoint combo = x.ClientOrigin(window) + Manager::PortCombo;
    XWindowId popup = 0;
    const bool opened = WaitUntil(
        [&] {
            x.Click(combo);
            if (!WaitUntil([&] { return !x.PopupsOf(program.Pid()).isEmpty(); }, 1000))
                return false;
            popup = x.PopupsOf(program.Pid()).constFirst();
            return true;
        },
        Deadline);
    QVERIFY2(opened, qPrintable("the port list never listed the network focuser" + SaveScreen()));
    x.Key("Down");
    x.Key("Return");
    QVERIFY2(x.WaitUntilUnmapped(popup, Deadline), "the port list did not close after Return");
}

#ifdef MIRELTO_DESKTOP_ALPACA
void TstDesktop::RunNetworkFocuserConnectAndMove()
{
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--position"), QStringLiteral("1000"), QStringLiteral("--qm"), QStringLiteral("1")}),
             qPrintable(sim.ErrorString()));
    TAlpacaServerProcess server;
    QVERIFY2(server.Start(sim.LinkPath()), qPrintable(server.ErrorString()));
    // The server's focuser connected first, so that its own handshake is
    // over before the manager's commands are counted.
    QCOMPARE(server.Call("PUT", "/api/v1/focuser/0/connected", "Connected=true").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    // No COM port: the network focuser is the list's one item, found by
    // discovery on the server's discovery port.
    QTemporaryDir noPorts;
    QProcessEnvironment env = ProgramEnvironment(noPorts.path());
    env.insert(QStringLiteral("MIRELTO_DISCOVERY_PORT"), QString::number(server.DiscoveryPort()));
    TDesktopProgram manager(QStringLiteral(MIRELTO_MANAGER_PATH), env);
    const XWindowId main = WaitForMainWindow(manager, QStringLiteral("MIRELTO"), Manager::WindowGround);
    QVERIFY(main);
    PickFirstWhenListed(manager, main);
    if (QTest::currentTestFailed())
        return;

    const int serials = sim.ReceivedCommands().count(QStringLiteral("#QSN!"));
    const QRect position = Manager::Position.translated(x.ClientOrigin(main));
    const QImage positionBefore = x.Grab(position);
    x.Click(x.ClientOrigin(main) + Manager::OpenClose);
    QVERIFY2(sim.WaitForCommand(QStringLiteral("#QSN!"), Deadline, serials + 1),
             qPrintable("the connect sequence did not reach the focuser behind the server" + SaveScreen()));
    const QRect stop = Manager::Stop.translated(x.ClientOrigin(main));
    QVERIFY2(WaitUntil([&] { return WhitePixels(x.Grab(stop)) > 0; }, Deadline), "the controls did not turn on");
    // The first poll's answer is shown ("1000" in place of "0"): the step
    // moves from there.
    QVERIFY2(WaitUntil([&] { return x.Grab(position) != positionBefore; }, Deadline),
             "the position behind the server was never shown");
    x.Click(x.ClientOrigin(main) + Manager::StepPlus);
    QVERIFY2(sim.WaitForCommand(QStringLiteral("#GT1020!"), Deadline),
             qPrintable("the step click did not move the focuser behind the server: " + sim.ReceivedCommands().join(u' ')));
}

void TstDesktop::RunServerAddedByAddress()
{
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--qm"), QStringLiteral("1")}), qPrintable(sim.ErrorString()));
    TAlpacaServerProcess server;
    QVERIFY2(server.Start(sim.LinkPath()), qPrintable(server.ErrorString()));
    const QString serverText = QStringLiteral("127.0.0.1:%1").arg(server.HttpPort());
    // The manager's settings file beside it, shared by the manager's tests:
    // given back as it was when the flow ends.
    const QString settings = QFileInfo(QStringLiteral(MIRELTO_MANAGER_PATH)).absolutePath() + QStringLiteral("/MireltoManager.ini");
    QFile original(settings);
    const bool existed = original.open(QIODevice::ReadOnly);
    const QByteArray before = existed ? original.readAll() : QByteArray();
    original.close();
    struct Restore {
        QString path;
        bool existed;
        QByteArray content;
        ~Restore()
        {
            QFile f(path);
            if (!existed)
                f.remove();
            else if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                f.write(content);
        }
    } restore{settings, existed, before};
    {
        QFile f(settings);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("DidWizard=Y\r\n");
    }

    // Discovery off: the server can only be reached by its address.
    QTemporaryDir noPorts;
    QProcessEnvironment env = ProgramEnvironment(noPorts.path());
    env.insert(QStringLiteral("MIRELTO_DISCOVERY_PORT"), QStringLiteral("0"));
    TDesktopProgram manager(QStringLiteral(MIRELTO_MANAGER_PATH), env);
    const XWindowId main = WaitForMainWindow(manager, QStringLiteral("MIRELTO"), Manager::WindowGround);
    QVERIFY(main);

    // The list's context menu: a right click, its first entry by key.
    x.Click(x.ClientOrigin(main) + Manager::PortCombo, 3);
    QVERIFY2(WaitUntil([&] { return !x.PopupsOf(manager.Pid()).isEmpty(); }, Deadline),
             qPrintable("no menu opened on the port list" + SaveScreen()));
    const XWindowId menu = x.PopupsOf(manager.Pid()).constFirst();
    x.Key("Down");
    x.Key("Return");
    QVERIFY2(x.WaitUntilUnmapped(menu, Deadline), "the menu did not close after Return");
    const XWindowId dialog = x.WaitForWindow(manager.Pid(), QStringLiteral("Add Alpaca server"), Deadline, {main});
    QVERIFY2(dialog, qPrintable("\"Add Alpaca server\" did not open" + SaveScreen()));
    x.MovePointer(x.Geometry(dialog).center());
    x.Click(x.Geometry(dialog).topLeft() + QPoint(12, 12));
    QVERIFY2(WaitUntil([&] { return x.HasKeyboard(dialog); }, Deadline), "the dialog never got the keyboard");
    x.Type(serverText);
    x.Key("Return");
    QVERIFY2(x.WaitUntilUnmapped(dialog, Deadline), "the dialog did not close with Return");

    // Kept in the settings file, "DidWizard" as it was.
    const QByteArray expected = "DidWizard=Y\r\nAlpacaServer[0]=" + serverText.toLatin1() + "\r\n";
    QByteArray now;
    QVERIFY2(WaitUntil(
                 [&] {
                     QFile f(settings);
                     now = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                     return now == expected;
                 },
                 Deadline),
             qPrintable(QStringLiteral("the settings file holds \"%1\"").arg(QString::fromLatin1(now))));

    // Its focuser is in the list and connects.
    PickFirstWhenListed(manager, main);
    if (QTest::currentTestFailed())
        return;
    const int frees = sim.ReceivedCommands().count(QStringLiteral("#MF!"));
    x.Click(x.ClientOrigin(main) + Manager::OpenClose);
    QVERIFY2(sim.WaitForCommand(QStringLiteral("#GS!"), Deadline, 1) && sim.WaitForCommand(QStringLiteral("#MF!"), Deadline, frees + 1),
             qPrintable("the focuser of the server added by address did not connect: " + sim.ReceivedCommands().join(u' ')));
    const QRect stop = Manager::Stop.translated(x.ClientOrigin(main));
    QVERIFY2(WaitUntil([&] { return WhitePixels(x.Grab(stop)) > 0; }, Deadline), "the controls did not turn on");
}
#else
void TstDesktop::RunNetworkFocuserConnectAndMove() {}
void TstDesktop::RunServerAddedByAddress() {}
#endif

QTEST_GUILESS_MAIN(TstDesktop)
#include "tst_desktop.moc"
