#pragma once

#include "FocuserProtocol.h"
#include "SerInterface.h"

#include <QObject>
#include <QString>
#include <QStringList>

class QTimer;

// The manager's connection to the focuser, without a window: it owns the
// device link while connected, lists the ports, scans them for the focuser,
// polls position and temperature, runs the connect and close sequences, keeps
// the position last shown as a number for the step moves, knows the drive
// presets and keeps the manager's one setting. What happens is told with
// signals; the window shows it and forwards the user's actions here.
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
    // The port list: "COM" + n, as PortsListed last told it.
    const QStringList &Ports() const { return ports; }
    int AutoscanNextIdx() const { return autoscanNextIdx; }
    bool AutoscanSuccess() const { return autoscanSuccess; }
    // The position shown, as the step moves read it: the last position reply
    // as a decimal integer, 0 when it is not one (and before any reply).
    qint32 Position() const { return position; }
    bool Locked() const { return locked; }
    qint32 DirectionFactor() const { return directionFactor; }
    QString DidWizard() const { return didWizard; }

    // ---- ports and connection
    // Lists the ports anew, with no port chosen.
    void FillPorts();
    // Lists the ports anew when nothing holds or walks the list (no link, no
    // scan); the chosen port stays chosen. Nothing is told when the list is
    // the same.
    void RefreshPorts();
    // The Open/Close button with `portItem` chosen ("COM7", or empty for
    // none): connects when disconnected, else sends "#PS!" and closes the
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

    TSerialChannelFactory channelFactory;
    TSerialInterface *link = nullptr;
    QTimer *PollTimer = nullptr;
    QTimer *AutoscanTimer = nullptr;
    QTimer *CloseTimer = nullptr;
    QStringList ports;
    QString serialPort = QStringLiteral("AUTO");
    bool connected = false;
    qint32 autoscanNextIdx = 0;
    bool autoscanSuccess = false;
    qint32 position = 0;
    bool locked = false;
    qint32 directionFactor = 1;
    QString didWizard = QStringLiteral("N");
};
