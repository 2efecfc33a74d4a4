// The sparse form of a mostly flat picture: drawn back exactly, in whole or
// in part, from bytes that may lie anywhere; drawing a part never reads the
// pixels of the rest; every damaged variant refused instead of being read
// past its end; and the widget that shows one.

#include <QtTest>

#include <QPainter>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "MireltoControls.h"
#include "PlacedBytes.h"
#include "SparseBitmap.h"
#include "SparseImage.h"

namespace {

constexpr int kHeaderWords = 9;
constexpr int kRunCountWord = 7, kPixelWordsWord = 8;

// A flat ground with drawn parts of every kind: a solid block of another
// colour, an antialiased line across tile edges, noise in the last, narrower
// band and tile column.
QImage Scene(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(35, 35, 35));
    QPainter painter(&image);
    painter.fillRect(QRect(16, 16, 32, 16), QColor(211, 29, 61));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(120, 120, 120), 1.5));
    painter.drawLine(QPointF(3, size.height() / 2.0), QPointF(size.width() - 4, size.height() / 3.0));
    painter.end();
    for (int y = size.height() - 5; y < size.height(); ++y)
        for (int x = size.width() - 7; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(x * 37 % 256, y * 91 % 256, (x ^ y) % 256));
    return image;
}

QImage Noise(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb((x * 31 + y * 7) % 256, (x * y) % 256, (x + 3 * y) % 256));
    return image;
}

// What drawing `area` of `picture` gives over a magenta ground, which shows
// through wherever a pixel is missed.
QImage Drawn(const TSparseBitmap &picture, QSize size, const QRect &area)
{
    QImage out(size, QImage::Format_RGB32);
    out.fill(Qt::magenta);
    QPainter painter(&out);
    picture.Draw(painter, area);
    return out;
}

// `source` with only `area` kept, the rest magenta.
QImage Expected(const QImage &source, const QRect &area)
{
    QImage out(source.size(), QImage::Format_RGB32);
    out.fill(Qt::magenta);
    if (area.isEmpty()) // an empty source rectangle would draw the whole image
        return out;
    QPainter painter(&out);
    painter.drawImage(area.topLeft(), source.convertToFormat(QImage::Format_RGB32), area);
    return out;
}

void PutWord(QByteArray &bytes, qsizetype index, quint32 value)
{
    std::memcpy(bytes.data() + index * 4, &value, sizeof value);
}

quint32 GetWord(const QByteArray &bytes, qsizetype index)
{
    quint32 value;
    std::memcpy(&value, bytes.constData() + index * 4, sizeof value);
    return value;
}

} // namespace

class TestSparseBitmap : public QObject
{
    Q_OBJECT

private slots:
    void drawnBackExactly_data();
    void drawnBackExactly();
    void drawingAPartReadsOnlyThatPart();
    void keepsTheBytesItWasGiven();
    void damaged_data();
    void damaged();
    void widgetShowsThePicture();
    void widgetKeepsItsPictureWhenAResourceIsMissing();
};

void TestSparseBitmap::drawnBackExactly_data()
{
    QTest::addColumn<QImage>("source");
    QTest::addColumn<int>("misalignment");
    QTest::newRow("flat ground only") << Scene(QSize(40, 40)).copy(32, 0, 8, 8) << 0;
    QTest::newRow("scene, whole tiles") << Scene(QSize(64, 48)) << 0;
    QTest::newRow("scene, narrow last band and column") << Scene(QSize(101, 70)) << 0;
    QTest::newRow("scene, misaligned bytes") << Scene(QSize(101, 70)) << 2;
    QTest::newRow("noise, no flat tile") << Noise(QSize(37, 21)) << 0;
    QTest::newRow("one pixel") << Noise(QSize(1, 1)) << 0;
    QImage clear(QSize(20, 20), QImage::Format_ARGB32);
    clear.fill(qRgba(10, 200, 30, 0));
    QTest::newRow("transparency is dropped") << clear << 0;
}

void TestSparseBitmap::drawnBackExactly()
{
    QFETCH(QImage, source);
    QFETCH(int, misalignment);
    const QByteArray bytes = TSparseBitmap::Encode(source);
    QVERIFY(!bytes.isEmpty());
    TPlacedBytes placed(bytes, misalignment);
    const TSparseBitmap picture = TSparseBitmap::Wrap(placed.data(), placed.Size());
    QVERIFY(!picture.isNull());
    QCOMPARE(picture.size(), source.size());

    const QRect whole(QPoint(0, 0), source.size());
    const QImage opaque = source.convertToFormat(QImage::Format_RGB32);
    QCOMPARE(Drawn(picture, source.size(), whole), opaque);
    // Parts: inside, across tile and band edges, half outside, outside.
    for (const QRect &area : {QRect(5, 3, 20, 17), QRect(15, 15, 2, 2), QRect(-4, -4, 9, 9),
                              QRect(source.width() - 3, source.height() - 2, 10, 10),
                              QRect(source.width(), 0, 5, 5)})
        QVERIFY2(Drawn(picture, source.size(), area) == Expected(opaque, area & whole),
                 qPrintable(QStringLiteral("area %1,%2 %3x%4")
                                .arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height())));
}

// The reason for the form: a window showing the top of the picture must not
// bring the rest into memory. The pixels of every band below the drawn one
// lie on pages that are made unreadable; a read there ends the test.
void TestSparseBitmap::drawingAPartReadsOnlyThatPart()
{
    const QSize size(1000, 584);
    const QImage source = Noise(size); // every band full of detail
    const QByteArray bytes = TSparseBitmap::Encode(source);
    const long page = sysconf(_SC_PAGESIZE);
    const size_t length = (size_t(bytes.size()) + size_t(page) - 1) / size_t(page) * size_t(page);
    void *mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    QVERIFY(mapped != MAP_FAILED);
    auto *data = static_cast<uchar *>(mapped);
    std::memcpy(data, bytes.constData(), size_t(bytes.size()));

    // Where the second band's pixels begin: after the header, the band
    // table, the runs, and the first band's pixels (its runs cover the width).
    const int bands = (size.height() + TSparseBitmap::BandHeight - 1) / TSparseBitmap::BandHeight;
    const quint32 runCount = GetWord(bytes, kRunCountWord);
    const qsizetype pixelsAt = (kHeaderWords + bands + 1 + qsizetype(runCount) * 4) * 4;
    const qsizetype secondBand = pixelsAt + qsizetype(size.width()) * TSparseBitmap::BandHeight * 4;
    const size_t guardFrom = (size_t(secondBand) + size_t(page) - 1) / size_t(page) * size_t(page);
    QVERIFY(guardFrom < length);

    const TSparseBitmap picture = TSparseBitmap::Wrap(data, bytes.size());
    QVERIFY(!picture.isNull());
    QCOMPARE(mprotect(data + guardFrom, length - guardFrom, PROT_NONE), 0);
    const QRect top(0, 0, 455, TSparseBitmap::BandHeight);
    const QImage drawn = Drawn(picture, size, top);
    QCOMPARE(mprotect(data + guardFrom, length - guardFrom, PROT_READ), 0);
    QCOMPARE(drawn, Expected(source, top));
    munmap(mapped, length);
}

void TestSparseBitmap::keepsTheBytesItWasGiven()
{
    const QImage source = Scene(QSize(50, 40));
    QByteArray bytes = TSparseBitmap::Encode(source);
    const TSparseBitmap picture = TSparseBitmap::Wrap(bytes);
    QVERIFY(!picture.isNull());
    bytes.fill('\0'); // the caller's array moves to a buffer of its own
    bytes.clear();
    QCOMPARE(Drawn(picture, source.size(), QRect(QPoint(0, 0), source.size())), source);
}

void TestSparseBitmap::damaged_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray good = TSparseBitmap::Encode(Scene(QSize(40, 36)));
    QVERIFY(!TSparseBitmap::Wrap(good).isNull());
    const int bands = (36 + TSparseBitmap::BandHeight - 1) / TSparseBitmap::BandHeight;
    const qsizetype firstRun = kHeaderWords + bands + 1;
    QVERIFY(GetWord(good, kRunCountWord) >= 2); // the red block and the line at least
    QVERIFY(GetWord(good, kPixelWordsWord) > 0);
    const auto with = [&good](qsizetype index, quint32 value) {
        QByteArray bytes = good;
        PutWord(bytes, index, value);
        return bytes;
    };

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("header only") << good.left(kHeaderWords * 4);
    QTest::newRow("one word short") << good.chopped(4);
    QTest::newRow("one word more") << good + QByteArray(4, '\0');
    QTest::newRow("magic") << with(0, 0x4d52424d);
    QTest::newRow("other byte order") << with(1, 0x04030201);
    QTest::newRow("width 0") << with(2, 0);
    QTest::newRow("width beyond any picture") << with(2, 1u << 20);
    QTest::newRow("height changes the band count") << with(3, 36 + TSparseBitmap::BandHeight);
    QTest::newRow("tile width") << with(4, TSparseBitmap::TileWidth * 2);
    QTest::newRow("band height") << with(5, TSparseBitmap::BandHeight * 2);
    QTest::newRow("run count too large") << with(kRunCountWord, 0xFFFFFFF0u);
    QTest::newRow("pixel words too large") << with(kPixelWordsWord, 0x7FFFFFFFu);
    QTest::newRow("first band not at run 0") << with(kHeaderWords, 1);
    QTest::newRow("band table falls") << with(kHeaderWords + 1, GetWord(good, kHeaderWords + 2) + 1);
    QTest::newRow("band table past the runs") << with(kHeaderWords + bands, GetWord(good, kRunCountWord) + 1);
    QTest::newRow("run of no width") << with(firstRun + 1, 0);
    QTest::newRow("run past the right edge") << with(firstRun + 0, 39);
    QTest::newRow("run wider than the picture") << with(firstRun + 1, 0xFFFFFFF0u);
    QByteArray pixelsOutside = good;
    for (quint32 r = 0; r < GetWord(good, kRunCountWord); ++r) {
        if (GetWord(good, firstRun + r * 4 + 3) != TSparseBitmap::SolidRun)
            PutWord(pixelsOutside, firstRun + r * 4 + 3, GetWord(good, kPixelWordsWord));
    }
    QTest::newRow("pixels past the end") << pixelsOutside;
}

void TestSparseBitmap::damaged()
{
    QFETCH(QByteArray, bytes);
    TPlacedBytes exact(bytes, 0);
    QVERIFY(TSparseBitmap::Wrap(exact.data(), exact.Size()).isNull());
    QVERIFY(TSparseBitmap::Wrap(bytes).isNull());
    QVERIFY(TSparseBitmap::Wrap(nullptr, bytes.size()).isNull());
}

void TestSparseBitmap::widgetShowsThePicture()
{
    const QImage source = Scene(QSize(90, 50));
    TSparseImage widget;
    widget.SetPicture(TSparseBitmap::Wrap(TSparseBitmap::Encode(source)));
    QCOMPARE(widget.sizeHint(), source.size());
    widget.resize(source.size());
    QCOMPARE(widget.grab().toImage().convertToFormat(QImage::Format_RGB32), source);
}

void TestSparseBitmap::widgetKeepsItsPictureWhenAResourceIsMissing()
{
    const QImage source = Scene(QSize(30, 20));
    TSparseImage widget;
    widget.SetPicture(TSparseBitmap::Wrap(TSparseBitmap::Encode(source)));
    QVERIFY_THROWS_EXCEPTION(EImageResourceError, widget.LoadPicture(QStringLiteral("noSuchPicture")));
    QVERIFY_THROWS_EXCEPTION(EImageResourceError, widget.LoadPicture(QString()));
    QCOMPARE(widget.Picture().size(), source.size());
}

QTEST_MAIN(TestSparseBitmap)
#include "tst_sparsebitmap.moc"
