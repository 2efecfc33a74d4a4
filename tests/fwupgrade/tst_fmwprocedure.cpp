// The upgrade procedure as the firmware window shows it, against a scripted
// focuser on a real pseudo-terminal: the switch command, the prompts and
// their colours, the port going away and coming back, abandoning a wait,
// closing the window, the port list left alone meanwhile, and the flash
// loader's command line and result (a recording fake loader stands in for
// it).
#include "ComPort.h"
#include "FwTestUtil.h"
#include "GuiTest.h"
#include "MireltoFmwWin.h"
#include "PtyPeer.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

using namespace GuiTest;

namespace {

// Compared for equality with the text of the message box, so a change of wording in the window has
// to be repeated here.
const QString Success =
    QStringLiteral("Upload successful: unplug power and USB connector and plug again to start MIRELTO");
const QString Failed = QStringLiteral("Upload failed");
// The band's colour is what tells the callbacks in these tests which stage the run has reached:
// red asks to unplug, green asks to plug in again, dark is shown while the loader works.
const QColor Red(255, 0, 0);
const QColor Green(0, 128, 0);
const QColor Dark(35, 35, 35);

// A band spelled as Describe() lists it: prompt, " on ", colour name, where Red.name() gives
// "#ff0000". Green and dark carry the same prompt, so only the colour tells them apart. Being
// functions, they read the prompts at call time, so nothing depends on the order in which statics
// of different translation units are initialised.
QString RedBand() { return TMireltoFmwWindow::DisconnectPrompt + QStringLiteral(" on ") + Red.name(); }
QString GreenBand() { return TMireltoFmwWindow::ReconnectPrompt + QStringLiteral(" on ") + Green.name(); }
QString DarkBand() { return TMireltoFmwWindow::ReconnectPrompt + QStringLiteral(" on ") + Dark.name(); }

// A focuser port served from a thread of its own, which removes the port the
// moment the switch command has arrived, while the window is still in its
// blocking pause: the port is gone before the first wait begins.
class TVanishingPort
{
public:
    // Makes a pseudo-terminal, publishes its slave end as a symbolic link at `link` and starts
    // serving it. After a false return no thread runs, and the destructor still closes and unlinks
    // whatever was made. Call it only once after a success: assigning over a worker that is still
    // joinable ends the program.
    bool Open(const QString &link)
    {
        linkPath = link;
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // The slave end can be opened only after grantpt() and unlockpt(), so both come before the
        // link makes it reachable.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        if (::symlink(ptsname(master), QFile::encodeName(link).constData()) != 0)
            return false;
        // Started last: the worker reads master and linkPath without a lock, so both must have
        // their final values by now.
        worker = std::thread([this] { Serve(); });
        return true;
    }
    // The worker is joined before the descriptor is closed, so it never polls a closed or reused
    // one. The join can take about 50 ms, the timeout of the worker's poll.
    ~TVanishingPort()
    {
        stop = true;
        if (worker.joinable())
            worker.join();
        if (master >= 0)
            ::close(master);
        ::unlink(QFile::encodeName(linkPath).constData());
    }
    // Empty until the whole command has arrived, even if part of it is already there. The atomic
    // flag is also what makes the unlocked read valid: the worker sets it after its last write to
    // `received` and then returns.
    QByteArray Received() const
    {
        return gone ? received : QByteArray();
    }

private:
    void Serve()
    {
        while (!stop) {
            // The timeout bounds how long a stop request goes unnoticed; a timeout and a poll
            // error both lead back to the check of `stop`.
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[256];
            const ssize_t n = ::read(master, buf, sizeof buf);
            // On Linux a read of the master fails while nobody holds the slave end open, so a
            // failed read is no reason to give up.
            if (n <= 0)
                continue;
            // Collected over several reads, since a terminal may deliver the command in pieces:
            // "#FWUP" followed by "GRADE!" matches on the second pass.
            received.append(buf, n);
            if (received.contains("#FWUPGRADE!")) {
                ::unlink(QFile::encodeName(linkPath).constData());
                // Set after the link is removed, so whoever sees the flag also finds the port
                // gone. The master stays open until the destructor runs; only the name disappears.
                gone = true;
                return;
            }
        }
    }

    QString linkPath;
    int master = -1;
    std::thread worker;
    std::atomic<bool> stop{false};
    std::atomic<bool> gone{false};
    QByteArray received;
};

} // namespace

// Each test gets fresh directories from init(), a window and usually a scripted port from
// StartWindow(), then presses "Upload firmware" and lets the event loop run. A TProcedureObserver
// reports band changes, and its onBand callback plays the device and the user in answer to them.
// The fake loader is a separate process, so the test meets it through files: it leaves its
// arguments in one and is released by another.
class TstFmwProcedure : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void fullRun_data();
    void fullRun();
    void portAlreadyGoneWhenWaitStarts();
    void abandon_data();
    void abandon();
    void closeDuringLoaderWaitsForIt();
    void noPortSelected();
    void portCannotBeOpened_data();
    void portCannotBeOpened();
    void portListLeftAloneWhileRunning();

private:
    void WriteFakeLoader(const QByteArray &ending);
    // A `com` of 0 opens no port and selects none in the list.
    void StartWindow(int com);
    QStringList LoaderArguments() const;
    void VerifyReadyAgain(int com);
    // The click returns at once; the run goes on in the event loop until it
    // is over and its `messages` boxes have been seen and answered.
    void WaitUntilOver(TProcedureObserver &observer, int messages);
    // Observer callbacks of a normal user: unplug on the red prompt, plug in
    // again on the green one, let the loader finish on the dark one.
    void ActLikeUser(TProcedureObserver &observer, QByteArray *sent);

    std::unique_ptr<QTemporaryDir> portDir;
    // Holds the firmware image, the fake loader and the files exchanged with it.
    std::unique_ptr<QTemporaryDir> programDir;
    QString imagePath;
    // Its existence is taken as the sign that the loader has started.
    QString argsFile;
    QString goFile;
    std::unique_ptr<TThreadedPtyPeer> peer;
    // The number ActLikeUser() opens again on the green prompt, so the device returns under the
    // name it left.
    int peerCom = 0;
    std::unique_ptr<TMireltoFmwWindow> window;
};

// Runs before each data row too, so no loader, port or recorded argument is left over from the row
// before.
void TstFmwProcedure::init()
{
    portDir = std::make_unique<QTemporaryDir>();
    programDir = std::make_unique<QTemporaryDir>();
    QVERIFY(portDir->isValid() && programDir->isValid());
    // Set before any test creates its window, so that the port list is built from this directory
    // and not from the ports of the machine.
    qputenv("MIRELTO_PORT_DIR", QFile::encodeName(portDir->path()));
    // The spaces are deliberate test data: the path must reach the loader as one argument and the
    // label must show the name whole.
    imagePath = programDir->filePath(QStringLiteral("focuser fw 2.1.bin"));
    argsFile = TFakeLoader(programDir->path()).ArgumentsFile();
    goFile = TFakeLoader(programDir->path()).GoFile();
    QFile image(imagePath);
    QVERIFY(image.open(QIODevice::WriteOnly));
    image.write(QByteArray(1024, '\x5A'));
}

// Qt Test calls this after a failed test as well. The window goes first, while its port and
// directories still exist, and the check for leftover windows comes last, or it would find this
// one.
void TstFmwProcedure::cleanup()
{
    window.reset();
    peer.reset();
    portDir.reset();
    programDir.reset();
    CheckNoWindowLeft();
}

void TstFmwProcedure::WriteFakeLoader(const QByteArray &ending)
{
    QVERIFY(TFakeLoader(programDir->path()).Write(ending));
}

// Brings the window to the point where only the upload button is left to press. A failed check in
// here returns from this helper only; the calling test goes on, already marked as failed.
void TstFmwProcedure::StartWindow(int com)
{
    peerCom = com;
    // The port is published before the window is created, so it is there to be listed. With 0, a
    // peer the test has opened itself is left untouched.
    if (com > 0) {
        peer = std::make_unique<TThreadedPtyPeer>();
        QVERIFY2(peer->Open(portDir->path(), com), qPrintable(peer->ErrorString()));
    }
    window = std::make_unique<TMireltoFmwWindow>();
    window->SetLoaderPath(TFakeLoader(programDir->path()).Path());
    window->SetPauses(200, 50);
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QVERIFY(ClickAndAnswerFileDialog(Child(window.get(), "btnSelFirmware"), imagePath));
    QCOMPARE(window->FirmwareFilename(), imagePath);
    // The window is the active one again once the dialog is gone (the
    // offscreen platform does not hand activation back by itself).
    window->activateWindow();
    // Activation may arrive through the event loop, hence a retried comparison instead of a single
    // one.
    QTRY_COMPARE(QApplication::activeWindow(), window.get());
    if (com > 0)
        QVERIFY(PickComboItem(Child<QComboBox>(window.get(), "PortCombo"), QStringLiteral("COM%1").arg(com)));
}

QStringList TstFmwProcedure::LoaderArguments() const
{
    return TFakeLoader(programDir->path()).Arguments();
}

// After a run the controls work again and the choices are kept. `com` is compared with the text
// shown in the list, which must stay even when the port itself has vanished.
void TstFmwProcedure::VerifyReadyAgain(int com)
{
    QVERIFY(Child(window.get(), "btnSelFirmware")->isEnabled());
    QVERIFY(Child(window.get(), "btnUpdate")->isEnabled());
    QVERIFY(Child(window.get(), "PortCombo")->isEnabled());
    QVERIFY(!Child(window.get(), "OperationLabel")->isVisible());
    QVERIFY(!Child(window.get(), "CancelWaitButton")->isVisible());
    QCOMPARE(window->FirmwareFilename(), imagePath);
    QCOMPARE(Child<QLabel>(window.get(), "FirmwareNameLabel")->text(), QStringLiteral("focuser fw 2.1.bin"));
    QCOMPARE(Child<QComboBox>(window.get(), "PortCombo")->currentText(), QStringLiteral("COM%1").arg(com));
    QVERIFY(!window->ProcedureRunning());
}

// All three conditions are needed: a run that fails at once may be over before its message has
// been seen, and a box may still be open when its text is already recorded. Surplus messages pass
// here, so callers compare the exact count afterwards.
void TstFmwProcedure::WaitUntilOver(TProcedureObserver &observer, int messages)
{
    QTRY_VERIFY_WITH_TIMEOUT(!window->ProcedureRunning() && observer.Messages().size() >= messages
                                 && !QApplication::activeModalWidget(),
                             30000);
    // One more look, so that the final hidden band is recorded even if the run ended between two
    // looks.
    observer.Tick();
}

// The callback keeps the `sent` pointer, so the array must live as long as bands can still be
// reported. A check that fails inside the callback leaves only the callback.
void TstFmwProcedure::ActLikeUser(TProcedureObserver &observer, QByteArray *sent)
{
    observer.onBand = [this, sent](const TProcedureObserver::TBand &band) {
        if (!band.visible)
            return;
        if (band.colour == Red) {
            // Unplugging before the whole command is in would leave `sent` cut short. The result
            // of the wait is not looked at; a timeout shows when the caller compares `sent`.
            peer->WaitForReceived("#FWUPGRADE!", 5000);
            *sent = peer->Received();
            peer->Vanish();
        } else if (band.colour == Green) {
            QVERIFY(peer->Open(portDir->path(), peerCom));
        } else if (band.colour == Dark) {
            // Creating the file is the whole signal; nothing is written to it.
            QFile go(goFile);
            QVERIFY(go.open(QIODevice::WriteOnly));
        }
    };
}

void TstFmwProcedure::fullRun_data()
{
    QTest::addColumn<QByteArray>("ending");   // how the fake loader ends; empty: no loader at all
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("icon");

    QTest::newRow("exit 0") << QByteArray("exit 0") << Success << int(QMessageBox::Information);
    QTest::newRow("exit 1") << QByteArray("exit 1") << Failed << int(QMessageBox::Critical);
    QTest::newRow("exit 255") << QByteArray("exit 255") << Failed << int(QMessageBox::Critical);
    // `$$` is the shell's own process id, so this loader dies from a signal instead of returning
    // an exit code.
    QTest::newRow("crash") << QByteArray("kill -SEGV $$") << Failed << int(QMessageBox::Critical);
    QTest::newRow("no loader") << QByteArray() << Failed << int(QMessageBox::Critical);
}

void TstFmwProcedure::fullRun()
{
    QFETCH(QByteArray, ending);
    QFETCH(QString, message);
    QFETCH(int, icon);

    // With an empty ending nothing is written, and the loader path set by StartWindow() leads to
    // no file.
    if (!ending.isEmpty())
        WriteFakeLoader(ending);
    StartWindow(12);

    TProcedureObserver observer(window.get());
    QByteArray sent;
    ActLikeUser(observer, &sent);
    Click(Child(window.get(), "btnUpdate"));
    WaitUntilOver(observer, 1);

    QCOMPARE(sent, QByteArray("#FWUPGRADE!"));
    QStringList expectedBands{"hidden", RedBand(), GreenBand(), DarkBand(), "hidden"};
    // The band is sampled, so a stage that is very short can be missed. Without a loader the dark
    // band is dropped from both lists, and either way hidden, red, green, hidden is what gets
    // compared.
    QStringList seen = Describe(observer.Bands());
    if (ending.isEmpty()) // no loader: the dark band may be gone before a look
        seen.removeAll(DarkBand()), expectedBands.removeAll(DarkBand());
    QVERIFY2(seen == expectedBands, qPrintable(seen.join(QStringLiteral(" | "))));

    QCOMPARE(observer.Messages().size(), 1);
    QCOMPARE(observer.Messages().first().text, message);
    QCOMPARE(int(observer.Messages().first().icon), icon);
    QVERIFY(observer.Messages().first().okOnly);

    // Compared as a list, so order and splitting count: COM12 must arrive as "12", and the image
    // path as one last element despite its spaces.
    if (!ending.isEmpty()) {
        QCOMPARE(LoaderArguments(),
                 (QStringList{"-c", "--pn", "12", "--br", "115200", "--db", "8", "--pr", "EVEN", "--sb", "1",
                              "--ec", "OFF", "--to", "5000", "-i", "STM32F3_7x_8x_256K", "-e", "--all", "-d",
                              "--a", "0x8000000", "--fn", imagePath}));
    }
    VerifyReadyAgain(12);
    QVERIFY(window->isVisible());
}

// Sets the window up by hand, since StartWindow() would put its own peer behind the port and use a
// shorter pause.
void TstFmwProcedure::portAlreadyGoneWhenWaitStarts()
{
    WriteFakeLoader("exit 0");
    // The port belongs to a thread that removes it as soon as the command
    // has arrived.
    TVanishingPort vanishing;
    QVERIFY(vanishing.Open(portDir->filePath(QStringLiteral("COM6"))));
    window = std::make_unique<TMireltoFmwWindow>();
    window->SetLoaderPath(TFakeLoader(programDir->path()).Path());
    window->SetPauses(1000, 50); // ample time for the thread to remove the port
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(ClickAndAnswerFileDialog(Child(window.get(), "btnSelFirmware"), imagePath));
    QVERIFY(PickComboItem(Child<QComboBox>(window.get(), "PortCombo"), QStringLiteral("COM6")));

    TProcedureObserver observer(window.get());
    peerCom = 6;
    // There is no branch for red, as the port has already been removed by then. The peer is
    // created only on green, under the name the worker has freed.
    observer.onBand = [this](const TProcedureObserver::TBand &band) {
        if (band.visible && band.colour == Green) {
            peer = std::make_unique<TThreadedPtyPeer>();
            QVERIFY(peer->Open(portDir->path(), 6));
        } else if (band.visible && band.colour == Dark) {
            QFile go(goFile);
            QVERIFY(go.open(QIODevice::WriteOnly));
        }
    };
    Click(Child(window.get(), "btnUpdate"));
    WaitUntilOver(observer, 1);

    QCOMPARE(vanishing.Received(), QByteArray("#FWUPGRADE!"));
    // The first wait passed on its first look: the red prompt stays only
    // for the settling pause (the window answering meanwhile), the green
    // one comes next.
    QCOMPARE(Describe(observer.Bands()), (QStringList{"hidden", RedBand(), GreenBand(), DarkBand(), "hidden"}));
    QCOMPARE(observer.Messages().size(), 1);
    QCOMPARE(observer.Messages().first().text, Success);
    VerifyReadyAgain(6);
}

// Two stages times three ways out give six rows, such as "reconnect wait, escape".
void TstFmwProcedure::abandon_data()
{
    QTest::addColumn<bool>("inSecondWait");
    QTest::addColumn<QString>("how");

    for (bool second : {false, true}) {
        const char *stage = second ? "reconnect wait" : "disconnect wait";
        for (const char *how : {"cross", "escape", "close"})
            QTest::addRow("%s, %s", stage, how) << second << QString::fromLatin1(how);
    }
}

void TstFmwProcedure::abandon()
{
    QFETCH(bool, inSecondWait);
    QFETCH(QString, how);

    WriteFakeLoader("exit 0");
    StartWindow(3);

    // Held by pointer so that it can be dropped before a second observer watches the same window.
    auto observer = std::make_unique<TProcedureObserver>(window.get());
    bool abandoned = false;
    bool rescued = false;
    // Repeats every 10 seconds once started, so it can push a stuck run on by one stage per tick:
    // port away, port back, loader released.
    QTimer rescue;
    rescue.setInterval(10000);
    observer->onBand = [&](const TProcedureObserver::TBand &band) {
        if (!band.visible)
            return;
        // In the rows for the second wait the red stage is only passed through: the device takes
        // the command and goes away, which leads to the green prompt.
        if (band.colour == Red && inSecondWait) {
            QVERIFY(peer->WaitForReceived("#FWUPGRADE!", 5000));
            peer->Vanish();
            return;
        }
        if ((band.colour == Red && !inSecondWait) || (band.colour == Green && inSecondWait)) {
            // Should the way out not work, the device does what the prompts
            // ask after a while, so that the test fails instead of hanging.
            rescue.start();
            QWidget *cross = Child(window.get(), "CancelWaitButton");
            QVERIFY(cross->isVisible());
            QVERIFY(cross->toolTip().contains(QStringLiteral("Esc")));
            if (how == QLatin1String("cross")) {
                Click(cross);
            } else if (how == QLatin1String("escape")) {
                QTest::keyClick(window.get(), Qt::Key_Escape);
            } else {
                Click(Child(window.get(), "winCloseButton"));
            }
            abandoned = true;
        }
    };
    // Does nothing once the run is over or the band is hidden, so `rescued` becomes true only if
    // the way out has failed. The IsOpen() checks keep it from repeating a step already done.
    connect(&rescue, &QTimer::timeout, this, [&] {
        auto *band = Child<QLabel>(window.get(), "OperationLabel");
        if (!window->ProcedureRunning() || !band->isVisible())
            return;
        rescued = true;
        const QColor colour = band->palette().color(QPalette::Window);
        if (colour == Red && peer->IsOpen())
            peer->Vanish();
        else if (colour == Green && !peer->IsOpen())
            peer->Open(portDir->path(), 3);
        else if (colour == Dark)
            QVERIFY(QFile(goFile).open(QIODevice::WriteOnly));
    });
    Click(Child(window.get(), "btnUpdate"));
    // `abandoned` is part of the condition because the click returns at once: a run not yet begun
    // would otherwise count as one that has ended.
    QTRY_VERIFY_WITH_TIMEOUT(abandoned && !window->ProcedureRunning(), 30000);
    observer->Tick();

    QVERIFY(abandoned);
    QVERIFY(!rescued);
    // Giving up is not a failure: no box appears and the loader is never started.
    QVERIFY(observer->Messages().isEmpty());
    QCOMPARE(LoaderArguments(), QStringList{"<loader not started>"});
    // Only the last band is compared, since the ones before it depend on the stage that was
    // abandoned.
    QCOMPARE(Describe(observer->Bands()).last(), QStringLiteral("hidden"));
    if (how == QLatin1String("close")) {
        QVERIFY(!window->isVisible());
        return;
    }
    VerifyReadyAgain(3);
    QVERIFY(window->isVisible());
    observer.reset();

    // Ready for a new attempt, which now goes all the way.
    if (!peer->IsOpen())
        QVERIFY(peer->Open(portDir->path(), 3));
    // In the "disconnect wait" rows the port never went away and has already received the command.
    // Left in place, it would satisfy WaitForReceived() at once, and `sent` could hold the command
    // twice.
    peer->ClearReceived();
    TProcedureObserver again(window.get());
    QByteArray sent;
    ActLikeUser(again, &sent);
    Click(Child(window.get(), "btnUpdate"));
    WaitUntilOver(again, 1);
    QCOMPARE(sent, QByteArray("#FWUPGRADE!"));
    QCOMPARE(again.Messages().size(), 1);
    QCOMPARE(again.Messages().first().text, Success);
    VerifyReadyAgain(3);
}

void TstFmwProcedure::closeDuringLoaderWaitsForIt()
{
    WriteFakeLoader("exit 0");
    StartWindow(4);

    TProcedureObserver observer(window.get());
    QByteArray sent;
    ActLikeUser(observer, &sent);
    // Red and green still go to the normal user's callback. Its dark branch must not run, because
    // it would release the loader at once and leave no time to close the window.
    auto userActs = observer.onBand;
    bool closedDuringLoader = false;
    QTimer whileLoaderRuns;
    whileLoaderRuns.setInterval(20);
    // Polls for the arguments file, since the dark band alone does not prove that the loader
    // process is already running.
    connect(&whileLoaderRuns, &QTimer::timeout, this, [&] {
        if (!QFile::exists(argsFile))
            return; // not started yet
        whileLoaderRuns.stop();
        // Close while the loader works: the window stays until it is done
        // and its result has been shown.
        Click(Child(window.get(), "winCloseButton"));
        // The loader is still held back here, as its go file is created only below, so the window
        // has to be refusing the close at this moment.
        QVERIFY(window->isVisible());
        closedDuringLoader = true;
        QFile go(goFile);
        QVERIFY(go.open(QIODevice::WriteOnly));
    });
    observer.onBand = [&](const TProcedureObserver::TBand &band) {
        if (band.visible && band.colour == Dark)
            whileLoaderRuns.start();
        else
            userActs(band);
    };
    Click(Child(window.get(), "btnUpdate"));
    WaitUntilOver(observer, 1);

    QVERIFY(closedDuringLoader);
    QCOMPARE(observer.Messages().size(), 1);
    QCOMPARE(observer.Messages().first().text, Success);
    // The close asked for earlier takes effect through the event loop after the message is
    // answered, hence the retry.
    QTRY_VERIFY(!window->isVisible());
}

void TstFmwProcedure::noPortSelected()
{
    WriteFakeLoader("exit 0");
    peer = std::make_unique<TThreadedPtyPeer>();
    QVERIFY(peer->Open(portDir->path(), 1)); // port 1 is listed but not chosen
    StartWindow(0);
    auto *combo = Child<QComboBox>(window.get(), "PortCombo");
    QCOMPARE(combo->count(), 1);
    // A single listed port is not selected on its own; the user has to choose it.
    QCOMPARE(combo->currentIndex(), -1);

    TProcedureObserver observer(window.get());
    Click(Child(window.get(), "btnUpdate"));
    // The run may never count as running here, so it is the one expected message that makes this
    // wait meaningful.
    WaitUntilOver(observer, 1);

    QCOMPARE(observer.Messages().size(), 1);
    QVERIFY2(observer.Messages().first().text.contains(QStringLiteral("select the serial port"), Qt::CaseInsensitive),
             qPrintable(observer.Messages().first().text));
    QCOMPARE(int(observer.Messages().first().icon), int(QMessageBox::Critical));
    // The list holds only the initial state: no prompt was shown, because the run ended before the
    // first wait.
    QCOMPARE(Describe(observer.Bands()), QStringList{"hidden"});
    QTest::qWait(300); // anything sent would have arrived by now
    QCOMPARE(peer->Received(), QByteArray());
    QCOMPARE(LoaderArguments(), QStringList{"<loader not started>"});
    QVERIFY(Child(window.get(), "btnUpdate")->isEnabled());
    QVERIFY(Child(window.get(), "PortCombo")->isEnabled());
}

void TstFmwProcedure::portCannotBeOpened_data()
{
    QTest::addColumn<QString>("why");
    QTest::newRow("unplugged after listing") << "gone";
    QTest::newRow("held by another program") << "held";
}

void TstFmwProcedure::portCannotBeOpened()
{
    QFETCH(QString, why);

    WriteFakeLoader("exit 0");
    StartWindow(8);
    // Declared outside the branch so that the port stays held until the test ends.
    std::unique_ptr<TComPort> holder;
    if (why == QLatin1String("gone")) {
        peer->Vanish();
    } else {
        holder = std::make_unique<TComPort>(8);
        holder->Open();
    }

    TProcedureObserver observer(window.get());
    Click(Child(window.get(), "btnUpdate"));
    WaitUntilOver(observer, 1);

    QCOMPARE(observer.Messages().size(), 1);
    QCOMPARE(observer.Messages().first().text, QStringLiteral("Unable to open selected COM port"));
    QCOMPARE(int(observer.Messages().first().icon), int(QMessageBox::Critical));
    QCOMPARE(Describe(observer.Bands()), QStringList{"hidden"});
    QCOMPARE(LoaderArguments(), QStringList{"<loader not started>"});
    // In the "gone" row COM8 no longer exists, yet the list must still show it as the chosen port.
    VerifyReadyAgain(8);
}

void TstFmwProcedure::portListLeftAloneWhileRunning()
{
    // While a run waits for its port, a port published meanwhile does not
    // enter the list, even if the list is opened (it is disabled then); once
    // the run is over, opening the list shows it and keeps the choice.
    WriteFakeLoader("exit 0");
    StartWindow(3);
    auto *combo = Child<QComboBox>(window.get(), "PortCombo");
    // Reads the list anew on each call, so the same helper serves before, during and after the
    // run.
    const auto items = [combo] {
        QStringList list;
        for (int i = 0; i < combo->count(); ++i)
            list << combo->itemText(i);
        return list;
    };
    QCOMPARE(items(), QStringList{"COM3"});

    TProcedureObserver observer(window.get());
    // Only has to exist and be listed; nothing is sent to it, so it needs no thread.
    TPtyPeer later;
    bool lookedWhileRunning = false;
    observer.onBand = [&](const TProcedureObserver::TBand &band) {
        if (!band.visible || band.colour != Red || lookedWhileRunning)
            return;
        QVERIFY(later.Open(portDir->path(), 5));
        QVERIFY(!combo->isEnabled());
        // Called directly because a disabled combo box receives no mouse clicks. COM5 is already
        // published at this point, so the unchanged list shows that opening it did not refresh it.
        combo->showPopup();
        QCOMPARE(items(), QStringList{"COM3"});
        QCOMPARE(combo->currentText(), QStringLiteral("COM3"));
        combo->hidePopup();
        lookedWhileRunning = true;
        // Ends the run by the cross, which is why no message is expected below.
        Click(Child(window.get(), "CancelWaitButton"));
    };
    Click(Child(window.get(), "btnUpdate"));
    QTRY_VERIFY_WITH_TIMEOUT(lookedWhileRunning && !window->ProcedureRunning(), 30000);
    observer.Tick();
    QVERIFY(observer.Messages().isEmpty());

    // A real click, the way a user opens the list. COM5 now appears, and COM3 stays the current
    // entry.
    Click(combo);
    QTRY_VERIFY(combo->view()->isVisible());
    QCOMPARE(items(), (QStringList{"COM3", "COM5"}));
    QCOMPARE(combo->currentText(), QStringLiteral("COM3"));
    // The popup is a window of its own and must be gone before cleanup() checks for leftovers.
    combo->hidePopup();
    QTRY_VERIFY(!combo->view()->isVisible());
}

// Supplies main() with an application object of its own and runs the private slots in the order
// they are declared.
QTEST_MAIN(TstFmwProcedure)
#include "tst_fmwprocedure.moc"
