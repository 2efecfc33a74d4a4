// The image and font resources a program carries: every image at its size
// and channel layout, stored as uncompressed pixels that the program shows
// in place, equal to the PNG rendering of its drawing, with the looks its
// buttons are recognised by; and the two Titillium Web faces. Built once per
// program, linking only that program's resources.

#include <QtTest>

#include <QFontDatabase>
#include <QPainter>
#include <QRawFont>
#include <QResource>

#include <cstring>
#include <functional>
#include <memory>

#include "MireltoControls.h"
#include "BitmapResource.h"
#include "PictureSet.h"

namespace {

enum TKind {
    WindowButton,   // RGB, symbol on grey 35 / 48 (highlighted 56 / 69)
    FaceButton,     // RGBA, opaque, a grey face with red at the corners on grey 35
    Lens,           // RGBA, opaque, on grey 35
    Picture,        // RGBA, transparent around the drawing
    OpaquePicture,  // opaque picture of a window
};

// How a picture is carried.
enum TStored {
    InPlace,    // uncompressed rows, shown from the program's own bytes
    Compressed, // compressed, unpacked into a copy when loaded (the wizard's)
};

struct TImageRow
{
    const char *name;
    int width, height;
    bool rgba;
    TKind kind;
    int faceMin, faceMax; // grey of the face, for face buttons
    TStored stored = InPlace;
};

// Normal faces are grey 48 (view tabs 61, the lock and reverse second pair
// 81); highlighted faces lie between 60 and 92.
const TImageRow kShared[] = {
    {"winClose", 29, 29, false, WindowButton, 48, 48},
    {"winCloseHi", 29, 29, false, WindowButton, 69, 69},
    {"winMinimize", 29, 29, false, WindowButton, 48, 48},
    {"winMinimizeHi", 29, 29, false, WindowButton, 69, 69},
    {"logoImage", 300, 40, false, OpaquePicture, 0, 0},
};

const TImageRow kManager[] = {
    {"winMaximize", 29, 29, false, WindowButton, 48, 48},
    {"winMaximizeHi", 29, 29, false, WindowButton, 69, 69},
    {"btnPlus", 74, 56, true, FaceButton, 48, 48},
    {"btnPlusHi", 74, 56, true, FaceButton, 60, 92},
    {"btnMinus", 74, 56, true, FaceButton, 48, 48},
    {"btnMinusHi", 74, 56, true, FaceButton, 60, 92},
    {"btnPlus10", 74, 56, true, FaceButton, 48, 48},
    {"btnPlus10Hi", 74, 56, true, FaceButton, 60, 92},
    {"btnMinus10", 74, 56, true, FaceButton, 48, 48},
    {"btnMinus10Hi", 74, 56, true, FaceButton, 60, 92},
    {"btnPlusOld", 74, 56, true, FaceButton, 48, 48, Compressed},
    {"btnPlusOldHi", 74, 56, true, FaceButton, 60, 92, Compressed},
    {"btnMinusOld", 74, 56, true, FaceButton, 48, 48, Compressed},
    {"btnMinusOldHi", 74, 56, true, FaceButton, 60, 92, Compressed},
    {"btnWizardStop", 74, 56, true, FaceButton, 48, 48, Compressed},
    {"btnWizardStopHi", 74, 56, true, FaceButton, 60, 92, Compressed},
    {"btnLock", 169, 39, true, FaceButton, 48, 48},
    {"btnLockHi", 169, 39, true, FaceButton, 60, 92},
    {"btnLockDown", 169, 39, true, FaceButton, 81, 81},
    {"btnLockDownHi", 169, 39, true, FaceButton, 60, 92},
    {"btnReverse", 160, 39, true, FaceButton, 48, 48},
    {"btnReverseHi", 160, 39, true, FaceButton, 60, 92},
    {"btnReverseDown", 160, 39, true, FaceButton, 81, 81},
    {"btnReverseDownHi", 160, 39, true, FaceButton, 60, 92},
    {"btnWizard", 160, 39, true, FaceButton, 48, 48},
    {"btnWizardHi", 160, 39, true, FaceButton, 60, 92},
    {"btnSave", 533, 57, true, FaceButton, 48, 48},
    {"btnSaveHi", 533, 57, true, FaceButton, 60, 92},
    {"btnStop", 89, 85, true, FaceButton, 48, 48},
    {"btnStopHi", 89, 85, true, FaceButton, 60, 92},
    {"reduce", 34, 75, true, FaceButton, 61, 61},
    {"reduceHi", 34, 75, true, FaceButton, 60, 92},
    {"expand", 34, 75, true, FaceButton, 61, 61},
    {"expandHi", 34, 75, true, FaceButton, 60, 92},
    {"magnifier", 20, 20, true, Lens, 0, 0},
    {"magnifierHi", 20, 20, true, Lens, 0, 0},
    {"wizButton", 112, 39, true, FaceButton, 48, 48, Compressed},
    {"wizButtonHi", 112, 39, true, FaceButton, 60, 92, Compressed},
    {"wizimgIntro", 195, 310, true, Picture, 0, 0, Compressed},
    {"focusMiddle", 195, 231, true, Picture, 0, 0, Compressed},
    {"focusIntern", 195, 231, true, Picture, 0, 0, Compressed},
    {"focusExtern", 195, 231, true, Picture, 0, 0, Compressed},
    {"backImage", 1000, 584, false, OpaquePicture, 0, 0},
    {"wizLogo", 27, 27, true, Picture, 0, 0, Compressed},
};

const TImageRow kFirmwareTool[] = {
    {"bigButton", 152, 59, true, FaceButton, 48, 48},
    {"bigButtonHi", 152, 59, true, FaceButton, 81, 81},
};

bool IsGrey(QRgb c, int level)
{
    return qRed(c) == level && qGreen(c) == level && qBlue(c) == level;
}

bool IsRed(QRgb c)
{
    return qRed(c) >= 150 && qGreen(c) <= 90 && qBlue(c) <= 110;
}

// The 32-bit word at `offset` of a bitmap resource, in this machine's order.
quint32 Word(const uchar *data, int offset)
{
    quint32 value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

int Count(const QImage &image, const std::function<bool(QRgb)> &test)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += test(image.pixel(x, y)) ? 1 : 0;
    return n;
}

} // namespace

class TestResources : public QObject
{
    Q_OBJECT

private slots:
    void images_data();
    void images();
    void doubleSet_data();
    void doubleSet();
    void twoStateButtonsDiffer_data();
    void twoStateButtonsDiffer();
    void fonts_data();
    void fonts();
};

void TestResources::images_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("rgba");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("faceMin");
    QTest::addColumn<int>("faceMax");
    QTest::addColumn<int>("stored");
    const auto add = [](const TImageRow &r) {
        QTest::newRow(r.name) << QString::fromLatin1(r.name) << QSize(r.width, r.height) << r.rgba
                              << int(r.kind) << r.faceMin << r.faceMax << int(r.stored);
    };
    for (const TImageRow &r : kShared)
        add(r);
#ifdef MIRELTO_CHECK_MANAGER_RESOURCES
    for (const TImageRow &r : kManager)
        add(r);
#endif
#ifdef MIRELTO_CHECK_FW_RESOURCES
    for (const TImageRow &r : kFirmwareTool)
        add(r);
#endif
}

void TestResources::images()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(bool, rgba);
    QFETCH(int, kind);
    QFETCH(int, faceMin);
    QFETCH(int, faceMax);
    QFETCH(int, stored);

    // Stored as it is, so that the program can draw from the bytes in place;
    // the wizard's pictures, loaded only when it opens, compressed.
    const QResource resource(ResourcePath(name));
    QVERIFY2(resource.isValid(), qPrintable(name));
    QCOMPARE(resource.compressionAlgorithm(),
             stored == Compressed ? QResource::ZlibCompression : QResource::NoCompression);
    const QByteArray unpacked = resource.uncompressedData();
    const uchar *data = stored == Compressed ? reinterpret_cast<const uchar *>(unpacked.constData()) : resource.data();
    const qint64 dataSize = stored == Compressed ? unpacked.size() : resource.size();
    QVERIFY(data);

    constexpr int header = 32;
    const qint64 bytesPerLine = qint64(size.width()) * 4;
    QImage shown;
    {
        // The header: "MRBM", the byte-order word, width, height, pixel format,
        // bytes per line, two zero words; then the rows, 4 bytes a pixel.
        QCOMPARE(dataSize, header + bytesPerLine * size.height());
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(data), 4), QByteArray("MRBM"));
        QCOMPARE(Word(data, 4), quint32(0x01020304));
        QCOMPARE(Word(data, 8), quint32(size.width()));
        QCOMPARE(Word(data, 12), quint32(size.height()));
        QCOMPARE(Word(data, 16), quint32(rgba ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32));
        QCOMPARE(Word(data, 20), quint32(bytesPerLine));
        QCOMPARE(Word(data, 24), quint32(0));
        QCOMPARE(Word(data, 28), quint32(0));

        // Loading shares the bytes in place: no decoding, no copy.
        std::unique_ptr<TOstrelBitmap> bitmap(LoadResourceBitmap(name));
        QCOMPARE(bitmap->size(), size);
        QCOMPARE(bitmap->format(), rgba ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
        QCOMPARE(bitmap->bytesPerLine(), bytesPerLine);
        if (stored == InPlace)
            QVERIFY2(bitmap->constBits() == data + header, "the bitmap holds a copy of the resource's pixels");
        shown = *bitmap;
    }

    // Valid pixels of the format: opaque pictures have every alpha byte at
    // 255, premultiplied colours never exceed their alpha.
    const int badPixels = Count(shown, [rgba](QRgb c) {
        return rgba ? (qRed(c) > qAlpha(c) || qGreen(c) > qAlpha(c) || qBlue(c) > qAlpha(c)) : qAlpha(c) != 255;
    });
    QCOMPARE(badPixels, 0);

    // The same pixels as the PNG rendered from the drawing, decoded as the
    // program did before it carried them in this form: 8 bits per channel,
    // colour type 2 (RGB) or 6 (RGBA).
    QFile file(QStringLiteral(MIRELTO_PNG_DIR "/%1.png").arg(name.toUpper()));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QByteArray png = file.readAll();
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
    QCOMPARE(int(quint8(png.at(24))), 8);
    QCOMPARE(int(quint8(png.at(25))), rgba ? 6 : 2);
    QImage decoded;
    QVERIFY(decoded.loadFromData(png, "PNG"));
    QCOMPARE(decoded.hasAlphaChannel(), rgba);
    decoded = decoded.convertToFormat(rgba ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    QCOMPARE(decoded.size(), size);
    for (int y = 0; y < size.height(); ++y)
        QVERIFY2(std::memcmp(decoded.constScanLine(y), shown.constScanLine(y), bytesPerLine) == 0,
                 qPrintable(QStringLiteral("row %1 differs from the PNG").arg(y)));

    const QImage image = shown.convertToFormat(QImage::Format_ARGB32);
    const int w = image.width(), h = image.height();

    const int transparent = Count(image, [](QRgb c) { return qAlpha(c) == 0; });
    const int opaque = Count(image, [](QRgb c) { return qAlpha(c) == 255; });
    switch (kind) {
    case WindowButton: {
        // Grey 116 symbol on grey 35 and 48; highlighted 173 on 56 and 69.
        const bool hi = faceMin != 48;
        QVERIFY(IsGrey(image.pixel(0, 0), hi ? 56 : 35));
        QVERIFY(IsGrey(image.pixel(4, 14), faceMin));
        QVERIFY(Count(image, [hi](QRgb c) { return IsGrey(c, hi ? 173 : 116); }) >= 10);
        QCOMPARE(Count(image, [](QRgb c) { return qRed(c) != qGreen(c) || qGreen(c) != qBlue(c); }), 0);
        QCOMPARE(Count(image, [hi](QRgb c) { return qGray(c) > (hi ? 173 : 116); }), 0);
        break;
    }
    case FaceButton: {
        QCOMPARE(opaque, w * h); // button images are fully opaque
        for (const QPoint corner : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1)})
            QVERIFY2(IsGrey(image.pixel(corner), 35), qPrintable(name));
        const QRgb faceColour = image.pixel(7, h / 2);
        QVERIFY2(qRed(faceColour) == qGreen(faceColour) && qGreen(faceColour) == qBlue(faceColour)
                     && qRed(faceColour) >= faceMin && qRed(faceColour) <= faceMax,
                 qPrintable(QStringLiteral("face %1").arg(qRed(faceColour))));
        // Red at each of the four corners.
        const int cw = qMin(12, w / 2), ch = qMin(12, h / 2);
        for (const QRect area : {QRect(0, 0, cw, ch), QRect(w - cw, 0, cw, ch), QRect(0, h - ch, cw, ch),
                                 QRect(w - cw, h - ch, cw, ch)})
            QVERIFY2(Count(image.copy(area), IsRed) > 0, qPrintable(name));
        break;
    }
    case Lens:
        QCOMPARE(opaque, w * h);
        QVERIFY(IsGrey(image.pixel(0, 0), 35));
        QVERIFY(IsGrey(image.pixel(w - 1, 0), 35));
        // A lens ring: bright pixels around a darker middle.
        QVERIFY(Count(image, [](QRgb c) { return qGray(c) >= 150; }) >= 20);
        break;
    case Picture:
        // Transparent outside the drawing, solid inside it.
        QVERIFY(transparent >= w * h / 10);
        QVERIFY(opaque >= w * h / 10);
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
        QVERIFY(Count(image, IsRed) > 0); // the emblem or a red detail
        break;
    case OpaquePicture:
        QVERIFY(IsGrey(image.pixel(0, 0), 35));
        QVERIFY(Count(image, IsRed) > 0);
        break;
    }
}

void TestResources::doubleSet_data()
{
    images_data();
}

void TestResources::doubleSet()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(bool, rgba);

    // Every picture at twice its size, in the bundle the program reads only
    // on a scaled screen, uncompressed and drawn in place from it.
    QVERIFY2(TPictureSet::LoadDouble(), "the bundle of the double set is not beside the program");
    const QResource resource(TPictureSet::DoublePath(name));
    QVERIFY2(resource.isValid(), qPrintable(name));
    QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
    const QImage doubled = TBitmapResource::Wrap(resource.data(), resource.size());
    QVERIFY2(doubled.constBits() == resource.data() + 32, "a copy instead of the bundle's own pixels");
    QCOMPARE(doubled.size(), size * 2);
    QCOMPARE(doubled.format(), rgba ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);

    // Rendered from the drawing at that size, the PNG beside the others...
    QImage png(QStringLiteral(MIRELTO_PNG_DIR "/2x/%1.png").arg(name.toUpper()));
    QVERIFY2(!png.isNull(), qPrintable(name));
    png = png.convertToFormat(doubled.format());
    QVERIFY2(png == doubled, qPrintable(name));
    // ...and not the standard picture enlarged: sharper than that.
    std::unique_ptr<TOstrelBitmap> standard(LoadResourceBitmap(name));
    const QImage enlarged = standard->scaled(size * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                .convertToFormat(doubled.format());
    QVERIFY2(enlarged != doubled, qPrintable(name));
}

void TestResources::twoStateButtonsDiffer_data()
{
    QTest::addColumn<QStringList>("names");
#ifdef MIRELTO_CHECK_MANAGER_RESOURCES
    // Each picture of a button differs from the others it is shown with.
    QTest::newRow("lock") << QStringList{"btnLock", "btnLockHi", "btnLockDown", "btnLockDownHi"};
    QTest::newRow("reverse") << QStringList{"btnReverse", "btnReverseHi", "btnReverseDown", "btnReverseDownHi"};
    QTest::newRow("step row") << QStringList{"btnPlus10", "btnPlus", "btnMinus", "btnMinus10"};
    QTest::newRow("view tabs") << QStringList{"reduce", "expand", "reduceHi", "expandHi"};
    QTest::newRow("jog") << QStringList{"btnPlusOld", "btnMinusOld", "btnWizardStop"};
    QTest::newRow("window buttons") << QStringList{"winClose", "winMinimize", "winMaximize", "winMaximizeHi"};
    QTest::newRow("wizard pictures") << QStringList{"focusMiddle", "focusIntern", "focusExtern"};
#endif
#ifdef MIRELTO_CHECK_FW_RESOURCES
    QTest::newRow("big button") << QStringList{"bigButton", "bigButtonHi"};
    QTest::newRow("window buttons") << QStringList{"winClose", "winCloseHi", "winMinimize", "winMinimizeHi"};
#endif
}

void TestResources::twoStateButtonsDiffer()
{
    QFETCH(QStringList, names);
    QList<QImage> images;
    for (const QString &name : names) {
        std::unique_ptr<TOstrelBitmap> bitmap(LoadResourceBitmap(name));
        const QImage image = *bitmap;
        for (const QImage &other : std::as_const(images))
            QVERIFY2(other.convertToFormat(QImage::Format_ARGB32) != image.convertToFormat(QImage::Format_ARGB32),
                     qPrintable(name));
        images.append(image);
    }
}

void TestResources::fonts_data()
{
    QTest::addColumn<QString>("resource");
    QTest::addColumn<int>("weight");
    QTest::newRow("fontNormal") << "fontNormal" << int(QFont::Normal);
    QTest::newRow("fontBold") << "fontBold" << int(QFont::Bold);
}

void TestResources::fonts()
{
    QFETCH(QString, resource);
    QFETCH(int, weight);
    QFile file(ResourcePath(resource));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    // A TrueType file (sfnt version 1.0) with glyph outlines.
    QVERIFY(data.startsWith(QByteArray("\x00\x01\x00\x00", 4)));
    const QRawFont raw(data, 16);
    QVERIFY(raw.isValid());
    QCOMPARE(raw.familyName(), QStringLiteral("Titillium Web"));
    QCOMPARE(int(raw.weight()), weight);
    QVERIFY(!raw.fontTable("glyf").isEmpty());
}

QTEST_MAIN(TestResources)
#include "tst_resources.moc"
