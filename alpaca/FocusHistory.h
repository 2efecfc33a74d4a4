#pragma once

#include "TCoefficientFit.h"

#include <QFile>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

// A focuser's history of the nights: its temperature and position about once
// a minute, and every move with who made it. Kept in a file of its own,
// FocusHistory.log (FocusHistory-<n>.log for focuser n > 0), in the server's
// state folder, one line per entry, appended as they come:
//
//     MIRELTO focus history 1
//     S <ms since 1970 UTC> <temperature in degrees C, or -> <position>
//     M <ms since 1970 UTC> client|compensation <from> <to>
//
// The history is kept in memory too, so that a folder that cannot be
// written or a file that is not ours costs the history of earlier runs, not
// the server: it goes on serving and LastError() says why nothing is kept.
// The file is bounded: past MaxBytes the oldest nights (noon to noon, local
// time) are left out, the file rewritten whole through a temporary file. A
// last line torn by a power cut is cut off when the file is opened.
class TFocusHistory
{
public:
    enum class TSource { Client, Compensation };
    struct TEntry
    {
        qint64 time = 0;
        bool move = false;
        // Samples: the temperature (none without a sensor) and position.
        std::optional<double> temperature;
        qint64 position = 0;
        // Moves: who, from where (position is where to).
        TSource source = TSource::Client;
        qint64 from = 0;
    };

    static constexpr qint64 DefaultMaxBytes = 1024 * 1024;
    static constexpr const char *Header = "MIRELTO focus history 1";

    // The folder: dir when given, else the service's state folder
    // ($STATE_DIRECTORY), else $XDG_STATE_HOME/mirelto
    // (~/.local/state/mirelto).
    static QString FolderFor(const QString &dir);
    static QString FileNameFor(int n);
    // The start of the night that msecs belongs to: the local noon before.
    static qint64 NightStart(qint64 msecs);
    static QString SourceName(TSource source);

    TFocusHistory(const QString &folder, int n, qint64 maxBytes = DefaultMaxBytes);

    QString FilePath() const { return file.fileName(); }
    // Empty, or why the history is not (or no longer) kept in the file.
    QString LastError() const { return lastError; }

    void AddSample(qint64 msecs, std::optional<double> temperature, qint64 position);
    void AddMove(qint64 msecs, TSource source, qint64 from, qint64 to);

    // The entries from from to to (inclusive), oldest first.
    std::vector<TEntry> Entries(qint64 from, qint64 to) const;
    // The focus points of the moves a client made from from to to, by the
    // core's rule (TTempCompensation): a stay starts at the first sample
    // at the client's place and lasts to the next client's move; one held
    // TTempCompensation::FocusHoldMs gives a point with the average
    // temperature of that time.
    std::vector<TCoefficientFit::TFocusPoint> FocusPoints(qint64 from, qint64 to) const;
    // The same as JSON: Samples [[time, temperature or null, position]],
    // Moves [[time, source, from, to]], Points [[time, temperature,
    // position, seconds held]] and the Fit of the points, with From, To,
    // File and Error.
    QJsonObject Json(qint64 from, qint64 to) const;

private:
    void Open();
    void Append(const TEntry &entry);
    static QByteArray Line(const TEntry &entry);
    static std::optional<TEntry> Parse(const QByteArray &line);
    // Leaves the oldest nights out until the file is back under
    // three quarters of its bound.
    void Bound();
    bool Rewrite();
    void Fail(const QString &why);

    QFile file;
    qint64 maxBytes;
    qint64 size = 0;
    bool writing = false;
    QString lastError;
    std::vector<TEntry> entries;
};
