#pragma once

#include <QHash>
#include <QMetaObject>
#include <QObject>

#include <functional>

class QByteArray;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QUrl;

// The HTTP side that the manager's two Alpaca clients (the focuser's channel
// and the search for focusers) share: one network manager, made for the
// first request, so that a client that asks nothing pays for none; requests
// with a time limit; and the requests still under way, each answered once,
// from the event loop, to the function given with it while that function's
// owner lives. A reply is freed after its answer has been handled.
class TAlpacaRequests : public QObject
{
    Q_OBJECT

public:
    using TAnswer = std::function<void(QNetworkReply *reply)>;

    explicit TAlpacaRequests(QObject *parent = nullptr);

    // A request of url that counts as failed after `timeout` ms without
    // data.
    static QNetworkRequest Request(const QUrl &url, int timeout);

    // GET, and PUT with an application/x-www-form-urlencoded body; the
    // answer goes to `answer` unless `owner` is gone by then.
    void Get(const QNetworkRequest &request, QObject *owner, TAnswer answer);
    void Put(QNetworkRequest request, const QByteArray &form, QObject *owner, TAnswer answer);

    bool IsIdle() const { return underWay.isEmpty(); }
    // Drops every request under way: none is answered.
    void AbortAll();
    // For an owner that goes while requests are under way that must still
    // reach the server (a command on its way): they go on unanswered, and
    // this object frees itself, with its network manager, after the last.
    void Release();

private:
    void Track(QNetworkReply *reply, QObject *owner, TAnswer answer);
    QNetworkAccessManager *Manager();

    QNetworkAccessManager *manager = nullptr;
    QHash<QNetworkReply *, QMetaObject::Connection> underWay; // with its answer
    bool released = false;
};
