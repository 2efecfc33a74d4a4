#include "FocuserSession.h"

#include "AlpacaChannel.h"
#include "AlpacaFinder.h"
#include "ComPort.h"
#include "PortUtils.h"
#include "SettingsFile.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <climits>
#include <cstdint>

namespace {

// Trims spaces and control characters (everything up to and including the
// space) at both ends, as the settings file has always been read.
QString TrimControls(const QString &s)
{
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && s.at(b).unicode() <= 0x20)
        ++b;
    while (e > b && s.at(e - 1).unicode() <= 0x20)
        --e;
    return s.mid(b, e - b);
}

// base + delta in 32-bit two's complement, wrapping like the device's own
// 32-bit arithmetic instead of overflowing.
qint32 WrapAdd(qint32 base, qint64 delta)
{
    const std::uint32_t sum = static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(delta);
    if (sum <= static_cast<std::uint32_t>(INT32_MAX))
        return static_cast<qint32>(sum);
    return -static_cast<qint32>(~sum) - 1;
}

QString SettingsProgram()
{
    return QCoreApplication::applicationFilePath();
}

} // namespace

TFocuserSession::TFocuserSession(TSerialChannelFactory factory, QObject *parent)
    : QObject(parent)
    , channelFactory(std::move(factory))
{
    PollTimer = new QTimer(this);
    PollTimer->setObjectName(QStringLiteral("PollTimer"));
    PollTimer->setInterval(PollInterval);
    connect(PollTimer, &QTimer::timeout, this, &TFocuserSession::PollTimerTimer);
    AutoscanTimer = new QTimer(this);
    AutoscanTimer->setObjectName(QStringLiteral("AutoscanTimer"));
    AutoscanTimer->setInterval(ScanStepTime);
    AutoscanTimer->setSingleShot(true);
    connect(AutoscanTimer, &QTimer::timeout, this, &TFocuserSession::AutoscanTimerTimer);
    CloseTimer = new QTimer(this);
    CloseTimer->setObjectName(QStringLiteral("CloseTimer"));
    CloseTimer->setInterval(CloseWait);
    CloseTimer->setSingleShot(true);
    connect(CloseTimer, &QTimer::timeout, this, &TFocuserSession::CloseTimerTimer);
    finder = new TAlpacaFinder(this);
    connect(finder, &TAlpacaFinder::Found, this, &TFocuserSession::NetworkFocuserFound);
    connect(finder, &TAlpacaFinder::Finished, this, &TFocuserSession::SearchFinished);
    discoveryPort = TAlpacaFinder::DiscoveryPortFromEnvironment();
    // The poll runs from the start and sends only while connected.
    PollTimer->start();
}

TFocuserSession::~TFocuserSession()
{
    // Nothing is sent at the end: the port just closes with the link.
    if (link)
        disconnect(link, nullptr, this, nullptr);
    delete link;
}

bool TFocuserSession::IsClosing() const
{
    return CloseTimer->isActive();
}

bool TFocuserSession::IsScanning() const
{
    return AutoscanTimer->isActive() || scanWaitsForList;
}

bool TFocuserSession::IsSearching() const
{
    return finder->IsRunning();
}

bool TFocuserSession::IsNetworkItem(const QString &item)
{
    return TAlpacaFocuserAddress::ParseItem(item, nullptr);
}

QString TFocuserSession::PortDescription(const QString &item) const
{
    for (const TAlpacaFocuserAddress &focuser : networkFocusers)
        if (focuser.ItemText() == item)
            return focuser.Description();
    return QString();
}

template <typename F> bool TFocuserSession::Guarded(F &&send)
{
    try {
        send();
        return true;
    } catch (const EComPortError &e) {
        PortFailed(e.Message());
        return false;
    }
}

void TFocuserSession::PortFailed(const QString &message)
{
    if (connected && link) {
        // An established connection failed while writing (the focuser was
        // unplugged and the write noticed it first). The port is closed and
        // the link would wait for a reply for ever: drop it as when the loss
        // is reported by the port itself.
        LinkLost(link, message);
    } else {
        emit Error(message);
    }
}

bool TFocuserSession::Send(const std::string &cmd)
{
    if (!connected || !link)
        return false;
    return Guarded([&] { link->EnqueueCommand(cmd); });
}

// ------------------------------------------------------------------ ports

void TFocuserSession::FillPorts()
{
    comPorts = ListComPorts();
    networkFocusers.clear();
    ports = comPorts;
    emit PortsListed(ports, false);
    StartSearch();
}

void TFocuserSession::RefreshPorts()
{
    // Not while a link holds a port (its own port would drop out of the
    // list) or a scan walks the list by index.
    if (connected || link || IsScanning())
        return;
    // Network focusers found before stay; new ones join as they answer.
    if (!finder->IsRunning())
        StartSearch();
    const QStringList now = ListComPorts();
    if (now == comPorts)
        return;
    comPorts = now;
    ports = comPorts;
    for (const TAlpacaFocuserAddress &focuser : std::as_const(networkFocusers))
        ports.append(focuser.ItemText());
    emit PortsListed(ports, true);
}

void TFocuserSession::StartSearch()
{
    finder->Start(discoveryPort, alpacaServers);
}

void TFocuserSession::NetworkFocuserFound(const TAlpacaFocuserAddress &focuser)
{
    // Appended, so that the indices a scan walks stay valid.
    const QString item = focuser.ItemText();
    if (ports.contains(item))
        return;
    networkFocusers.append(focuser);
    ports.append(item);
    emit PortsListed(ports, true);
    if (scanWaitsForList) {
        scanWaitsForList = false;
        AutoscanNextPort();
    }
}

void TFocuserSession::SearchFinished()
{
    // A scan that reached the end of the list waited for more; there is none.
    scanWaitsForList = false;
}

// ------------------------------------------------------------- connection

void TFocuserSession::ReplaceLink(TSerialInterface *next)
{
    TSerialInterface *old = link;
    link = next;
    if (old) {
        disconnect(old, nullptr, this, nullptr);
        delete old;
    }
    emit LinkChanged(link);
}

void TFocuserSession::FreeSerialInterface()
{
    // Freeing the link closes the port and drops the commands still queued.
    if (link)
        ReplaceLink(nullptr);
}

void TFocuserSession::SetDisconnected()
{
    connected = false;
    emit Disconnected();
}

bool TFocuserSession::OpenSerialInterface()
{
    // A link whose port failed to open is never used again; it goes here.
    FreeSerialInterface();
    TSerialChannelFactory factory = channelFactory;
    TAlpacaFocuserAddress focuser;
    if (TAlpacaFocuserAddress::ParseItem(serialPort, &focuser)) {
        // Through the server: the link sends as on a port and never knows.
        for (const TAlpacaFocuserAddress &known : std::as_const(networkFocusers))
            if (known.ItemText() == serialPort)
                focuser = known;
        factory = [focuser](int) -> std::unique_ptr<TSerialChannel> {
            return std::make_unique<TAlpacaChannel>(focuser);
        };
    }
    auto *next = new TSerialInterface(serialPort, factory, this);
    next->SetOnGotCurrentParams([this](qint32 n1, qint32 n2, qint32 n3, qint32 n4) {
        emit CurrentsReceived(n1, n2, n3, n4);
    });
    next->SetOnGotSpeedParams([this](qint32 n1, qint32 n2, qint32 n3, qint32) { emit SpeedsReceived(n1, n2, n3); });
    next->SetOnGotDeviceName([this](const QString &S) { LinkGotDeviceName(S); });
    connect(next, &TSerialInterface::GotPosition, this, &TFocuserSession::LinkGotPosition);
    connect(next, &TSerialInterface::GotTemperature, this, &TFocuserSession::TemperatureReceived);
    connect(next, &TSerialInterface::GotNoTemperatureSensor, this, &TFocuserSession::NoTemperatureSensor);
    connect(next, &TSerialInterface::GotFirmware, this, &TFocuserSession::FirmwareReceived);
    connect(next, &TSerialInterface::GotSerialNumber, this, &TFocuserSession::SerialNumberReceived);
    connect(next, &TSerialInterface::GotCalibrationNeeded, this, &TFocuserSession::CalibrationNeeded);
    connect(next, &TSerialInterface::PortError, this,
            [this, next](const QString &message) { LinkLost(next, message); });
    ReplaceLink(next);
    // The first transmission opens the port.
    return Guarded([&] { link->EnqueueCommand(FocuserProtocol::FreeMotor()); });
}

void TFocuserSession::OpenClose(const QString &portItem)
{
    // A hand on the button ends a scan that waited for the list to grow.
    scanWaitsForList = false;
    OpenOrClose(portItem);
}

bool TFocuserSession::OpenOrClose(const QString &portItem)
{
    if (connected) {
        BeginClose();
        return true;
    }
    if (portItem.isEmpty())
        return true;
    // A network item is the server's address: no "COM" to take off.
    serialPort = IsNetworkItem(portItem) ? portItem : WithoutComPrefix(portItem);
    if (!OpenSerialInterface())
        return false;
    connected = true;
    emit Connected();
    // A fresh connection starts with a read of the drive settings, then asks
    // who the focuser is.
    return Guarded([&] {
        link->EnqueueCommand(FocuserProtocol::GetCurrents());
        link->EnqueueCommand(FocuserProtocol::GetSpeeds());
        link->EnqueueCommand(FocuserProtocol::QueryFirmware());
        link->EnqueueCommand(FocuserProtocol::QuerySerialNumber());
    });
}

void TFocuserSession::BeginClose()
{
    // The focuser stores its parameters and gets CloseWait ms to take the
    // command. Replies, polls and scan steps go on meanwhile; whatever link
    // is there when the time is up is closed. A second close while waiting
    // sends "#PS!" again and the wait ends CloseWait ms after it.
    if (link && !Guarded([&] { link->EnqueueCommand(FocuserProtocol::StoreParameters()); }))
        return;
    CloseTimer->start();
}

void TFocuserSession::CloseTimerTimer()
{
    FreeSerialInterface();
    SetDisconnected();
    FillPorts();
}

void TFocuserSession::PollTimerTimer()
{
    if (!connected || !link)
        return;
    // A focuser that answers slower than the polls come (or not at all)
    // must not make the queue grow without end: while the last pair still
    // waits unsent, no new pair is queued.
    if (link->IsQueued(FocuserProtocol::QueryPosition()) || link->IsQueued(FocuserProtocol::QueryTemperature()))
        return;
    Guarded([&] {
        link->EnqueueCommand(FocuserProtocol::QueryPosition());
        link->EnqueueCommand(FocuserProtocol::QueryTemperature());
    });
}

void TFocuserSession::Scan()
{
    scanWaitsForList = false;
    if (connected) {
        // No "#PS!" and no wait: the magnifier just lets go of the port.
        FreeSerialInterface();
        SetDisconnected();
        FillPorts();
        return;
    }
    // The scan walks the list as it is now: a focuser plugged in again
    // since the last listing is found too.
    FillPorts();
    autoscanSuccess = false;
    autoscanNextIdx = 0;
    AutoscanNextPort();
}

void TFocuserSession::AutoscanNextPort()
{
    if (autoscanNextIdx >= ports.size()) {
        // The network focusers join the list as their servers answer: while
        // the search goes on, the scan waits for them at the end.
        scanWaitsForList = finder->IsRunning();
        return;
    }
    emit PortChosen(autoscanNextIdx);
    AutoscanTimer->setInterval(IsNetworkItem(ports.at(autoscanNextIdx)) ? NetworkScanStepTime : ScanStepTime);
    // A port that cannot be opened ends the scan: its timer is not armed.
    if (!OpenOrClose(ports.at(autoscanNextIdx)))
        return;
    // Asked right after the reply to "#MF!", before the connection's reads.
    if (link && !Guarded([&] { link->EnqueueUrgentCommand(FocuserProtocol::QueryDeviceName()); }))
        return;
    if (!AutoscanTimer->isActive())
        AutoscanTimer->start();
}

void TFocuserSession::AutoscanTimerTimer()
{
    AutoscanTimer->stop();
    if (autoscanSuccess)
        return;
    if (connected) {
        // Not the focuser, or not in time: the port is let go at once and
        // the list stays as it is, so the indices stay valid.
        FreeSerialInterface();
        SetDisconnected();
    }
    ++autoscanNextIdx;
    AutoscanNextPort();
}

void TFocuserSession::LinkGotDeviceName(const QString &S)
{
    if (S != QLatin1String(FocuserProtocol::DeviceName.data(), qsizetype(FocuserProtocol::DeviceName.size())))
        return;
    autoscanSuccess = true;
    // A focuser found by a scan gets the wizard if it asks for it, whatever
    // was done on this computer before.
    didWizard = QStringLiteral("N");
    if (link)
        Guarded([&] { link->EnqueueUrgentCommand(FocuserProtocol::QueryCalibrated()); });
}

void TFocuserSession::LinkGotPosition(const QString &line)
{
    // The step moves start from what is shown: the reply as it came, read as
    // a decimal integer (not one: 0).
    bool ok = false;
    const qint32 value = line.toInt(&ok, 10);
    position = ok ? value : 0;
    emit PositionReceived(position, line);
}

void TFocuserSession::LinkLost(TSerialInterface *lost, const QString &message)
{
    // The focuser went away (or its port failed) while connected. The
    // session is disconnected at once, so no poll touches the dead port
    // again; the link is freed from the event loop, not inside its own
    // signal, and the error is told once.
    disconnect(lost, nullptr, this, nullptr);
    if (link == lost && IsScanning() && !autoscanSuccess && IsNetworkItem(serialPort)) {
        // A scanned network focuser that fails (its server went away since
        // it was listed, or lost it) is one that does not answer: the scan
        // goes on with the next item at once, without a message, and the
        // list is not read anew under it.
        link = nullptr;
        emit LinkChanged(nullptr);
        SetDisconnected();
        QPointer<TSerialInterface> dying(lost);
        QTimer::singleShot(0, this, [dying] { delete dying.data(); });
        AutoscanTimer->stop();
        ++autoscanNextIdx;
        AutoscanNextPort();
        return;
    }
    if (link == lost) {
        link = nullptr;
        emit LinkChanged(nullptr);
        connected = false;
        emit Lost(message);
    }
    QPointer<TSerialInterface> dying(lost);
    QTimer::singleShot(0, this, [this, dying, message] {
        delete dying.data();
        FillPorts();
        emit Error(message);
    });
}

// --------------------------------------------------------------- commands

void TFocuserSession::Step(qint32 multiplier, qint32 stepSize)
{
    if (!connected || !link)
        return;
    const qint32 target = WrapAdd(position, qint64(stepSize) * directionFactor * multiplier);
    Send(FocuserProtocol::GoTo(target));
}

void TFocuserSession::GoTo(qint32 target)
{
    Send(FocuserProtocol::GoTo(target));
}

void TFocuserSession::SetReference(qint32 value)
{
    Send(FocuserProtocol::SetReference(value));
}

void TFocuserSession::ToggleLock()
{
    if (!connected || !link)
        return;
    locked = !locked;
    Send(locked ? FocuserProtocol::LockMotor() : FocuserProtocol::FreeMotor());
}

void TFocuserSession::Stop()
{
    // STOP has no command of its own: the lock state's command stops a move.
    Send(locked ? FocuserProtocol::LockMotor() : FocuserProtocol::FreeMotor());
}

void TFocuserSession::Reverse()
{
    directionFactor = -directionFactor;
}

void TFocuserSession::StoreParameters()
{
    Send(FocuserProtocol::StoreParameters());
}

void TFocuserSession::ReadDriveSettings()
{
    if (!connected || !link)
        return;
    Guarded([&] {
        link->EnqueueCommand(FocuserProtocol::GetCurrents());
        link->EnqueueCommand(FocuserProtocol::GetSpeeds());
    });
}

void TFocuserSession::SendDriveSettings(const TDriveSettings &values)
{
    if (!connected || !link)
        return;
    const FocuserProtocol::TCurrents &c = values.currents;
    const FocuserProtocol::TSpeeds &s = values.speeds;
    // A port failure ends the four there: the rest are not queued.
    Guarded([&] {
        link->EnqueueCommand(FocuserProtocol::SetCurrents(c.hold, c.run, c.accel, c.decel));
        link->EnqueueCommand(FocuserProtocol::SetSpeeds(s.accel, s.run, s.decel));
        link->EnqueueCommand(FocuserProtocol::GetCurrents());
        link->EnqueueCommand(FocuserProtocol::GetSpeeds());
    });
}

TFocuserSession::TDriveSettings TFocuserSession::PresetValues(TPreset preset)
{
    return FocuserProtocol::PresetSettings(preset);
}

// --------------------------------------------------------------- settings

QString TFocuserSession::SettingsFileName()
{
    return TSettingsFile(SettingsProgram()).FileName();
}

void TFocuserSession::LoadSettings()
{
    // A missing, unreadable or odd file (a FIFO, a device) gives no lines.
    const QStringList lines = TSettingsFile(SettingsProgram()).ReadLines();
    alpacaServers.clear();
    didWizardStored = false;
    storedDidWizard.clear();
    for (const QString &line : lines) {
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        QString key = TrimControls(line.left(eq));
        const QString value = TrimControls(line.mid(eq + 1));
        int index = 0;
        const qsizetype open = key.indexOf(u'[');
        const qsizetype close = key.indexOf(u']');
        if (open >= 0 && close >= 0 && open < close) {
            bool ok = false;
            index = TrimControls(key.mid(open + 1, close - open - 1)).toInt(&ok, 10);
            if (!ok)
                index = -1;
            key = TrimControls(key.left(open));
            if (index < 0)
                continue;
        }
        ApplySetting(key, value, index);
    }
}

void TFocuserSession::ApplySetting(const QString &key, const QString &value, int)
{
    if (key == QLatin1String("DidWizard")) {
        didWizard = value;
        didWizardStored = true;
        storedDidWizard = value;
    } else if (key == QLatin1String("AlpacaServer")) {
        // "AlpacaServer[i]=host:port", in the order of the file; a line that
        // names no server is dropped at the next save.
        QString host;
        quint16 port = 0;
        if (alpacaServers.size() < MaxServers && TAlpacaFocuserAddress::ParseServer(value, &host, &port, nullptr)) {
            const QString server = TAlpacaFocuserAddress::ServerText(host, port);
            if (!alpacaServers.contains(server))
                alpacaServers.append(server);
        }
    }
}

QByteArray TFocuserSession::SettingsContent(const QString *didWizardValue) const
{
    QString text;
    if (didWizardValue)
        text += QStringLiteral("DidWizard=") + *didWizardValue + QStringLiteral("\r\n");
    for (qsizetype i = 0; i < alpacaServers.size(); ++i)
        text += QStringLiteral("AlpacaServer[%1]=%2\r\n").arg(i).arg(alpacaServers.at(i));
    return text.toLocal8Bit();
}

void TFocuserSession::SaveSettings()
{
    // A file that cannot be written is ignored: the setting only decides
    // whether the wizard opens by itself.
    didWizardStored = true;
    storedDidWizard = didWizard;
    TSettingsFile(SettingsProgram()).Write(SettingsContent(&didWizard));
}

void TFocuserSession::SaveServers()
{
    // "DidWizard" stays as the file holds it, even when a scan has since set
    // the window's value to "N" (that one is saved only when the wizard opens).
    TSettingsFile(SettingsProgram()).Write(SettingsContent(didWizardStored ? &storedDidWizard : nullptr));
}

bool TFocuserSession::AddServer(const QString &text, QString *error)
{
    QString host;
    quint16 port = 0;
    if (!TAlpacaFocuserAddress::ParseServer(text, &host, &port, error))
        return false;
    const QString server = TAlpacaFocuserAddress::ServerText(host, port);
    if (!alpacaServers.contains(server)) {
        if (alpacaServers.size() >= MaxServers) {
            if (error)
                *error = QStringLiteral("At most %1 servers can be kept; forget one first.").arg(MaxServers);
            return false;
        }
        alpacaServers.append(server);
        SaveServers();
    }
    finder->AddServer(host, port);
    return true;
}

void TFocuserSession::ForgetServer(const QString &server)
{
    if (alpacaServers.removeAll(server) > 0)
        SaveServers();
}

bool TFocuserSession::BeginWizard(bool onlyFirstTime)
{
    if (onlyFirstTime && didWizard == QLatin1String("Y"))
        return false;
    // Saved before the wizard shows: a wizard that is cancelled counts as done.
    didWizard = QStringLiteral("Y");
    SaveSettings();
    return true;
}
