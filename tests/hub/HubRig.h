#pragma once

#include "AlpacaServerProcess.h"
#include "FocuserSession.h"
#include "IndiServerProcess.h"
#include "SimulatorProcess.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// The hub as users have it, for the hub's test and its benchmark: the
// simulated focuser behind one MireltoAlpaca server, and the server's three
// kinds of client, each as real as a user's: the manager's session (through
// the server's MireltoCommand action), a standard Alpaca client (plain HTTP
// requests), and the INDI driver under a real indiserver, connected through
// the server from its Connection tab.
//
//     THubRig rig;
//     QVERIFY2(rig.Start({"--delay", "2"}), qPrintable(rig.ErrorString()));
//     QVERIFY2(rig.ConnectManager() && rig.ConnectIndi(), qPrintable(rig.ErrorString()));
class THubRig
{
public:
    static const QString IndiDevice;

    THubRig();
    ~THubRig();

    // Starts the simulator (with these options) and the server in front
    // of it. Nobody connects the focuser yet.
    bool Start(const QStringList &simOptions);
    // The manager's session opens the network focuser; true once connected
    // and through its connect sequence (its first position poll answered).
    bool ConnectManager(int timeoutMs = 20000);
    // indiserver with the driver, pointed at the server; true once its
    // CONNECTION is Ok.
    bool ConnectIndi(int timeoutMs = 30000);
    // Stops the server (the focuser behind it stays).
    void StopServer();
    QString ErrorString() const { return errorText; }

    // The manager's item for the focuser: "127.0.0.1:<port>/0".
    QString ManagerItem() const;

    // One request of the standard Alpaca client, with its own client id and
    // a new transaction number; false in *matches when the answer is not
    // this request's (another transaction number, or not HTTP 200).
    TAlpacaServerProcess::TResult Alpaca(const QByteArray &method, const QByteArray &member,
                                         const QByteArray &form = QByteArray(), bool *matches = nullptr);
    // The standard client's "MireltoCommand" action: the focuser's reply line,
    // or a null string when the action failed.
    QString Action(const QString &command, bool *matches = nullptr);

    // The INDI driver's latest absolute position (NaN before any).
    double IndiPosition() const;
    TIndiClient &Indi() { return indi->client; }

    TSimulatorProcess sim;
    std::unique_ptr<TAlpacaServerProcess> server;
    std::unique_ptr<TFocuserSession> manager;
    std::unique_ptr<TIndiServerProcess> indi;

private:
    QTemporaryDir managerPorts;   // the manager's (empty) COM port folder
    QString errorText;
    qint64 transaction = 0;
};
