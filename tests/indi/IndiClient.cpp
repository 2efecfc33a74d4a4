/*
 * Turns an INDI server's XML stream into a growing list of finished updates that tests search by
 * index. Incoming bytes go from the socket through ReadData and the incremental reader into that
 * list; requests go out as hand-built XML through Send. Reading happens only while the event loop
 * runs, which the WaitFor calls see to. A test therefore takes Count() first, sends its request,
 * then waits from that index, so that neither a quick answer is missed nor an older update
 * mistaken for it.
 */
#include "IndiClient.h"

#include <QDeadlineTimer>
#include <QTest>

namespace {

// Also escapes double quotes, which the callers need because they put the result inside
// double-quoted attributes as well as in element text.
QByteArray Escaped(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

} // namespace

TIndiClient::TIndiClient(QObject *parent)
    : QObject(parent)
{
    // Started before any data can arrive, since every update's atMs is read from this clock.
    clock.start();
    // INDI is a stream of top-level elements, not one document: one root
    // around all of it keeps the reader happy.
    xml.addData(QByteArray("<indi>"));
    connect(&socket, &QTcpSocket::readyRead, this, &TIndiClient::ReadData);
}

bool TIndiClient::ConnectTo(quint16 port, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The server may still be starting: try until it listens.
    while (!deadline.hasExpired()) {
        // Drops what is left of the previous attempt, because a socket that is still connecting
        // refuses a new connectToHost.
        socket.abort();
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        // One attempt gets at most a second and never more than what is left: with 300 ms
        // remaining it waits 300 ms.
        if (socket.waitForConnected(int(std::min<qint64>(1000, deadline.remainingTime())))) {
            // An INDI server sends a client no property definitions until it asks for them.
            Send("<getProperties version=\"1.7\"/>\n");
            return true;
        }
        QTest::qWait(50);
    }
    return false;
}

void TIndiClient::Send(const QByteArray &bytes)
{
    socket.write(bytes);
    // Pushes the bytes out now instead of at the next turn of the event loop.
    socket.flush();
}

void TIndiClient::SetNumbers(const QString &device, const QString &property, const QMap<QString, double> &values)
{
    QByteArray out = "<newNumberVector device=\"" + Escaped(device) + "\" name=\"" + Escaped(property) + "\">";
    // Twelve significant digits keep large positions whole: 1234567 goes out as "1234567", where
    // the default six would give "1.23457e+06".
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        out += "<oneNumber name=\"" + Escaped(it.key()) + "\">" + QByteArray::number(it.value(), 'g', 12)
            + "</oneNumber>";
    Send(out + "</newNumberVector>\n");
}

void TIndiClient::SetSwitches(const QString &device, const QString &property, const QMap<QString, bool> &values)
{
    QByteArray out = "<newSwitchVector device=\"" + Escaped(device) + "\" name=\"" + Escaped(property) + "\">";
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        out += "<oneSwitch name=\"" + Escaped(it.key()) + "\">" + (it.value() ? "On" : "Off") + "</oneSwitch>";
    Send(out + "</newSwitchVector>\n");
}

void TIndiClient::SetText(const QString &device, const QString &property, const QString &element,
                          const QString &text)
{
    Send("<newTextVector device=\"" + Escaped(device) + "\" name=\"" + Escaped(property) + "\"><oneText name=\""
         + Escaped(element) + "\">" + Escaped(text) + "</oneText></newTextVector>\n");
}

// A read may end in the middle of an element, so current, inVector, member and memberText are
// fields: the next call carries on where this one stopped.
void TIndiClient::ReadData()
{
    xml.addData(socket.readAll());
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::Invalid)
            break;   // the rest of the element has not arrived yet
        const QString tag = xml.name().toString();
        if (token == QXmlStreamReader::StartElement) {
            const QXmlStreamAttributes a = xml.attributes();
            if (tag.endsWith(QLatin1String("Vector")) || tag == QLatin1String("message")
                || tag == QLatin1String("delProperty")) {
                current = TUpdate();
                // For example, "defNumberVector" gives "def" and "setNumberVector" gives "set";
                // the children, such as "defNumber", do not end in "Vector" and never get here.
                current.kind = tag.startsWith(QLatin1String("def")) ? QStringLiteral("def")
                    : tag.startsWith(QLatin1String("set"))           ? QStringLiteral("set")
                    : tag == QLatin1String("delProperty")            ? QStringLiteral("del")
                                                                     : QStringLiteral("message");
                current.device = a.value(QLatin1String("device")).toString();
                current.name = a.value(QLatin1String("name")).toString();
                current.state = a.value(QLatin1String("state")).toString();
                current.message = a.value(QLatin1String("message")).toString();
                inVector = true;
            } else if (inVector) {
                member = a.value(QLatin1String("name")).toString();
                memberText.clear();
            }
        } else if (token == QXmlStreamReader::Characters && inVector && !member.isEmpty()) {
            // Appended, because the reader may deliver one value in several pieces. The white
            // space between children is skipped, as member is empty there.
            memberText += xml.text();
        } else if (token == QXmlStreamReader::EndElement && inVector) {
            if (!member.isEmpty() && !tag.endsWith(QLatin1String("Vector"))) {
                current.values.insert(member, memberText.trimmed());
                member.clear();
            } else if (tag.endsWith(QLatin1String("Vector")) || tag == QLatin1String("message")
                       || tag == QLatin1String("delProperty")) {
                current.atMs = clock.elapsed();
                // Added only at the closing tag, so a waiting test never sees an update with half
                // its values.
                updates.append(current);
                inVector = false;
                member.clear();
            }
        }
    }
}

QList<TIndiClient::TUpdate> TIndiClient::Of(const QString &property, int from) const
{
    // Deletions and bare messages are left out, so Last still returns a property's latest values
    // after it was deleted.
    QList<TUpdate> list;
    for (int i = std::max(0, from); i < updates.size(); ++i) {
        const TUpdate &u = updates.at(i);
        if (u.name == property && (u.kind == QLatin1String("def") || u.kind == QLatin1String("set")))
            list.append(u);
    }
    return list;
}

TIndiClient::TUpdate TIndiClient::Last(const QString &property) const
{
    const QList<TUpdate> list = Of(property);
    return list.isEmpty() ? TUpdate() : list.last();
}

QStringList TIndiClient::Messages(int from) const
{
    QStringList list;
    for (int i = std::max(0, from); i < updates.size(); ++i)
        if (!updates.at(i).message.isEmpty())
            list.append(updates.at(i).message);
    return list;
}

int TIndiClient::WaitFor(const std::function<bool(const TUpdate &)> &fits, int from, int timeoutMs)
{
    // Kept across the waits, so each update is tested once. This relies on the list only ever
    // growing.
    int checked = std::max(0, from);
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        for (; checked < updates.size(); ++checked)
            if (fits(updates.at(checked)))
                return checked;
        // Checked after the scan, so updates that came in during the last wait still count, and a
        // time-out of 0 still looks through what is already there.
        if (deadline.hasExpired())
            return -1;
        QTest::qWait(5);
    }
}

int TIndiClient::WaitFor(const QString &property, const QString &state, int from, int timeoutMs)
{
    return WaitFor(
        [&](const TUpdate &u) {
            return u.name == property && u.state == state
                && (u.kind == QLatin1String("def") || u.kind == QLatin1String("set"));
        },
        from, timeoutMs);
}

bool TIndiClient::ConnectFocuser(const QString &device, int timeoutMs)
{
    // Taken before the request, so that an earlier CONNECTION update cannot pass for the answer.
    const int from = Count();
    SetSwitches(device, QStringLiteral("CONNECTION"), {{QStringLiteral("CONNECT"), true}});
    // The device's own: another driver beside it (a camera) has a CONNECTION too.
    const int at = WaitFor(
        [&](const TUpdate &u) {
            return u.device == device && u.name == QLatin1String("CONNECTION") && u.kind == QLatin1String("set")
                && u.state != QLatin1String("Busy");
        },
        from, timeoutMs);
    // Ok alone is not enough: a CONNECTION that is Ok with CONNECT off means disconnected.
    if (at < 0 || updates.at(at).state != QLatin1String("Ok")
        || updates.at(at).values.value(QStringLiteral("CONNECT")) != QLatin1String("On"))
        return false;
    // The driver reports the connection first and then defines the
    // properties of a connected focuser, the store switch last.
    return WaitFor(
               [](const TUpdate &u) {
                   return u.name == QLatin1String("MIRELTO_STORE_PARAMETERS") && u.kind == QLatin1String("def");
               },
               at, timeoutMs)
        >= 0;
}

// Alert ends the wait too, so the caller must check the state at the returned index. An index from
// before the move was requested may find the previous move's Ok.
int TIndiClient::WaitMoveEnd(int from, int timeoutMs)
{
    return WaitFor(
        [](const TUpdate &u) {
            return u.name == QLatin1String("ABS_FOCUS_POSITION") && u.kind == QLatin1String("set")
                && (u.state == QLatin1String("Ok") || u.state == QLatin1String("Alert"));
        },
        from, timeoutMs);
}
