#pragma once

#include "AlpacaFocuserAddress.h"
#include "SerialChannel.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>

class QNetworkReply;
class QNetworkRequest;
class TAlpacaRequests;

// The byte channel to a MIRELTO focuser behind an Alpaca server: each
// command written goes to the server as one "MireltoCommand" action
// (PUT .../action), and the reply line the server answers with comes back
// as received bytes with its carriage return, so the device link above
// frames, queues and parses exactly as on a serial port. Asynchronous
// (QNetworkAccessManager): nothing here waits.
//
// The first transmission "opens the port": the channel asks whether the
// server has the focuser connected and connects it when not, then sends.
// It never disconnects the server's focuser, since other clients may use it.
//
// Any failure is a lost port (PortLost, from the event loop, once): a
// server that refuses or does not answer, an HTTP failure, an answer that is
// not Alpaca's, and every Alpaca error (the server lost its focuser, another
// client disconnected it, a command without reply). The message names the
// focuser, the server and the reason.
class TAlpacaChannel : public TSerialChannel
{
    Q_OBJECT

public:
    // How long one request may take before the server counts as gone.
    static constexpr int RequestTimeout = 10000;
    // Connecting the server's focuser opens its port and greets the focuser.
    static constexpr int ConnectTimeout = 20000;

    explicit TAlpacaChannel(const TAlpacaFocuserAddress &address, QObject *parent = nullptr);
    // Requests already sent are left to finish (the close sequence's "#PS!"
    // goes out just before the link is freed), their answers unread.
    ~TAlpacaChannel() override;

    // Never throws: a failure is told with PortLost.
    void PutString(const QByteArray &data) override;
    QByteArray ReadAvailable() override;
    bool IsOpen() const override { return state == TState::Open; }
    void Close() override;
    // "host:port/n", as the port list shows it.
    QString Name() const override { return address.ItemText(); }

    const TAlpacaFocuserAddress &Address() const { return address; }
    // The client id this program gives the server with every request.
    static quint32 ClientId();

private:
    enum class TState { Closed, Opening, Open, Lost };

    void BeginOpen();
    void ConnectedRead(QNetworkReply *reply);
    void ConnectedSet(QNetworkReply *reply);
    void SendCommand(const QByteArray &command);
    void CommandAnswered(QNetworkReply *reply);
    // The answer's Value when it is a good Alpaca answer; otherwise the
    // channel is lost and nothing is returned.
    bool ReadAnswer(QNetworkReply *reply, const QString &what, QJsonValue *value);
    void Lose(const QString &reason);
    QNetworkRequest Request(const QString &method, int timeout) const;
    QByteArray Form(const QList<QPair<QByteArray, QByteArray>> &fields) const;

    TAlpacaFocuserAddress address;
    TAlpacaRequests *requests;
    QList<QByteArray> unsent;       // written while the focuser was being connected
    QByteArray received;
    TState state = TState::Closed;
};
