#pragma once

#include "AlpacaHttpRouter.h"
#include "AlpacaProtocol.h"

#include <QByteArray>
#include <QHash>
#include <QThreadPool>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

class TAlpacaServer;

// The set-up pages (/setup, which is focuser 0's, and
// /setup/v1/focuser/{n}/setup): one fixed page with its script and style,
// compiled into the program (alpaca/setup/) and served as they are, with no
// outside resources, so that it works at a dark site without internet. The
// script fills the page in from the focuser's state as JSON
// (/setup/v1/focuser/{n}/state) and refreshes the live values once a second;
// the ports are listed apart (/setup/v1/ports), the night's history too
// (/setup/v1/focuser/{n}/history), which the page draws as a chart. The page's forms choose the
// port, connect, move the focuser (to a position, by steps in or out, halt),
// set the move settings (travel, reverse, backlash, SCT mapping) and the
// temperature compensation's coefficient (the focus points' suggestion with
// "Use it", or one typed), write the drive currents and speeds or a preset,
// and have the focuser store them.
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
    // The focuser's history as JSON (/setup/v1/focuser/{n}/history), over
    // the last hours (?hours=H) or nights (?nights=N).
    TAlpacaResponse History(int n, const QUrlQuery &query) const;
    // The port list, made on a thread of its own: listing opens each port,
    // and a port that is slow to open must not hold up the answers to the
    // clients. A request waits at most PortsWaitMs for it, then gets the
    // last complete list, marked incomplete.
    void Ports(const TAlpacaReply &reply);
    void PortsListed(const QStringList &ports);
    static TAlpacaResponse PortsAnswer(const QStringList &ports, bool complete);
    void Post(int n, const TAlpacaRequest &request, const TAlpacaReply &reply);
    // Remembers the outcome of a form and answers with the redirect that
    // shows it.
    static TAlpacaResponse Redirect(int n, int messageId);
    int Remember(const QString &message);

    TAlpacaServer &server;
    static constexpr int PortsWaitMs = 1500;
    // One listing at a time, whoever asks meanwhile waits for it.
    QThreadPool portPool;
    bool listing = false;
    QStringList lastPorts;
    QHash<int, TAlpacaReply> waitingForPorts;
    int nextWaiting = 0;

    // The last outcomes, so that the page they redirect to can show them.
    QStringList messages;
    int firstMessageId = 1;
};
