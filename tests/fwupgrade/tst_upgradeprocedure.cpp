// The upgrade procedure without a window: its states, prompts and outcome
// against a scripted focuser on a real pseudo-terminal and against the
// simulator, with a recording fake flash loader; the way out of each state,
// a port that cannot be opened, and port waits that do not end.
#include "ComPort.h"
#include "FakeLoader.h"
#include "PortUtils.h"
#include "PtyPeer.h"
#include "SimulatorProcess.h"
#include "UpgradeProcedure.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

#include <cerrno>
#include <csignal>

using TState = TUpgradeProcedure::TState;
using TPrompt = TUpgradeProcedure::TPrompt;
using TFailure = TUpgradeProcedure::TFailure;

namespace {

QList<TState> States(const QSignalSpy &spy)
{
    QList<TState> states;
    for (const QList<QVariant> &args : spy)
        states << args.at(0).value<TState>();
    return states;
}

QList<TPrompt> Prompts(const QSignalSpy &spy)
{
    QList<TPrompt> prompts;
    for (const QList<QVariant> &args : spy)
        prompts << args.at(0).value<TPrompt>();
    return prompts;
}

} // namespace

class TstUpgradeProcedure : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startsIdle();
    void walksEveryState_data();
    void walksEveryState();
    void closeOrCancel_data();
    void closeOrCancel();
    void portCannotBeOpened_data();
    void portCannotBeOpened();
    void portAlreadyWhereTheWaitWantsIt();
    void portWaitThatDoesNotEnd_data();
    void portWaitThatDoesNotEnd();
    void secondStartRefusedWhileRunning();
    void noLoaderOutlivesTheProcedure();
    void loaderArgumentsAreOneEach_data();
    void loaderArgumentsAreOneEach();
    void simulatorLeavesAndComesBackAsBootloader();

private:
    void WriteFakeLoader(const QByteArray &ending, bool executable = true)
    {
        QVERIFY(loader->Write(ending, executable));
    }
    QStringList LoaderArguments() const { return loader->Arguments(); }
    bool LoaderStarted() const { return loader->Started(); }
    void LetLoaderEnd() { QVERIFY(loader->LetEnd()); }
    // Acts as the user: unplugs the device once it is asked to, plugs it in
    // again when asked, lets the loader end once it runs. Each act comes a
    // moment after the prompt, so that the waits find the port unchanged
    // first and have to look again.
    void ActLikeUser(TUpgradeProcedure &procedure, int com);

    std::unique_ptr<QTemporaryDir> portDir;
    std::unique_ptr<QTemporaryDir> programDir;
    std::unique_ptr<TFakeLoader> loader;
    QString loaderPath;
    QString imagePath;
    std::unique_ptr<TPtyPeer> peer;
    QByteArray sentBeforeUnplug;
};

void TstUpgradeProcedure::init()
{
    portDir = std::make_unique<QTemporaryDir>();
    programDir = std::make_unique<QTemporaryDir>();
    QVERIFY(portDir->isValid() && programDir->isValid());
    qputenv("MIRELTO_PORT_DIR", QFile::encodeName(portDir->path()));
    loader = std::make_unique<TFakeLoader>(programDir->path());
    loaderPath = loader->Path();
    imagePath = programDir->filePath(QStringLiteral("focuser fw 2.1.bin"));
    QFile image(imagePath);
    QVERIFY(image.open(QIODevice::WriteOnly));
    image.write(QByteArray(1024, '\x5A'));
    peer = std::make_unique<TPtyPeer>();
    sentBeforeUnplug.clear();
}

void TstUpgradeProcedure::cleanup()
{
    if (loader)
        loader->LetEnd(); // a fake loader still waiting ends at once
    loader.reset();
    peer.reset();
    portDir.reset();
    programDir.reset();
}

void TstUpgradeProcedure::ActLikeUser(TUpgradeProcedure &procedure, int com)
{
    connect(&procedure, &TUpgradeProcedure::StateChanged, this, [this, com](TState state) {
        switch (state) {
        case TUpgradeProcedure::WaitingForUnplug:
            QTimer::singleShot(0, this, [this] {
                sentBeforeUnplug = peer->Received();
                peer->Vanish();
                peer->ClearReceived();
            });
            break;
        case TUpgradeProcedure::WaitingForReplug:
            QTimer::singleShot(0, this, [this, com] { QVERIFY(peer->Open(portDir->path(), com)); });
            break;
        case TUpgradeProcedure::Flashing:
            LetLoaderEnd();
            break;
        default:
            break;
        }
    });
}

void TstUpgradeProcedure::startsIdle()
{
    TUpgradeProcedure procedure;
    QCOMPARE(procedure.State(), TUpgradeProcedure::Idle);
    QCOMPARE(procedure.Prompt(), TUpgradeProcedure::NoPrompt);
    QVERIFY(!procedure.Running());
    // The procedure's own times: a short hold after the command, a settling
    // pause after each port wait, and a look at the port every 100 ms.
    QCOMPARE(procedure.CommandPause(), 200);
    QCOMPARE(procedure.PortWaitPause(), 2000);
    QCOMPARE(procedure.PortPollInterval(), 100);
    QVERIFY(!procedure.Cancel());
    QVERIFY(procedure.RequestClose());
    QCOMPARE(procedure.State(), TUpgradeProcedure::Idle);
}

void TstUpgradeProcedure::walksEveryState_data()
{
    QTest::addColumn<QByteArray>("ending"); // how the fake loader ends; empty: there is none
    QTest::addColumn<bool>("executable");
    QTest::addColumn<TState>("outcome");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("exit 0") << QByteArray("exit 0") << true << TState::Done << 0;
    QTest::newRow("exit 1") << QByteArray("exit 1") << true << TState::Failed << 1;
    QTest::newRow("exit 255") << QByteArray("exit 255") << true << TState::Failed << 255;
    QTest::newRow("crash") << QByteArray("kill -SEGV $$") << true << TState::Failed << -1;
    QTest::newRow("no loader") << QByteArray() << true << TState::Failed << -1;
    QTest::newRow("loader cannot start") << QByteArray("exit 0") << false << TState::Failed << -1;
}

void TstUpgradeProcedure::walksEveryState()
{
    QFETCH(QByteArray, ending);
    QFETCH(bool, executable);
    QFETCH(TState, outcome);
    QFETCH(int, exitCode);

    if (!ending.isEmpty())
        WriteFakeLoader(ending, executable);
    const int com = 12;
    QVERIFY2(peer->Open(portDir->path(), com), qPrintable(peer->ErrorString()));

    TUpgradeProcedure procedure;
    procedure.SetLoaderPath(loaderPath);
    procedure.SetPauses(50, 30);
    procedure.SetPortPollInterval(20);
    QSignalSpy states(&procedure, &TUpgradeProcedure::StateChanged);
    QSignalSpy prompts(&procedure, &TUpgradeProcedure::PromptChanged);
    QSignalSpy finished(&procedure, &TUpgradeProcedure::Finished);
    bool portFreeDuringUnplugWait = false;
    connect(&procedure, &TUpgradeProcedure::StateChanged, this, [&](TState state) {
        if (state == TUpgradeProcedure::WaitingForUnplug)
            portFreeDuringUnplugWait = IsComPortPresent(com);
    });
    ActLikeUser(procedure, com);

    QVERIFY(procedure.Start(com, imagePath));
    QCOMPARE(procedure.State(), TUpgradeProcedure::Switching);
    QVERIFY(procedure.Running());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);

    QCOMPARE(States(states), (QList<TState>{TUpgradeProcedure::Switching, TUpgradeProcedure::WaitingForUnplug,
                                            TUpgradeProcedure::WaitingForReplug, TUpgradeProcedure::Flashing,
                                            outcome}));
    QCOMPARE(Prompts(prompts), (QList<TPrompt>{TUpgradeProcedure::UnplugPrompt, TUpgradeProcedure::ReplugPrompt,
                                               TUpgradeProcedure::LoaderPrompt, TUpgradeProcedure::NoPrompt}));
    QCOMPARE(finished.first().at(0).value<TState>(), outcome);
    QCOMPARE(finished.first().at(1).value<TFailure>(),
             outcome == TUpgradeProcedure::Done ? TUpgradeProcedure::NoFailure : TUpgradeProcedure::LoaderFailed);
    QCOMPARE(procedure.LoaderExitCode(), exitCode);
    QVERIFY(!procedure.Running());
    // The command alone went out, and the port was released before the
    // device was asked to leave; the device back in its loader hears nothing
    // from the tool itself.
    QCOMPARE(sentBeforeUnplug, QByteArray("#FWUPGRADE!"));
    QVERIFY(portFreeDuringUnplugWait);
    QCOMPARE(peer->Received(), QByteArray());
    if (!ending.isEmpty() && executable) {
        QCOMPARE(LoaderArguments(),
                 (QStringList{"-c", "--pn", "12", "--br", "115200", "--db", "8", "--pr", "EVEN", "--sb", "1",
                              "--ec", "OFF", "--to", "5000", "-i", "STM32F3_7x_8x_256K", "-e", "--all", "-d",
                              "--a", "0x8000000", "--fn", imagePath}));
    } else {
        QVERIFY(!LoaderStarted());
    }
}

void TstUpgradeProcedure::closeOrCancel_data()
{
    QTest::addColumn<TState>("stage");
    QTest::addColumn<bool>("settling"); // in the pause after the port changed
    QTest::addColumn<bool>("byClose");  // the window closes instead of the user cancelling

    const struct
    {
        const char *name;
        TState stage;
        bool settling;
    } stages[] = {
        {"idle", TUpgradeProcedure::Idle, false},
        {"switching", TUpgradeProcedure::Switching, false},
        {"waiting for unplug", TUpgradeProcedure::WaitingForUnplug, false},
        {"pause after unplug", TUpgradeProcedure::WaitingForUnplug, true},
        {"waiting for replug", TUpgradeProcedure::WaitingForReplug, false},
        {"pause after replug", TUpgradeProcedure::WaitingForReplug, true},
        {"flashing", TUpgradeProcedure::Flashing, false},
        {"done", TUpgradeProcedure::Done, false},
    };
    for (const auto &s : stages) {
        for (bool byClose : {false, true})
            QTest::addRow("%s, %s", s.name, byClose ? "close" : "cancel") << s.stage << s.settling << byClose;
    }
}

void TstUpgradeProcedure::closeOrCancel()
{
    QFETCH(TState, stage);
    QFETCH(bool, settling);
    QFETCH(bool, byClose);

    WriteFakeLoader("exit 0");
    const int com = 3;
    QVERIFY2(peer->Open(portDir->path(), com), qPrintable(peer->ErrorString()));
    const int hold = 3600000; // a pause that is still running when the test acts

    TUpgradeProcedure procedure;
    procedure.SetLoaderPath(loaderPath);
    procedure.SetPauses(stage == TUpgradeProcedure::Switching ? hold : 20, 20);
    procedure.SetPortPollInterval(20);
    // Leads the run to the stage under test and no further: the device
    // leaves and comes back only as far as the stage needs, at once where the
    // stage is the pause that follows it (the wait then passes without a
    // look), and the loader is let go only where the run is to end.
    bool reached = stage == TUpgradeProcedure::Idle;
    connect(&procedure, &TUpgradeProcedure::StateChanged, this, [&](TState state) {
        if (state == stage)
            reached = true;
        if (state == TUpgradeProcedure::WaitingForUnplug && stage > TUpgradeProcedure::WaitingForUnplug) {
            peer->Vanish();
        } else if (state == TUpgradeProcedure::WaitingForUnplug && settling) {
            procedure.SetPauses(20, hold);
            peer->Vanish();
        } else if (state == TUpgradeProcedure::WaitingForReplug && stage > TUpgradeProcedure::WaitingForReplug) {
            QVERIFY(peer->Open(portDir->path(), com));
        } else if (state == TUpgradeProcedure::WaitingForReplug && settling) {
            procedure.SetPauses(20, hold);
            QVERIFY(peer->Open(portDir->path(), com));
        } else if (state == TUpgradeProcedure::Flashing && stage == TUpgradeProcedure::Done) {
            LetLoaderEnd();
        }
    });
    if (stage != TUpgradeProcedure::Idle) {
        QVERIFY(procedure.Start(com, imagePath));
        QTRY_VERIFY_WITH_TIMEOUT(reached, 20000);
    }
    if (stage == TUpgradeProcedure::Flashing)
        QTRY_VERIFY(LoaderStarted());

    QSignalSpy states(&procedure, &TUpgradeProcedure::StateChanged);
    QSignalSpy prompts(&procedure, &TUpgradeProcedure::PromptChanged);
    QSignalSpy finished(&procedure, &TUpgradeProcedure::Finished);
    const bool wasRunning = procedure.Running();
    const bool answer = byClose ? procedure.RequestClose() : procedure.Cancel();

    if (stage == TUpgradeProcedure::Flashing) {
        // The loader is writing the focuser: it is never cut short. A close
        // is kept for when it has ended.
        QVERIFY(!answer);
        QCOMPARE(procedure.State(), TUpgradeProcedure::Flashing);
        QCOMPARE(procedure.CloseRequested(), byClose);
        QVERIFY(!finished.wait(300));
        LetLoaderEnd();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QCOMPARE(finished.first().at(0).value<TState>(), TUpgradeProcedure::Done);
        QCOMPARE(procedure.CloseRequested(), byClose);
        QCOMPARE(procedure.Prompt(), TUpgradeProcedure::NoPrompt);
        return;
    }
    if (!wasRunning) {
        // Nothing to abandon; a window may always close then.
        QCOMPARE(answer, byClose);
        QCOMPARE(procedure.State(), stage);
        QCOMPARE(states.count(), 0);
        QCOMPARE(finished.count(), 0);
        QVERIFY(!procedure.CloseRequested());
        return;
    }

    // Abandoned: the window may close at once, nothing is left open or
    // running, and the prompt goes.
    QVERIFY(answer);
    QCOMPARE(procedure.State(), TUpgradeProcedure::Cancelled);
    QCOMPARE(States(states), QList<TState>{TUpgradeProcedure::Cancelled});
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().at(0).value<TState>(), TUpgradeProcedure::Cancelled);
    QCOMPARE(finished.first().at(1).value<TFailure>(), TUpgradeProcedure::NoFailure);
    QCOMPARE(procedure.Prompt(), TUpgradeProcedure::NoPrompt);
    QCOMPARE(Prompts(prompts).isEmpty(), stage == TUpgradeProcedure::Switching);
    QVERIFY(!procedure.Running());
    if (peer->IsOpen())
        QVERIFY(IsComPortPresent(com)); // released
    // Whatever the device does now, the run stays over and no loader starts.
    if (peer->IsOpen())
        peer->Vanish();
    else
        QVERIFY(peer->Open(portDir->path(), com));
    QVERIFY(!states.wait(300));
    QVERIFY(!LoaderStarted());
    QVERIFY(!procedure.Cancel()); // once is enough
}

void TstUpgradeProcedure::portCannotBeOpened_data()
{
    QTest::addColumn<QString>("why");
    QTest::newRow("unplugged after listing") << "gone";
    QTest::newRow("held by another program") << "held";
    QTest::newRow("no port chosen") << "none";
}

void TstUpgradeProcedure::portCannotBeOpened()
{
    QFETCH(QString, why);

    WriteFakeLoader("exit 0");
    QVERIFY2(peer->Open(portDir->path(), 8), qPrintable(peer->ErrorString()));
    std::unique_ptr<TComPort> holder;
    int com = 8;
    if (why == QLatin1String("gone")) {
        peer->Vanish();
    } else if (why == QLatin1String("held")) {
        holder = std::make_unique<TComPort>(8);
        holder->Open();
    } else {
        com = 0;
    }

    TUpgradeProcedure procedure;
    procedure.SetLoaderPath(loaderPath);
    QSignalSpy states(&procedure, &TUpgradeProcedure::StateChanged);
    QSignalSpy prompts(&procedure, &TUpgradeProcedure::PromptChanged);
    QSignalSpy finished(&procedure, &TUpgradeProcedure::Finished);
    QVERIFY(procedure.Start(com, imagePath));

    // Over before it began: no prompt, nothing to wait for.
    QCOMPARE(States(states), QList<TState>{TUpgradeProcedure::Failed});
    QCOMPARE(prompts.count(), 0);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().at(1).value<TFailure>(), TUpgradeProcedure::PortNotOpened);
    QVERIFY(!procedure.Running());
    QVERIFY(!states.wait(300));
    QVERIFY(!LoaderStarted());
    QCOMPARE(peer->Received(), QByteArray());
}

void TstUpgradeProcedure::portAlreadyWhereTheWaitWantsIt()
{
    // The device leaves while the command's port is still held, and comes
    // back during the pause after that: both waits pass on their first look.
    // They would not look a second time before the test gives up.
    WriteFakeLoader("exit 0");
    const int com = 6;
    QVERIFY2(peer->Open(portDir->path(), com), qPrintable(peer->ErrorString()));
    connect(peer.get(), &TPtyPeer::BytesReceived, this, [this] {
        if (peer->Received().contains("#FWUPGRADE!"))
            QTimer::singleShot(0, this, [this] { peer->Vanish(); });
    });

    TUpgradeProcedure procedure;
    procedure.SetLoaderPath(loaderPath);
    procedure.SetPauses(500, 200);
    procedure.SetPortPollInterval(3600000);
    QSignalSpy prompts(&procedure, &TUpgradeProcedure::PromptChanged);
    QSignalSpy finished(&procedure, &TUpgradeProcedure::Finished);
    connect(&procedure, &TUpgradeProcedure::StateChanged, this, [&](TState state) {
        if (state == TUpgradeProcedure::WaitingForUnplug) {
            QVERIFY(!peer->IsOpen());
            QTimer::singleShot(0, this, [this, com] { QVERIFY(peer->Open(portDir->path(), com)); });
        } else if (state == TUpgradeProcedure::Flashing) {
            LetLoaderEnd();
        }
    });
    QVERIFY(procedure.Start(com, imagePath));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    QCOMPARE(finished.first().at(0).value<TState>(), TUpgradeProcedure::Done);
    // The prompts still come in their order.
    QCOMPARE(Prompts(prompts), (QList<TPrompt>{TUpgradeProcedure::UnplugPrompt, TUpgradeProcedure::ReplugPrompt,
                                               TUpgradeProcedure::LoaderPrompt, TUpgradeProcedure::NoPrompt}));
}

void TstUpgradeProcedure::portWaitThatDoesNotEnd_data()
{
    QTest::addColumn<TState>("wait");
    QTest::addColumn<int>("comesBackAs"); // 0: the port stays as it is

    QTest::newRow("port never goes") << TState::WaitingForUnplug << 0;
    QTest::newRow("port never comes back") << TState::WaitingForReplug << 0;
    QTest::newRow("comes back under another number") << TState::WaitingForReplug << 5;
}

void TstUpgradeProcedure::portWaitThatDoesNotEnd()
{
    QFETCH(TState, wait);
    QFETCH(int, comesBackAs);

    WriteFakeLoader("exit 0");
    const int com = 4;
    QVERIFY2(peer->Open(portDir->path(), com), qPrintable(peer->ErrorString()));
    TPtyPeer elsewhere;

    TUpgradeProcedure procedure;
    procedure.SetLoaderPath(loaderPath);
    procedure.SetPauses(20, 20);
    procedure.SetPortPollInterval(20);
    connect(&procedure, &TUpgradeProcedure::StateChanged, this, [&](TState state) {
        if (state == TUpgradeProcedure::WaitingForUnplug && wait == TUpgradeProcedure::WaitingForReplug) {
            peer->Vanish();
            if (comesBackAs)
                QVERIFY(elsewhere.Open(portDir->path(), comesBackAs));
        }
    });
    QSignalSpy states(&procedure, &TUpgradeProcedure::StateChanged);
    QVERIFY(procedure.Start(com, imagePath));
    QTRY_COMPARE_WITH_TIMEOUT(procedure.State(), wait, 10000);
    const TPrompt prompt = procedure.Prompt();

    // The wait goes on, looking at the port many times, with its prompt.
    states.clear();
    QVERIFY(!states.wait(500));
    QCOMPARE(procedure.State(), wait);
    QCOMPARE(procedure.Prompt(), prompt);
    QVERIFY(!LoaderStarted());

    // It is still looking: once the device does what it is asked, the run
    // goes on.
    if (wait == TUpgradeProcedure::WaitingForUnplug)
        peer->Vanish();
    else
        QVERIFY(peer->Open(portDir->path(), com));
    QTRY_VERIFY_WITH_TIMEOUT(procedure.State() != wait, 10000);
    QVERIFY(procedure.Cancel() || procedure.State() == TUpgradeProcedure::Flashing);
    LetLoaderEnd();
    QTRY_VERIFY_WITH_TIMEOUT(!procedure.Running(), 20000);
}

void TstUpgradeProcedure::secondStartRefusedWhileRunning()
{
    WriteFakeLoader("exit 0");
    const int com = 2;
    QVERIFY2(peer->Open(portDir->path(), com), qPrintable(peer->ErrorString()));
    TUpgradeProcedure procedure;
    procedure.SetLoaderPath(loaderPath);
    procedure.SetPauses(20, 20);
    procedure.SetPortPollInterval(20);
    QSignalSpy states(&procedure, &TUpgradeProcedure::StateChanged);

    QVERIFY(procedure.Start(com, imagePath));
    QTRY_COMPARE(procedure.State(), TUpgradeProcedure::WaitingForUnplug);
    QVERIFY(peer->WaitForReceived("#FWUPGRADE!"));
    const int seen = states.count();
    QVERIFY(!procedure.Start(com, imagePath));
    QCOMPARE(states.count(), seen);
    QCOMPARE(procedure.State(), TUpgradeProcedure::WaitingForUnplug);
    QVERIFY(!peer->WaitForReceived("#FWUPGRADE!#FWUPGRADE!", 300));

    // Once the run is over, a new one starts as the first did.
    QVERIFY(procedure.Cancel());
    peer->ClearReceived();
    QVERIFY(procedure.Start(com, imagePath));
    QCOMPARE(procedure.State(), TUpgradeProcedure::Switching);
    QVERIFY(peer->WaitForReceived("#FWUPGRADE!"));
    QCOMPARE(peer->Received(), QByteArray("#FWUPGRADE!"));
    QVERIFY(procedure.Cancel());
}

void TstUpgradeProcedure::noLoaderOutlivesTheProcedure()
{
    // The window does not close while the loader runs; should the program
    // end anyway, the loader ends with the procedure and is reaped, not left
    // behind holding the port.
    const QString pidFile = programDir->filePath(QStringLiteral("pid"));
    QVERIFY(WriteScript(loaderPath, "echo $$ > " + ShellQuote(pidFile + ".tmp") + " && mv " + ShellQuote(pidFile + ".tmp")
                                        + " " + ShellQuote(pidFile) + "\nexec sleep 60\n"));
    const int com = 11;
    QVERIFY2(peer->Open(portDir->path(), com), qPrintable(peer->ErrorString()));

    auto procedure = std::make_unique<TUpgradeProcedure>();
    procedure->SetLoaderPath(loaderPath);
    procedure->SetPauses(20, 20);
    procedure->SetPortPollInterval(20);
    ActLikeUser(*procedure, com);
    QSignalSpy finished(procedure.get(), &TUpgradeProcedure::Finished);
    QVERIFY(procedure->Start(com, imagePath));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidFile), 20000);
    QFile f(pidFile);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(f.readAll().trimmed().toInt());
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid, 0), 0); // running
    QVERIFY(!procedure->RequestClose());

    procedure.reset();
    QCOMPARE(finished.count(), 0); // nothing is reported from a procedure on its way out
    // Gone and reaped: no such process, not even a zombie.
    errno = 0;
    QCOMPARE(::kill(pid, 0), -1);
    QCOMPARE(errno, ESRCH);
}

void TstUpgradeProcedure::loaderArgumentsAreOneEach_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("fileName");

    QTest::newRow("spaces and quotes") << 12 << QStringLiteral("my \"new\" fw 'v2'.bin");
    QTest::newRow("shell characters") << 1 << QStringLiteral("a;b&&c $(echo x) `id` |d>e.bin");
    QTest::newRow("newline and non-ASCII") << 1500 << QStringLiteral("fokus\u00e9r\nzwei \u6d4b\u8bd5.bin");
    QTest::newRow("leading dash") << 7 << QStringLiteral("-e --all.bin");
}

void TstUpgradeProcedure::loaderArgumentsAreOneEach()
{
    QFETCH(int, port);
    QFETCH(QString, fileName);

    const QString path = programDir->filePath(fileName);
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    LetLoaderEnd();
    WriteFakeLoader("exit 3");
    QVERIFY2(peer->Open(portDir->path(), port), qPrintable(peer->ErrorString()));

    TUpgradeProcedure procedure;
    procedure.SetLoaderPath(loaderPath);
    procedure.SetPauses(20, 20);
    procedure.SetPortPollInterval(20);
    ActLikeUser(procedure, port);
    QSignalSpy finished(&procedure, &TUpgradeProcedure::Finished);
    QVERIFY(procedure.Start(port, path));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);

    QCOMPARE(procedure.LoaderExitCode(), 3);
    QCOMPARE(procedure.State(), TUpgradeProcedure::Failed);
    QCOMPARE(LoaderArguments(),
             (QStringList{"-c", "--pn", QString::number(port), "--br", "115200", "--db", "8", "--pr", "EVEN", "--sb",
                          "1", "--ec", "OFF", "--to", "5000", "-i", "STM32F3_7x_8x_256K", "-e", "--all", "-d",
                          "--a", "0x8000000", "--fn", path}));
}

void TstUpgradeProcedure::simulatorLeavesAndComesBackAsBootloader()
{
    // The simulated focuser drops its port on the command and comes back a
    // moment later as its bootloader, by itself: the run follows it to the
    // loader without anyone acting.
    WriteFakeLoader("exit 0");
    LetLoaderEnd();
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--bootloader-pause"), QStringLiteral("500")}, 9, portDir->path()),
             qPrintable(sim.ErrorString()));

    TUpgradeProcedure procedure;
    procedure.SetLoaderPath(loaderPath);
    procedure.SetPauses(200, 100);
    QSignalSpy states(&procedure, &TUpgradeProcedure::StateChanged);
    QSignalSpy finished(&procedure, &TUpgradeProcedure::Finished);
    QVERIFY(procedure.Start(9, imagePath));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);

    QCOMPARE(States(states), (QList<TState>{TUpgradeProcedure::Switching, TUpgradeProcedure::WaitingForUnplug,
                                            TUpgradeProcedure::WaitingForReplug, TUpgradeProcedure::Flashing,
                                            TUpgradeProcedure::Done}));
    QCOMPARE(sim.ReceivedCommands(), QStringList{QStringLiteral("#FWUPGRADE!")});
    QVERIFY(sim.OutputLines().contains(QStringLiteral("GONE COM9")));
    QVERIFY(sim.OutputLines().contains(QStringLiteral("MODE bootloader")));
    QCOMPARE(LoaderArguments().mid(1, 2), (QStringList{QStringLiteral("--pn"), QStringLiteral("9")}));
}

QTEST_GUILESS_MAIN(TstUpgradeProcedure)
#include "tst_upgradeprocedure.moc"
