// The form the programs carry their pictures in: written from any image,
// read back as the same pixels sharing the bytes, and every damaged or
// foreign variant refused instead of being read past its end or shown wrong.

#include <QtTest>

#include <QPainter>
#include <QResource>

#include <cstring>
#include <memory>
#include <vector>

#include "BitmapResource.h"
#include "MireltoControls.h"
#include "PlacedBytes.h"

namespace {

constexpr int kHeader = 32;

// A small picture with every kind of pixel: opaque, clear, half-covered.
QImage Sample(QImage::Format format, QSize size = QSize(7, 5))
{
    QImage argb(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            argb.setPixel(x, y, qRgba(40 * x % 256, 60 * y % 256, (x * y * 17) % 256, (x + y) % 3 == 0 ? 255 : 90 * x % 256));
    return argb.convertToFormat(format);
}

void PutWord(QByteArray &bytes, int offset, quint32 value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

} // namespace

class TestBitmapResource : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void damaged_data();
    void damaged();
    void misalignedRowsAreCopied();
    void drawingIntoASharedBitmapLeavesTheBytesAlone();
    void compressedResourceIsShownFromACopy();
};

void TestBitmapResource::roundTrip_data()
{
    QTest::addColumn<QImage>("source");
    QTest::addColumn<int>("stored"); // the format it comes back in
    QTest::newRow("ARGB32 with partly clear pixels")
        << Sample(QImage::Format_ARGB32) << int(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("premultiplied ARGB32")
        << Sample(QImage::Format_ARGB32_Premultiplied) << int(QImage::Format_ARGB32_Premultiplied);
    // Three bytes a pixel: QImage pads those rows, the resource does not.
    QTest::newRow("RGB888, odd width") << Sample(QImage::Format_RGB888) << int(QImage::Format_RGB32);
    QTest::newRow("RGB32") << Sample(QImage::Format_RGB32) << int(QImage::Format_RGB32);
    QTest::newRow("grey") << Sample(QImage::Format_Grayscale8) << int(QImage::Format_RGB32);
    QTest::newRow("one pixel") << Sample(QImage::Format_ARGB32, QSize(1, 1)) << int(QImage::Format_ARGB32_Premultiplied);
}

void TestBitmapResource::roundTrip()
{
    QFETCH(QImage, source);
    QFETCH(int, stored);
    const QByteArray bytes = TBitmapResource::Encode(source);
    QCOMPARE(bytes.size(), kHeader + qsizetype(source.width()) * 4 * source.height());
    QCOMPARE(bytes.left(4), QByteArray("MRBM"));

    TPlacedBytes placed(bytes, 0);
    const QImage image = TBitmapResource::Wrap(placed.data(), placed.Size());
    QCOMPARE(int(image.format()), stored);
    QCOMPARE(image, source.convertToFormat(QImage::Format(stored)));
    QVERIFY2(image.constBits() == placed.data() + kHeader, "aligned rows are shared, not copied");

    // Written again from what was read, the bytes are the same.
    QCOMPARE(TBitmapResource::Encode(image), bytes);
}

void TestBitmapResource::damaged_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray good = TBitmapResource::Encode(Sample(QImage::Format_ARGB32));
    QVERIFY(!TBitmapResource::Wrap(reinterpret_cast<const uchar *>(good.constData()), good.size()).isNull());

    const auto with = [&good](int offset, quint32 value) {
        QByteArray bytes = good;
        PutWord(bytes, offset, value);
        return bytes;
    };
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("header cut short") << good.left(kHeader - 1);
    QTest::newRow("header only") << good.left(kHeader);
    QTest::newRow("last pixel cut short") << good.left(good.size() - 1);
    QTest::newRow("a byte too many") << good + QByteArray(1, '\0');
    QTest::newRow("other magic") << QByteArray("MRBN") + good.mid(4);
    QTest::newRow("a PNG") << QByteArray("\x89PNG\r\n\x1a\n") + good.mid(8);
    QTest::newRow("other byte order") << with(4, 0x04030201);
    QTest::newRow("alpha not premultiplied") << with(16, QImage::Format_ARGB32);
    QTest::newRow("no format") << with(16, QImage::Format_Invalid);
    QTest::newRow("three bytes a pixel") << with(16, QImage::Format_RGB888);
    QTest::newRow("zero width") << with(8, 0);
    QTest::newRow("zero height") << with(12, 0);
    QTest::newRow("one row more than stored") << with(12, 6);
    QTest::newRow("padded rows") << with(20, 7 * 4 + 4);
    // Sizes whose products wrap around in 32 bits: 0x40000000 * 4 == 0.
    QByteArray wrapping = with(8, 0x40000000);
    PutWord(wrapping, 20, 0);
    QTest::newRow("width times four wraps to zero") << wrapping;
    QByteArray huge = with(8, 0x10000);
    PutWord(huge, 12, 0x10000);
    PutWord(huge, 20, 0x40000);
    QTest::newRow("65536 x 65536") << huge;
}

void TestBitmapResource::damaged()
{
    QFETCH(QByteArray, bytes);
    // Placed exactly, so that a read past the end shows under the sanitizers.
    std::vector<uchar> exact(bytes.begin(), bytes.end());
    QVERIFY(TBitmapResource::Wrap(exact.data(), qint64(exact.size())).isNull());
    QVERIFY(TBitmapResource::Wrap(nullptr, bytes.size()).isNull());
}

void TestBitmapResource::misalignedRowsAreCopied()
{
    const QImage source = Sample(QImage::Format_ARGB32_Premultiplied);
    for (int misalignment : {1, 2, 3}) {
        TPlacedBytes placed(TBitmapResource::Encode(source), misalignment);
        const QImage image = TBitmapResource::Wrap(placed.data(), placed.Size());
        QCOMPARE(image, source);
        QVERIFY(image.constBits() != placed.data() + kHeader);
        // A copy of its own: later changes to the bytes do not show.
        std::memset(placed.data() + kHeader, 0, size_t(placed.Size() - kHeader));
        QCOMPARE(image, source);
    }
}

void TestBitmapResource::drawingIntoASharedBitmapLeavesTheBytesAlone()
{
    // Compiled-in resources are read-only memory: a bitmap drawn into must
    // take a copy first instead of writing (and faulting) there.
    const QImage source = Sample(QImage::Format_ARGB32_Premultiplied);
    const QByteArray bytes = TBitmapResource::Encode(source);
    TPlacedBytes placed(bytes, 0);
    QImage image = TBitmapResource::Wrap(placed.data(), placed.Size());
    const QImage untouched = image;
    {
        QPainter painter(&image);
        painter.fillRect(image.rect(), Qt::red);
    }
    QCOMPARE(image.pixel(0, 0), qRgb(255, 0, 0));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(placed.data()), bytes.size()), bytes);
    QCOMPARE(untouched, source);
    QVERIFY(untouched.constBits() == placed.data() + kHeader);
}

void TestBitmapResource::compressedResourceIsShownFromACopy()
{
    const QResource resource(ResourcePath(QStringLiteral("compressedWinClose")));
    QVERIFY(resource.isValid());
    QVERIFY(resource.compressionAlgorithm() != QResource::NoCompression);
    const QByteArray bytes = resource.uncompressedData();
    const QImage expected = TBitmapResource::Wrap(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size());
    QCOMPARE(expected.size(), QSize(29, 29));

    // The loader's own decompressed bytes are gone when it returns: the
    // bitmap must hold a copy (a bitmap left over them is a read after free,
    // which the sanitizer build reports here).
    std::unique_ptr<TOstrelBitmap> bitmap(LoadResourceBitmap(QStringLiteral("compressedWinClose")));
    QCOMPARE(bitmap->format(), QImage::Format_RGB32);
    QCOMPARE(bitmap->size(), expected.size());
    // Compared here rather than inside Qt, so that the sanitizer sees the reads.
    for (int y = 0; y < expected.height(); ++y)
        QVERIFY(std::memcmp(bitmap->constScanLine(y), expected.constScanLine(y), size_t(expected.width()) * 4) == 0);
}

QTEST_MAIN(TestBitmapResource)
#include "tst_bitmapresource.moc"
