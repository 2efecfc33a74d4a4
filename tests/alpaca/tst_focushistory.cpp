// A focuser's history file: lines appended across restarts, bounded by
// leaving out the oldest nights, a torn last line cut off, a file that is
// not ours left as it is, a folder that cannot be written; and the server
// that keeps serving when its folder cannot be written, and says so.

#include "AlpacaFocuser.h"
#include "AlpacaServerProcess.h"
#include "FocusHistoryRecorder.h"
#include "FocusHistory.h"
#include "SimulatorProcess.h"
#include "TTempCompensation.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using TEntry = TFocusHistory::TEntry;
using TEntries = std::vector<TEntry>;
using TSource = TFocusHistory::TSource;
// QTest keeps the cells of a data table as QVariant, so a vector of entries can only be a column,
// and be fetched by QFETCH, once it is declared here.
Q_DECLARE_METATYPE(TEntries)

namespace {

// Leaves move at its default, which Add and Text take as a sample. An empty temperature stands for
// a focuser without a sensor.
TEntry Sample(qint64 time, std::optional<double> temperature, qint64 position)
{
    TEntry e;
    e.time = time;
    e.temperature = temperature;
    e.position = position;
    return e;
}

// The end of the move goes into position, the same field a sample uses, so that field is the place
// after the entry for both kinds.
TEntry Move(qint64 time, TSource source, qint64 from, qint64 to)
{
    TEntry e;
    e.time = time;
    e.move = true;
    e.source = source;
    e.from = from;
    e.position = to;
    return e;
}

// Lets the tables give entries as plain data: the history has one call for samples and one for
// moves, and the entry's move flag chooses between them.
void Add(TFocusHistory &history, const TEntry &e)
{
    if (e.move)
        history.AddMove(e.time, e.source, e.from, e.position);
    else
        history.AddSample(e.time, e.temperature, e.position);
}

QString Text(const TEntry &e)
{
    if (e.move)
        return QStringLiteral("M %1 %2 %3 %4").arg(e.time).arg(TFocusHistory::SourceName(e.source)).arg(e.from).arg(e.position);
    return QStringLiteral("S %1 %2 %3").arg(e.time).arg(e.temperature ? QString::number(*e.temperature) : QStringLiteral("-")).arg(e.position);
}

QStringList Texts(const TEntries &entries)
{
    QStringList out;
    for (const TEntry &e : entries)
        out.append(Text(e));
    return out;
}

// The marker for a file that cannot be opened keeps a missing file apart from an empty one, which
// gives an empty array.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Replaces whatever the file held, since WriteOnly alone truncates. It is true only if the file
// could be opened and took all the bytes.
bool Write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// 18:00 local time on day k after a fixed date, in the night that starts at
// that day's noon.
qint64 Evening(int k, int minutes = 0)
{
    // The day is added to the date before the time is set, so each evening is 18:00 local time
    // even when the clocks change in between. The minutes are then real elapsed time: the largest
    // value used, 719, ends near six in the morning, still before the noon that ends the night.
    return QDateTime(QDate(2026, 10, 1).addDays(k), QTime(18, 0)).addSecs(qint64(minutes) * 60).toMSecsSinceEpoch();
}

// The first line of each history file, with its end. The expected contents below are built on it.
const QByteArray Head = QByteArray(TFocusHistory::Header) + '\n';

} // namespace

// QTest runs each test once for every row that the slot of the same name ending in _data fills in.
// The class has no fields, and a test that needs a folder makes its own temporary one, so tests
// share nothing and can run alone or in any order.
class tst_FocusHistory : public QObject
{
    Q_OBJECT

private slots:
    void appended_data();
    void appended();
    void bounded_data();
    void bounded();
    void tornLastLine_data();
    void tornLastLine();
    void fileNotOurs_data();
    void fileNotOurs();
    void folderNotWritable_data();
    void folderNotWritable();
    void nightsRunNoonToNoon_data();
    void nightsRunNoonToNoon();
    void focusPoints_data();
    void focusPoints();
    void fitOfTheNight_data();
    void fitOfTheNight();
    void theFitTakesTheNewestPoints();
    void correctionsAreRecorded_data();
    void correctionsAreRecorded();
    void aClientsMoveEndsACorrection();
    void aMoveNotTakenIsNotRecorded();
    void aGoToThroughTheActionEndsACorrection();
    void theCoreFitsTheHistorysPoints_data();
    void theCoreFitsTheHistorysPoints();
    void serverServesWithoutItsFolder();
    void serverRecordsSamplesAndMoves();
};

void tst_FocusHistory::appended_data()
{
    QTest::addColumn<TEntries>("first");
    QTest::addColumn<TEntries>("second");
    QTest::addColumn<QByteArray>("file");

    // Temperatures are written with two decimals: 12.5 becomes 12.50 and 11.754 becomes 11.75.
    QTest::newRow("samples") << TEntries{Sample(1000, 12.5, 500), Sample(61000, 12.25, 500)}
                             << TEntries{Sample(121000, 11.754, 520)}
                             << Head + "S 1000 12.50 500\nS 61000 12.25 500\nS 121000 11.75 520\n";
    // With no sensor a dash takes the temperature's place, so the line keeps its number of fields.
    QTest::newRow("no sensor") << TEntries{Sample(1000, std::nullopt, 0)} << TEntries{Sample(2000, std::nullopt, 7)}
                               << Head + "S 1000 - 0\nS 2000 - 7\n";
    QTest::newRow("moves of a client and of compensation")
        << TEntries{Move(1000, TSource::Client, 0, 15000), Sample(2000, -3.5, 15000)}
        << TEntries{Move(3000, TSource::Compensation, 15000, 14988)}
        << Head + "M 1000 client 0 15000\nS 2000 -3.50 15000\nM 3000 compensation 15000 14988\n";
    // The file is opened twice before it gets its first entry, and must still have its header just
    // once.
    QTest::newRow("nothing the first time") << TEntries{} << TEntries{Sample(5, 0.0, 1)} << Head + "S 5 0.00 1\n";
}

// Opens the same folder three times: to write the first entries, to read them back and append the
// second ones, and to read everything again. Bytes are checked as well as entries, since a
// rewritten file could give the same entries.
void tst_FocusHistory::appended()
{
    QFETCH(TEntries, first);
    QFETCH(TEntries, second);
    QFETCH(QByteArray, file);
    QTemporaryDir dir;
    TEntries all = first;
    {
        // The inner scope ends this history before the file is read and opened again, as the end
        // of a program would.
        TFocusHistory history(dir.path(), 0);
        QCOMPARE(history.LastError(), QString());
        for (const TEntry &e : first)
            Add(history, e);
    }
    const QByteArray before = ReadAll(dir.filePath(QStringLiteral("FocusHistory.log")));
    {
        // A restart: the earlier lines are read, and kept as they were.
        TFocusHistory history(dir.path(), 0);
        // Compared without rounding, so the entries in a row's first column must have no more than
        // two decimals. A finer value such as 11.754 belongs in the second column, which is
        // rounded before it is compared.
        QCOMPARE(Texts(history.Entries(0, LLONG_MAX)), Texts(first));
        for (const TEntry &e : second) {
            Add(history, e);
            all.push_back(e);
        }
        QCOMPARE(history.LastError(), QString());
    }
    const QByteArray after = ReadAll(dir.filePath(QStringLiteral("FocusHistory.log")));
    // The old bytes must still be the start of the file: the second opening adds to it and changes
    // nothing already there.
    QVERIFY2(after.startsWith(before), after.constData());
    QCOMPARE(after, file);
    const TFocusHistory again(dir.path(), 0);
    // What was written is read back the way it was given (to the 1/100 °C).
    TEntries rounded = all;
    // The same rounding as in the file: 11.754 * 100 is 1175.4, rounded to 1175, which gives
    // 11.75.
    for (TEntry &e : rounded)
        if (e.temperature)
            e.temperature = std::round(*e.temperature * 100) / 100;
    QCOMPARE(Texts(again.Entries(0, LLONG_MAX)), Texts(rounded));
    // Another focuser's history is a file of its own.
    const TFocusHistory other(dir.path(), 1);
    // The second argument is the focuser's number. Number 1 must not see the lines of number 0
    // though both share a folder.
    QVERIFY(other.Entries(0, LLONG_MAX).empty());
    QCOMPARE(QFileInfo(other.FilePath()).fileName(), QStringLiteral("FocusHistory-1.log"));
}

void tst_FocusHistory::bounded_data()
{
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<int>("nights");
    QTest::addColumn<int>("samplesPerNight");
    // The bound when the file is opened again (0: the same).
    QTest::addColumn<qint64>("reopenBound");

    QTest::newRow("two months of minutes in a megabyte") << TFocusHistory::DefaultMaxBytes << 60 << 720 << qint64(0);
    // A sample line here takes about 28 bytes, so 240 entries come to some 6700 bytes and the
    // bound of 4000 is reached several nights before the end.
    QTest::newRow("a few nights in a small file") << qint64(4000) << 12 << 20 << qint64(0);
    // No older night can go here, so the night itself must be cut: 200 lines are about 5600 bytes
    // against a bound of 1500.
    QTest::newRow("one night larger than the bound") << qint64(1500) << 1 << 200 << qint64(0);
    // The 1200 entries take about 34000 bytes, well under the first bound, so nothing is left out
    // until the file is opened again with 6000.
    QTest::newRow("a smaller bound at the next start") << qint64(100000) << 20 << 60 << qint64(6000);
}

// Writes nights of entries while watching the size of the file after each one, then opens it again
// and checks that what is left is the newest part, cut between nights, and neither over the bound
// nor much smaller than it had to be.
void tst_FocusHistory::bounded()
{
    QFETCH(qint64, maxBytes);
    QFETCH(int, nights);
    QFETCH(int, samplesPerNight);
    QFETCH(qint64, reopenBound);
    QTemporaryDir dir;
    TEntries all;
    // Taken after every entry, not at the end only, so a file that outgrows the bound for a moment
    // and shrinks again is noticed.
    qint64 largest = 0;
    // The smallest size once the file has first been over three quarters
    // of the bound: leaving out stops there.
    qint64 smallest = LLONG_MAX;
    {
        TFocusHistory history(dir.path(), 0, maxBytes);
        for (int k = 0; k < nights; ++k) {
            for (int i = 0; i < samplesPerNight; ++i) {
                // Minutes 7, 57, 107 and so on are moves, so both kinds of line are counted and
                // left out. Even the shortest night, of 20 entries, has one.
                const TEntry e = i % 50 == 7 ? Move(Evening(k, i), TSource::Client, 1000 + i, 1100 + i)
                                             : Sample(Evening(k, i), 15.0 - i * 0.01, 10000 + k * 100 + i);
                Add(history, e);
                all.push_back(e);
                const qint64 now = QFileInfo(history.FilePath()).size();
                // largest does not include this entry yet, so sizes count from the entry after the
                // one that passed the mark. With a bound of 4000 the mark is 3000. Without this
                // condition the small sizes of a file still filling up would be taken for the
                // result of leaving out.
                if (largest > maxBytes * 3 / 4)
                    smallest = std::min(smallest, now);
                largest = std::max(largest, now);
            }
        }
        QCOMPARE(history.LastError(), QString());
    }
    QVERIFY2(largest <= maxBytes, qPrintable(QString::number(largest)));
    // The second opening may have a bound of its own; the file must fit it at once, before any
    // entry is added.
    const qint64 bound = reopenBound > 0 ? reopenBound : maxBytes;
    const TFocusHistory history(dir.path(), 0, bound);
    QCOMPARE(history.LastError(), QString());
    const qint64 size = QFileInfo(history.FilePath()).size();
    QVERIFY2(size <= bound, qPrintable(QString::number(size)));
    // Something is kept, and the newest entries are what is kept, in order.
    const QStringList kept = Texts(history.Entries(0, LLONG_MAX));
    QVERIFY(!kept.isEmpty());
    const QStringList everything = Texts(all);
    // As many entries as were kept, taken from the end of all that were added: a gap, a changed
    // order or a missing newest entry would show as a difference.
    QCOMPARE(kept, everything.mid(everything.size() - kept.size()));
    // Whole nights go, the oldest first: what is kept starts a night and
    // holds the newest night whole, unless that night alone is larger than
    // the bound.
    const TEntries keptEntries = history.Entries(0, LLONG_MAX);
    const qint64 night = TFocusHistory::NightStart(keptEntries.front().time);
    // The first entry added in the night that the kept part starts with. If the kept part starts
    // with any other entry, that night was cut in the middle.
    const auto firstOfItsNight = std::find_if(all.begin(), all.end(), [&](const TEntry &e) {
        return TFocusHistory::NightStart(e.time) == night;
    });
    if (nights > 1) {
        QCOMPARE(Text(keptEntries.front()), Text(*firstOfItsNight));
        QVERIFY2(kept.size() >= samplesPerNight, qPrintable(QString::number(kept.size())));
    }
    // Not more than needed: the file is within a night (a line, for one
    // night) of three quarters of the bound, where leaving out stops.
    const qint64 nightBytes = nights > 1 ? size * samplesPerNight / kept.size() : 64;
    QVERIFY2(size > bound * 3 / 4 - 2 * nightBytes, qPrintable(QStringLiteral("%1 of %2").arg(size).arg(bound)));
    // Measured during the first opening, so it is held against maxBytes and not against the bound
    // of the second one. It stays at LLONG_MAX, and is not checked, when the file never passed
    // three quarters of maxBytes, as in the row with the smaller bound at the next start.
    if (smallest < LLONG_MAX)
        QVERIFY2(smallest > maxBytes * 3 / 4 - 2 * nightBytes, qPrintable(QStringLiteral("%1 of %2").arg(smallest).arg(maxBytes)));
}

void tst_FocusHistory::tornLastLine_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("entries");
    // The file once a sample has been added.
    QTest::addColumn<QByteArray>("after");

    // The line that the test's own sample makes. In each row it must start on a line of its own,
    // never glued to the torn rest before it.
    const QByteArray added = "S 9000 18.00 42\n";
    // The torn line is gone from the file and from the entries; the whole line before it stays in
    // both.
    QTest::newRow("torn sample") << Head + "S 1000 20.00 5\nS 2000 20.0" << QStringList{"S 1000 20 5"}
                                 << Head + "S 1000 20.00 5\n" + added;
    // Without its end a number may be a shorter number, that parses.
    QTest::newRow("torn position that reads as a number")
        << Head + "S 1000 20.00 5\nS 2000 20.00 15" << QStringList{"S 1000 20 5"} << Head + "S 1000 20.00 5\n" + added;
    QTest::newRow("torn move") << Head + "M 1000 client 0 10\nM 2000 compen" << QStringList{"M 1000 client 0 10"}
                               << Head + "M 1000 client 0 10\n" + added;
    // A beginning of the header without its end counts as a torn file of ours, which gets a whole
    // header. In fileNotOurs a single line without an end that does not begin like the header is
    // left alone.
    QTest::newRow("torn header") << QByteArray("MIRELTO focus his") << QStringList{} << Head + added;
    QTest::newRow("empty file") << QByteArray() << QStringList{} << Head + added;
    // Lines that have their end but cannot be read give no entry, yet their bytes stay in the
    // file: only a last line without an end is cut off.
    QTest::newRow("a garbled line within is skipped")
        << Head + "S 1000 20.00 5\nS x y z\n\xff\xfe\nS 3000 19.00 7\n" << QStringList{"S 1000 20 5", "S 3000 19 7"}
        << Head + "S 1000 20.00 5\nS x y z\n\xff\xfe\nS 3000 19.00 7\n" + added;
}

// Puts the damaged file in place, opens it, adds one sample and compares the bytes. Opening it
// once more shows that the repaired file reads well, with the new sample after the old entries.
void tst_FocusHistory::tornLastLine()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, after);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("FocusHistory.log"));
    QVERIFY(Write(path, content));
    {
        TFocusHistory history(dir.path(), 0);
        // A torn line is repaired without an error, unlike a file that is not ours.
        QCOMPARE(history.LastError(), QString());
        QCOMPARE(Texts(history.Entries(0, LLONG_MAX)), entries);
        history.AddSample(9000, 18.0, 42);
    }
    QCOMPARE(ReadAll(path), after);
    const TFocusHistory again(dir.path(), 0);
    QCOMPARE(Texts(again.Entries(0, LLONG_MAX)), entries + QStringList{"S 9000 18 42"});
}

void tst_FocusHistory::fileNotOurs_data()
{
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("text") << QByteArray("my notes of the night\nseeing 2\"\n");
    // The length is given because the bytes contain zeros, at which QByteArray would otherwise
    // stop: 8 bytes of signature, 4 of length and 4 of name make 16.
    QTest::newRow("binary") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // A header that differs in its number only is not ours either, although the line after it
    // would parse. Appending to it could spoil a file this code does not know how to write.
    QTest::newRow("a later version") << QByteArray("MIRELTO focus history 2\nS 1000 20.00 5\n");
    QTest::newRow("one line, no end") << QByteArray("{\"nights\": []}");
}

void tst_FocusHistory::fileNotOurs()
{
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("FocusHistory.log"));
    QVERIFY(Write(path, content));
    // A bound of 200 bytes, small enough for the few entries below to pass it: written as lines,
    // they would take about 340 bytes.
    TFocusHistory history(dir.path(), 0, 200);
    QVERIFY2(history.LastError().contains(QStringLiteral("is not a focus history")), qPrintable(history.LastError()));
    QVERIFY(history.LastError().contains(path));
    QVERIFY(history.Entries(0, LLONG_MAX).empty());
    // Kept in memory, bound included; the file untouched, nothing beside it.
    for (int i = 0; i < 20; ++i)
        history.AddSample(1000 * i, 20.0, i);
    history.AddMove(30000, TSource::Client, 19, 40);
    QCOMPARE(ReadAll(path), content);
    // Hidden files are listed too, so a temporary or renamed copy left in the folder would be
    // found.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"FocusHistory.log"});
    const QStringList kept = Texts(history.Entries(0, LLONG_MAX));
    QVERIFY(!kept.isEmpty());
    // 20 samples and a move were added; fewer must be left, with the move, the newest, among them.
    QVERIFY(kept.size() < 21);
    QCOMPARE(kept.last(), QStringLiteral("M 30000 client 19 40"));
}

void tst_FocusHistory::folderNotWritable_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("why");

    // The test makes "file" a plain file, so no folder can be created below it.
    QTest::newRow("under a file") << QStringLiteral("file/history") << QStringLiteral("cannot be made");
    // Here the folder itself is fine, but a folder stands where the log belongs, so it is the
    // opening of the file that fails, and the message must name the file.
    QTest::newRow("the file is a folder") << QStringLiteral("folder") << QStringLiteral("FocusHistory.log");
    // Read-only for root too.
    QTest::newRow("read-only file system") << QStringLiteral("/proc/mirelto-history") << QStringLiteral("cannot be made");
}

// Whatever keeps the file from being written, the history reports it and goes on in memory, and
// its entries, ranges and JSON answer as they would with a file.
void tst_FocusHistory::folderNotWritable()
{
    QFETCH(QString, folder);
    QFETCH(QString, why);
    QTemporaryDir dir;
    QVERIFY(Write(dir.filePath(QStringLiteral("file")), "x"));
    // mkpath makes every part of the path a folder, including the last, which has the log file's
    // name.
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("folder/FocusHistory.log")));
    // QDir::filePath returns an absolute path as it is, so the row under /proc is not moved into
    // the temporary folder.
    const QString path = QDir(dir.path()).filePath(folder);
    TFocusHistory history(path, 0);
    QVERIFY2(history.LastError().contains(QStringLiteral("memory only")), qPrintable(history.LastError()));
    QVERIFY2(history.LastError().contains(why), qPrintable(history.LastError()));
    history.AddSample(1000, 3.0, 10);
    history.AddMove(2000, TSource::Compensation, 10, 12);
    QCOMPARE(Texts(history.Entries(0, LLONG_MAX)), (QStringList{"S 1000 3 10", "M 2000 compensation 10 12"}));
    // The range leaves out the sample at 1000, which is before 1500. The JSON below asks for 0 to
    // 1500 and so gets the sample without the move at 2000.
    QCOMPARE(Texts(history.Entries(1500, 2500)), QStringList{"M 2000 compensation 10 12"});
    const QJsonObject json = history.Json(0, 1500);
    QCOMPARE(json.value(QStringLiteral("Samples")).toArray(), (QJsonArray{QJsonArray{1000, 3.0, 10}}));
    QCOMPARE(json.value(QStringLiteral("Moves")).toArray(), QJsonArray());
    // The answer carries the same message, so whoever asks for the history learns that it is not
    // being saved.
    QCOMPARE(json.value(QStringLiteral("Error")).toString(), history.LastError());
}

void tst_FocusHistory::nightsRunNoonToNoon_data()
{
    QTest::addColumn<QDateTime>("at");
    QTest::addColumn<QDateTime>("night");

    const QDate d(2026, 11, 20);
    QTest::newRow("evening") << QDateTime(d, QTime(21, 30)) << QDateTime(d, QTime(12, 0));
    QTest::newRow("after midnight") << QDateTime(d.addDays(1), QTime(3, 15)) << QDateTime(d, QTime(12, 0));
    // One second earlier than the row below and still the night before: the night changes at noon,
    // not at midnight.
    QTest::newRow("just before noon") << QDateTime(d.addDays(1), QTime(11, 59, 59)) << QDateTime(d, QTime(12, 0));
    // Noon itself belongs to the night it starts.
    QTest::newRow("noon") << QDateTime(d, QTime(12, 0)) << QDateTime(d, QTime(12, 0));
}

void tst_FocusHistory::nightsRunNoonToNoon()
{
    QFETCH(QDateTime, at);
    QFETCH(QDateTime, night);
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(TFocusHistory::NightStart(at.toMSecsSinceEpoch())), night);
}

void tst_FocusHistory::focusPoints_data()
{
    QTest::addColumn<TEntries>("entries");
    // Each point as "temperature position seconds held".
    QTest::addColumn<QStringList>("points");

    const qint64 m = 60 * 1000;
    // A stay at one place: one sample a minute, the first a minute after at and none at that
    // moment itself. A stay of n minutes therefore spans only n - 1 minutes between its first and
    // last samples.
    const auto held = [&](qint64 at, int minutes, qint64 position, double t0, double step = 0.0) {
        TEntries e;
        for (int i = 1; i <= minutes; ++i)
            e.push_back(Sample(at + i * m, t0 + step * i, position));
        return e;
    };
    const auto join = [](std::initializer_list<TEntries> parts) {
        TEntries all;
        for (const TEntries &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // The five minutes run from the first sample to the one 300 seconds later, both included. That
    // is six samples, 9.9 down to 9.4, with an average of 9.65. The four after them, colder still,
    // do not count.
    QTest::newRow("kept ten minutes, the average of the first five")
        << join({{Move(0, TSource::Client, 0, 500)}, held(0, 10, 500, 10.0, -0.1)}) << QStringList{"9.65 500 300"};
    // Four samples span three minutes, less than the five a point needs.
    QTest::newRow("kept too short") << join({{Move(0, TSource::Client, 0, 500)}, held(0, 4, 500, 10.0)}) << QStringList{};
    // The sample at 30 seconds was taken at 250, on the way to 500. Its 30 degrees would have
    // pulled the average well above 8.
    QTest::newRow("the samples on the way are not the place")
        << join({{Move(0, TSource::Client, 0, 500), Sample(m / 2, 30.0, 250)}, held(0, 6, 500, 8.0)})
        << QStringList{"8 500 300"};
    // Time counts from the first sample at the target. Those are at minutes 2 to 6, four minutes
    // apart; counted from the sample on the way, at minute 1, it would have been five and a point.
    QTest::newRow("the way there is not held")
        << join({{Move(0, TSource::Client, 0, 500), Sample(m, 30.0, 250)}, held(m, 5, 500, 8.0)}) << QStringList{};
    // The position changes to 520 with no move recorded. The point already made stays as it was,
    // and the new place, held as long, makes none.
    QTest::newRow("what it reads later is not the focus")
        << join({{Move(0, TSource::Client, 0, 500)}, held(0, 6, 500, 8.0), held(6 * m, 6, 520, 2.0)})
        << QStringList{"8 500 300"};
    QTest::newRow("a correction makes no point of its own")
        << join({{Move(0, TSource::Client, 0, 500)}, held(0, 6, 500, 8.0), {Move(7 * m, TSource::Compensation, 500, 510)},
                 held(7 * m, 10, 510, 2.0)})
        << QStringList{"8 500 300"};
    // The samples at minutes 1 to 3 read 8 degrees and those at 4 to 6 read 9, so the average over
    // the five minutes is 8.5. The position is 500, the one the client chose, not the 510 of the
    // correction.
    QTest::newRow("a correction during the stay does not end it")
        << join({{Move(0, TSource::Client, 0, 500)}, held(0, 3, 500, 8.0), {Move(3 * m + m / 2, TSource::Compensation, 500, 510)},
                 held(3 * m, 4, 510, 9.0)})
        << QStringList{"8.5 500 300"};
    // The stay spans eight minutes, but without a temperature there is nothing to average and no
    // point.
    QTest::newRow("no sensor") << join({{Move(0, TSource::Client, 0, 500)}, {Sample(m, std::nullopt, 500)},
                                        {Sample(9 * m, std::nullopt, 500)}})
                               << QStringList{};
    // The samples run from minute 1 to minute 7, enough for a point if the second move were
    // ignored. Each stay taken alone spans two minutes only.
    QTest::newRow("a client's move to the same place starts again")
        << join({{Move(0, TSource::Client, 0, 500)}, held(0, 3, 500, 8.0), {Move(4 * m, TSource::Client, 500, 500)},
                 held(4 * m, 3, 500, 8.0)})
        << QStringList{};
    // The first target, 500, is never reached, so the first move gives nothing. The stay at 100
    // starts with the sample at minute 3.
    QTest::newRow("a move before it arrives")
        << join({{Move(0, TSource::Client, 0, 500), Sample(m, 9.0, 300), Move(2 * m, TSource::Client, 300, 100)},
                 held(2 * m, 8, 100, 4.0)})
        << QStringList{"4 100 300"};
}

void tst_FocusHistory::focusPoints()
{
    QFETCH(TEntries, entries);
    QFETCH(QStringList, points);
    QTemporaryDir dir;
    TFocusHistory history(dir.path(), 0);
    for (const TEntry &e : entries)
        Add(history, e);
    QStringList found;
    // Rounded to three decimals, because an average of steps of 0.1 is not exactly 9.65 in binary.
    for (const TCoefficientFit::TFocusPoint &p : history.FocusPoints(0, LLONG_MAX))
        found.append(QStringLiteral("%1 %2 %3").arg(std::round(p.temperature * 1000) / 1000).arg(p.position).arg(p.heldSeconds));
    QCOMPARE(found, points);
    QCOMPARE(history.Json(0, LLONG_MAX).value(QStringLiteral("Points")).toArray().size(), points.size());
}

void tst_FocusHistory::fitOfTheNight_data()
{
    QTest::addColumn<int>("refocusings");
    QTest::addColumn<double>("coefficient");
    QTest::addColumn<bool>("ok");

    QTest::newRow("a night of refocusing") << 10 << -12.5 << true;
    QTest::newRow("outward as it cools") << 8 << 30.0 << true;
    // The points are found and counted even so; the answer then gives a reason instead of a
    // coefficient.
    QTest::newRow("too few") << 3 << -12.5 << false;
}

void tst_FocusHistory::fitOfTheNight()
{
    QFETCH(int, refocusings);
    QFETCH(double, coefficient);
    QFETCH(bool, ok);
    QTemporaryDir dir;
    TFocusHistory history(dir.path(), 0);
    // The tube cools from 14 to 6 degrees; each refocusing finds the line's
    // position and keeps it 20 minutes.
    qint64 position = 20000;
    const qint64 m = 60 * 1000;
    for (int k = 0; k < refocusings; ++k) {
        // The divisor is the number of steps between refocusings, held at 1 or more so that a row
        // with a single refocusing would not divide by zero. With 10 refocusings each step is 8 /
        // 9, about 0.89 degrees.
        const double t = 14.0 - 8.0 * k / std::max(1, refocusings - 1);
        // At the last refocusing, 6 degrees, a coefficient of -12.5 gives 20000 + 100 = 20100, and
        // 30 gives 20000 - 240 = 19760.
        const qint64 to = qint64(std::lround(20000 + coefficient * (t - 14.0)));
        history.AddMove(k * 30 * m, TSource::Client, position, to);
        position = to;
        // A sample a minute for 20 minutes, then ten minutes without any until the next move, so
        // each refocusing makes a point and the stays never overlap.
        for (int i = 1; i <= 20; ++i)
            history.AddSample(k * 30 * m + i * m, t, position);
    }
    const QJsonObject fit = history.Json(0, LLONG_MAX).value(QStringLiteral("Fit")).toObject();
    QCOMPARE(fit.value(QStringLiteral("Ok")).toBool(), ok);
    QCOMPARE(fit.value(QStringLiteral("Points")).toInt(), refocusings);
    // The positions were rounded to whole numbers, so the line is met closely and not exactly:
    // five percent of -12.5 allows 0.625 either way.
    if (ok)
        QVERIFY2(std::abs(fit.value(QStringLiteral("Coefficient")).toDouble() - coefficient) < std::abs(coefficient) * 0.05,
                 qPrintable(QString::number(fit.value(QStringLiteral("Coefficient")).toDouble())));
    else
        QVERIFY(!fit.value(QStringLiteral("Why")).toString().isEmpty());
}

void tst_FocusHistory::theFitTakesTheNewestPoints()
{
    // Weeks of refocusing: the fit, whose cost grows with the square of its
    // points, takes the newest the core keeps. The oldest were found
    // at a warmth the newest never saw, so the span tells which were taken.
    QTemporaryDir dir;
    TFocusHistory history(dir.path(), 0);
    const qint64 m = 60 * 1000;
    const int older = 20;
    // Twenty refocusings more than the fit takes, so exactly the older ones have to be left out.
    const int count = int(TTempCompensation::MaxFocusPoints) + older;
    for (int k = 0; k < count; ++k) {
        // The newest go evenly from 10 to 12 degrees, a span of 2.0. A single one of the older, at
        // 25 degrees, would make the span 15.
        const double t = k < older ? 25.0 : 10.0 + 2.0 * (k - older) / (count - older - 1);
        const qint64 to = qint64(std::lround(20000 - 12.5 * (t - 14.0)));
        history.AddMove(k * 10 * m, TSource::Client, 0, to);
        // Six samples a minute apart span the five minutes that make a point, and the next move
        // comes at minute 10.
        for (int i = 1; i <= 6; ++i)
            history.AddSample(k * 10 * m + i * m, t, to);
    }
    const QJsonObject json = history.Json(0, LLONG_MAX);
    // The list of points is not cut: it has all of them, while the fit counts only those it took.
    QCOMPARE(json.value(QStringLiteral("Points")).toArray().size(), count);
    const QJsonObject fit = json.value(QStringLiteral("Fit")).toObject();
    QCOMPARE(fit.value(QStringLiteral("Points")).toInt(), int(TTempCompensation::MaxFocusPoints));
    QVERIFY2(std::abs(fit.value(QStringLiteral("Range")).toDouble() - 2.0) < 1e-6,
             qPrintable(QString::number(fit.value(QStringLiteral("Range")).toDouble())));
}

void tst_FocusHistory::correctionsAreRecorded_data()
{
    QTest::addColumn<bool>("reversed");
    QTest::addColumn<double>("coefficient");

    // Colder: the focus comes in (the positions a client sees go down),
    // whichever way the motor turns.
    QTest::newRow("inward as it cools") << false << 400.0;
    QTest::newRow("inward as it cools, reversed") << true << 400.0;
    QTest::newRow("outward as it cools") << false << -400.0;
}

void tst_FocusHistory::correctionsAreRecorded()
{
    QFETCH(bool, reversed);
    QFETCH(double, coefficient);
    QTemporaryDir dir;
    const QString temperatureFile = dir.filePath(QStringLiteral("temperature"));
    // The simulator reads its temperature from this file, so the test cools the focuser later by
    // writing a lower number into it.
    QVERIFY(Write(temperatureFile, "20.00\n"));
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--position"), QStringLiteral("50000"), QStringLiteral("--temperature-file"), temperatureFile}),
             qPrintable(sim.ErrorString()));
    TAlpacaFocuser focuser;
    TMotionSettings settings;
    settings.maxPosition = 100000;
    settings.reversed = reversed;
    settings.compensationCoefficient = coefficient;
    focuser.SetSettings(settings);
    // Declared after the focuser it watches, so it is destroyed first. It is there before Connect
    // and misses nothing of the connection.
    TFocusHistoryRecorder recorder(dir.path(), 0, focuser);
    // An empty text means success, so the variable has to start with something else, or the wait
    // below would pass before the answer has come. The other tests that connect do the same.
    QString error = QStringLiteral("<not yet>");
    focuser.Connect(sim.LinkPath(), [&](const QString &e) { error = e; });
    QTRY_COMPARE_WITH_TIMEOUT(error, QString(), 15000);
    bool on = false;
    // The answer is awaited so that compensation is on before the client's move, which is then the
    // reference for the corrections.
    focuser.SetTempCompensation(true, [&](const QString &) { on = true; });
    QTRY_VERIFY(on);
    const qint64 from = focuser.Position();
    // A client's move first: a client's, and the new reference.
    focuser.Move(from + 1000);
    QTRY_VERIFY_WITH_TIMEOUT(!focuser.IsMoving() && focuser.Position() == from + 1000, 15000);
    QVERIFY(Write(temperatureFile, "19.00\n"));
    const auto corrections = [&] {
        std::vector<TEntry> out;
        for (const TEntry &e : recorder.History().Entries(0, LLONG_MAX))
            if (e.move && e.source == TSource::Compensation)
                out.push_back(e);
        return out;
    };
    // The correction comes from the focuser in its own time after the temperature has changed, so
    // the wait is long.
    QTRY_VERIFY_WITH_TIMEOUT(!corrections().empty(), 60000);
    const TEntry first = corrections().front();
    QCOMPARE(first.from, from + 1000);
    // Only the direction is checked, not the size: one degree colder lowers the position when the
    // coefficient is positive and raises it when it is negative, with the motor reversed or not.
    QVERIFY2(coefficient > 0 ? first.position < first.from : first.position > first.from, qPrintable(Text(first)));
    // Recorded where it ended, as a client reads the position.
    QTRY_VERIFY_WITH_TIMEOUT(!focuser.IsMoving(), 15000);
    // Read again after the motor has stopped, since another correction may have been recorded
    // after the first. The last one is the one that ends at the present position.
    const std::vector<TEntry> all = corrections();
    QCOMPARE(all.back().position, focuser.Position());
    const TEntries entries = recorder.History().Entries(0, LLONG_MAX);
    const auto clientMoves = std::count_if(entries.begin(), entries.end(), [](const TEntry &e) { return e.move && e.source == TSource::Client; });
    // Exactly the one move asked for above: no correction may be recorded as a client's as well.
    QCOMPARE(clientMoves, 1);
    QVERIFY(ReadAll(recorder.History().FilePath()).contains(" compensation " + QByteArray::number(from + 1000) + ' '));
}

// Interrupts a running correction with a client's move in the other direction, and checks that
// this gives two entries, in order, that meet where the one took over from the other.
void tst_FocusHistory::aClientsMoveEndsACorrection()
{
    // A slow motor and a large coefficient: corrections take their time.
    QTemporaryDir dir;
    const QString temperatureFile = dir.filePath(QStringLiteral("temperature"));
    QVERIFY(Write(temperatureFile, "20.00\n"));
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--position"), QStringLiteral("50000"), QStringLiteral("--speed"), QStringLiteral("40"),
                        QStringLiteral("--temperature-file"), temperatureFile}),
             qPrintable(sim.ErrorString()));
    TAlpacaFocuser focuser;
    TMotionSettings settings;
    settings.maxPosition = 100000;
    settings.compensationCoefficient = TTempCompensation::MaxCoefficient;
    focuser.SetSettings(settings);
    TFocusHistoryRecorder recorder(dir.path(), 0, focuser);
    QString error = QStringLiteral("<not yet>");
    focuser.Connect(sim.LinkPath(), [&](const QString &e) { error = e; });
    QTRY_COMPARE_WITH_TIMEOUT(error, QString(), 15000);
    focuser.SetTempCompensation(true);
    QVERIFY(Write(temperatureFile, "19.00\n"));
    // A correction under way (no client has moved it): a client moves it.
    QTRY_VERIFY_WITH_TIMEOUT(focuser.IsMoving() && focuser.Position() < 50000, 30000);
    focuser.Move(60000);
    const auto moves = [&] {
        TEntries out;
        for (const TEntry &e : recorder.History().Entries(0, LLONG_MAX))
            if (e.move)
                out.push_back(e);
        return out;
    };
    // The correction ends where the client's move starts, long before the
    // client's move ends; both are recorded once the focuser has taken the
    // client's move, the correction's end first.
    QTRY_COMPARE_WITH_TIMEOUT(moves().size(), size_t(2), 15000);
    const TEntry correction = moves().at(0);
    const TEntry client = moves().at(1);
    QCOMPARE(client.source, TSource::Client);
    QCOMPARE(client.position, qint64(60000));
    QCOMPARE(correction.source, TSource::Compensation);
    // The place where the simulator started, as nothing had moved the focuser before the
    // correction.
    QCOMPARE(correction.from, qint64(50000));
    QVERIFY2(correction.position < 50000, qPrintable(Text(correction)));
    // The two places need not be equal to the step; up to 40 apart is accepted.
    QVERIFY2(std::abs(client.from - correction.position) <= 40, qPrintable(Text(client) + " / " + Text(correction)));
    // Still on the way to 60000: the client's entry did not wait for the end of the move.
    QVERIFY(focuser.IsMoving());
}

void tst_FocusHistory::aMoveNotTakenIsNotRecorded()
{
    // A move asked for just as the focuser is let go: connected when asked,
    // no longer when the focuser's turn comes.
    QTemporaryDir dir;
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--position"), QStringLiteral("50000")}), qPrintable(sim.ErrorString()));
    TAlpacaFocuser focuser;
    TMotionSettings settings;
    settings.maxPosition = 100000;
    focuser.SetSettings(settings);
    TFocusHistoryRecorder recorder(dir.path(), 0, focuser);
    QString error = QStringLiteral("<not yet>");
    focuser.Connect(sim.LinkPath(), [&](const QString &e) { error = e; });
    QTRY_COMPARE_WITH_TIMEOUT(error, QString(), 15000);
    // Only asked for here: Connected is still true on the next line, so the move below is accepted
    // first and refused when its turn comes.
    focuser.Disconnect({});
    QVERIFY(focuser.Connected());
    // Set back, because the successful connection left it empty and the wait below must see the
    // answer to the move.
    error = QStringLiteral("<not yet>");
    focuser.Move(60000, [&](const QString &e) { error = e; });
    QTRY_VERIFY_WITH_TIMEOUT(error != QStringLiteral("<not yet>"), 15000);
    QVERIFY(!error.isEmpty());
    QTRY_VERIFY(!focuser.Connected());
    TEntries moves;
    for (const TEntry &e : recorder.History().Entries(0, LLONG_MAX))
        if (e.move)
            moves.push_back(e);
    // Samples may have been recorded while it was connected, so only moves are looked at.
    // Comparing texts shows any that should not be there.
    QCOMPARE(Texts(moves), QStringList{});
}

void tst_FocusHistory::aGoToThroughTheActionEndsACorrection()
{
    // As a client's move does, when it comes as the focuser's own command
    // (the manager or the INDI driver through the server).
    QTemporaryDir dir;
    const QString temperatureFile = dir.filePath(QStringLiteral("temperature"));
    QVERIFY(Write(temperatureFile, "20.00\n"));
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--position"), QStringLiteral("50000"), QStringLiteral("--speed"), QStringLiteral("40"),
                        QStringLiteral("--temperature-file"), temperatureFile}),
             qPrintable(sim.ErrorString()));
    TAlpacaFocuser focuser;
    TMotionSettings settings;
    settings.maxPosition = 100000;
    settings.compensationCoefficient = TTempCompensation::MaxCoefficient;
    focuser.SetSettings(settings);
    TFocusHistoryRecorder recorder(dir.path(), 0, focuser);
    QString error = QStringLiteral("<not yet>");
    focuser.Connect(sim.LinkPath(), [&](const QString &e) { error = e; });
    QTRY_COMPARE_WITH_TIMEOUT(error, QString(), 15000);
    focuser.SetTempCompensation(true);
    QVERIFY(Write(temperatureFile, "19.00\n"));
    QTRY_VERIFY_WITH_TIMEOUT(focuser.IsMoving() && focuser.Position() < 50000, 30000);
    // The same target as in aClientsMoveEndsACorrection, but as the text of the focuser's command,
    // parsed first as Command takes both the parsed form and the text.
    const std::optional<FocuserProtocol::TParsedCommand> command = FocuserProtocol::ParseCommand("#GT60000!");
    QVERIFY(command);
    bool answered = false;
    focuser.Command(*command, QStringLiteral("#GT60000!"), [&](const TAlpacaFocuser::TCommandAnswer &) { answered = true; });
    QTRY_VERIFY_WITH_TIMEOUT(answered, 15000);
    const auto moves = [&] {
        TEntries out;
        for (const TEntry &e : recorder.History().Entries(0, LLONG_MAX))
            if (e.move)
                out.push_back(e);
        return out;
    };
    // The correction ends where the client's move took over, long before
    // that move ends (and is recorded).
    QTRY_COMPARE_WITH_TIMEOUT(moves().size(), size_t(1), 15000);
    const TEntry correction = moves().at(0);
    QCOMPARE(correction.source, TSource::Compensation);
    QCOMPARE(correction.from, qint64(50000));
    QVERIFY2(correction.position < 50000, qPrintable(Text(correction)));
    QVERIFY(focuser.IsMoving());
}

void tst_FocusHistory::theCoreFitsTheHistorysPoints_data()
{
    QTest::addColumn<int>("recent");
    QTest::addColumn<int>("older");

    QTest::newRow("today's") << 6 << 0;
    // The recorder's history has all seven points, but the core may only use the four of the last
    // day.
    QTest::newRow("yesterday's are left out") << 4 << 3;
}

void tst_FocusHistory::theCoreFitsTheHistorysPoints()
{
    QFETCH(int, recent);
    QFETCH(int, older);
    // A history of refocusings before this start: in the last hours, and
    // a day and more ago.
    QTemporaryDir dir;
    const qint64 m = 60 * 1000;
    // The real clock, because the core counts its last day back from now. Fixed dates would make
    // every point an old one.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        TFocusHistory history(dir.path(), 0);
        // One refocusing, a degree colder for each k: k = 3 gives 11 degrees and position 20060.
        // Its six samples span the five minutes that make a point.
        const auto refocus = [&](qint64 at, int k) {
            const double t = 14.0 - k;
            history.AddMove(at, TSource::Client, 0, qint64(20000 - 20 * (t - 14.0)));
            for (int i = 1; i <= 6; ++i)
                history.AddSample(at + i * m, t, qint64(20000 - 20 * (t - 14.0)));
        };
        // Starting 30 hours ago and ten minutes apart, the three of them end more than 29 hours
        // ago, clearly outside the last day.
        for (int k = 0; k < older; ++k)
            refocus(now - 30 * 3600 * 1000 + k * 10 * m, k);
        // Starting three hours ago, six of them end about two hours ago, so no entry lies in the
        // future.
        for (int k = 0; k < recent; ++k)
            refocus(now - 3 * 3600 * 1000 + k * 10 * m, k);
    }
    TAlpacaFocuser focuser;
    TFocusHistoryRecorder recorder(dir.path(), 0, focuser);
    // The inner scope above has ended the history that wrote the file, and the recorder has to
    // read it as after a restart.
    QCOMPARE(int(recorder.History().FocusPoints(0, LLONG_MAX).size()), recent + older);
    // The core's suggestion rests on the last day's points, connected or
    // not.
    QTRY_COMPARE_WITH_TIMEOUT(focuser.State().focusPoints, recent, 10000);
}

void tst_FocusHistory::serverServesWithoutItsFolder()
{
    QTemporaryDir dir;
    QVERIFY(Write(dir.filePath(QStringLiteral("file")), "x"));
    TSimulatorProcess sim;
    QVERIFY2(sim.Start(), qPrintable(sim.ErrorString()));
    TAlpacaServerProcess server;
    // The settings folder lies below a plain file and so cannot be made. The server must start all
    // the same.
    QVERIFY2(server.Start(sim.LinkPath(), {QStringLiteral("--settings-dir"), dir.filePath(QStringLiteral("file/state"))}),
             qPrintable(server.ErrorString()));
    // Connecting a client works as if the folder were there.
    QCOMPARE(server.Call("PUT", "/api/v1/focuser/0/connected", "Connected=true").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QCOMPARE(server.Call("GET", "/api/v1/focuser/0/connected").Member(QStringLiteral("Value")).toBool(), true);
    // It says so, in its log and on its page, and keeps the night in memory.
    QString log;
    // The output is gathered over the tries, so a message that arrives in two parts is still
    // found.
    QTRY_VERIFY_WITH_TIMEOUT((log += server.StandardError()).contains(QStringLiteral("focus history is kept in memory only")), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!server.Call("GET", "/setup/v1/focuser/0/history").json.object().value(QStringLiteral("Samples")).toArray().isEmpty(),
                             15000);
    const QJsonObject history = server.Call("GET", "/setup/v1/focuser/0/history").json.object();
    QVERIFY2(history.value(QStringLiteral("Error")).toString().contains(QStringLiteral("cannot be made")),
             qPrintable(history.value(QStringLiteral("Error")).toString()));
}

// Follows one connection from its first sample through a move by the standard call, a go-to
// command and a jog, each starting where the one before it ended, and reads each back over HTTP.
void tst_FocusHistory::serverRecordsSamplesAndMoves()
{
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--position"), QStringLiteral("300"), QStringLiteral("--temperature"), QStringLiteral("7.25")}),
             qPrintable(sim.ErrorString()));
    QTemporaryDir dir;
    TAlpacaServerProcess server;
    QVERIFY2(server.Start(sim.LinkPath(), {QStringLiteral("--settings-dir"), dir.path()}), qPrintable(server.ErrorString()));
    QCOMPARE(server.Call("PUT", "/api/v1/focuser/0/connected", "Connected=true").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    // The first sample of a connection is taken once its temperature is
    // known.
    QTRY_COMPARE_WITH_TIMEOUT(server.Call("GET", "/setup/v1/focuser/0/history?hours=1").json.object().value(QStringLiteral("Samples")).toArray().size(),
                              1, 15000);
    const QJsonArray sample = server.Call("GET", "/setup/v1/focuser/0/history?hours=1").json.object().value(QStringLiteral("Samples")).toArray().at(0).toArray();
    // A sample is an array of time, temperature and position.
    QCOMPARE(sample.at(1).toDouble(), 7.25);
    QCOMPARE(sample.at(2).toInt(), 300);
    QCOMPARE(server.Call("PUT", "/api/v1/focuser/0/move", "Position=1200").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    // Recorded once the focuser has taken it.
    QTRY_COMPARE_WITH_TIMEOUT(
        server.Call("GET", "/setup/v1/focuser/0/history?nights=2").json.object().value(QStringLiteral("Moves")).toArray().size(), 1, 15000);
    const QJsonObject history = server.Call("GET", "/setup/v1/focuser/0/history?nights=2").json.object();
    QCOMPARE(history.value(QStringLiteral("Moves")).toArray().size(), 1);
    // A move is an array of time, source, start and end.
    const QJsonArray move = history.value(QStringLiteral("Moves")).toArray().at(0).toArray();
    QCOMPARE(move.at(1).toString(), QStringLiteral("client"));
    QCOMPARE(move.at(2).toInt(), 300);
    QCOMPARE(move.at(3).toInt(), 1200);
    QVERIFY(history.value(QStringLiteral("Error")).toString().isEmpty());
    // In the file, for the next start.
    QTRY_VERIFY_WITH_TIMEOUT(ReadAll(dir.filePath(QStringLiteral("FocusHistory.log"))).contains(" client 300 1200\n"), 5000);
    // A client's move through the action (the manager or the INDI driver
    // through the server): recorded where it ended.
    QCOMPARE(server.WaitStill(), 1200);
    // The # and ! around the command are percent-encoded in the form's body, as %23 and %21.
    QCOMPARE(server.Call("PUT", "/api/v1/focuser/0/action", "Action=MireltoCommand&Parameters=%23GT2500%21").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(server.Call("GET", "/setup/v1/focuser/0/history?hours=1").json.object().value(QStringLiteral("Moves")).toArray().size(), 2, 15000);
    // The time is not known beforehand, so it is taken from the answer itself; what is really
    // compared is the source, the start and the end.
    QCOMPARE(server.Call("GET", "/setup/v1/focuser/0/history?hours=1").json.object().value(QStringLiteral("Moves")).toArray().at(1).toArray(),
             (QJsonArray{server.Call("GET", "/setup/v1/focuser/0/history?hours=1").json.object().value(QStringLiteral("Moves")).toArray().at(1).toArray().at(0),
                         QStringLiteral("client"), 1200, 2500}));
    // A jog is a client's move too, recorded where the motor was stopped.
    QCOMPARE(server.WaitStill(), 2500);
    QCOMPARE(server.Call("PUT", "/api/v1/focuser/0/action", "Action=MireltoCommand&Parameters=%23FI%21").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    // The jog has no target, so the test lets it run at least 100 beyond its start before it sends
    // the stop.
    QTRY_VERIFY_WITH_TIMEOUT(server.Call("GET", "/api/v1/focuser/0/position").Member(QStringLiteral("Value")).toInt() > 2600, 15000);
    QCOMPARE(server.Call("PUT", "/api/v1/focuser/0/action", "Action=MireltoCommand&Parameters=%23MF%21").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    // Where the motor comes to rest is not known beforehand, so the position read here is the end
    // that the recorded jog must have.
    const int stopped = server.WaitStill();
    QVERIFY2(stopped > 2600, qPrintable(QString::number(stopped)));
    QTRY_COMPARE_WITH_TIMEOUT(server.Call("GET", "/setup/v1/focuser/0/history?hours=1").json.object().value(QStringLiteral("Moves")).toArray().size(), 3, 15000);
    const QJsonArray jog = server.Call("GET", "/setup/v1/focuser/0/history?hours=1").json.object().value(QStringLiteral("Moves")).toArray().at(2).toArray();
    QCOMPARE(jog, (QJsonArray{jog.at(0), QStringLiteral("client"), 2500, stopped}));
    // Ranges out of bounds are refused.
    for (const char *query : {"hours=0", "hours=73", "nights=0", "nights=61", "hours=x"})
        QCOMPARE(server.Call("GET", QByteArray("/setup/v1/focuser/0/history?") + query).status, 400);
}

// Gives the tests an application without a window system: the waits need its event loop but no
// display. The include after it brings in the moc output for the Q_OBJECT class, which is declared
// in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_FocusHistory)
#include "tst_focushistory.moc"
