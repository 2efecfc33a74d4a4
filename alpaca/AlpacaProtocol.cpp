/*
 * Turns request parameters into values and results into responses. ParseCall picks the query or
 * the body, has DecodeForm split it and checks the two client numbers; the other parameters stay
 * text, to be fetched with Value and converted with the Parse functions, which return nothing for
 * text they do not accept. Answer puts a result or an error into the JSON envelope, echoing the
 * client's transaction number and drawing a new one from lastServerTransactionId, while PlainText
 * and BadRequest make answers without that envelope.
 */
#include "AlpacaProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// The first header of that name wins. A missing header and an empty one both give an empty array.
QByteArray TAlpacaRequest::Header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return QByteArray();
}

// No value means the parameter is absent; one sent without content gives an empty string. Of
// duplicates, the first counts.
std::optional<QString> TAlpacaProtocol::TCall::Value(const QString &name) const
{
    const Qt::CaseSensitivity cs = exactKeys ? Qt::CaseSensitive : Qt::CaseInsensitive;
    for (const auto &p : params)
        if (p.first.compare(name, cs) == 0)
            return p.second;
    return std::nullopt;
}

QList<QPair<QString, QString>> TAlpacaProtocol::DecodeForm(const QByteArray &text)
{
    // QUrlQuery leaves "+" alone; forms send a space as "+", and a real "+"
    // as "%2B", so "+" is turned into a space before the percent-decoding.
    const auto decode = [](QByteArray part) {
        part.replace('+', ' ');
        return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
    };
    QList<QPair<QString, QString>> pairs;
    // Split first, decoded after, so that encoded separators stay inside their value: "a=1%262&b"
    // gives a with "1&2" and b with an empty string.
    for (const QByteArray &item : text.split('&')) {
        if (item.isEmpty())
            continue;
        // Only the first "=" separates: "a=b=c" is the name a with the value "b=c".
        const qsizetype eq = item.indexOf('=');
        if (eq < 0)
            pairs.append({decode(item), QString()});
        else
            pairs.append({decode(item.left(eq)), decode(item.mid(eq + 1))});
    }
    return pairs;
}

std::optional<quint32> TAlpacaProtocol::ParseUnsigned(const QString &text)
{
    // Ten digits are enough for the largest value, 4294967295, and keep the conversion far from
    // overflowing 64 bits.
    if (text.isEmpty() || text.size() > 10)
        return std::nullopt;
    // Checked by hand because toULongLong would also take a sign or surrounding spaces.
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok);
    if (!ok || v > 0xFFFFFFFFull)
        return std::nullopt;
    return quint32(v);
}

std::optional<qint32> TAlpacaProtocol::ParseInteger(const QString &text)
{
    QStringView digits(text);
    bool negative = false;
    if (!digits.isEmpty() && (digits.front() == QLatin1Char('-') || digits.front() == QLatin1Char('+'))) {
        negative = digits.front() == QLatin1Char('-');
        digits = digits.mid(1);
    }
    // Also refuses a sign standing alone. The limit counts digits without the sign.
    if (digits.isEmpty() || digits.size() > 10)
        return std::nullopt;
    for (const QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    const qlonglong magnitude = digits.toLongLong();
    // The sign is applied in 64 bits before the range check, so "-2147483648" is accepted although
    // 2147483648 by itself is refused.
    const qlonglong v = negative ? -magnitude : magnitude;
    if (v < INT32_MIN || v > INT32_MAX)
        return std::nullopt;
    return qint32(v);
}

std::optional<bool> TAlpacaProtocol::ParseBool(const QString &text)
{
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    return std::nullopt;
}

std::optional<TAlpacaProtocol::TCall> TAlpacaProtocol::ParseCall(const TAlpacaRequest &request, QString *error)
{
    TCall call;
    // A GET has its parameters in the query and their names match in any case; the other methods
    // have them in the body, with names matched exactly.
    call.exactKeys = request.method != "GET";
    call.params = DecodeForm(call.exactKeys ? request.body : request.query);
    for (const char *name : {"ClientID", "ClientTransactionID"}) {
        const std::optional<QString> text = call.Value(QLatin1String(name));
        // A number that was not sent is no error: the call keeps its default. One that was sent
        // but cannot be read fails the whole call, and only then is error written.
        if (!text)
            continue;
        const std::optional<quint32> v = ParseUnsigned(*text);
        if (!v) {
            *error = QStringLiteral("%1 must be an unsigned 32-bit integer, not \"%2\".").arg(QLatin1String(name), *text);
            return std::nullopt;
        }
        (qstrcmp(name, "ClientID") == 0 ? call.clientId : call.clientTransactionId) = *v;
    }
    return call;
}

quint32 TAlpacaProtocol::NextServerTransactionId()
{
    // After 4294967295 the unsigned counter wraps to 0, which is skipped, so the number given out
    // is at least 1.
    if (++lastServerTransactionId == 0)
        lastServerTransactionId = 1;
    return lastServerTransactionId;
}

QByteArray TAlpacaProtocol::JsonText(const QJsonValue &value)
{
    // QJsonDocument writes arrays and objects only: a scalar is written as
    // the one element of an array and taken out again.
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    // The number 5 becomes "[5]", and dropping the first and last character leaves "5".
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

TAlpacaResponse TAlpacaProtocol::Answer(const TCall &call, const std::optional<QJsonValue> &value, int errorNumber,
                                        const QString &errorMessage)
{
    // Written by hand so that the members come in the standard's order.
    QByteArray json = "{";
    // Without a value the member is left out altogether, whereas a JSON null is written as null.
    if (value)
        json += "\"Value\":" + JsonText(*value) + ',';
    json += "\"ClientTransactionID\":" + QByteArray::number(call.clientTransactionId);
    json += ",\"ServerTransactionID\":" + QByteArray::number(NextServerTransactionId());
    json += ",\"ErrorNumber\":" + QByteArray::number(errorNumber);
    // JsonText adds the quotes and escapes the message, so quotes or line breaks in it cannot
    // break the JSON.
    json += ",\"ErrorMessage\":" + JsonText(errorMessage) + '}';
    // The HTTP status is left at its default even for an error, which the client learns from
    // ErrorNumber.
    TAlpacaResponse r;
    r.contentType = "application/json";
    r.body = json;
    return r;
}

TAlpacaResponse TAlpacaProtocol::PlainText(int status, const QString &text)
{
    TAlpacaResponse r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = text.toUtf8();
    return r;
}

TAlpacaResponse TAlpacaProtocol::BadRequest(const QString &reason)
{
    return PlainText(400, reason);
}
