/*
 * Keeps a focuser's samples and moves in memory and mirrors them line by line into a bounded text
 * file, then derives focus points and a temperature fit from them. The constructor opens the file
 * and reads it back through Parse; from then on AddSample and AddMove go through Append, which
 * stores the entry, writes its Line and calls Bound when the byte count passes the limit. The
 * queries read only the entries in memory, so they work the same when nothing can be written. The
 * flag writing, set by Open and Rewrite and cleared by Fail, decides whether the disk is touched
 * at all.
 */
#include "FocusHistory.h"
#include "AlpacaSettings.h"
#include "TTempCompensation.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace {

// The flag must be checked because toLongLong returns 0 for text that is not a number or does not
// fit 64 bits, and 0 is also a valid position.
std::optional<qint64> Number(const QByteArray &text)
{
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(v) : std::nullopt;
}

} // namespace

QString TFocusHistory::FolderFor(const QString &dir)
{
    return TAlpacaSettings::ServiceFolder(dir, "XDG_STATE_HOME", QStringLiteral(".local/state"));
}

QString TFocusHistory::FileNameFor(int n)
{
    return n == 0 ? QStringLiteral("FocusHistory.log") : QStringLiteral("FocusHistory-%1.log").arg(n);
}

// Noon is the border so that an evening and the morning after it count as one night: 03:00 on 5
// May gives 4 May 12:00, 22:00 on 4 May gives the same, and 12:00 sharp starts a new night.
qint64 TFocusHistory::NightStart(qint64 msecs)
{
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(msecs);
    QDate day = at.date();
    if (at.time() < QTime(12, 0))
        day = day.addDays(-1);
    return QDateTime(day, QTime(12, 0)).toMSecsSinceEpoch();
}

QString TFocusHistory::SourceName(TSource source)
{
    return source == TSource::Compensation ? QStringLiteral("compensation") : QStringLiteral("client");
}

TFocusHistory::TFocusHistory(const QString &folder, int n, qint64 bytes)
    : file(QDir(folder).filePath(FileNameFor(n)))
    , maxBytes(bytes)
{
    Open();
}

// Nothing sets writing again after this: Open runs only in the constructor, and Bound calls
// Rewrite only while writing is true. The entries stay and go on growing in memory. Callers build
// the text from errorString() before the call, since closing the file clears its error.
void TFocusHistory::Fail(const QString &why)
{
    lastError = QStringLiteral("The focus history is kept in memory only, until the server stops: %1").arg(why);
    writing = false;
    file.close();
}

void TFocusHistory::Open()
{
    const QString folder = QFileInfo(file.fileName()).absolutePath();
    if (!QDir().mkpath(folder)) {
        Fail(QStringLiteral("the folder %1 cannot be made.").arg(folder));
        return;
    }
    QByteArray content;
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            Fail(QStringLiteral("%1 cannot be read (%2).").arg(file.fileName(), file.errorString()));
            return;
        }
        content = file.readAll();
        file.close();
    }
    const qsizetype firstEnd = content.indexOf('\n');
    // A missing or empty file gives an empty first line, which every header starts with, so it
    // counts as fresh below and gets its header from Rewrite.
    const QByteArray first = content.left(firstEnd < 0 ? content.size() : firstEnd);
    // A header torn before its end is a file made just before a power cut:
    // ours, with nothing in it yet.
    const bool fresh = firstEnd < 0 && QByteArray(Header).startsWith(content);
    if (!fresh && first != Header) {
        // Someone else's file under our name, or one of a later version: it
        // is left as it is.
        lastError = QStringLiteral("The focus history is kept in memory only, until the server stops: %1 is not a focus "
                                   "history of this version, and is left as it is.")
                        .arg(file.fileName());
        // Returning with writing still false is what protects the foreign file: Append and Bound
        // then work on memory only and never reach Rewrite, which would replace it.
        return;
    }
    if (fresh) {
        entries.clear();
        if (!Rewrite())
            return;
    } else {
        // Everything after the last line's end was torn off as it was
        // written: cut off, so the next line starts on a line of its own.
        const qsizetype end = content.lastIndexOf('\n') + 1;
        // Counts the bytes in the file, including lines that Parse refuses. Those are skipped in
        // memory but stay on disk until the next Rewrite, which writes only the entries.
        size = end;
        for (qsizetype at = firstEnd + 1; at < end;) {
            const qsizetype next = content.indexOf('\n', at);
            if (const std::optional<TEntry> e = Parse(content.mid(at, next - at)))
                entries.push_back(*e);
            at = next + 1;
        }
        // Must come before the file is opened for appending, or the next entry would be joined to
        // the torn remains and both would be lost as one unreadable line.
        if (end < content.size() && !file.resize(end)) {
            Fail(QStringLiteral("the torn last line of %1 cannot be cut off (%2).").arg(file.fileName(), file.errorString()));
            return;
        }
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            Fail(QStringLiteral("%1 cannot be written (%2).").arg(file.fileName(), file.errorString()));
            return;
        }
        writing = true;
    }
    // A file written under a larger limit is cut down at once, without waiting for the next entry.
    if (size > maxBytes)
        Bound();
}

// The exact counterpart of Parse, so a change to one needs the other. Temperatures are rounded to
// two decimals here: 12.3456 is kept in full in memory but comes back as 12.35 after a restart.
// Bound also uses the length of this text to work out the file's size.
QByteArray TFocusHistory::Line(const TEntry &e)
{
    QByteArray line;
    if (e.move) {
        line = "M " + QByteArray::number(e.time) + ' ' + SourceName(e.source).toLatin1() + ' ' + QByteArray::number(e.from)
            + ' ' + QByteArray::number(e.position);
    } else {
        line = "S " + QByteArray::number(e.time) + ' '
            + (e.temperature ? QByteArray::number(*e.temperature, 'f', 2) : QByteArray("-")) + ' '
            + QByteArray::number(e.position);
    }
    return line + '\n';
}

std::optional<TFocusHistory::TEntry> TFocusHistory::Parse(const QByteArray &line)
{
    // Splitting keeps empty fields, so a doubled space changes the field count and the line is
    // refused.
    const QList<QByteArray> f = line.split(' ');
    TEntry e;
    if (f.size() == 4 && f[0] == "S") {
        const std::optional<qint64> time = Number(f[1]);
        const std::optional<qint64> position = Number(f[3]);
        if (!time || !position)
            return std::nullopt;
        if (f[2] != "-") {
            bool ok = false;
            const double t = f[2].toDouble(&ok);
            if (!ok || !std::isfinite(t))
                return std::nullopt;
            e.temperature = t;
        }
        e.time = *time;
        e.position = *position;
        return e;
    }
    if (f.size() == 5 && f[0] == "M") {
        const std::optional<qint64> time = Number(f[1]);
        const std::optional<qint64> from = Number(f[3]);
        const std::optional<qint64> to = Number(f[4]);
        if (!time || !from || !to)
            return std::nullopt;
        if (f[2] == "client")
            e.source = TSource::Client;
        else if (f[2] == "compensation")
            e.source = TSource::Compensation;
        else
            return std::nullopt;
        e.move = true;
        e.time = *time;
        e.from = *from;
        e.position = *to;
        return e;
    }
    return std::nullopt;
}

void TFocusHistory::AddSample(qint64 msecs, std::optional<double> temperature, qint64 position)
{
    TEntry e;
    e.time = msecs;
    e.temperature = temperature;
    e.position = position;
    Append(e);
}

void TFocusHistory::AddMove(qint64 msecs, TSource source, qint64 from, qint64 to)
{
    TEntry e;
    e.time = msecs;
    e.move = true;
    e.source = source;
    e.from = from;
    e.position = to;
    Append(e);
}

void TFocusHistory::Append(const TEntry &entry)
{
    // Stored before the write, so that the entry survives a failed write and is included if Bound
    // rewrites the file.
    entries.push_back(entry);
    const QByteArray line = Line(entry);
    size += line.size();
    // Flushed after each line so that an entry does not linger in the program's own buffer, where
    // a crash would lose it.
    if (writing && (file.write(line) != line.size() || !file.flush()))
        Fail(QStringLiteral("%1 cannot be written (%2).").arg(file.fileName(), file.errorString()));
    if (size > maxBytes)
        Bound();
}

void TFocusHistory::Bound()
{
    // Going down to three quarters leaves room to append, so the whole file is not rewritten for
    // every new entry. With a limit of 1000 bytes the target is 750: a header of 24 and nights of
    // 400, 300 and 350 make 1074, and dropping the oldest night leaves 674.
    const qint64 target = maxBytes * 3 / 4;
    std::vector<qint64> lengths;
    lengths.reserve(entries.size());
    qint64 total = qint64(qstrlen(Header)) + 1;
    for (const TEntry &e : entries) {
        lengths.push_back(Line(e).size());
        total += lengths.back();
    }
    // Whole nights first, the oldest first; what is left of the newest
    // night (a bound smaller than one night) from its start.
    size_t drop = 0;
    const qint64 lastNight = entries.empty() ? 0 : NightStart(entries.back().time);
    while (drop < entries.size() && total > target) {
        const qint64 night = NightStart(entries[drop].time);
        size_t end = drop;
        qint64 nightBytes = 0;
        // For an older night this takes the whole run of its entries. For the newest night the
        // condition holds only once, so each pass drops a single entry and the total is checked
        // again.
        while (end < entries.size() && (night == lastNight ? end == drop : NightStart(entries[end].time) == night)) {
            nightBytes += lengths[end];
            ++end;
        }
        total -= nightBytes;
        drop = end;
    }
    entries.erase(entries.begin(), entries.begin() + qsizetype(drop));
    size = total;
    if (writing)
        Rewrite();
}

bool TFocusHistory::Rewrite()
{
    // The append handle must be closed first, since commit puts a new file in place of the one it
    // refers to; it is reopened below on the new file. Until commit succeeds the old file stays
    // whole.
    file.close();
    QSaveFile out(file.fileName());
    QByteArray text = QByteArray(Header) + '\n';
    for (const TEntry &e : entries)
        text += Line(e);
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit()) {
        Fail(QStringLiteral("%1 cannot be written (%2).").arg(file.fileName(), out.errorString()));
        return false;
    }
    size = text.size();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        Fail(QStringLiteral("%1 cannot be written (%2).").arg(file.fileName(), file.errorString()));
        return false;
    }
    writing = true;
    return true;
}

// Tests each entry rather than stopping at the first one past the range, because nothing here
// forces the times to rise, for example when the clock is set back.
std::vector<TFocusHistory::TEntry> TFocusHistory::Entries(qint64 from, qint64 to) const
{
    std::vector<TEntry> out;
    for (const TEntry &e : entries)
        if (e.time >= from && e.time <= to)
            out.push_back(e);
    return out;
}

std::vector<TCoefficientFit::TFocusPoint> TFocusHistory::FocusPoints(qint64 from, qint64 to) const
{
    // The core's own rule, so that the points given to it are the ones it
    // would have taken: the stay starts where the client's move arrived
    // (the samples on the way are not yet the place) and only the next
    // client's move ends it; the compensation's corrections follow the
    // same focus. The point's temperature is the average of its first
    // FocusHoldMs, the temperature at which the client found the focus.
    std::vector<TCoefficientFit::TFocusPoint> points;
    for (size_t i = 0; i < entries.size(); ++i) {
        const TEntry &move = entries[i];
        if (!move.move || move.source != TSource::Client || move.time < from || move.time > to)
            continue;
        std::optional<qint64> arrived;
        double sum = 0;
        int count = 0;
        for (size_t j = i + 1; j < entries.size() && entries[j].time <= to; ++j) {
            const TEntry &e = entries[j];
            if (e.move) {
                if (e.source == TSource::Client)
                    break;
                continue;
            }
            if (!arrived) {
                // Only the arrival compares positions. Later samples count wherever they are, so a
                // compensation move does not end the stay.
                if (e.position != move.position)
                    continue;
                arrived = e.time;
            }
            // A sample without a temperature can mark the arrival but cannot complete the hold, so
            // count is at least 1 at the division below.
            if (!e.temperature)
                continue;
            sum += *e.temperature;
            ++count;
            if (e.time - *arrived >= TTempCompensation::FocusHoldMs) {
                TCoefficientFit::TFocusPoint p;
                p.temperature = sum / count;
                // The place the client chose, not the one compensation may have moved to since.
                p.position = double(move.position);
                p.unixSeconds = *arrived / 1000;
                // The time up to the sample that completed the hold, in whole seconds, not the
                // length of the whole stay.
                p.heldSeconds = (e.time - *arrived) / 1000;
                points.push_back(p);
                break;
            }
        }
    }
    return points;
}

QJsonObject TFocusHistory::Json(qint64 from, qint64 to) const
{
    QJsonArray samples;
    QJsonArray moves;
    for (const TEntry &e : entries) {
        if (e.time < from || e.time > to)
            continue;
        if (e.move)
            moves.append(QJsonArray{e.time, SourceName(e.source), e.from, e.position});
        else
            samples.append(QJsonArray{e.time, e.temperature ? QJsonValue(*e.temperature) : QJsonValue(), e.position});
    }
    const std::vector<TCoefficientFit::TFocusPoint> focusPoints = FocusPoints(from, to);
    QJsonArray points;
    // Back to milliseconds to match the other times, but with the fraction gone: an arrival at
    // 1700000000750 is sent as 1700000000000. The cast makes the product 64 bits wide.
    for (const TCoefficientFit::TFocusPoint &p : focusPoints)
        points.append(QJsonArray{qint64(p.unixSeconds) * 1000, p.temperature, p.position, qint64(p.heldSeconds)});
    // The fit's cost grows with the square of the points: the newest the
    // core keeps, as it fits them.
    const size_t fitted = std::min(focusPoints.size(), TTempCompensation::MaxFocusPoints);
    // Points still lists all the points, so it can hold more than the fit was given.
    const TCoefficientFit::TResult fit = TCoefficientFit::Fit(
        std::vector<TCoefficientFit::TFocusPoint>(focusPoints.end() - long(fitted), focusPoints.end()));
    const bool ok = fit.status == TCoefficientFit::TStatus::Ok;
    const QJsonObject fitObject{{QStringLiteral("Ok"), ok},
                             {QStringLiteral("Coefficient"), fit.coefficient},
                             {QStringLiteral("Intercept"), fit.intercept},
                             {QStringLiteral("Spread"), fit.spread},
                             {QStringLiteral("Points"), fit.points},
                             {QStringLiteral("Used"), fit.used},
                             {QStringLiteral("Range"), fit.rangeDegrees},
                             {QStringLiteral("Why"), QString::fromStdString(fit.why)}};
    return QJsonObject{{QStringLiteral("From"), from},
                       {QStringLiteral("To"), to},
                       {QStringLiteral("Samples"), samples},
                       {QStringLiteral("Moves"), moves},
                       {QStringLiteral("Points"), points},
                       {QStringLiteral("Fit"), fitObject},
                       {QStringLiteral("File"), FilePath()},
                       {QStringLiteral("Error"), lastError}};
}
