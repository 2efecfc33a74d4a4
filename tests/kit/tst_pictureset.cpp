// Pictures at a screen's device pixel ratio: the rule that picks the set and
// the scaling, the pictures it gives (checked against the renderings of the
// drawings), that an unscaled program never reads the double set, and a
// window moved between screens of different ratios drawing at each.
//
// Runs on the offscreen platform with two screens side by side, the left one
// at ratio 1 and the right one at ratio 2 (a configuration file written
// before the application starts). The right one is a screen of 192 dots per
// inch, which Qt's own scaling turns into ratio 2 for the screen and for the
// windows on it, as on an X11 desktop set to twice the usual size. (The
// platform's own ratio, "dpr", reaches the screen alone: the offscreen
// windows are drawn at 1 whatever it says, which Qt 6.4's widgets hid by
// taking their ratio from the screen rather than from the window.)

#include <QtTest>

#include <QLabel>
#include <QResource>
#include <QScreen>
#include <QWindow>

#include <memory>

#include "GuiTest.h"
#include "MireltoControls.h"
#include "PictureLabel.h"
#include "PictureSet.h"
#include "PictureView.h"

Q_DECLARE_METATYPE(TPictureSet::TSource)

namespace {

QImage Png(const QString &name, bool doubled)
{
    return QImage(QStringLiteral(MIRELTO_PNG_DIR "%1/%2.png")
                      .arg(doubled ? QStringLiteral("/2x") : QString(), name.toUpper()));
}

// Mean difference per channel of two images of one size, 0 to 255.
double Difference(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    if (x.size() != y.size())
        return 255;
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            sum += qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q))
                   + qAbs(qAlpha(p) - qAlpha(q));
        }
    }
    return sum / (4.0 * x.width() * x.height());
}

QScreen *Screen(const char *name)
{
    for (QScreen *screen : QGuiApplication::screens()) {
        if (screen->name() == QLatin1String(name))
            return screen;
    }
    return nullptr;
}

// How many pixels differ by more than `tolerance` in some channel: the
// edges where a soft picture and a sharp one part.
int Mismatched(const QImage &a, const QImage &b, int tolerance = 24)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    if (x.size() != y.size())
        return x.width() * x.height();
    int n = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            n += qAbs(qRed(p) - qRed(q)) > tolerance || qAbs(qGreen(p) - qGreen(q)) > tolerance
                 || qAbs(qBlue(p) - qBlue(q)) > tolerance || qAbs(qAlpha(p) - qAlpha(q)) > tolerance;
        }
    }
    return n;
}

// What a widget shows on its screen, in device pixels.
QImage Shown(QWidget *widget)
{
    return widget->grab().toImage();
}

} // namespace

class TestPictureSet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    // First: nothing has read the double set before.
    void unscaledLeavesTheDoubleSetAlone();
    void pick_data();
    void pick();
    void forRatio_data();
    void forRatio();
    void buttonLooksAtRatio_data();
    void buttonLooksAtRatio();
    void movedToAnotherScreen();
};

void TestPictureSet::initTestCase()
{
    QVERIFY(Screen("single") && Screen("double"));
    QCOMPARE(Screen("single")->devicePixelRatio(), 1.0);
    QCOMPARE(Screen("double")->devicePixelRatio(), 2.0);
}

void TestPictureSet::cleanup()
{
    GuiTest::CheckNoWindowLeft();
}

void TestPictureSet::unscaledLeavesTheDoubleSetAlone()
{
    QWidget window;
    window.setGeometry(Screen("single")->geometry().x() + 20, 20, 200, 100);
    auto *button = new TSimpleBitmapButton(&window);
    button->AddImage(QStringLiteral("btnPlus"));
    button->AddImage(QStringLiteral("btnPlusHi"));
    button->setGeometry(0, 0, 74, 56);
    auto *label = new TPictureLabel(&window);
    label->setGeometry(0, 60, 300, 40);
    label->SetPicture(QStringLiteral("logoImage"));
    auto *view = new TPictureView(&window);
    view->LoadPicture(QStringLiteral("magnifier"));
    view->setGeometry(100, 0, 20, 20);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.devicePixelRatioF(), 1.0);
    const QImage shown = Shown(&window);
    QCOMPARE(shown.pixel(37, 28), button->Bitmaps().at(0).pixel(37, 28));
    QVERIFY(!TPictureSet::DoubleLoaded());
    QVERIFY(!QResource(TPictureSet::DoublePath(QStringLiteral("btnPlus"))).isValid());
}

void TestPictureSet::pick_data()
{
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<TPictureSet::TSource>("source");
    QTest::addColumn<bool>("resampled");
    QTest::newRow("0.75") << 0.75 << TPictureSet::Standard << true;
    QTest::newRow("1") << 1.0 << TPictureSet::Standard << false;
    QTest::newRow("1, rounded") << 1.0000001 << TPictureSet::Standard << false;
    QTest::newRow("1.25") << 1.25 << TPictureSet::Double << true;
    QTest::newRow("1.5") << 1.5 << TPictureSet::Double << true;
    QTest::newRow("1.75") << 1.75 << TPictureSet::Double << true;
    QTest::newRow("2, rounded") << 1.9999999 << TPictureSet::Double << false;
    QTest::newRow("2") << 2.0 << TPictureSet::Double << false;
    QTest::newRow("2.5") << 2.5 << TPictureSet::Double << true;
    QTest::newRow("3") << 3.0 << TPictureSet::Double << true;
}

void TestPictureSet::pick()
{
    QFETCH(qreal, ratio);
    QFETCH(TPictureSet::TSource, source);
    QFETCH(bool, resampled);
    const TPictureSet::TChoice choice = TPictureSet::Pick(ratio);
    QCOMPARE(choice.source, source);
    QCOMPARE(choice.resampled, resampled);
}

void TestPictureSet::forRatio_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qreal>("ratio");
    // The emblem's circle and the button faces' rounded corners are where a
    // picture blown up from the standard set shows soft edges.
    for (const char *name : {"logoImage", "btnMinus10", "btnStop", "focusMiddle"}) {
        for (const qreal ratio : {1.0, 1.25, 1.5, 1.75, 2.0}) {
            QTest::addRow("%s at %.2f", name, ratio) << QString::fromLatin1(name) << ratio;
        }
    }
}

void TestPictureSet::forRatio()
{
    QFETCH(QString, name);
    QFETCH(qreal, ratio);
    const std::unique_ptr<TOstrelBitmap> standard(LoadResourceBitmap(name));
    const QImage picture = TPictureSet::ForRatio(name, *standard, ratio);
    const QSize device(qRound(standard->width() * ratio), qRound(standard->height() * ratio));
    QCOMPARE(picture.size(), device);

    if (ratio == 1.0) {
        QCOMPARE(picture.cacheKey(), standard->cacheKey()); // the standard picture itself
        return;
    }
    const QImage doubled = Png(name, true);
    QVERIFY(!doubled.isNull());
    if (ratio == 2.0) {
        // Exactly the drawing rendered at twice the size, drawn from the
        // mapped bundle without a copy. Compared premultiplied, as it is kept
        // and drawn: undoing the premultiplication rounds semi-transparent
        // pixels differently on ARM (NEON) than on x86 (SSE).
        QCOMPARE(picture.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                 doubled.convertToFormat(QImage::Format_ARGB32_Premultiplied));
        QVERIFY(picture.constBits() == QResource(TPictureSet::DoublePath(name)).data() + 32);
    } else {
        // Shrunk smoothly from the double set...
        const QImage fromDouble = doubled.convertToFormat(picture.format())
                                      .scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QVERIFY2(Difference(picture, fromDouble) < 0.5, qPrintable(QString::number(Difference(picture, fromDouble))));
    }
    // ...never the standard set enlarged.
    const QImage enlarged = standard->scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QVERIFY2(Mismatched(picture, enlarged) >= 20, qPrintable(QString::number(Mismatched(picture, enlarged))));
    // A second call gives the same pixels without scaling again.
    QCOMPARE(TPictureSet::ForRatio(name, *standard, ratio).cacheKey(), picture.cacheKey());
}

void TestPictureSet::buttonLooksAtRatio_data()
{
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("pointerOver");
    QTest::addColumn<int>("slot");
    QTest::newRow("2, normal") << 2.0 << true << false << 0;
    QTest::newRow("2, highlighted") << 2.0 << true << true << 1;
    QTest::newRow("2, disabled under the pointer") << 2.0 << false << true << 0;
    QTest::newRow("1.5, highlighted") << 1.5 << true << true << 1;
    QTest::newRow("1, highlighted") << 1.0 << true << true << 1;
}

void TestPictureSet::buttonLooksAtRatio()
{
    QFETCH(qreal, ratio);
    QFETCH(bool, enabled);
    QFETCH(bool, pointerOver);
    QFETCH(int, slot);
    QWidget host;
    auto *button = new TSimpleBitmapButton(&host);
    for (const char *name : {"btnLock", "btnLockHi"})
        button->AddImage(QLatin1String(name));
    button->setGeometry(0, 0, 169, 39);
    button->setEnabled(enabled);
    if (pointerOver) {
        QEnterEvent enter(QPointF(20, 20), QPointF(20, 20), QPointF(20, 20));
        QCoreApplication::sendEvent(button, &enter);
    }
    // Painted into an image of that ratio, as a window's backing store of
    // that ratio is.
    const QSize device(qRound(169 * ratio), qRound(39 * ratio));
    QImage shown(device, QImage::Format_ARGB32_Premultiplied);
    shown.setDevicePixelRatio(ratio);
    shown.fill(Qt::magenta);
    button->render(&shown, QPoint(), QRegion(), QWidget::DrawChildren);
    const QString name = button->Bitmaps().at(slot).resourceName;
    const QImage expected = TPictureSet::ForRatio(name, button->Bitmaps().at(slot), ratio);
    QVERIFY2(Difference(shown, expected) < 1.0, qPrintable(QString::number(Difference(shown, expected))));
    const QImage other = TPictureSet::ForRatio(button->Bitmaps().at(1 - slot).resourceName,
                                               button->Bitmaps().at(1 - slot), ratio);
    QVERIFY(Difference(shown, other) > 1.0);
}

void TestPictureSet::movedToAnotherScreen()
{
    QScreen *single = Screen("single");
    QScreen *doubleScreen = Screen("double");
    QWidget window;
    window.setGeometry(single->geometry().x() + 20, 20, 320, 60);
    auto *button = new TSimpleBitmapButton(&window);
    button->AddImage(QStringLiteral("winClose"));
    button->AddImage(QStringLiteral("winCloseHi"));
    button->setGeometry(0, 0, 29, 29);
    auto *logo = new TPictureLabel(&window);
    logo->setGeometry(0, 30, 300, 40);
    logo->SetPicture(QStringLiteral("logoImage"));
    auto *view = new TPictureView(&window);
    view->setGeometry(40, 0, 20, 20);
    view->LoadPicture(QStringLiteral("magnifier"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.devicePixelRatioF(), 1.0);
    QCOMPARE(logo->pixmap().devicePixelRatio(), 1.0);
    QCOMPARE(logo->pixmap().size(), QSize(300, 40));

    window.windowHandle()->setScreen(doubleScreen);
    window.move(doubleScreen->geometry().topLeft() + QPoint(20, 20));
    QTRY_COMPARE(window.devicePixelRatioF(), 2.0);
    // The label made its pixmap again, from the double set.
    QTRY_COMPARE(logo->pixmap().devicePixelRatio(), 2.0);
    QCOMPARE(logo->pixmap().size(), QSize(600, 80));
    QVERIFY(Difference(logo->pixmap().toImage(), Png(QStringLiteral("logoImage"), true)) < 0.5);
    // The painted controls draw the double set's pixels.
    const QImage shown = Shown(&window);
    QCOMPARE(shown.devicePixelRatio(), 2.0);
    const QImage close = Png(QStringLiteral("winClose"), true);
    QVERIFY(Difference(shown.copy(0, 0, 58, 58), close) < 0.5);
    const QImage lens = Png(QStringLiteral("magnifier"), true);
    QVERIFY(Difference(shown.copy(80, 0, 40, 40), lens) < 0.5);

    // And back.
    window.windowHandle()->setScreen(single);
    window.move(single->geometry().topLeft() + QPoint(20, 20));
    QTRY_COMPARE(logo->pixmap().devicePixelRatio(), 1.0);
    QCOMPARE(Shown(&window).copy(0, 0, 29, 29).convertToFormat(QImage::Format_RGB32),
             button->Bitmaps().at(0).convertToFormat(QImage::Format_RGB32));
}

int main(int argc, char **argv)
{
    // Two screens side by side: ratio 1 on the left, 2 on the right.
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    const QString config = folder.filePath(QStringLiteral("screens.json"));
    {
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        file.write(R"({"screens": [
            {"name": "single", "x": 0, "y": 0, "width": 1280, "height": 1024, "logicalDpi": 96, "dpr": 1},
            {"name": "double", "x": 1280, "y": 0, "width": 1280, "height": 1024, "logicalDpi": 192, "dpr": 1}]})");
    }
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + QFile::encodeName(config));
    QApplication app(argc, argv);
    TestPictureSet test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pictureset.moc"
