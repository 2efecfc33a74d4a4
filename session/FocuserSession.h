#pragma once

#include "AlpacaFocuserAddress.h"
#include "FocuserProtocol.h"
#include "SerInterface.h"

#include <QObject>
#include <QString>
#include <QStringList>

class QTimer;
class TAlpacaFinder;

// The manager's connection to the focuser, without a window: it owns the
// device link while connected, lists the ports (the COM ports, then the
// MIRELTO focusers that Alpaca servers offer), scans them for the focuser,
// polls position and temperature, runs the connect and close sequences, keeps
// the position last shown as a number for the step moves, knows the drive
// presets and keeps the manager's one setting. What happens is told with
// signals; the window shows it and forwards the user's actions here.
//
// A focuser behind an Alpaca server is an item "host:port/n" of the list; the
// link then talks through the server's "MireltoCommand" action
// (TAlpacaChannel) and everything else is as on a COM port. The servers
// given by address are kept in the settings file beside "DidWizard".
//
// Commands go out only while connected. A port that fails while a command is
// written ends that action there: while connected the connection is lost
// (Lost, then Error from the event loop), otherwise the failure is an Error.
class TFocuserSession : public QObject
{
    Q_OBJECT

public:
    // The quick settings of the settings half, and the focuser's defaults.
    using TPreset = FocuserProtocol::TPreset;
    // The seven drive values, in the groups the focuser reads and writes.
    using TDriveSettings = FocuserProtocol::TDriveSettings;

    static constexpr int PollInterval = 400; // ms between two position polls
    static constexpr int ScanStepTime = 250; // ms a scanned port has to answer
    // ms a scanned focuser behind an Alpaca server has to answer: the server
    // may first have to open its port, and every command crosses a network.
    static constexpr int NetworkScanStepTime = 5000;
    // At most this many servers are kept (the settings file stays small).
    static constexpr int MaxServers = 32;
    static constexpr int CloseWait = 300;    // ms a closing link stays open after "#PS!"

    // `factory` makes the port of every link (by default the serial port).
    explicit TFocuserSession(TSerialChannelFactory factory = {}, QObject *parent = nullptr);
    ~TFocuserSession() override;

    // The link of the moment (nullptr when there is none); after a port that
    // failed to open, the failed link until the next connection replaces it.
    TSerialInterface *Link() const { return link; }
    bool IsConnected() const { return connected; }
    // "#PS!" has gone out and the link closes when the wait is over.
    bool IsClosing() const;
    // A port of a scan is being tried.
    bool IsScanning() const;
    // The port text of the last connection: "AUTO" before the first.
    QString SerialPort() const { return serialPort; }
    // The port list: "COM" + n, then "host:port/n" for every focuser found
    // behind an Alpaca server, as PortsListed last told it.
    const QStringList &Ports() const { return ports; }
    // Whether the item names a focuser behind an Alpaca server.
    static bool IsNetworkItem(const QString &item);
    // What the list knows of a network item (its server's name for it and
    // more), for a tool tip; empty for a COM port.
    QString PortDescription(const QString &item) const;
    // The servers given by address, "host:port", as the settings file keeps
    // them.
    const QStringList &AlpacaServers() const { return alpacaServers; }
    // The discovery port (TAlpacaFinder::DiscoveryPortFromEnvironment unless
    // set; 0: no discovery, only the servers given by address).
    quint16 DiscoveryPort() const { return discoveryPort; }
    void SetDiscoveryPort(quint16 port) { discoveryPort = port; }
    // A search for network focusers is under way.
    bool IsSearching() const;
    int AutoscanNextIdx() const { return autoscanNextIdx; }
    bool AutoscanSuccess() const { return autoscanSuccess; }
    // The position shown, as the step moves read it: the last position reply
    // as a decimal integer, 0 when it is not one (and before any reply).
    qint32 Position() const { return position; }
    bool Locked() const { return locked; }
    qint32 DirectionFactor() const { return directionFactor; }
    QString DidWizard() const { return didWizard; }

    // ---- ports and connection
    // Lists the ports anew, with no port chosen. The COM ports are told at
    // once; the network focusers follow, each with a PortsListed that keeps
    // the choice, as their servers answer.
    void FillPorts();
    // Lists the ports anew when nothing holds or walks the list (no link, no
    // scan); the chosen port stays chosen. Nothing is told when the list is
    // the same.
    void RefreshPorts();
    // The Open/Close button with `portItem` chosen ("COM7", "host:port/n"
    // of a network focuser, or empty for none): connects when disconnected, else sends "#PS!" and closes the
    // link CloseWait ms later.
    void OpenClose(const QString &portItem);
    // The magnifier: disconnects at once when connected, else scans the ports.
    void Scan();

    // ---- commands of the operator (nothing goes out while disconnected)
    // Moves to Position() + stepSize * DirectionFactor() * multiplier.
    void Step(qint32 multiplier, qint32 stepSize);
    void GoTo(qint32 target);
    void SetReference(qint32 value);
    // Locks a free motor ("#MA!") or frees a locked one ("#MF!").
    void ToggleLock();
    // Sends the command of the lock state again.
    void Stop();
    // Turns the direction of the step moves around; nothing is sent.
    void Reverse();
    void StoreParameters();
    void ReadDriveSettings();
    // Writes the seven values, then reads them back.
    void SendDriveSettings(const TDriveSettings &values);
    static TDriveSettings PresetValues(TPreset preset);

    // ---- Alpaca servers given by address
    // Remembers the server ("host", "host:port", "[v6]:port"; the port
    // 11111 when none is given), saves it and asks it for its focusers,
    // which join the list as they are found. False, with the reason in
    // *error, when the text is no server address.
    bool AddServer(const QString &text, QString *error = nullptr);
    // Forgets a remembered server ("host:port"); its focusers leave the list
    // at its next filling.
    void ForgetServer(const QString &server);

    // ---- the settings file (the program's name with ".ini")
    static QString SettingsFileName();
    void LoadSettings();
    void SaveSettings();
    void ApplySetting(const QString &key, const QString &value, int index);
    // Whether the wizard is to open now: with onlyFirstTime, not when it has
    // been opened before. Marks it opened and saves that first.
    bool BeginWizard(bool onlyFirstTime);

Q_SIGNALS:
    // The link of the moment changed (nullptr: none).
    void LinkChanged(TSerialInterface *link);
    // The port list was read anew. With keepChoice the port chosen before
    // stays chosen when it is still listed; otherwise none is chosen.
    void PortsListed(const QStringList &ports, bool keepChoice);
    // A scan tries the port at this index of the list.
    void PortChosen(int index);

    void Connected();
    // The link is gone: closed, dropped by a scan or by the magnifier.
    void Disconnected();
    // An established connection failed (the focuser was unplugged). The
    // session is disconnected already; Error follows from the event loop,
    // once the link is freed and the ports are listed anew.
    void Lost(const QString &message);
    // A port failure the user must hear of, in the port's own words.
    void Error(const QString &message);

    // What the focuser answered. `text` is the position reply as it came.
    void PositionReceived(qint32 position, const QString &text);
    void TemperatureReceived(const QString &reading);
    void NoTemperatureSensor();
    void FirmwareReceived(const QString &version);
    void SerialNumberReceived(const QString &digits);
    void CurrentsReceived(qint32 hold, qint32 run, qint32 accel, qint32 decel);
    void SpeedsReceived(qint32 accel, qint32 run, qint32 decel);
    // A focuser found by a scan has not had its travel calibrated.
    void CalibrationNeeded();

private:
    bool OpenOrClose(const QString &portItem);
    bool OpenSerialInterface();
    void BeginClose();
    void CloseTimerTimer();
    void PollTimerTimer();
    void AutoscanNextPort();
    void AutoscanTimerTimer();
    void ReplaceLink(TSerialInterface *next);
    void FreeSerialInterface();
    void SetDisconnected();
    void LinkGotPosition(const QString &line);
    void LinkGotDeviceName(const QString &S);
    void LinkLost(TSerialInterface *lost, const QString &message);
    // Sends through the link; false when the port failed (see the class).
    template <typename F> bool Guarded(F &&send);
    void PortFailed(const QString &message);
    bool Send(const std::string &cmd);
    void NetworkFocuserFound(const TAlpacaFocuserAddress &focuser);
    void SearchFinished();
    void StartSearch();
    // The file's lines: "DidWizard" as the file last held it, then the servers.
    void SaveServers();
    QByteArray SettingsContent(const QString *didWizardValue) const;

    TSerialChannelFactory channelFactory;
    TSerialInterface *link = nullptr;
    QTimer *PollTimer = nullptr;
    QTimer *AutoscanTimer = nullptr;
    QTimer *CloseTimer = nullptr;
    QStringList ports;
    QStringList comPorts;                        // the COM part of ports
    QList<TAlpacaFocuserAddress> networkFocusers; // the rest, in list order
    QStringList alpacaServers;
    TAlpacaFinder *finder = nullptr;
    quint16 discoveryPort = 0;
    bool scanWaitsForList = false; // the scan is at the list's end while the search goes on
    QString serialPort = QStringLiteral("AUTO");
    bool connected = false;
    qint32 autoscanNextIdx = 0;
    bool autoscanSuccess = false;
    qint32 position = 0;
    bool locked = false;
    qint32 directionFactor = 1;
    QString didWizard = QStringLiteral("N");
    // What the file holds for "DidWizard" (nothing: no such line), kept
    // apart from didWizard, which a scan sets to "N" without saving it: the
    // servers are saved without changing that line.
    bool didWizardStored = false;
    QString storedDidWizard;
};
