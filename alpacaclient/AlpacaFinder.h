#pragma once

#include "AlpacaFocuserAddress.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class QNetworkReply;
class QTimer;
class QUdpSocket;
class TAlpacaRequests;

// Finds the MIRELTO focusers that Alpaca servers offer: by Alpaca discovery
// (the datagram "alpacadiscovery1" to the discovery port as an IPv4
// broadcast, to the local machine and to the IPv6 group ff12::a1:9aca; every
// server answers {"AlpacaPort":N}) and at the servers given by address, which
// discovery cannot reach across routers. Each server is asked for its
// devices (management/v1/configureddevices); every Focuser whose DeviceName
// starts with "MIRELTO" is told with Found, as it comes. Nothing blocks.
//
// A focuser that two answers lead to (a server reached by the loopback and
// by its network address) is told once, by its UniqueID.
class TAlpacaFinder : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 DefaultDiscoveryPort = 32227;
    // How long discovery answers are waited for.
    static constexpr int DiscoveryTime = 1500;
    // How long a server may take to list its devices.
    static constexpr int ListTimeout = 3000;

    explicit TAlpacaFinder(QObject *parent = nullptr);
    ~TAlpacaFinder() override;

    // The discovery port: $MIRELTO_DISCOVERY_PORT when set (0 there turns
    // discovery off, for a machine or a test that must not look around),
    // else DefaultDiscoveryPort.
    static quint16 DiscoveryPortFromEnvironment();

    // Starts looking anew (a search under way is dropped): discovery on
    // discoveryPort unless it is 0, and the servers given as "host:port".
    void Start(quint16 discoveryPort, const QStringList &servers);
    // Asks one more server while a search runs, or starts a search of it
    // alone; its focusers come with Found.
    void AddServer(const QString &host, quint16 port);
    void Stop();
    bool IsRunning() const;

Q_SIGNALS:
    void Found(const TAlpacaFocuserAddress &focuser);
    // The search is over: the discovery time has passed and every server
    // asked has answered or failed.
    void Finished();

private:
    void SendDiscovery();
    void ReadDiscovery(QUdpSocket *socket);
    void AskServer(const QString &host, quint16 port);
    void DevicesListed(QNetworkReply *reply, const QString &host, quint16 port);
    void CheckFinished();

    TAlpacaRequests *requests;
    QUdpSocket *v4 = nullptr;
    QUdpSocket *v6 = nullptr;
    QTimer *discoveryTimer = nullptr;
    QTimer *resendTimer = nullptr;
    quint16 discoveryPort = 0;
    QSet<QString> serversAsked;   // "host:port"
    QSet<QString> focusersTold;   // UniqueID, or server and number without one
    bool running = false;
};
