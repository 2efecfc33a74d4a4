#include "AlpacaChannel.h"

#include "AlpacaRequests.h"

#include <QAtomicInteger>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QUrl>

namespace {

quint32 NextTransactionId()
{
    static QAtomicInteger<quint32> counter{0};
    return counter.fetchAndAddRelaxed(1) + 1;
}

} // namespace

quint32 TAlpacaChannel::ClientId()
{
    // One id for the whole program, as Alpaca asks: the server's log then
    // shows the manager's requests as one client's.
    static const quint32 id = QRandomGenerator::global()->bounded(1u, 0x7fffffffu);
    return id;
}

TAlpacaChannel::TAlpacaChannel(const TAlpacaFocuserAddress &a, QObject *parent)
    : TSerialChannel(parent)
    , address(a)
    , requests(new TAlpacaRequests(this))
{
}

TAlpacaChannel::~TAlpacaChannel()
{
    // The answers are of no use any more, but the requests themselves are:
    // "#PS!" of the close sequence may still be on its way.
    requests->Release();
}

QNetworkRequest TAlpacaChannel::Request(const QString &method, int timeout) const
{
    QNetworkRequest request = TAlpacaRequests::Request(QUrl(address.DeviceUrl() + method), timeout);
    // Alpaca servers answer "Connection: close" or keep the connection: both
    // do. Kept, the polls of 400 ms need no new connection each.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

QByteArray TAlpacaChannel::Form(const QList<QPair<QByteArray, QByteArray>> &fields) const
{
    // application/x-www-form-urlencoded, every reserved character escaped
    // ("#GC!" is sent as %23GC%21).
    QByteArray body;
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += name + '=' + value.toPercentEncoding();
    }
    body += "&ClientID=" + QByteArray::number(ClientId());
    body += "&ClientTransactionID=" + QByteArray::number(NextTransactionId());
    return body;
}

void TAlpacaChannel::PutString(const QByteArray &data)
{
    switch (state) {
    case TState::Lost:
        // The loss has been told; the owner drops the link.
        return;
    case TState::Closed:
        unsent.append(data);
        BeginOpen();
        return;
    case TState::Opening:
        unsent.append(data);
        return;
    case TState::Open:
        SendCommand(data);
        return;
    }
}

void TAlpacaChannel::BeginOpen()
{
    state = TState::Opening;
    QNetworkRequest request = Request(QStringLiteral("connected"), RequestTimeout);
    QUrl url = request.url();
    url.setQuery(QStringLiteral("ClientID=%1&ClientTransactionID=%2").arg(ClientId()).arg(NextTransactionId()));
    request.setUrl(url);
    requests->Get(request, this, [this](QNetworkReply *reply) { ConnectedRead(reply); });
}

void TAlpacaChannel::ConnectedRead(QNetworkReply *reply)
{
    QJsonValue value;
    if (state != TState::Opening || !ReadAnswer(reply, QStringLiteral("asking whether it is connected"), &value))
        return;
    if (value.toBool()) {
        state = TState::Open;
        const QList<QByteArray> commands = std::exchange(unsent, {});
        for (const QByteArray &command : commands)
            SendCommand(command);
        return;
    }
    // The server has the focuser's port closed: this client wants it, so it
    // connects it (the answer comes once the focuser is connected or not).
    requests->Put(Request(QStringLiteral("connected"), ConnectTimeout), Form({{"Connected", "True"}}), this,
                  [this](QNetworkReply *reply) { ConnectedSet(reply); });
}

void TAlpacaChannel::ConnectedSet(QNetworkReply *reply)
{
    QJsonValue value;
    if (state != TState::Opening || !ReadAnswer(reply, QStringLiteral("connecting it"), &value))
        return;
    state = TState::Open;
    const QList<QByteArray> commands = std::exchange(unsent, {});
    for (const QByteArray &command : commands)
        SendCommand(command);
}

void TAlpacaChannel::SendCommand(const QByteArray &command)
{
    requests->Put(Request(QStringLiteral("action"), RequestTimeout),
                  Form({{"Action", "MireltoCommand"}, {"Parameters", command}}), this,
                  [this](QNetworkReply *reply) { CommandAnswered(reply); });
}

void TAlpacaChannel::CommandAnswered(QNetworkReply *reply)
{
    QJsonValue value;
    if (state != TState::Open || !ReadAnswer(reply, QStringLiteral("sending a command"), &value))
        return;
    // The reply line as the focuser sent it, ended as on the wire. The wire
    // is 8-bit: one character, one byte.
    received += value.toString().toLatin1();
    received += '\r';
    emit TriggerAvail(received.size());
}

bool TAlpacaChannel::ReadAnswer(QNetworkReply *reply, const QString &what, QJsonValue *value)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        // No HTTP answer at all: refused, unreachable, timed out, cut off.
        const QString reason = reply->error() == QNetworkReply::OperationCanceledError
            ? QStringLiteral("the server did not answer in time")
            : reply->errorString();
        Lose(QStringLiteral("%1 failed: %2").arg(what, reason));
        return false;
    }
    const QByteArray body = reply->readAll();
    if (status.toInt() != 200) {
        QString text = QString::fromUtf8(body.left(200)).simplified();
        Lose(QStringLiteral("%1 failed: HTTP %2%3").arg(what).arg(status.toInt())
                 .arg(text.isEmpty() ? QString() : QStringLiteral(" (") + text + QLatin1Char(')')));
        return false;
    }
    QJsonParseError parseError{};
    const QJsonDocument json = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !json.isObject()) {
        Lose(QStringLiteral("%1 failed: the answer is not an Alpaca answer").arg(what));
        return false;
    }
    const QJsonObject object = json.object();
    const int number = object.value(QStringLiteral("ErrorNumber")).toInt(-1);
    if (number != 0) {
        QString message = object.value(QStringLiteral("ErrorMessage")).toString().simplified();
        if (message.isEmpty())
            message = QStringLiteral("no reason given");
        Lose(QStringLiteral("%1 failed: %2 (Alpaca error 0x%3)")
                 .arg(what, message, QString::number(number, 16).toUpper()));
        return false;
    }
    *value = object.value(QStringLiteral("Value"));
    return true;
}

void TAlpacaChannel::Lose(const QString &reason)
{
    if (state == TState::Lost)
        return;
    state = TState::Lost;
    unsent.clear();
    const QString message = QStringLiteral("Lost %1: %2.").arg(address.Description(), reason);
    // From the event loop, as the serial port reports a lost device.
    QMetaObject::invokeMethod(this, [this, message] { emit PortLost(message); }, Qt::QueuedConnection);
}

QByteArray TAlpacaChannel::ReadAvailable()
{
    return std::exchange(received, {});
}

void TAlpacaChannel::Close()
{
    // Nothing goes to the server: its focuser stays connected for the other
    // clients. Answers still to come are not read.
    if (state != TState::Lost)
        state = TState::Closed;
    unsent.clear();
    received.clear();
}
