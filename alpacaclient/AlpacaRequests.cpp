/*
 * Sends HTTP requests and follows each until it ends. Get and Put pass their reply to Track, which
 * enters it in underWay and connects two slots to its end: the bookkeeping, then the caller's
 * answer. AbortAll and Release are the two ways to stop early, by dropping the requests or by
 * letting them finish.
 */
#include "AlpacaRequests.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <utility>

TAlpacaRequests::TAlpacaRequests(QObject *parent)
    : QObject(parent)
{
}

QNetworkRequest TAlpacaRequests::Request(const QUrl &url, int timeout)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(timeout);
    return request;
}

QNetworkAccessManager *TAlpacaRequests::Manager()
{
    if (!manager)
        manager = new QNetworkAccessManager(this);
    return manager;
}

void TAlpacaRequests::Get(const QNetworkRequest &request, QObject *owner, TAnswer answer)
{
    Track(Manager()->get(request), owner, std::move(answer));
}

void TAlpacaRequests::Put(QNetworkRequest request, const QByteArray &form, QObject *owner, TAnswer answer)
{
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    Track(Manager()->put(request, form), owner, std::move(answer));
}

void TAlpacaRequests::Track(QNetworkReply *reply, QObject *owner, TAnswer answer)
{
    // First the bookkeeping, then the answer; the reply is freed after both.
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // Removed before the answer runs, so IsIdle is already true while the last answer is
        // handled.
        underWay.remove(reply);
        reply->deleteLater();
        if (released && underWay.isEmpty())
            deleteLater();
    });
    // With owner as the context, its destruction cuts this connection alone; the bookkeeping still
    // frees the reply.
    underWay.insert(reply, connect(reply, &QNetworkReply::finished, owner,
                                   [reply, answer = std::move(answer)] { answer(reply); }));
}

void TAlpacaRequests::AbortAll()
{
    // Emptied first, so the loop walks a separate copy.
    const auto replies = std::exchange(underWay, {});
    for (auto it = replies.begin(); it != replies.end(); ++it) {
        // Unanswered: the abort's own end reaches neither side.
        disconnect(it.key(), nullptr, this, nullptr);
        disconnect(it.value());
        it.key()->abort();
        it.key()->deleteLater();
    }
}

void TAlpacaRequests::Release()
{
    released = true;
    // Kept alive past its owner while requests are under way; the
    // application frees it at the latest.
    setParent(QCoreApplication::instance());
    // With nothing under way, no finished signal will come to trigger the deletion in Track.
    if (underWay.isEmpty())
        deleteLater();
}
