#pragma once

#include "AlpacaHttpRouter.h"
#include "AlpacaProtocol.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class TAlpacaServer;

// The set-up pages (/setup, which is focuser 0's, and
// /setup/v1/focuser/{n}/setup): one fixed page with its script and style,
// compiled into the program (alpaca/setup/) and served as they are, with no
// outside resources, so that it works at a dark site without internet. The
// script fills the page in from the focuser's state as JSON
// (/setup/v1/focuser/{n}/state) and refreshes the live values once a second;
// the ports are listed apart (/setup/v1/ports). The page's forms choose the
// port, connect, move the focuser (to a position, by steps in or out, halt),
// set the move settings (travel, reverse, backlash, SCT mapping), write the
// drive currents and speeds or a preset, and have the focuser store them.
// Forms post to the page, which answers with a redirect back to it carrying
// the outcome (post, redirect, get).
//
// Nothing is assembled into markup: the script sets text and properties
// only, and the page forbids inline and other scripts and outside loads
// with its Content-Security-Policy.
class TAlpacaSetupPage
{
public:
    // The page of focuser n, and its state.
    static QString PagePath(int n) { return QStringLiteral("/setup/v1/focuser/%1/setup").arg(n); }
    static QString StatePath(int n) { return QStringLiteral("/setup/v1/focuser/%1/state").arg(n); }
    static constexpr const char *PortsPath = "/setup/v1/ports";

    explicit TAlpacaSetupPage(TAlpacaServer &server);

    void Handle(const TAlpacaRequest &request, const TAlpacaReply &reply);

private:
    static TAlpacaResponse File(const QString &name, const QByteArray &contentType);
    TAlpacaResponse State(int n, const QString &message) const;
    void Ports(const TAlpacaReply &reply) const;
    void Post(int n, const TAlpacaRequest &request, const TAlpacaReply &reply);
    // Remembers the outcome of a form and answers with the redirect that
    // shows it.
    static TAlpacaResponse Redirect(int n, int messageId);
    int Remember(const QString &message);

    TAlpacaServer &server;
    // The last outcomes, so that the page they redirect to can show them.
    QStringList messages;
    int firstMessageId = 1;
};
