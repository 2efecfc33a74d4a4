/*
 * Collects wire log messages by swapping in a process-wide Qt message handler. That handler is a
 * plain function, so Take finds the capturing object through one shared pointer, set before the
 * handler goes in and cleared after it comes out.
 */
#include "WireLogCapture.h"

#include <QLoggingCategory>

namespace {

TWireLogCapture *active = nullptr;

} // namespace

TWireLogCapture::TWireLogCapture(const QString &rules)
{
    active = this;
    previous = qInstallMessageHandler(&TWireLogCapture::Take);
    QLoggingCategory::setFilterRules(rules);
}

TWireLogCapture::~TWireLogCapture()
{
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(previous);
    active = nullptr;
}

void TWireLogCapture::Take(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (active && context.category && qstrcmp(context.category, "mirelto.wire") == 0)
        active->lines.append(text);
    else if (active && active->previous)
        active->previous(type, context, text);
}
