/*
 * Turns a byte stream cut at arbitrary points into a phase, a percentage and a short list of
 * messages. Feed() collects the bytes in pending, hands each finished piece to Take() and then
 * lets it look at the unfinished rest as well; Take() matches the text and updates the state that
 * the getters return.
 */
#include "FlashProgressParser.h"

#include <QRegularExpression>

namespace {

constexpr int KeptMessages = 6;

} // namespace

bool TFlashProgressParser::Feed(const QByteArray &chunk)
{
    pending += chunk;
    bool changed = false;
    for (;;) {
        const int cr = pending.indexOf('\r');
        const int lf = pending.indexOf('\n');
        int end = cr < 0 ? lf : (lf < 0 ? cr : qMin(cr, lf));
        if (end < 0)
            break;
        changed |= Take(pending.left(end), true);
        pending.remove(0, end + 1);
    }
    // A progress figure is followed by the next CR only when the next one is
    // printed: read it from the unfinished piece already.
    changed |= Take(pending, false);
    return changed;
}

// An unfinished piece can yield only a progress figure: the pattern needs the closing "%)", so a
// number cut short, such as "(12", does not match. The other texts wait for complete, or half a
// line would end up in messages.
bool TFlashProgressParser::Take(const QByteArray &piece, bool complete)
{
    static const QRegularExpression figure(QStringLiteral("^Wrote (and verified )?address 0x[0-9a-fA-F]+ "
                                                          "\\((\\d+)(?:\\.\\d+)?%\\)"));
    const QString text = QString::fromLocal8Bit(piece).trimmed();
    if (text.isEmpty())
        return false;

    const TPhase oldPhase = phase;
    const int oldPercent = percent;

    const QRegularExpressionMatch m = figure.match(text);
    if (m.hasMatch()) {
        phase = TPhase::Writing;
        verifying = m.capturedLength(1) > 0;
        // Decimals are dropped: 0.39% counts as 0.
        percent = qBound(0, m.captured(2).toInt(), 100);
        if (text.endsWith(QLatin1String("Done.")))
            phase = TPhase::Done;
    } else if (complete) {
        if (text.startsWith(QLatin1String("Erasing")))
            phase = TPhase::Erasing;
        else if (text == QLatin1String("Done."))
            phase = TPhase::Done;
        else if (text.startsWith(QLatin1String("Failed")) || text.contains(QLatin1String("rror"))
                 || text.startsWith(QLatin1String("Warning"))) {
            messages.append(text);
            while (messages.size() > KeptMessages)
                messages.removeFirst();
        }
    }
    return phase != oldPhase || percent != oldPercent;
}
