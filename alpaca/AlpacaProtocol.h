#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

// One HTTP request as the Alpaca server sees it, free of any HTTP library:
// the routing shim fills it in, everything else (and the tests) read it.
struct TAlpacaRequest
{
    QByteArray method;       // "GET", "PUT", "POST", "OPTIONS", ...
    QString path;            // decoded path, e.g. "/api/v1/focuser/0/position"
    QByteArray query;        // the raw query string, without "?"
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;

    // The first header of that name, whatever its case; empty when absent.
    QByteArray Header(const QByteArray &name) const;
};

// One HTTP answer.
struct TAlpacaResponse
{
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    void AddHeader(const QByteArray &name, const QByteArray &value) { headers.append(qMakePair(name, value)); }
    // Close the connection once the answer is out.
    bool close = false;
};

// The Alpaca rules for requests and answers, without sockets: parameters
// from the query (GET: keys match whatever their case) or from the form body
// (PUT: keys match only as cased), the client's ids, and the JSON envelope of
// every answer with its server transaction number.
class TAlpacaProtocol
{
public:
    enum TErrorNumber {
        Ok = 0,
        NotImplemented = 0x400,
        InvalidValue = 0x401,
        ValueNotSet = 0x402,
        NotConnected = 0x407,
        InvalidOperation = 0x40B,
        ActionNotImplemented = 0x40C,
        // The focuser's own faults.
        PortFault = 0x500,
        FocuserLost = 0x501,
        CommandFailed = 0x502,
        // A change was made but could not be kept in the settings file.
        SettingsFault = 0x503,
    };

    // The parameters of one call.
    class TCall
    {
    public:
        // The value of a parameter named as the standard spells it: for GET
        // any casing of the key matches, for PUT only this one.
        std::optional<QString> Value(const QString &name) const;
        quint32 ClientId() const { return clientId; }
        quint32 ClientTransactionId() const { return clientTransactionId; }

    private:
        friend class TAlpacaProtocol;
        QList<QPair<QString, QString>> params;
        bool exactKeys = false;
        quint32 clientId = 0;
        quint32 clientTransactionId = 0;
    };

    // Form decoding (application/x-www-form-urlencoded): pairs split at "&"
    // and "=", "+" as a space, then percent-decoding, as UTF-8.
    static QList<QPair<QString, QString>> DecodeForm(const QByteArray &text);

    // The parameters of a GET (query) or PUT (form body). A ClientID or
    // ClientTransactionID that is present but not an unsigned 32-bit number
    // is refused: nullopt, with the reason for an HTTP 400 in error.
    static std::optional<TCall> ParseCall(const TAlpacaRequest &request, QString *error);

    // A strict unsigned 32-bit decimal: digits only, no sign, no spaces.
    static std::optional<quint32> ParseUnsigned(const QString &text);
    // A strict signed 32-bit decimal (an optional "-" or "+", then digits).
    static std::optional<qint32> ParseInteger(const QString &text);
    // "true" or "false" in any casing.
    static std::optional<bool> ParseBool(const QString &text);

    // The next server transaction number: 1, 2, ... and after 2^32-1 again 1.
    quint32 NextServerTransactionId();

    // The answer to a valid call: HTTP 200, JSON with Value (when given),
    // ClientTransactionID, ServerTransactionID, ErrorNumber, ErrorMessage.
    TAlpacaResponse Answer(const TCall &call, const std::optional<QJsonValue> &value, int errorNumber = Ok,
                           const QString &errorMessage = QString());
    // HTTP 400 with a plain-text reason.
    static TAlpacaResponse BadRequest(const QString &reason);
    // Any status with a plain-text reason.
    static TAlpacaResponse PlainText(int status, const QString &text);

    // JSON text of one value, compact.
    static QByteArray JsonText(const QJsonValue &value);

private:
    quint32 lastServerTransactionId = 0;
};
