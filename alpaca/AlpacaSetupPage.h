#pragma once

#include "AlpacaHttpRouter.h"
#include "AlpacaProtocol.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class TAlpacaServer;

// The set-up page of focuser 0 (/setup and /setup/v1/focuser/0/setup): one
// HTML page with no outside resources, so that it works at a dark site
// without internet. It shows the connection, position and temperature (a
// small script of the page refreshes them), and its forms choose the port,
// connect, set the move settings (travel, reverse, backlash, SCT mapping),
// write the drive currents and speeds or a preset, and have the focuser
// store them. Forms post to the page, which answers with a redirect back to
// it carrying the outcome (post, redirect, get).
//
// Everything shown that comes from elsewhere (port names, the focuser's
// replies, messages) is HTML-escaped; the page forbids other scripts and
// outside loads with its Content-Security-Policy.
class TAlpacaSetupPage
{
public:
    // The page of focuser n, and its state.
    static QString PagePath(int n) { return QStringLiteral("/setup/v1/focuser/%1/setup").arg(n); }
    static QString StatusPath(int n) { return QStringLiteral("/setup/v1/focuser/%1/status").arg(n); }

    explicit TAlpacaSetupPage(TAlpacaServer &server);

    void Handle(const TAlpacaRequest &request, const TAlpacaReply &reply);

    static QString Escape(const QString &text);

private:
    TAlpacaResponse Page(int n, const QString &message) const;
    TAlpacaResponse Status(int n) const;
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
