#pragma once

#include "AlpacaFocuser.h"
#include "AlpacaHttpRouter.h"
#include "AlpacaProtocol.h"
#include "AlpacaSettings.h"
#include "AlpacaSetupPage.h"

#include <QObject>

struct TAlpacaServerOptions
{
    // The port as given on the command line (a path, or COMn).
    QString device;
    QString settingsDir;
    // The one other origin whose pages may call the server (CORS); empty:
    // none.
    QString corsOrigin;
};

// The Alpaca server: focuser 0 (IFocuserV4) under /api/v1/focuser/0/, the
// management API under /management/, the set-up pages under /setup. Takes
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
    // The one action: a command of the focuser's protocol, its reply line
    // as the value.
    static constexpr const char *CommandAction = "MireltoCommand";

    explicit TAlpacaServer(const TAlpacaServerOptions &options, QObject *parent = nullptr);
    ~TAlpacaServer() override;

    bool Listen(const QHostAddress &address, quint16 port, QString *error);
    quint16 Port() const { return router.Port(); }
    TAlpacaFocuser &Focuser() { return focuser; }
    TAlpacaSettings &Settings() { return settings; }
    // The port the focuser is opened on: the set-up page's choice or the
    // command line's.
    QString PortPath() const;
    bool SetPort(const QString &port);
    // PortPath() with COMn resolved through the port map.
    QString DevicePath() const;
    const TAlpacaServerOptions &Options() const { return options; }

    void Handle(const TAlpacaRequest &request, const TAlpacaReply &reply);

private:
    void HandleDevice(const TAlpacaRequest &request, const QStringList &parts, const TAlpacaReply &reply);
    void HandleManagement(const TAlpacaRequest &request, const TAlpacaReply &reply);
    void Member(const QString &member, const TAlpacaRequest &request, const TAlpacaProtocol::TCall &call,
                const TAlpacaReply &reply);
    void Action(const TAlpacaRequest &request, const TAlpacaProtocol::TCall &call, const TAlpacaReply &reply);
    bool ChangeAllowed(const TAlpacaRequest &request) const;
    // The CORS headers for the --cors-origin origin.
    void AddCors(const TAlpacaRequest &request, TAlpacaResponse *response) const;
    void Send(const TAlpacaRequest &request, const TAlpacaReply &reply, TAlpacaResponse response) const;

    TAlpacaServerOptions options;
    TAlpacaHttpRouter router;
    TAlpacaProtocol protocol;
    TAlpacaSettings settings;
    TAlpacaFocuser focuser;
    TAlpacaSetupPage setupPage;
};
