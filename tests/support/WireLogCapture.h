#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Turns the manager's wire log on for the life of the object (its logging
// category, mirelto.wire, under the rules given) and keeps its messages,
// passing every other message on. One at a time.
class TWireLogCapture
{
public:
    explicit TWireLogCapture(const QString &rules = QStringLiteral("mirelto.wire.debug=true"));
    ~TWireLogCapture();

    TWireLogCapture(const TWireLogCapture &) = delete;
    TWireLogCapture &operator=(const TWireLogCapture &) = delete;

    const QStringList &Lines() const { return lines; }
    QString Text() const { return lines.join(QLatin1Char('\n')); }

private:
    static void Take(QtMsgType type, const QMessageLogContext &context, const QString &text);

    QStringList lines;
    QtMessageHandler previous = nullptr;
};
