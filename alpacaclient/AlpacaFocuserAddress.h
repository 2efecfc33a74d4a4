#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

// A MIRELTO focuser that an Alpaca server offers: where the server is, which
// of its focusers, and what the server calls it. The manager lists such a
// focuser after its COM ports and reaches it through the server's
// "MireltoCommand" action.
struct TAlpacaFocuserAddress
{
    static constexpr quint16 DefaultPort = 11111;

    QString host;           // an address or a host name, as a URL's host
    quint16 port = DefaultPort;
    int deviceNumber = 0;
    QString deviceName;     // the server's DeviceName ("MIRELTO Focuser")
    QString uniqueId;       // the server's UniqueID, empty when not known

    bool IsValid() const { return !host.isEmpty() && port != 0 && deviceNumber >= 0; }

    // "host:port" ("[v6]:port" for an IPv6 address), as a user types it.
    QString ServerText() const;
    // The port list's item: "host:port/n". Short and unique, with the
    // address first, because the closed list shows only its beginning.
    QString ItemText() const;
    // One sentence for the list's tool tip and for messages:
    // "MIRELTO Focuser, focuser 0 of the Alpaca server 192.168.1.20:11111".
    QString Description() const;
    // The base of the device's API, "http://host:port/api/v1/focuser/n/".
    QString DeviceUrl() const;

    // Reads a server address the user typed: "host", "host:port",
    // "[v6]" or "[v6]:port" (the port 11111 when none is given). Only an
    // address or host name and a port between 1 and 65535 are taken: no
    // scheme, path, user or query. False, with the reason in *error, when the
    // text is none of these.
    static bool ParseServer(const QString &text, QString *host, quint16 *port, QString *error);
    // The server text of a host and port, as ServerText writes it.
    static QString ServerText(const QString &host, quint16 port);
    // Reads an item text back ("host:port/n", the port given); false when
    // the text is not one.
    static bool ParseItem(const QString &item, TAlpacaFocuserAddress *address);
};

Q_DECLARE_METATYPE(TAlpacaFocuserAddress)
