#pragma once

#include "AlpacaFocuser.h"
#include "AlpacaHttpRouter.h"
#include "AlpacaProtocol.h"
#include "AlpacaSettings.h"
#include "AlpacaSetupPage.h"
#include "FocusHistoryRecorder.h"

#include <QObject>
#include <QTimer>

#include <memory>
#include <vector>

struct TAlpacaServerOptions
{
    // The ports as given on the command line (paths, or COMn): focuser 0,
    // 1, ... in this order.
    QStringList devices;
    // A folder whose every entry is a focuser (the udev rule's links): they
    // follow the devices given, each keeps its number across restarts, and
    // one that is absent is served as not connected.
    QString deviceDir;
    QString settingsDir;
    // The one other origin whose pages may call the server (CORS); empty:
    // none.
    QString corsOrigin;
};

// The Alpaca server: focusers 0, 1, ... (IFocuserV4) under
// /api/v1/focuser/{n}/, each with a worker, settings and set-up page of its
// own, the management API under /management/, the set-up pages under /setup. Takes
// the requests from the routing shim, applies the protocol's rules, answers
// reads from the focuser's published state and queues commands to it.
//
// Calls that change something (PUT, POST) from a page of another origin are
// refused, so that a web page cannot move the focuser or change its
// settings; only the --cors-origin origin is let through, and only it gets
// CORS headers.
class TAlpacaServer : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *DeviceName = "MIRELTO Focuser";
    // The action that passes a command of the focuser's protocol, its reply
    // line as the value (the others are listed beside the members).
    static constexpr const char *CommandAction = "MireltoCommand";
    // The action that reads and changes the temperature compensation.
    static constexpr const char *TempCompAction = "MireltoTempComp";

    explicit TAlpacaServer(const TAlpacaServerOptions &options, QObject *parent = nullptr);
    ~TAlpacaServer() override;

    bool Listen(const QHostAddress &address, quint16 port, QString *error);
    quint16 Port() const { return router.Port(); }
    int FocuserCount() const { return int(units.size()); }
    TAlpacaFocuser &Focuser(int n) { return *units.at(size_t(n))->focuser; }
    const TAlpacaFocuser &Focuser(int n) const { return *units.at(size_t(n))->focuser; }
    TAlpacaSettings &Settings(int n) { return *units.at(size_t(n))->settings; }
    const TAlpacaSettings &Settings(int n) const { return *units.at(size_t(n))->settings; }
    const TFocusHistory &History(int n) const { return units.at(size_t(n))->history->History(); }
    // Focuser n's move settings, in use at once and kept in its settings
    // file; false (with the file's reason in error) when they could not be
    // kept.
    bool SetMotion(int n, const TMotionSettings &settings, QString *error);
    // "MIRELTO Focuser", and for n > 0 with its number.
    static QString DeviceNameOf(int n);
    // The port focuser n is opened on: the set-up page's choice or the
    // command line's.
    QString PortPath(int n) const;
    bool SetPort(int n, const QString &port);
    // PortPath() with COMn resolved through the port map.
    QString DevicePath(int n) const;
    const TAlpacaServerOptions &Options() const { return options; }

    void Handle(const TAlpacaRequest &request, const TAlpacaReply &reply);

signals:
    // A focuser found in the device folder after the start.
    void FocuserAdded(int n);

private:
    struct TUnit
    {
        QString given;
        std::unique_ptr<TAlpacaSettings> settings;
        std::unique_ptr<TAlpacaFocuser> focuser;
        std::unique_ptr<TFocusHistoryRecorder> history;
    };
    void AddFocuser(const QString &given);
    // Adds the device folder's entries that are not served yet.
    void ScanDeviceDir();

    // The members' handlers answer through their call.
    friend class TAlpacaMemberCall;

    // The one step before every device member: the path, the device number,
    // the method, the client's ids, the member's own parameter, the
    // connection it needs; then the member's handler from the table.
    void HandleDevice(const TAlpacaRequest &request, const QStringList &parts, const TAlpacaReply &reply);
    void HandleManagement(const TAlpacaRequest &request, const TAlpacaReply &reply);
    // The call's parameters and the client's ids; nullopt once a client at
    // fault has been answered 400.
    std::optional<TAlpacaProtocol::TCall> ParseCall(const TAlpacaRequest &request, const TAlpacaReply &reply) const;
    bool ChangeAllowed(const TAlpacaRequest &request) const;
    // The CORS headers for the --cors-origin origin.
    void AddCors(const TAlpacaRequest &request, TAlpacaResponse *response) const;
    void Send(const TAlpacaRequest &request, const TAlpacaReply &reply, TAlpacaResponse response) const;

    TAlpacaServerOptions options;
    TAlpacaHttpRouter router;
    TAlpacaProtocol protocol;
    std::vector<std::unique_ptr<TUnit>> units;
    QTimer scanTimer;
    TAlpacaSetupPage setupPage;
};
