/*
 * Converts a focuser's address to text and back. ServerText is the base that ItemText and
 * Description build on, and ParseItem undoes ItemText by cutting off the device number and handing
 * the rest to ParseServer. ParseServer checks the characters first, then splits host from port,
 * then checks each part. Both parsers write the address they read only after every check has
 * passed, so a failure leaves the caller's values alone.
 */
#include "AlpacaFocuserAddress.h"

#include <QHostAddress>
#include <QUrl>

QString TAlpacaFocuserAddress::ServerText(const QString &host, quint16 port)
{
    // A host name or IPv4 address holds no colon, so a colon marks IPv6, which needs brackets to
    // keep its own colons apart from the port's.
    const bool v6 = host.contains(u':');
    return (v6 ? QLatin1Char('[') + host + QLatin1Char(']') : host) + QLatin1Char(':') + QString::number(port);
}

QString TAlpacaFocuserAddress::ServerText() const
{
    return ServerText(host, port);
}

QString TAlpacaFocuserAddress::ItemText() const
{
    return ServerText() + QLatin1Char('/') + QString::number(deviceNumber);
}

QString TAlpacaFocuserAddress::Description() const
{
    const QString name = deviceName.isEmpty() ? QStringLiteral("MIRELTO focuser") : deviceName;
    return QStringLiteral("%1, focuser %2 of the Alpaca server %3").arg(name).arg(deviceNumber).arg(ServerText());
}

QString TAlpacaFocuserAddress::DeviceUrl() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    url.setPort(port);
    url.setPath(QStringLiteral("/api/v1/focuser/%1/").arg(deviceNumber));
    return url.toString(QUrl::FullyEncoded);
}

bool TAlpacaFocuserAddress::ParseServer(const QString &typed, QString *host, quint16 *port, QString *error)
{
    const QString text = typed.trimmed();
    // The reason is optional: callers that need just the verdict pass a null error.
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (text.isEmpty())
        return fail(QStringLiteral("No address was given."));
    // Only the characters of host names, IPv4 and IPv6 addresses and a port:
    // nothing that a URL would read as a scheme, a user, a path or a query.
    for (const QChar c : text) {
        const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
            || c == u'.' || c == u'-' || c == u':' || c == u'[' || c == u']';
        if (!allowed)
            return fail(QStringLiteral("\"%1\" is not a server address: give a host name or an address, "
                                       "optionally with \":port\".").arg(text));
    }
    QString hostPart = text;
    QString portPart;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return fail(QStringLiteral("\"%1\": the IPv6 address has no closing \"]\".").arg(text));
        // For "[::1]:80" the bracket closes at index 4, so the host is "::1", the rest ":80" and
        // the port text "80".
        hostPart = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':'))
                return fail(QStringLiteral("\"%1\" is not a server address.").arg(text));
            portPart = rest.mid(1);
        }
        if (QHostAddress(hostPart).protocol() != QAbstractSocket::IPv6Protocol)
            return fail(QStringLiteral("\"%1\" is not an IPv6 address.").arg(hostPart));
    } else if (text.count(u':') == 1) {
        const qsizetype colon = text.indexOf(u':');
        hostPart = text.left(colon);
        portPart = text.mid(colon + 1);
    } else if (text.count(u':') > 1) {
        // A bare IPv6 address, without a port.
        if (QHostAddress(text).protocol() != QAbstractSocket::IPv6Protocol)
            return fail(QStringLiteral("\"%1\" is not a server address.").arg(text));
    }
    // Catches texts the branches above let through, such as ":80", whose host is empty, or "a]b".
    if (hostPart.isEmpty() || hostPart.contains(u'[') || hostPart.contains(u']'))
        return fail(QStringLiteral("\"%1\" names no host.").arg(text));
    // An IPv6 address is exempt, since "::1" rightly begins with a separator.
    if (!hostPart.contains(u':') && (hostPart.startsWith(u'-') || hostPart.startsWith(u'.')))
        return fail(QStringLiteral("\"%1\" is not a host name.").arg(hostPart));
    quint16 number = DefaultPort;
    // A null port text means that no colon introduced a port, and the default stays. "host:" gives
    // an empty text that is not null, which fails as a number instead of passing for the default.
    if (!portPart.isNull()) {
        bool ok = false;
        const uint value = portPart.toUInt(&ok, 10);
        if (!ok || value < 1 || value > 65535)
            return fail(QStringLiteral("\"%1\" is not a port number (1 to 65535).").arg(portPart));
        number = quint16(value);
    }
    // Lower case makes "Server" and "server" one host, so they give the same text wherever
    // addresses are compared as text.
    if (host)
        *host = hostPart.toLower();
    if (port)
        *port = number;
    return true;
}

bool TAlpacaFocuserAddress::ParseItem(const QString &item, TAlpacaFocuserAddress *address)
{
    const qsizetype slash = item.lastIndexOf(u'/');
    // Refuses an item with no slash (-1) and one with nothing before the slash (0).
    if (slash <= 0)
        return false;
    const QString numberText = item.mid(slash + 1);
    bool ok = false;
    const int number = numberText.toInt(&ok, 10);
    // The number must read exactly as ItemText writes it: "07" parses as 7 but is refused, so each
    // focuser has one spelling.
    if (!ok || number < 0 || numberText != QString::number(number))
        return false;
    const QString server = item.left(slash);
    // An item always carries its port.
    const bool hasPort = server.startsWith(u'[') ? server.contains(QLatin1String("]:")) : server.count(u':') == 1;
    QString host;
    quint16 port = 0;
    if (!hasPort || !ParseServer(server, &host, &port, nullptr))
        return false;
    if (address) {
        *address = TAlpacaFocuserAddress();
        // The assignment above has reset the whole address, so no device name or UniqueID from an
        // earlier use remains beside the new host.
        address->host = host;
        address->port = port;
        address->deviceNumber = number;
    }
    return true;
}
