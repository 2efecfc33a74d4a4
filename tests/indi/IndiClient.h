#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QXmlStreamReader>

#include <functional>

// A small INDI client for the tests: speaks INDI's XML over TCP and records
// every definition, update, message and deletion with its state, in order,
// so that a test can check the whole story of a property (Busy, the
// positions on the way, Ok with the final value) and not only its end.
class TIndiClient : public QObject
{
    Q_OBJECT

public:
    struct TUpdate
    {
        QString kind;       // "def", "set", "del" or "message"
        QString device;
        QString name;       // property name (empty for a bare message)
        QString state;      // "Idle", "Ok", "Busy", "Alert"
        QString message;
        QMap<QString, QString> values;   // element name -> text (trimmed)
        qint64 atMs = 0;    // since the client was created

        double Number(const QString &element) const { return values.value(element).toDouble(); }
    };

    explicit TIndiClient(QObject *parent = nullptr);

    bool ConnectTo(quint16 port, int timeoutMs = 15000);
    bool IsConnected() const { return socket.state() == QAbstractSocket::ConnectedState; }

    void SetNumbers(const QString &device, const QString &property, const QMap<QString, double> &values);
    void SetSwitches(const QString &device, const QString &property, const QMap<QString, bool> &values);
    void SetText(const QString &device, const QString &property, const QString &element, const QString &text);

    const QList<TUpdate> &Updates() const { return updates; }
    // The clock of TUpdate::atMs.
    qint64 NowMs() const { return clock.elapsed(); }
    int Count() const { return int(updates.size()); }
    // Updates (def or set) of one property, from index `from` of Updates().
    QList<TUpdate> Of(const QString &property, int from = 0) const;
    // Latest def/set of a property, or an empty update.
    TUpdate Last(const QString &property) const;
    // Every message text seen (property messages and bare ones), in order.
    QStringList Messages(int from = 0) const;

    // Runs the event loop until an update at or after index `from` fits, and
    // returns its index (-1 on time-out).
    int WaitFor(const std::function<bool(const TUpdate &)> &fits, int from = 0, int timeoutMs = 20000);
    int WaitFor(const QString &property, const QString &state, int from = 0, int timeoutMs = 20000);

    // The focuser driver's steps that its tests share.
    // Switches the device's CONNECTION on and waits until the connection
    // has settled Ok and the driver has defined the last property of a
    // connected focuser (on a slow machine those come in later reads, and a
    // test must not read or set one before its definition).
    bool ConnectFocuser(const QString &device, int timeoutMs = 20000);
    // The index of the first update from `from` on that ends a move (the
    // absolute position Ok or Alert), -1 on time-out.
    int WaitMoveEnd(int from, int timeoutMs = 20000);

private:
    void ReadData();
    void Send(const QByteArray &xml);

    QTcpSocket socket;
    QXmlStreamReader xml;
    QElapsedTimer clock;
    QList<TUpdate> updates;
    TUpdate current;
    bool inVector = false;
    QString member;
    QString memberText;
};
