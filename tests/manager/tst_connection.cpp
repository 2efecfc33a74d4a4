// Connection, port scan and polling of the main window against the focuser
// simulator and scripted fake focusers on real pseudo-terminals.

#include "ButtonLabel.h"
#include "FontUtils.h"
#include "MainWindow.h"
#include "GuiTest.h"
#include "ManagerFixture.h"
#include "ModalCloser.h"
#include "MireltoApplication.h"
#include "MireltoControls.h"
#include "PortUtils.h"
#include "PtyPeer.h"
#include "SerInterface.h"
#include "SimulatorProcess.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

using namespace GuiTest;

namespace {

// Returns the entries in list order, so one comparison covers the content, order and number of
// ports.
QStringList ComboItems(QComboBox *combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

// Records whether a widget was enabled at each of its paints.
class TPaintLog : public QObject
{
public:
    // The log is a child of the widget it watches and goes when that widget goes, so callers keep
    // plain pointers and delete nothing. The pointers hold only as long as the window does.
    explicit TPaintLog(QWidget *widget) : QObject(widget), widget(widget) { widget->installEventFilter(this); }
    QList<bool> enabledAtPaint;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // An event filter runs before the widget handles the event, so this is the state the
        // widget is about to be painted in.
        if (event->type() == QEvent::Paint)
            enabledAtPaint.append(widget->isEnabled());
        // False passes the event on. Returning true would swallow the paint, and the widget would
        // not be drawn.
        return false;
    }

private:
    QWidget *widget;
};

// Makes the raw commands comparable with a QStringList, which QCOMPARE also prints readably when
// the lists differ.
QStringList ToStrings(const QList<QByteArray> &commands)
{
    QStringList out;
    for (const QByteArray &c : commands)
        out << QString::fromLatin1(c);
    return out;
}

} // namespace

// Each test opens its fake ports in the fixture's port directory first and then makes the window,
// which lists the ports it finds. A test then drives the window by clicks and checks both ends:
// what the window shows and which commands the far end received, in which order. The global
// SerialInterface is the link under test, and it has to be null again after a disconnection, a
// lost link or a scan that found nothing.
class TestConnection : public TManagerFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void manualConnection_data();
    void manualConnection();
    void openCloseSendsPsAndWaits();
    void openCloseClickedAgainDuringTheWait();
    void magnifierWhileConnectedDisconnectsWithoutPs();
    void scan_data();
    void scan();
    void lateNameReplyIsNeverSeen();
    void wizardAfterScan_data();
    void wizardAfterScan();
    void unopenablePort();
    void portGoneBeforeScanIsSkipped();
    void silentFocuserKeepsQueueBounded();
    void unpluggedFocuser();
    void unpluggedFocuserNoticedOnWrite();
    void lostLinkShowsDisabledLook_data();
    void lostLinkShowsDisabledLook();
    void replugThenConnect_data();
    void replugThenConnect();
    void listNotRefilledWhileConnected();

private:
    // Points into the current window, which owns it. After window.reset() it is stale until
    // MakeWindow() runs again.
    QComboBox *combo = nullptr;
    void MakeWindow();
    void ConnectTo(const QString &port);
    void ConnectToPolledPeer(TPtyPeer &peer);
};

// Qt Test calls init() and cleanup() around every data row as well, so two rows of one test each
// get their own fixture setup.
void TestConnection::init()
{
    InitFixture();
}

void TestConnection::cleanup()
{
    CleanupFixture();
}

void TestConnection::MakeWindow()
{
    // The base call has to come first, since the combo box is looked up in the window it makes.
    TManagerFixture::MakeWindow();
    combo = Child<QComboBox>(window.get(), "PortCombo");
}

// Picks the port by its text and clicks the button. The port has to be in the list already, so the
// peer or simulator must be opened before the list is filled. A failed check returns from this
// helper only, not from the test that called it.
void TestConnection::ConnectTo(const QString &port)
{
    const int index = combo->findText(port);
    QVERIFY2(index >= 0, qPrintable(port));
    combo->setCurrentIndex(index);
    Click(Child<TButtonLabel>(window.get(), "OpenCloseButtonLabel"));
}

// A scripted focuser on COM1 that answers every command with an empty line,
// connected by hand and polled: the ground of the lost-connection cases.
void TestConnection::ConnectToPolledPeer(TPtyPeer &peer)
{
    // Opened before the window is made, or COM1 would be missing from the list that ConnectTo()
    // searches.
    QVERIFY2(peer.Open(portDir->path(), 1), qPrintable(peer.ErrorString()));
    peer.SetDefaultReply("\r");
    MakeWindow();
    ConnectTo(QStringLiteral("COM1"));
    // The poll pair comes behind the reads made on connecting, so seeing it means those reads were
    // answered and polling has begun.
    QVERIFY(peer.WaitForReceived("#QP!#QT!"));
}

void TestConnection::manualConnection_data()
{
    QTest::addColumn<QString>("temperature");
    QTest::addColumn<QString>("temperatureCaption");
    QTest::newRow("temperature shown") << "21.50" << QStringLiteral("Temperature: 21.50 \u00B0C");
    // A reading of 99.99 stands for a missing sensor and has to appear as N/A, not as a number.
    QTest::newRow("no sensor") << "99.99" << QStringLiteral("Temperature: N/A");
}

void TestConnection::manualConnection()
{
    QFETCH(QString, temperature);
    QFETCH(QString, temperatureCaption);
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--position"), QStringLiteral("1234"), QStringLiteral("--temperature"),
                        temperature, QStringLiteral("--firmware"), QStringLiteral("2.1.7"),
                        QStringLiteral("--serial"), QStringLiteral("1,2,171,255")},
                       7, portDir->path()),
             qPrintable(sim.ErrorString()));
    MakeWindow();
    QCOMPARE(ComboItems(combo), QStringList{QStringLiteral("COM7")});
    ConnectTo(QStringLiteral("COM7"));
    QVERIFY(window->ControlsEnabled());
    // The port text is the bare number, without the COM prefix shown in the list.
    QCOMPARE(window->SerialPortText(), QStringLiteral("7"));
    QVERIFY(SerialInterface);

    QVERIFY(sim.WaitForCommand(QStringLiteral("#QT!"), 15000, 2));
    const QStringList commands = sim.ReceivedCommands();
    // A connection made by hand goes from "#MF!" straight to the reads. The "#QN!" and "#QM!" that
    // a scan sends in between are absent here.
    QCOMPARE(commands.mid(0, 5), QStringList({"#MF!", "#GC!", "#GS!", "#QF!", "#QSN!"}));
    // Then only the polls, in pairs.
    for (int i = 5; i + 1 < commands.size(); i += 2) {
        // The first five commands have indices 0 to 4, so the pairs begin at 5. With 9 commands,
        // indices 5 to 8 are checked as two pairs. With 10, the last "#QP!" has no partner yet and
        // the loop condition leaves it out.
        QCOMPARE(commands.at(i), QStringLiteral("#QP!"));
        QCOMPARE(commands.at(i + 1), QStringLiteral("#QT!"));
    }

    // A command logged by the simulator does not mean its reply has reached the window, so the two
    // poll labels are retried. Commands are answered in order, so once the temperature is shown
    // the firmware and serial number replies are in as well and can be compared directly.
    QTRY_COMPARE(Child<QLabel>(window.get(), "PositionLabel")->text(), QStringLiteral("1234"));
    QTRY_COMPARE(Child<QLabel>(window.get(), "TemperatureLabel")->text(), temperatureCaption);
    QCOMPARE(Child<QLabel>(window.get(), "FirmwareVersionLabel")->text(), QStringLiteral("Firmware: 2.1.7"));
    // Each of the four numbers becomes two hex digits: 1 is 01, 2 is 02, 171 is AB and 255 is FF.
    QCOMPARE(Child<QLabel>(window.get(), "SerialNumberLabel")->text(), QStringLiteral("Serial Number: 0102ABFF"));

    // The spins show what the focuser answered to the read, in wire order.
    QString gc, gs;
    // If a reply kind occurs more than once, the last one is kept.
    for (const QString &reply : sim.SentReplies()) {
        if (reply.startsWith(QLatin1String("GC;")))
            gc = reply;
        if (reply.startsWith(QLatin1String("GS;")))
            gs = reply;
    }
    QVERIFY2(!gc.isEmpty() && !gs.isEmpty(), qPrintable(sim.SentReplies().join(u'|')));
    // mid(3) drops the "GC;" prefix and chopped(1) the closing character, which leaves just the
    // fields between the semicolons.
    const QStringList c = gc.mid(3).chopped(1).split(u';');
    const QStringList s = gs.mid(3).chopped(1).split(u';');
    QCOMPARE(c.size(), 4);
    QCOMPARE(s.size(), 3);
    // The hold value is expected to be capped at 10: a reply of 12 would show as 10, while 8 stays
    // 8. The other fields are compared as they came.
    QCOMPARE(Child<QSpinBox>(window.get(), "CurrentHoldSpin")->value(), qMin(10, c[0].toInt()));
    QCOMPARE(Child<QSpinBox>(window.get(), "CurrentRunSpin")->value(), c[1].toInt());
    QCOMPARE(Child<QSpinBox>(window.get(), "CurrentAccelSpin")->value(), c[2].toInt());
    QCOMPARE(Child<QSpinBox>(window.get(), "CurrentDecelSpin")->value(), c[3].toInt());
    // The order differs between the two replies: GC carries hold, run, acceleration, deceleration,
    // while GS carries acceleration, run, deceleration.
    QCOMPARE(Child<QSpinBox>(window.get(), "SpeedAccelSpin")->value(), s[0].toInt());
    QCOMPARE(Child<QSpinBox>(window.get(), "SpeedRunSpin")->value(), s[1].toInt());
    QCOMPARE(Child<QSpinBox>(window.get(), "SpeedDecelSpin")->value(), s[2].toInt());

    // Connected look.
    for (const char *name : {"QuickSpin", "CurrentHoldSpin", "SpeedRunSpin"}) {
        auto *spin = Child<QSpinBox>(window.get(), name);
        QVERIFY(spin->isEnabled());
        QCOMPARE(spin->palette().color(QPalette::Active, QPalette::Base), QColor(Qt::white));
    }
    QVERIFY(Child<TSimpleBitmapButton>(window.get(), "btnLock")->isEnabled());
    QCOMPARE(Child<TButtonLabel>(window.get(), "ReadButtonLabel")->cursor().shape(), Qt::PointingHandCursor);
}

void TestConnection::openCloseSendsPsAndWaits()
{
    TPtyPeer peer;
    QVERIFY2(peer.Open(portDir->path(), 3), qPrintable(peer.ErrorString()));
    peer.SetDefaultReply("\r");
    peer.SetReply("#QP!", "555\r");
    peer.SetReply("#QT!", "20.00\r");
    MakeWindow();
    ConnectTo(QStringLiteral("COM3"));
    QVERIFY(peer.WaitForReceived("#QP!#QT!"));
    QTRY_COMPARE(Child<QLabel>(window.get(), "PositionLabel")->text(), QStringLiteral("555"));

    // The focuser stops answering the position poll: "#PS!" has to wait
    // behind the poll pair, and only a reply that comes during the 300 ms
    // wait lets it out.
    peer.SetReply("#QP!", QByteArray());
    // Forgets the earlier polls, so that the "#QP!" awaited next is a new one, sent after the
    // reply was taken away.
    peer.ClearReceived();
    QVERIFY(peer.WaitForReceived("#QP!"));
    // "#QP!" has been sent and is waiting for its answer, so it is no longer in the queue and only
    // "#QT!" is left. A "#PS!" queued now has to line up behind it.
    QTRY_VERIFY(SerialInterface && SerialInterface->QueuedCommands() == QStringList{QStringLiteral("#QT!")});

    bool answered = false;
    // Has to be armed before the click, so that it fires 60 ms into the 300 ms wait. The "777"
    // answers the open "#QP!", which releases "#QT!", and the reply to that releases "#PS!".
    QTimer::singleShot(60, &peer, [&] {
        peer.Send("777\r");
        answered = true;
    });
    QElapsedTimer clock;
    // Started before the click, so the whole wait is measured whether it passes inside Click() or
    // in the retries after it.
    clock.start();
    Click(Child<TButtonLabel>(window.get(), "OpenCloseButtonLabel"));
    // The window keeps running while it waits; the link goes when it is over.
    QTRY_VERIFY(!SerialInterface);
    const qint64 took = clock.elapsed();
    QVERIFY(answered);
    QVERIFY2(took >= 300, qPrintable(QString::number(took)));
    // The reply that came during the wait was handled, and the queue went on.
    QCOMPARE(Child<QLabel>(window.get(), "PositionLabel")->text(), QStringLiteral("777"));
    // The two commands must be adjacent: that shows "#PS!" kept its place in the queue and did not
    // overtake the poll.
    QVERIFY(peer.Received().contains("#QT!#PS!"));

    QVERIFY(!window->ControlsEnabled());
    QCOMPARE(SerialInterface, nullptr);
    QVERIFY(!Child<QSpinBox>(window.get(), "QuickSpin")->isEnabled());
    // The list is rebuilt and shows the port that was just left.
    QCOMPARE(ComboItems(combo), QStringList{QStringLiteral("COM3")});
    QCOMPARE(combo->currentIndex(), -1);
    // A port held open by a link fails the presence test, so this shows that the link has let go
    // of it.
    QVERIFY(IsComPortPresent(3));
}

void TestConnection::openCloseClickedAgainDuringTheWait()
{
    TPtyPeer peer;
    QVERIFY2(peer.Open(portDir->path(), 4), qPrintable(peer.ErrorString()));
    peer.SetDefaultReply("\r");
    MakeWindow();
    ConnectTo(QStringLiteral("COM4"));
    // "#QSN!" is the last read made on connecting, so the click does not fall into the middle of
    // the reads.
    QVERIFY(peer.WaitForReceived("#QSN!"));
    auto *openClose = Child<TButtonLabel>(window.get(), "OpenCloseButtonLabel");
    int nested = 0;
    // 100 ms lies inside the 300 ms wait of the first click, so the second click starts a
    // disconnection while the first is still waiting.
    QTimer::singleShot(100, window.get(), [&] {
        ++nested;
        Click(openClose);
    });
    Click(openClose);
    QTRY_VERIFY(!SerialInterface);
    QCOMPARE(nested, 1);
    // Both disconnections ran; the outer one found the link already gone.
    QVERIFY(!window->ControlsEnabled());
    QCOMPARE(SerialInterface, nullptr);
    QCOMPARE(ComboItems(combo), QStringList{QStringLiteral("COM4")});
    // Each click queued its own "#PS!" while the link still existed, hence two and not one.
    QCOMPARE(peer.Received().count("#PS!"), 2);
}

void TestConnection::magnifierWhileConnectedDisconnectsWithoutPs()
{
    TPtyPeer peer;
    QVERIFY2(peer.Open(portDir->path(), 2), qPrintable(peer.ErrorString()));
    peer.SetDefaultReply("\r");
    MakeWindow();
    ConnectTo(QStringLiteral("COM2"));
    QVERIFY(peer.WaitForReceived("#QSN!"));
    QElapsedTimer clock;
    clock.start();
    Click(Child<TSimpleBitmapButton>(window.get(), "autoscanButton"));
    // Checked without retries: this way of disconnecting has no wait, so everything must be done
    // when Click() returns.
    QVERIFY(!window->ControlsEnabled());
    QCOMPARE(SerialInterface, nullptr);
    QCOMPARE(ComboItems(combo), QStringList{QStringLiteral("COM2")});
    QCOMPARE(combo->currentIndex(), -1);
    // The port is free again at once, and "#PS!" never came.
    QVERIFY(IsComPortPresent(2));
    // Gives a "#PS!" sent late the time to arrive, so that its absence below means something.
    QTest::qWait(300);
    QVERIFY(!peer.Received().contains("#PS!"));
}

void TestConnection::scan_data()
{
    // Each port: "sim" (the simulator, a MIRELTO), "wrong" (answers another
    // name), "silent" (never answers), "lower" (answers "mirelto").
    QTest::addColumn<QStringList>("ports");
    // Index into the ports list, which is also the index in the combo box, or -1 if no port is to
    // be found. Port i is COM i+1, so index 0 is COM1.
    QTest::addColumn<int>("found");
    QTest::newRow("second of three, first a wrong name")
        << QStringList{"wrong", "sim", "sim"} << 1;
    QTest::newRow("second of two, first silent") << QStringList{"silent", "sim"} << 1;
    QTest::newRow("first port") << QStringList{"sim", "wrong"} << 0;
    QTest::newRow("none: wrong, silent") << QStringList{"wrong", "silent"} << -1;
    QTest::newRow("none: name case matters") << QStringList{"lower"} << -1;
}

void TestConnection::scan()
{
    QFETCH(QStringList, ports);
    QFETCH(int, found);
    // Both vectors have one slot per port, and exactly one of the two is filled for each index.
    // The other stays null, which is why the checks below test the pointer first.
    std::vector<std::unique_ptr<TSimulatorProcess>> sims(ports.size());
    std::vector<std::unique_ptr<TPtyPeer>> peers(ports.size());
    for (int i = 0; i < ports.size(); ++i) {
        const int com = i + 1;
        if (ports[i] == QLatin1String("sim")) {
            sims[i] = std::make_unique<TSimulatorProcess>();
            // With the answer 1 to "#QM!" the wizard stays shut, which the check for no messages
            // at the end relies on.
            QVERIFY2(sims[i]->Start({QStringLiteral("--qm"), QStringLiteral("1")}, com, portDir->path()),
                     qPrintable(sims[i]->ErrorString()));
        } else {
            peers[i] = std::make_unique<TPtyPeer>();
            QVERIFY2(peers[i]->Open(portDir->path(), com), qPrintable(peers[i]->ErrorString()));
            // A silent port does not even answer "#MF!", so "#QN!" stays queued behind it. That is
            // why only "#MF!" is demanded of it further down.
            if (ports[i] != QLatin1String("silent")) {
                peers[i]->SetDefaultReply("\r");
                peers[i]->SetReply("#QN!", ports[i] == QLatin1String("wrong") ? "QN;FOCUSER\r" : "QN;mirelto\r");
            }
        }
    }
    MakeWindow();
    QCOMPARE(combo->count(), ports.size());
    // Has to exist before the scan starts, so that a box opened at any point of it is recorded.
    TModalCloser closer;
    Click(Child<TSimpleBitmapButton>(window.get(), "autoscanButton"));

    const int last = ports.size() - 1;
    if (found >= 0) {
        // The index stays at the port that was found, for instance 1 for the second of three.
        // Waiting for "#QSN!" as well means the reads after the name check have gone out too.
        QTRY_VERIFY_WITH_TIMEOUT(window->ControlsEnabled() && window->AutoscanNextIdx() == found
                                     && sims[found]->ReceivedCommands().contains(QStringLiteral("#QSN!")),
                                 20000);
        // The scan has ended here: the timer does not move on.
        QTest::qWait(700);
        QVERIFY(window->ControlsEnabled());
        QCOMPARE(combo->currentIndex(), found);
        QCOMPARE(window->SerialPortText(), QString::number(found + 1));
        QVERIFY(sims[found]->WaitForCommand(QStringLiteral("#QP!")));
        const QStringList commands = sims[found]->ReceivedCommands();
        // A scan puts "#QN!" and "#QM!" between "#MF!" and the reads that a connection by hand
        // also makes.
        QCOMPARE(commands.mid(0, 7), QStringList({"#MF!", "#QN!", "#QM!", "#GC!", "#GS!", "#QF!", "#QSN!"}));
        QCOMPARE(window->DidWizard(), QStringLiteral("N"));
    } else {
        // With no match the index runs one past the last port, while the combo box stays on the
        // last port tried.
        QTRY_VERIFY_WITH_TIMEOUT(window->AutoscanNextIdx() == ports.size(), 20000);
        QVERIFY(!window->ControlsEnabled());
        QCOMPARE(SerialInterface, nullptr);
        QCOMPARE(combo->currentIndex(), last);
    }
    // Ports before the one found were opened, asked their name, and closed.
    const int tried = found >= 0 ? found : ports.size();
    for (int i = 0; i < tried; ++i) {
        if (peers[i]) {
            QVERIFY2(peers[i]->Received().startsWith("#MF!"), peers[i]->Received().constData());
            if (ports[i] != QLatin1String("silent"))
                QVERIFY2(peers[i]->Received().startsWith("#MF!#QN!"), peers[i]->Received().constData());
            // "#QM!" is sent only after the name was accepted, and a port that is passed over is
            // closed without "#PS!".
            QVERIFY(!peers[i]->Received().contains("#QM!"));
            QVERIFY(!peers[i]->Received().contains("#PS!"));
        }
        QVERIFY(IsComPortPresent(i + 1));
    }
    // Ports after it were never opened.
    for (int i = tried + 1; i < ports.size(); ++i) {
        if (sims[i])
            QVERIFY(sims[i]->ReceivedCommands().isEmpty());
        if (peers[i])
            QVERIFY(peers[i]->Received().isEmpty());
    }
    // No message in any case.
    QVERIFY(closer.seen.isEmpty());
}

void TestConnection::lateNameReplyIsNeverSeen()
{
    TPtyPeer peer;
    QVERIFY2(peer.Open(portDir->path(), 1), qPrintable(peer.ErrorString()));
    // Only "#MF!" is answered. That lets "#QN!" out, and then the scan waits for a name in vain.
    peer.SetReply("#MF!", "\r");
    MakeWindow();
    Click(Child<TSimpleBitmapButton>(window.get(), "autoscanButton"));
    QVERIFY(peer.WaitForReceived("#MF!#QN!"));
    // The name comes too late: the scan has given up on the port.
    QTRY_VERIFY_WITH_TIMEOUT(window->AutoscanNextIdx() == 1, 10000);
    peer.Send("QN;MIRELTO!\r");
    // Time for the window to react wrongly to the late reply, since the checks below look for
    // things that must not happen.
    QTest::qWait(500);
    QVERIFY(!window->ControlsEnabled());
    QCOMPARE(SerialInterface, nullptr);
    QVERIFY(!peer.Received().contains("#QM!"));
    QVERIFY(!peer.Received().contains("#GC!#GS!#QF!#QSN!#QP!"));
}

void TestConnection::wizardAfterScan_data()
{
    QTest::addColumn<QString>("qm");
    // Content of the settings file before the start. An empty value means that no file is written.
    QTest::addColumn<QByteArray>("settingsBefore");
    QTest::addColumn<bool>("wizard");
    QTest::newRow("QM 0 opens it") << "0" << QByteArray() << true;
    QTest::newRow("QM 0 opens it even when done before") << "0" << QByteArray("DidWizard=Y\r\n") << true;
    QTest::newRow("QM 1 does not") << "1" << QByteArray() << false;
}

void TestConnection::wizardAfterScan()
{
    QFETCH(QString, qm);
    QFETCH(QByteArray, settingsBefore);
    QFETCH(bool, wizard);
    if (!settingsBefore.isEmpty()) {
        // The file object ends with this block, which closes it and writes the content out before
        // the window is made.
        QFile file(SettingsFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(settingsBefore);
    }
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--qm"), qm}, 5, portDir->path()), qPrintable(sim.ErrorString()));
    MakeWindow();
    TModalCloser closer;
    Click(Child<TSimpleBitmapButton>(window.get(), "autoscanButton"));
    QVERIFY(sim.WaitForCommand(QStringLiteral("#QM!")));
    QVERIFY(sim.WaitForCommand(QStringLiteral("#QP!"), 15000, 2));
    QTest::qWait(300);
    // The count by class shows that the wizard came once, and the total below shows that no other
    // modal window came with it.
    QCOMPARE(closer.Count("TWizardWindow"), wizard ? 1 : 0);
    QCOMPARE(closer.seen.size(), wizard ? 1 : 0);
    QVERIFY(window->ControlsEnabled());
    QFile file(SettingsFile());
    if (wizard) {
        QCOMPARE(window->DidWizard(), QStringLiteral("Y"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The whole file is compared, so the row that starts with DidWizard=Y also shows that the
        // entry is not added a second time.
        QCOMPARE(file.readAll(), QByteArray("DidWizard=Y\r\n"));
    } else {
        QCOMPARE(window->DidWizard(), QStringLiteral("N"));
        // Without the wizard nothing is saved, so the file must not even have been created.
        QVERIFY(!file.exists());
    }
}

void TestConnection::unopenablePort()
{
    TPtyPeer peer;
    QVERIFY2(peer.Open(portDir->path(), 6), qPrintable(peer.ErrorString()));
    MakeWindow();
    QCOMPARE(ComboItems(combo), QStringList{QStringLiteral("COM6")});
    // The device goes away between the listing and the click.
    peer.Vanish();
    TModalCloser closer;
    ConnectTo(QStringLiteral("COM6"));
    QTRY_COMPARE(closer.Count("QMessageBox"), 1);
    QVERIFY2(closer.seen.first().text.contains(QLatin1String("COM6")), qPrintable(closer.seen.first().text));
    QVERIFY(!window->ControlsEnabled());
    QVERIFY(!Child<TSimpleBitmapButton>(window.get(), "btnPlus")->isEnabled());
    // The settings half, made when the full view shows, is dead too.
    Click(Child<TSimpleBitmapButton>(window.get(), "expandButton"));
    QTRY_COMPARE(window->width(), 1000);
    QVERIFY(!Child<QSpinBox>(window.get(), "QuickSpin")->isEnabled());
    // The program carries on: polls do not touch the failed link.
    QTest::qWait(1000);
    QCOMPARE(closer.seen.size(), 1);

    // The focuser is plugged in again: a new link takes the failed one's
    // place and connects normally.
    TPtyPeer back;
    QVERIFY2(back.Open(portDir->path(), 6), qPrintable(back.ErrorString()));
    back.SetDefaultReply("\r");
    QCOMPARE(combo->currentText(), QStringLiteral("COM6"));
    Click(Child<TButtonLabel>(window.get(), "OpenCloseButtonLabel"));
    QVERIFY(window->ControlsEnabled());
    QVERIFY(back.WaitForReceived("#MF!#GC!#GS!#QF!#QSN!"));
    QCOMPARE(closer.seen.size(), 1);
}

void TestConnection::portGoneBeforeScanIsSkipped()
{
    // The list is read anew before a scan: a port that went away since the
    // last filling is not tried (no error box), and the scan goes on to the
    // focuser.
    TPtyPeer gone;
    QVERIFY2(gone.Open(portDir->path(), 1), qPrintable(gone.ErrorString()));
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({}, 2, portDir->path()), qPrintable(sim.ErrorString()));
    MakeWindow();
    QCOMPARE(combo->count(), 2);
    // Has to come after the window has listed both ports. Otherwise COM1 would not be in the old
    // list and the test would show nothing.
    gone.Vanish();
    TModalCloser closer;
    Click(Child<TSimpleBitmapButton>(window.get(), "autoscanButton"));
    // Checked without retries: the list is refilled within the click, before the scan moves on.
    QCOMPARE(ComboItems(combo), QStringList{QStringLiteral("COM2")});
    QTRY_VERIFY_WITH_TIMEOUT(sim.ReceivedCommands().contains(QStringLiteral("#QN!")), 10000);
    QTRY_VERIFY(window->ControlsEnabled());
    QCOMPARE(closer.Count("QMessageBox"), 0);
}

void TestConnection::silentFocuserKeepsQueueBounded()
{
    TPtyPeer peer;
    QVERIFY2(peer.Open(portDir->path(), 9), qPrintable(peer.ErrorString()));
    MakeWindow();
    ConnectTo(QStringLiteral("COM9"));
    QVERIFY(window->ControlsEnabled());
    QVERIFY(peer.WaitForReceived("#MF!"));
    // "#MF!" is missing here because it was sent and is still unanswered. Only one command is
    // under way at a time, so the four reads and one poll pair wait behind it.
    const QStringList expected{"#GC!", "#GS!", "#QF!", "#QSN!", "#QP!", "#QT!"};
    // Retried because the poll pair joins the queue later than the four reads do.
    QTRY_COMPARE(SerialInterface->QueuedCommands(), expected);
    // Many poll periods later the queue still holds one pair.
    QTest::qWait(2500);
    QCOMPARE(SerialInterface->QueuedCommands(), expected);
    QCOMPARE(peer.Received(), QByteArray("#MF!"));

    // The focuser comes to life: everything goes out in the original order,
    // and the polls go on.
    peer.SetDefaultReply("\r");
    peer.SetReply("#QP!", "42\r");
    peer.SetReply("#QT!", "19.00\r");
    // Answers the "#MF!" that was sent long ago. The replies set above apply to commands received
    // from now on, so without this line the queue would stay blocked.
    peer.Send("\r");
    // The first pair was in the queue already. A second one right after it shows that new polls
    // are being added again.
    QVERIFY(peer.WaitForReceived("#QP!#QT!#QP!#QT!"));
    const QList<QByteArray> commands = peer.Commands();
    QCOMPARE(ToStrings(commands.mid(0, 7)), QStringList({"#MF!", "#GC!", "#GS!", "#QF!", "#QSN!", "#QP!", "#QT!"}));
    QTRY_COMPARE(Child<QLabel>(window.get(), "PositionLabel")->text(), QStringLiteral("42"));
}

void TestConnection::unpluggedFocuser()
{
    TPtyPeer peer;
    QVERIFY2(peer.Open(portDir->path(), 1), qPrintable(peer.ErrorString()));
    peer.SetDefaultReply("\r");
    TSimulatorProcess other;
    // A second focuser that stays in the list. It must remain untouched, since losing one link
    // must not start a connection to another port.
    QVERIFY2(other.Start({}, 2, portDir->path()), qPrintable(other.ErrorString()));
    MakeWindow();
    ConnectTo(QStringLiteral("COM1"));
    QVERIFY(peer.WaitForReceived("#QP!#QT!"));
    TModalCloser closer;
    peer.Vanish();
    QTRY_COMPARE_WITH_TIMEOUT(closer.Count("QMessageBox"), 1, 10000);
    QVERIFY(!window->ControlsEnabled());
    QCOMPARE(SerialInterface, nullptr);
    QCOMPARE(ComboItems(combo), QStringList{QStringLiteral("COM2")});
    // Once only, however many polls would have come since.
    QTest::qWait(1500);
    QCOMPARE(closer.seen.size(), 1);
    QVERIFY(other.ReceivedCommands().isEmpty());
}

void TestConnection::unpluggedFocuserNoticedOnWrite()
{
    TPtyPeer peer;
    ConnectToPolledPeer(peer);
    // A failed check in the helper returns from the helper only. Without this test the code below
    // would go on and use a link that may be null.
    if (QTest::currentTestFailed())
        return;
    // With an empty queue the command from the click below is written at once, instead of waiting
    // behind a poll that will get no answer.
    QTRY_VERIFY(SerialInterface->IsQueueEmpty());
    TModalCloser closer;
    // Unplugged, and a command goes out before the window has heard of it.
    peer.Vanish();
    Click(Child<TSimpleBitmapButton>(window.get(), "btnSaveParams"));
    QTRY_COMPARE_WITH_TIMEOUT(closer.Count("QMessageBox"), 1, 10000);
    QVERIFY(!window->ControlsEnabled());
    QCOMPARE(SerialInterface, nullptr);
    QCOMPARE(combo->count(), 0);
    QTest::qWait(1500);
    QCOMPARE(closer.seen.size(), 1);
}

void TestConnection::lostLinkShowsDisabledLook_data()
{
    QTest::addColumn<bool>("onWrite"); // noticed by a command written, not by the port
    QTest::newRow("noticed by the port") << false;
    QTest::newRow("noticed on a write") << true;
}

void TestConnection::lostLinkShowsDisabledLook()
{
    // The focuser is unplugged while connected: the controls that went dead
    // must look it at once, not only when something covers the window.
    QFETCH(bool, onWrite);
    TPtyPeer peer;
    ConnectToPolledPeer(peer);
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY(SerialInterface->IsQueueEmpty());
    // The logs belong to the buttons they watch, so nothing here deletes them.
    QList<TPaintLog *> logs;
    for (const char *name : {"btnStop", "btnLock", "btnWizard", "btnPlus"}) {
        auto *button = Child<TSimpleBitmapButton>(window.get(), name);
        QVERIFY2(button && button->isEnabled(), name);
        logs.append(new TPaintLog(button));
    }
    // Lets paints that are still pending happen now and then forgets them, so that what is logged
    // later comes from the loss of the link.
    QCoreApplication::processEvents();
    for (TPaintLog *log : logs)
        log->enabledAtPaint.clear();

    TModalCloser closer;
    peer.Vanish();
    if (onWrite)
        Click(Child<TSimpleBitmapButton>(window.get(), "btnSaveParams"));
    QTRY_COMPARE_WITH_TIMEOUT(closer.Count("QMessageBox"), 1, 10000);
    QVERIFY(!window->ControlsEnabled());
    // One paint in the disabled state is enough: a log of true, false passes, while an empty one
    // or true alone fails. The parent of a log is its button, so the failure names the control.
    for (TPaintLog *log : logs)
        QVERIFY2(log->enabledAtPaint.contains(false), qPrintable(log->parent()->objectName()));
}

void TestConnection::replugThenConnect_data()
{
    QTest::addColumn<bool>("scan"); // found by the magnifier instead of picked from the list
    QTest::newRow("picked from the opened list") << false;
    QTest::newRow("found by a scan") << true;
}

void TestConnection::replugThenConnect()
{
    // Unplugged while connected: the list is refilled while the focuser is
    // gone. Plugged in again, it must be found without a restart.
    QFETCH(bool, scan);
    TPtyPeer peer;
    ConnectToPolledPeer(peer);
    if (QTest::currentTestFailed())
        return;
    {
        // The closer lives in this block only, so it is out of the way before the focuser comes
        // back.
        TModalCloser closer;
        peer.Vanish();
        QTRY_COMPARE_WITH_TIMEOUT(closer.Count("QMessageBox"), 1, 10000);
        QTRY_COMPARE(combo->count(), 0);
    }

    TPtyPeer again;
    QVERIFY2(again.Open(portDir->path(), 1), qPrintable(again.ErrorString()));
    again.SetDefaultReply("\r");
    // These two replies matter to the scan row only: the name gets the port accepted, and the 1
    // keeps the wizard shut.
    again.SetReply("#QN!", "QN;MIRELTO\r");
    again.SetReply("#QM!", "QM;1\r");
    QCOMPARE(combo->count(), 0); // nothing refills it by itself
    if (scan) {
        Click(Child<TSimpleBitmapButton>(window.get(), "autoscanButton"));
        QVERIFY(again.WaitForReceived("#MF!#QN!"));
    } else {
        // Opening the list is what refills it. It chooses nothing by itself, so ConnectTo() still
        // has to pick the port.
        combo->showPopup();
        QCOMPARE(ComboItems(combo), QStringList{QStringLiteral("COM1")});
        QCOMPARE(combo->currentIndex(), -1);
        combo->hidePopup();
        ConnectTo(QStringLiteral("COM1"));
        QVERIFY(again.WaitForReceived("#MF!"));
    }
    QTRY_VERIFY(window->ControlsEnabled());
    QVERIFY(SerialInterface);
}

void TestConnection::listNotRefilledWhileConnected()
{
    // The connected port is held open by the link, so it would fail the
    // presence test: the list is left alone while connected. Disconnected,
    // opening it keeps the chosen port chosen and adds new ones.
    TPtyPeer first;
    QVERIFY2(first.Open(portDir->path(), 3), qPrintable(first.ErrorString()));
    first.SetDefaultReply("\r");
    MakeWindow();
    ConnectTo(QStringLiteral("COM3"));
    QTRY_VERIFY(window->ControlsEnabled());
    TPtyPeer second;
    QVERIFY2(second.Open(portDir->path(), 2), qPrintable(second.ErrorString()));
    // COM2 is present by now, so a refill at this point would show up as a changed list.
    combo->showPopup();
    QCOMPARE(ComboItems(combo), QStringList{QStringLiteral("COM3")});
    QCOMPARE(combo->currentText(), QStringLiteral("COM3"));
    combo->hidePopup();

    TPtyPeer third;
    QVERIFY2(third.Open(portDir->path(), 7), qPrintable(third.ErrorString()));
    // Takes the old window down before a new one is made, so that COM3 is no longer held and can
    // be listed again.
    window.reset();
    MakeWindow();
    // The ports were opened in the order 3, 2, 7 but are listed by number. The outer parentheses
    // keep the macro from splitting its argument at the commas.
    QCOMPARE(ComboItems(combo), (QStringList{QStringLiteral("COM2"), QStringLiteral("COM3"), QStringLiteral("COM7")}));
    combo->setCurrentIndex(combo->findText(QStringLiteral("COM3")));
    TPtyPeer fourth;
    QVERIFY2(fourth.Open(portDir->path(), 1), qPrintable(fourth.ErrorString()));
    // COM1 comes in at the front and moves COM3 from index 1 to index 2. The choice therefore has
    // to be kept by name, as keeping the index would select COM2.
    combo->showPopup();
    QCOMPARE(ComboItems(combo),
             (QStringList{QStringLiteral("COM1"), QStringLiteral("COM2"), QStringLiteral("COM3"), QStringLiteral("COM7")}));
    QCOMPARE(combo->currentText(), QStringLiteral("COM3"));
    combo->hidePopup();
}

int main(int argc, char **argv)
{
    // The application object has to exist before the fonts are installed and before a test makes a
    // widget.
    TMireltoApplication app(argc, argv);
    InstallFonts();
    TestConnection test;
    // The result is zero only if all tests passed, and it becomes the exit code the test runner
    // sees.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_connection.moc"
