#include "SimulatorApp.h"

#include "PseudoTerminal.h"
#include "Stm32Bootloader.h"

#include <QDir>
#include <QSaveFile>
#include <QTimer>

#include <cstdio>

namespace {

// One byte at 9600 baud, 8N1: ten bit times.
constexpr qint64 ByteTimeUs = 1042;
// Longest command frame we collect; anything longer is noise.
constexpr int MaxFrame = 64;
// A host that asked for the bootloader (or started the application) closes
// the port soon; if it does not, the device resets anyway.
constexpr int LeaveGraceMs = 1000;
// A freshly started application needs a moment before its USB port is back.
constexpr int ApplicationStartMs = 1000;

QByteArray Printable(const QByteArray &bytes)
{
    QByteArray out;
    for (char c : bytes) {
        const auto u = quint8(c);
        if (u >= 0x20 && u < 0x7F && c != '\\')
            out += c;
        else
            out += "\\x" + QByteArray::number(u, 16).rightJustified(2, '0');
    }
    return out;
}

} // namespace

TSimulatorApp::TSimulatorApp(const TSimulatorOptions &o, QObject *parent)
    : QObject(parent)
    , options(o)
    , focuser(new TFocuserSimulator(o.focuser, this))
    , bootloader(std::make_unique<TStm32Bootloader>())
    , garbageRandom(20240611u)
    , pumpTimer(new TPreciseTimer(this))
    , leaveTimer(new QTimer(this))
    , returnTimer(new QTimer(this))
    , dumpTimer(new QTimer(this))
{
    clock.start();
    connect(pumpTimer, &TPreciseTimer::Timeout, this, &TSimulatorApp::Pump);

    leaveTimer->setSingleShot(true);
    connect(leaveTimer, &QTimer::timeout, this, [this] {
        if (leaving)
            LeaveAfterHangup(leaveTo, leavePauseMs);
    });
    returnTimer->setSingleShot(true);
    connect(returnTimer, &QTimer::timeout, this, [this] { Publish(returnMode); });

    // The dump follows the flash with a short delay, so a stream of writes
    // does not rewrite the file for every 256 bytes.
    dumpTimer->setSingleShot(true);
    dumpTimer->setInterval(100);
    connect(dumpTimer, &QTimer::timeout, this, &TSimulatorApp::WriteFlashDump);

    connect(focuser, &TFocuserSimulator::FirmwareUpgradeRequested, this, &TSimulatorApp::OnFirmwareUpgrade);
    connect(focuser, &TFocuserSimulator::TargetReached, this, [this](qint64 position, qint64 atUs) {
        Log("* reached " + QByteArray::number(position) + " at " + QByteArray::number(atUs));
    });
    connect(bootloader.get(), &TStm32Bootloader::GoRequested, this, &TSimulatorApp::OnBootloaderGo);
    connect(bootloader.get(), &TStm32Bootloader::FlashChanged, this, [this] {
        dumpWanted = true;
        if (!dumpTimer->isActive())
            dumpTimer->start();
    });
    connect(bootloader.get(), &TStm32Bootloader::CommandDone, this,
            [this](const QByteArray &what) { Log("* bootloader " + what); });
}

TSimulatorApp::~TSimulatorApp()
{
    Shutdown();
}

QString TSimulatorApp::LinkPath() const
{
    return QDir(options.portDir).filePath(QStringLiteral("COM%1").arg(options.com));
}

bool TSimulatorApp::Start(QString *error)
{
    if (!options.logFile.isEmpty()) {
        logFile.setFileName(options.logFile);
        if (!logFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            *error = QStringLiteral("cannot open log %1: %2").arg(options.logFile, logFile.errorString());
            return false;
        }
    }
    if (!QDir(options.portDir).exists()) {
        *error = QStringLiteral("port directory %1 does not exist").arg(options.portDir);
        return false;
    }
    if (!Publish(TMode::Focuser, error))
        return false;
    if (options.vanishAfterMs >= 0) {
        QTimer::singleShot(options.vanishAfterMs, this, [this] {
            Log("* vanish");
            returnTimer->stop();
            leaving = false;
            Vanish();
        });
    }
    return true;
}

void TSimulatorApp::Shutdown()
{
    if (pty) {
        pty->disconnect(this);
        pty->Close();
        delete pty;
        pty = nullptr;
    }
    if (dumpWanted)
        WriteFlashDump();
}

void TSimulatorApp::PowerCycle()
{
    Log("* power cycle");
    leaving = false;
    leaveTimer->stop();
    if (mode == TMode::Bootloader && dumpWanted)
        WriteFlashDump();
    Vanish();
    ReturnLater(TMode::Focuser, ApplicationStartMs);
}

void TSimulatorApp::ToggleSilence()
{
    options.silent = !options.silent;
    Log(options.silent ? "* silent" : "* answering");
}

void TSimulatorApp::TogglePlug()
{
    if (heldAway) {
        heldAway = false;
        Log("* plug in");
        Publish(TMode::Focuser);
        return;
    }
    heldAway = true;
    Log("* unplug");
    leaving = false;
    leaveTimer->stop();
    returnTimer->stop();
    if (mode == TMode::Bootloader && dumpWanted)
        WriteFlashDump();
    Vanish();
}

bool TSimulatorApp::Publish(TMode m, QString *error)
{
    const bool modeChanged = m != mode;
    mode = m;
    frame.clear();
    inFrame = false;
    inQueue.clear();
    outQueue.clear();
    if (m == TMode::Bootloader)
        bootloader->AbortCommand();

    pty = new TPseudoTerminal(this);
    if (!pty->Open(LinkPath())) {
        const QString text = pty->ErrorString();
        delete pty;
        pty = nullptr;
        if (error)
            *error = text;
        else
            std::fprintf(stderr, "MireltoSimulator: %s\n", qPrintable(text));
        return false;
    }
    connect(pty, &TPseudoTerminal::DataReceived, this, &TSimulatorApp::OnData);
    connect(pty, &TPseudoTerminal::PeerDisconnected, this, &TSimulatorApp::OnPeerDisconnected);

    const QString modeName = m == TMode::Focuser ? QStringLiteral("focuser") : QStringLiteral("bootloader");
    Log("* publish " + modeName.toLatin1() + ' ' + pty->SlavePath().toLocal8Bit());
    if (modeChanged)
        Say(QStringLiteral("MODE %1").arg(modeName));
    Say(QStringLiteral("READY COM%1 %2").arg(options.com).arg(pty->SlavePath()));
    return true;
}

void TSimulatorApp::Vanish()
{
    if (!pty)
        return;
    pty->disconnect(this);
    pty->Close();
    pty->deleteLater();
    pty = nullptr;
    ++session;
    inQueue.clear();
    outQueue.clear();
    pumpTimer->Stop();
    Say(QStringLiteral("GONE COM%1").arg(options.com));
}

void TSimulatorApp::ReturnLater(TMode m, int pauseMs)
{
    returnMode = m;
    returnTimer->start(std::max(0, pauseMs));
}

void TSimulatorApp::OnData(const QByteArray &bytes)
{
    const qint64 now = NowUs();
    if (!options.wireTiming) {
        inputSession = session;
        ProcessInput(bytes, now);
        return;
    }
    // At 9600 baud a byte is only complete ten bit times after the previous
    // one; a host that writes a burst at once still waits for the line.
    for (char c : bytes) {
        inLineFreeUs = std::max(inLineFreeUs, now) + ByteTimeUs;
        inQueue.push_back({inLineFreeUs, QByteArray(1, c), session, {}});
    }
    Pump();
}

void TSimulatorApp::OnPeerDisconnected()
{
    Log("* host closed the port");
    ++session;
    // Replies for a host that has gone are dropped (the pty drops whatever
    // is written until the next host opens it). What the host sent before it
    // closed still counts: with wire timing some of it is still "on the
    // line" and is handled when it arrives.
    outQueue.clear();
    if (mode == TMode::Bootloader) {
        if (inQueue.empty())
            bootloader->AbortCommand();
        if (dumpWanted)
            WriteFlashDump();
    }
    if (leaving)
        LeaveAfterHangup(leaveTo, leavePauseMs);
}

void TSimulatorApp::ProcessInput(const QByteArray &bytes, qint64 arrivedUs)
{
    if (mode == TMode::Bootloader) {
        if (leaving)
            return;
        const QByteArray reply = bootloader->Feed(bytes);
        if (!reply.isEmpty())
            QueueBytes(reply, arrivedUs + qint64(options.delayMs) * 1000);
        return;
    }
    for (char c : bytes)
        HandleFocuserByte(c, arrivedUs);
}

void TSimulatorApp::HandleFocuserByte(char c, qint64 arrivedUs)
{
    // Frames are "#...!". A "#" always starts a new frame, so the tail of a
    // command cut off by noise never swallows the next one; bytes outside a
    // frame are noise and ignored.
    if (c == '#') {
        frame = QByteArray(1, c);
        inFrame = true;
        return;
    }
    if (!inFrame)
        return;
    frame += c;
    if (c == '!') {
        const QByteArray complete = frame;
        frame.clear();
        inFrame = false;
        HandleCommand(complete, arrivedUs);
        return;
    }
    if (frame.size() > MaxFrame) {
        frame.clear();
        inFrame = false;
    }
}

void TSimulatorApp::HandleCommand(const QByteArray &command, qint64 arrivedUs)
{
    Log("< " + Printable(command));
    if (leaving) {
        Log("* no reply");
        return;
    }
    const std::optional<QByteArray> reply = focuser->HandleCommand(command);
    if (!reply || options.silent) {
        // Said in the log, so that a reader who pairs every command with its
        // reply knows the host may send the next one without waiting.
        Log("* no reply");
        return;
    }
    QueueReply(*reply, arrivedUs + qint64(options.delayMs) * 1000);
}

void TSimulatorApp::QueueReply(const QByteArray &line, qint64 dueUs)
{
    const QByteArray end = options.lineFeed ? QByteArray("\r\n") : QByteArray("\r");
    ++repliesSent;
    if (options.garbage && garbageRandom.bounded(3) == 0) {
        // A line of noise before the real reply, as a flaky cable or a
        // controller printing debug text would give: random printable and
        // high bytes, ";" and "!" included, never a carriage return.
        static const QByteArray alphabet = "abcXYZ019;;!!#~ .-\x80\xa7\xff\x01\x7f";
        QByteArray junk;
        const int len = 1 + int(garbageRandom.bounded(20));
        for (int i = 0; i < len; ++i)
            junk += alphabet[int(garbageRandom.bounded(alphabet.size()))];
        QueueBytes(junk + end, dueUs, "> " + Printable(junk));
    }
    QueueBytes(line + end, dueUs, "> " + Printable(line));
}

void TSimulatorApp::QueueBytes(const QByteArray &bytes, qint64 dueUs, const QByteArray &logLine)
{
    if (inputSession != session)
        return;   // the host that asked has gone
    if (!options.wireTiming && dueUs <= NowUs() && outQueue.empty()) {
        if (pty) {
            pty->Write(bytes);
            if (!logLine.isEmpty())
                Log(logLine);
        }
        return;
    }
    // The reply is logged when it leaves, not now: a command that arrives
    // while it is still due then shows in the log before it, as it happened
    // on the wire.
    outQueue.push_back({dueUs, bytes, session, logLine});
    Pump();
}

void TSimulatorApp::Pump()
{
    const qint64 now = NowUs();

    // Input that has "arrived" by now, in order.
    while (!inQueue.empty() && inQueue.front().dueUs <= now) {
        const TTimedBytes item = inQueue.front();
        inQueue.pop_front();
        inputSession = item.session;
        ProcessInput(item.bytes, item.dueUs);
    }

    // Output whose time has come; with wire timing each byte needs the line
    // for ten bit times and leaves when it is complete.
    while (!outQueue.empty() && pty) {
        TTimedBytes &item = outQueue.front();
        if (item.session != session) {
            outQueue.pop_front();
            continue;
        }
        if (item.dueUs > now)
            break;
        if (!options.wireTiming) {
            pty->Write(item.bytes);
            if (!item.logLine.isEmpty())
                Log(item.logLine);
            outQueue.pop_front();
            continue;
        }
        outLineFreeUs = std::max(outLineFreeUs, item.dueUs);
        int n = 0;
        while (n < item.bytes.size() && outLineFreeUs + ByteTimeUs <= now) {
            outLineFreeUs += ByteTimeUs;
            ++n;
        }
        if (n > 0) {
            pty->Write(item.bytes.left(n));
            item.bytes.remove(0, n);
        }
        if (!item.bytes.isEmpty())
            break;
        if (!item.logLine.isEmpty())
            Log(item.logLine);
        outQueue.pop_front();
    }

    qint64 next = -1;
    if (!inQueue.empty())
        next = inQueue.front().dueUs;
    if (!outQueue.empty() && pty) {
        qint64 t = outQueue.front().dueUs;
        if (options.wireTiming)
            t = std::max(t, outLineFreeUs + ByteTimeUs);
        next = next < 0 ? t : std::min(next, t);
    }
    if (next >= 0) {
        pumpTimer->Start(next - NowUs());
    }
}

void TSimulatorApp::OnFirmwareUpgrade()
{
    // The controller resets into the STM32 bootloader: its USB port goes
    // away (once the host has let go of it) and comes back as the
    // bootloader's USART after the pause the user needs to replug.
    Log("* firmware upgrade requested");
    leaving = true;
    leaveTo = TMode::Bootloader;
    leavePauseMs = options.bootloaderPauseMs;
    outQueue.clear();
    leaveTimer->start(LeaveGraceMs);
}

void TSimulatorApp::OnBootloaderGo()
{
    Log("* bootloader go");
    if (dumpWanted)
        WriteFlashDump();
    leaving = true;
    leaveTo = TMode::Focuser;
    leavePauseMs = ApplicationStartMs;
    leaveTimer->start(LeaveGraceMs);
}

void TSimulatorApp::LeaveAfterHangup(TMode next, int pauseMs)
{
    if (!leaving)
        return;
    // Let the last acknowledgement reach the host before the port goes.
    if (!outQueue.empty() && pty && pty->IsPeerConnected()) {
        QTimer::singleShot(5, this, [this, next, pauseMs] { LeaveAfterHangup(next, pauseMs); });
        return;
    }
    leaving = false;
    leaveTimer->stop();
    Vanish();
    ReturnLater(next, pauseMs);
}

void TSimulatorApp::WriteFlashDump()
{
    dumpTimer->stop();
    if (!dumpWanted || options.flashDump.isEmpty())
        return;
    dumpWanted = false;
    // Written whole and renamed into place, so a reader never sees half of it.
    QSaveFile file(options.flashDump);
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "MireltoSimulator: cannot write %s\n", qPrintable(options.flashDump));
        return;
    }
    file.write(bootloader->Flash().left(bootloader->ProgrammedLength()));
    if (!file.commit())
        std::fprintf(stderr, "MireltoSimulator: cannot write %s\n", qPrintable(options.flashDump));
    else
        Log("* flash dump " + QByteArray::number(bootloader->ProgrammedLength()) + " bytes");
}

void TSimulatorApp::Log(const QByteArray &line)
{
    if (logFile.isOpen())
        logFile.write(line + '\n');
}

void TSimulatorApp::Say(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}
