// The Alpaca protocol's rules without sockets: parameters from a query or a
// form, the client's ids, and the bytes of the answer's envelope.

#include "AlpacaProtocol.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

class tst_AlpacaProtocol : public QObject
{
    Q_OBJECT

private slots:
    void parameters_data();
    void parameters();
    void numbers_data();
    void numbers();
    void envelope_data();
    void envelope();
};

// A row's method also decides where its text goes: the query for GET, the body for PUT. The rows
// come in pairs where the two differ, as with the casing of keys.
void tst_AlpacaProtocol::parameters_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("name");
    // The value found, or "<none>"; "<400>" when the call is refused.
    QTest::addColumn<QString>("value");
    // 0 stands for a call that carries no transaction id the server recognises.
    QTest::addColumn<uint>("clientTransactionId");

    QTest::newRow("GET exact") << QByteArray("GET") << QByteArray("Position=5&ClientTransactionID=3") << "Position" << "5" << 3u;
    QTest::newRow("GET other casing") << QByteArray("GET") << QByteArray("pOsItIoN=5&clienttransactionid=3") << "Position" << "5" << 3u;
    QTest::newRow("PUT exact") << QByteArray("PUT") << QByteArray("Position=5&ClientTransactionID=3") << "Position" << "5" << 3u;
    // PUT keys count only in their exact case, so neither the position nor the id is found, and
    // the id stays 0 without an error.
    QTest::newRow("PUT other casing") << QByteArray("PUT") << QByteArray("position=5&clienttransactionid=3") << "Position" << "<none>" << 0u;
    QTest::newRow("plus is a space") << QByteArray("PUT") << QByteArray("Action=a+b") << "Action" << "a b" << 0u;
    QTest::newRow("escaped plus") << QByteArray("PUT") << QByteArray("Action=a%2Bb") << "Action" << "a+b" << 0u;
    QTest::newRow("escapes") << QByteArray("PUT") << QByteArray("Action=%C3%A9t%C3%A9%20") << "Action" << QString::fromUtf8("été ") << 0u;
    QTest::newRow("empty value") << QByteArray("PUT") << QByteArray("Action=") << "Action" << "" << 0u;
    QTest::newRow("key alone") << QByteArray("PUT") << QByteArray("Action") << "Action" << "" << 0u;
    QTest::newRow("first of two") << QByteArray("PUT") << QByteArray("Action=1&Action=2") << "Action" << "1" << 0u;
    QTest::newRow("empty pairs") << QByteArray("PUT") << QByteArray("&&Action=1&") << "Action" << "1" << 0u;
    QTest::newRow("client id negative") << QByteArray("GET") << QByteArray("ClientID=-1") << "ClientID" << "<400>" << 0u;
    // The plus decodes to a space, and " 5" is refused rather than trimmed to 5.
    QTest::newRow("client id spaces") << QByteArray("GET") << QByteArray("ClientID=+5") << "ClientID" << "<400>" << 0u;
    QTest::newRow("client id empty") << QByteArray("PUT") << QByteArray("ClientID=") << "ClientID" << "<400>" << 0u;
    // 4294967296 is one more than 32 unsigned bits hold. The ids are checked while parsing, so the
    // call is refused whatever name the row looks up.
    QTest::newRow("transaction id too big") << QByteArray("GET") << QByteArray("ClientTransactionID=4294967296") << "x" << "<400>" << 0u;
    QTest::newRow("transaction id largest") << QByteArray("GET") << QByteArray("ClientTransactionID=4294967295") << "x" << "<none>" << 4294967295u;
    // In a PUT this key is not the client's id at all, so its bad value is not looked at; the same
    // text under "ClientID" would be refused.
    QTest::newRow("wrongly cased bad id ignored in PUT") << QByteArray("PUT") << QByteArray("clientid=abc") << "x" << "<none>" << 0u;
}

void tst_AlpacaProtocol::parameters()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, text);
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(uint, clientTransactionId);
    TAlpacaRequest request;
    request.method = method;
    (method == "GET" ? request.query : request.body) = text;
    QString error;
    const std::optional<TAlpacaProtocol::TCall> call = TAlpacaProtocol::ParseCall(request, &error);
    // A refused call has to come with a reason as well as without a result; there is nothing to
    // look up after that.
    if (value == QLatin1String("<400>")) {
        QVERIFY(!call);
        QVERIFY(!error.isEmpty());
        return;
    }
    QVERIFY2(call, qPrintable(error));
    const std::optional<QString> found = call->Value(name);
    // The placeholder keeps a missing parameter apart from one that is there but empty.
    QCOMPARE(found.value_or(QStringLiteral("<none>")), value);
    QCOMPARE(call->ClientTransactionId(), clientTransactionId);
}

void tst_AlpacaProtocol::numbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("value");
    QTest::newRow("zero") << "0" << true << 0;
    QTest::newRow("negative") << "-50" << true << -50;
    QTest::newRow("plus") << "+7" << true << 7;
    // The four rows from here stand on both sides of the limits of 32 signed bits that can be
    // tested by one step: 2147483647 passes and 2147483648 does not.
    QTest::newRow("largest") << "2147483647" << true << INT32_MAX;
    QTest::newRow("smallest") << "-2147483648" << true << INT32_MIN;
    QTest::newRow("too large") << "2147483648" << false << 0;
    QTest::newRow("decimal") << "1.5" << false << 0;
    QTest::newRow("letters") << "asduio6fghZZ" << false << 0;
    QTest::newRow("space") << "1 2" << false << 0;
    QTest::newRow("sign alone") << "-" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
}

void tst_AlpacaProtocol::numbers()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, value);
    const std::optional<qint32> v = TAlpacaProtocol::ParseInteger(text);
    // Whether there is a number is compared first; the value is read only when both sides agree
    // that there is one.
    QCOMPARE(v.has_value(), valid);
    if (valid)
        QCOMPARE(*v, value);
}

// The expected JSON is compared byte for byte, so the order of the keys and the lack of spaces are
// part of what is tested. Value comes first where there is one.
void tst_AlpacaProtocol::envelope_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("hasValue");
    QTest::addColumn<int>("errorNumber");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("no value") << QJsonValue() << false << 0 << QString()
                              << QByteArray(R"({"ClientTransactionID":7,"ServerTransactionID":1,"ErrorNumber":0,"ErrorMessage":""})");
    QTest::newRow("integer") << QJsonValue(1234) << true << 0 << QString()
                             << QByteArray(R"({"Value":1234,"ClientTransactionID":7,"ServerTransactionID":1,"ErrorNumber":0,"ErrorMessage":""})");
    QTest::newRow("decimal point") << QJsonValue(-3.25) << true << 0 << QString()
                                   << QByteArray(R"({"Value":-3.25,"ClientTransactionID":7,"ServerTransactionID":1,"ErrorNumber":0,"ErrorMessage":""})");
    QTest::newRow("list") << QJsonValue(QJsonArray{1}) << true << 0 << QString()
                          << QByteArray(R"({"Value":[1],"ClientTransactionID":7,"ServerTransactionID":1,"ErrorNumber":0,"ErrorMessage":""})");
    // 0x407 is written as decimal 1031, and the quotes and the line break in the message have to
    // be escaped to keep the JSON valid.
    QTest::newRow("error with quotes") << QJsonValue() << false << 0x407 << QStringLiteral("not \"connected\"\n")
                                       << QByteArray(R"({"ClientTransactionID":7,"ServerTransactionID":1,"ErrorNumber":1031,"ErrorMessage":"not \"connected\"\n"})");
}

void tst_AlpacaProtocol::envelope()
{
    QFETCH(QJsonValue, value);
    QFETCH(bool, hasValue);
    QFETCH(int, errorNumber);
    QFETCH(QString, message);
    QFETCH(QByteArray, json);
    TAlpacaRequest request;
    request.method = "GET";
    request.query = "ClientTransactionID=7";
    QString error;
    const auto call = TAlpacaProtocol::ParseCall(request, &error);
    QVERIFY(call);
    // A new object for each row, so that its first answer carries ServerTransactionID 1 as the
    // expected bytes have it.
    TAlpacaProtocol protocol;
    // Without a value the key is left out altogether; passing a null value instead would be a
    // different call.
    const TAlpacaResponse r = protocol.Answer(*call, hasValue ? std::optional<QJsonValue>(value) : std::nullopt, errorNumber, message);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.contentType, QByteArray("application/json"));
    QCOMPARE(r.body, json);
    // The server's numbers count up.
    QVERIFY(protocol.Answer(*call, std::nullopt).body.contains("\"ServerTransactionID\":2,"));
}

// Nothing here needs a display, so a core application does.
QTEST_GUILESS_MAIN(tst_AlpacaProtocol)
#include "tst_alpacaprotocol.moc"
