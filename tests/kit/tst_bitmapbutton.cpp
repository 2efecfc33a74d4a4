// Bitmap buttons: the shared image cache, painting (checked on rendered
// pixels) and clicking with mouse events delivered through the window system
// path, so that Qt's pointer grabs take part as they do for a user.

#include <QtTest>

#include <QDialog>
#include <QFontDatabase>
#include <QPainter>
#include <QPointer>

#include <memory>

#include "GuiTest.h"
#include "MireltoControls.h"

namespace {

// Counts the paint events a widget receives.
class TPaintCounter : public QObject
{
public:
    explicit TPaintCounter(QWidget *widget) : QObject(widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

const QColor kMarker(255, 0, 255);

// What the control itself paints, over a marker colour (no parent background).
QImage Render(QWidget *widget)
{
    QImage image(widget->size(), QImage::Format_ARGB32);
    image.fill(kMarker);
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

bool AllPixels(const QImage &image, QRgb value)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != value)
                return false;
    return true;
}

// The pixels where two renderings differ (the caption's ink).
QList<QPoint> Changed(const QImage &a, const QImage &b)
{
    QList<QPoint> points;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                points.append(QPoint(x, y));
    return points;
}

// Two images on the same pixels: one shared (implicitly shared) bitmap.
bool Shared(const QImage &a, const QImage &b)
{
    return a.cacheKey() == b.cacheKey() && a.constBits() == b.constBits();
}

QRect Bounds(const QList<QPoint> &points)
{
    QRect r;
    for (const QPoint &p : points)
        r = r.united(QRect(p, QSize(1, 1)));
    return r;
}

} // namespace

class TestBitmapButton : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QWidget> host;

    // Built the way the windows build their buttons: owner, images, geometry,
    // caption, then parent.
    TSimpleBitmapButton *MakeButton(const QStringList &images, const QRect &geometry,
                                    const QString &text = QString())
    {
        auto *button = new TSimpleBitmapButton(host.get());
        for (const QString &name : images)
            button->AddImage(name);
        button->setGeometry(geometry);
        button->SetText(text);
        button->setParent(host.get());
        button->show();
        return button;
    }

    // Brings the pointer onto the button from outside (a move to where the
    // pointer already is produces no event).
    void PointerOnto(TSimpleBitmapButton *button, const QPoint &at)
    {
        QTest::mouseMove(host.get(), QPoint(1, 1));
        QTest::mouseMove(button, at);
    }

    void SettlePaints()
    {
        // Let any scheduled repaint happen before a count is taken.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sharedBitmapsAndCounts();
    void sameNameTwiceInOneControl();
    void lookupIgnoresCase_data();
    void lookupIgnoresCase();
    void missingResource_data();
    void missingResource();
    void loadedBitmapFormats_data();
    void loadedBitmapFormats();
    void entryGoneFromCacheIsStillFreed();

    void paintsSlot_data();
    void paintsSlot();
    void backgroundAndBlending_data();
    void backgroundAndBlending();
    void captionColour_data();
    void captionColour();
    void captionCentredInItsCell_data();
    void captionCentredInItsCell();
    void captionClipped();

    void hoverEdges_data();
    void hoverEdges();
    void clicksWithAnyButton_data();
    void clicksWithAnyButton();
    void pressDraggedOff_data();
    void pressDraggedOff();
    void disabledNeverClicks();
    void clickWithoutHandler();
    void hidingLetsGoOfPointer();
    void modalWindowGetsThePointer();
    void hoverFromEnterAndLeave();
    void highlightDoesNotStay_data();
    void highlightDoesNotStay();
    void handlerMayDeleteButton();

    void imageBaseRepaintsOnlyOnChange();
    void textShowsAtNextRepaint();
    void enablingDoesNotRepaint();
};

void TestBitmapButton::initTestCase()
{
    // Captions are drawn in the program's own typeface.
    for (const char *name : {"fontNormal", "fontBold"}) {
        QFile font(ResourcePath(QLatin1String(name)));
        QVERIFY2(font.open(QIODevice::ReadOnly), name);
        QVERIFY(QFontDatabase::addApplicationFontFromData(font.readAll()) >= 0);
    }
}

void TestBitmapButton::init()
{
    // The offscreen platform says so at every pointer grab: none may happen.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("grabbing the mouse")));
    QCOMPARE(bitmapCache.size(), 0);
    host = std::make_unique<QWidget>();
    host->resize(400, 300);
    host->show();
    QVERIFY(QTest::qWaitForWindowExposed(host.get()));
}

void TestBitmapButton::cleanup()
{
    host.reset();
    // Every bitmap is released with the last control that holds it.
    QCOMPARE(bitmapCache.size(), 0);
    GuiTest::CheckNoWindowLeft();
}

void TestBitmapButton::sharedBitmapsAndCounts()
{
    auto *first = MakeButton({"winClose", "winCloseHi"}, QRect(0, 0, 29, 29));
    auto *second = MakeButton({"winClose", "winCloseHi"}, QRect(40, 0, 29, 29));

    QCOMPARE(bitmapCache.size(), 2);
    QVERIFY(Shared(first->Bitmaps().at(0), second->Bitmaps().at(0)));
    QVERIFY(Shared(first->Bitmaps().at(1), second->Bitmaps().at(1)));
    QVERIFY(!Shared(first->Bitmaps().at(0), first->Bitmaps().at(1)));
    QVERIFY(Shared(bitmapCache.at(0).second, first->Bitmaps().at(0)));
    QCOMPARE(first->Bitmaps().at(0).resourceName, QStringLiteral("winClose"));

    const qint64 shared = second->Bitmaps().at(0).cacheKey();
    delete first;
    // Still cached for the second: the same bitmap, not a new one.
    QCOMPARE(bitmapCache.size(), 2);
    QCOMPARE(bitmapCache.at(0).second.cacheKey(), shared);
    QVERIFY(Shared(bitmapCache.at(0).second, second->Bitmaps().at(0)));

    delete second;
    QCOMPARE(bitmapCache.size(), 0);

    // A later control decodes the image anew.
    auto *third = MakeButton({"winClose", "winCloseHi"}, QRect(0, 0, 29, 29));
    QCOMPARE(bitmapCache.size(), 2);
    QVERIFY(third->Bitmaps().at(0).cacheKey() != shared);
    QCOMPARE(third->Bitmaps().at(0).size(), QSize(29, 29));
    QVERIFY(Shared(bitmapCache.at(0).second, third->Bitmaps().at(0)));
}

void TestBitmapButton::sameNameTwiceInOneControl()
{
    auto *button = MakeButton({"wizButton", "wizButton"}, QRect(0, 0, 112, 39));
    QCOMPARE(button->Bitmaps().size(), 2);
    QVERIFY(Shared(button->Bitmaps().at(0), button->Bitmaps().at(1)));
    QCOMPARE(bitmapCache.size(), 1);
    delete button;
    QCOMPARE(bitmapCache.size(), 0);
}

void TestBitmapButton::lookupIgnoresCase_data()
{
    QTest::addColumn<QString>("firstName");
    QTest::addColumn<QString>("secondName");
    QTest::newRow("as written, capitals") << "winMinimize" << "WINMINIMIZE";
    QTest::newRow("capitals, lower case") << "WINMINIMIZE" << "winminimize";
    QTest::newRow("mixed both") << "WinMiniMize" << "wINmINImIZE";
}

void TestBitmapButton::lookupIgnoresCase()
{
    QFETCH(QString, firstName);
    QFETCH(QString, secondName);
    auto *first = MakeButton({firstName, "winMinimizeHi"}, QRect(0, 0, 29, 29));
    auto *second = MakeButton({secondName, "winMinimizeHi"}, QRect(40, 0, 29, 29));
    QCOMPARE(bitmapCache.size(), 2);
    QVERIFY(Shared(second->Bitmaps().at(0), first->Bitmaps().at(0)));
    // The cache keeps the name as first asked for.
    QCOMPARE(first->Bitmaps().at(0).resourceName, firstName);
    QCOMPARE(bitmapCache.at(0).first, firstName);

    // Released under the other spelling, the entry still goes.
    delete first;
    delete second;
    QCOMPARE(bitmapCache.size(), 0);
}

void TestBitmapButton::missingResource_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("unknown name") << "noSuchImage";
    QTest::newRow("empty name") << "";
    QTest::newRow("file name with extension") << "winClose.png";
    QTest::newRow("a font, not an image") << "fontNormal";
}

void TestBitmapButton::missingResource()
{
    QFETCH(QString, name);
    auto *button = MakeButton({"winClose", "winCloseHi"}, QRect(0, 0, 29, 29));
    const QList<TBitmapCacheEntry> cacheBefore = bitmapCache;

    bool raised = false;
    try {
        button->AddImage(name);
    } catch (const EImageResourceError &e) {
        raised = true;
        QCOMPARE(QString::fromUtf8(e.what()),
                 QStringLiteral("The png image could not be loaded from the resource ID."));
    }
    QVERIFY(raised);
    QVERIFY(bitmapCache == cacheBefore);
    QCOMPARE(button->Bitmaps().size(), 2);
    QVERIFY(Shared(button->Bitmaps().at(0), bitmapCache.at(0).second));

    QVERIFY_THROWS_EXCEPTION(EImageResourceError, delete LoadResourceBitmap(name));
    QVERIFY(bitmapCache == cacheBefore);
}

void TestBitmapButton::loadedBitmapFormats_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("format");
    QTest::newRow("RGB window button") << "winCloseHi" << QSize(29, 29) << int(QImage::Format_RGB32);
    QTest::newRow("RGBA button") << "btnPlus" << QSize(74, 56) << int(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("RGBA picture") << "focusMiddle" << QSize(195, 231) << int(QImage::Format_ARGB32_Premultiplied);
}

void TestBitmapButton::loadedBitmapFormats()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(int, format);
    std::unique_ptr<TOstrelBitmap> bitmap(LoadResourceBitmap(name.toLower()));
    QCOMPARE(bitmap->size(), size);
    QCOMPARE(int(bitmap->format()), format);
    QCOMPARE(bitmap->resourceName, name.toLower());
    QCOMPARE(bitmapCache.size(), 0); // loading alone never touches the cache
}

void TestBitmapButton::entryGoneFromCacheIsStillFreed()
{
    auto *button = MakeButton({"magnifier", "magnifierHi"}, QRect(0, 0, 20, 20));
    // The entry disappears behind the control's back (it was looked up under
    // another name): the bitmap is freed all the same, and nothing else goes.
    QCOMPARE(bitmapCache.size(), 2);
    bitmapCache.removeAt(0);
    auto *other = MakeButton({"magnifierHi"}, QRect(30, 0, 20, 20));
    QVERIFY(Shared(other->Bitmaps().at(0), button->Bitmaps().at(1)));
    delete button;
    QCOMPARE(bitmapCache.size(), 1);
    QVERIFY(Shared(other->Bitmaps().at(0), bitmapCache.at(0).second));
    delete other;
}

void TestBitmapButton::paintsSlot_data()
{
    QTest::addColumn<int>("images");
    QTest::addColumn<int>("imageBase");
    QTest::addColumn<bool>("pointerOver");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("expectedSlot"); // -1: nothing painted at all

    QTest::newRow("no images") << 0 << 0 << false << true << -1;
    QTest::newRow("one image") << 1 << 0 << false << true << -1;
    QTest::newRow("pair, normal") << 2 << 0 << false << true << 0;
    QTest::newRow("pair, pointer over") << 2 << 0 << true << true << 1;
    QTest::newRow("pair, pointer over, disabled") << 2 << 0 << true << false << 0;
    QTest::newRow("pair, base 2") << 2 << 2 << false << true << -1;
    QTest::newRow("three images, base 2") << 3 << 2 << true << true << -1;
    QTest::newRow("two pairs, base 2") << 4 << 2 << false << true << 2;
    QTest::newRow("two pairs, base 2, pointer over") << 4 << 2 << true << true << 3;
    QTest::newRow("two pairs, base 2, pointer over, disabled") << 4 << 2 << true << false << 2;
    QTest::newRow("two pairs, base 1") << 4 << 1 << false << true << 1;
    QTest::newRow("negative base") << 4 << -1 << true << true << -1;
}

void TestBitmapButton::paintsSlot()
{
    QFETCH(int, images);
    QFETCH(int, imageBase);
    QFETCH(bool, pointerOver);
    QFETCH(bool, enabled);
    QFETCH(int, expectedSlot);

    const QStringList names = QStringList{"btnLock", "btnLockHi", "btnLockDown", "btnLockDownHi"}.mid(0, images);
    auto *button = MakeButton(names, QRect(20, 20, 169, 39));
    button->SetImageBase(imageBase);
    if (pointerOver) {
        PointerOnto(button, QPoint(30, 20));
        QTRY_VERIFY(button->Hover());
    }
    button->setEnabled(enabled);

    const QImage shown = Render(button);
    if (expectedSlot < 0) {
        QVERIFY(AllPixels(shown, kMarker.rgb()));
        return;
    }
    // The four pictures differ on their face; the rendering shows the expected one.
    const QPoint probe(8, 19);
    QSet<QRgb> faces;
    for (const TOstrelBitmap &b : button->Bitmaps())
        faces.insert(b.pixel(probe));
    QCOMPARE(faces.size(), images);
    QCOMPARE(shown.pixel(probe), button->Bitmaps().at(expectedSlot).pixel(probe));
    QCOMPARE(shown.pixel(100, 8), button->Bitmaps().at(expectedSlot).pixel(100, 8));
}

void TestBitmapButton::backgroundAndBlending_data()
{
    QTest::addColumn<bool>("setColour");
    QTest::addColumn<QColor>("expectedBack");
    QTest::newRow("default colour") << false << QColor(67, 61, 54);
    QTest::newRow("colour set") << true << QColor(10, 200, 30);
}

void TestBitmapButton::backgroundAndBlending()
{
    QFETCH(bool, setColour);
    QFETCH(QColor, expectedBack);

    // A partly transparent picture on a control larger than the picture.
    auto *button = MakeButton({"wizimgIntro", "wizimgIntro"}, QRect(0, 0, 205, 320));
    if (setColour)
        button->SetBackColor(expectedBack);
    QCOMPARE(button->BackColor(), expectedBack);

    const QImage shown = Render(button);
    const TOstrelBitmap &picture = button->Bitmaps().at(0);
    QCOMPARE(picture.size(), QSize(195, 310));

    // Outside the picture: the background colour only (the picture is not scaled).
    QCOMPARE(shown.pixel(200, 100), expectedBack.rgb());
    QCOMPARE(shown.pixel(100, 315), expectedBack.rgb());

    int transparent = 0, opaque = 0, blended = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb src = picture.pixel(x, y); // premultiplied
            const int a = qAlpha(src);
            const QRgb got = shown.pixel(x, y);
            if (a == 0) {
                ++transparent;
                QCOMPARE(got, expectedBack.rgb());
            } else if (a == 255) {
                ++opaque;
                QCOMPARE(got, src);
            } else {
                ++blended;
                // Source over: premultiplied source + background * (1 - alpha).
                const auto mix = [a](int s, int b) { return s + b * (255 - a) / 255; };
                QVERIFY(qAbs(qRed(got) - mix(qRed(src), expectedBack.red())) <= 2);
                QVERIFY(qAbs(qGreen(got) - mix(qGreen(src), expectedBack.green())) <= 2);
                QVERIFY(qAbs(qBlue(got) - mix(qBlue(src), expectedBack.blue())) <= 2);
            }
        }
    }
    QVERIFY(transparent > 0);
    QVERIFY(opaque > 0);
    QVERIFY(blended > 0);
}

void TestBitmapButton::captionColour_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::newRow("enabled: white") << true;
    QTest::newRow("disabled: grey") << false;
}

void TestBitmapButton::captionColour()
{
    QFETCH(bool, enabled);
    auto *button = MakeButton({"wizButton", "wizButtonHi"}, QRect(10, 10, 112, 39));
    button->setEnabled(enabled);
    const QImage plain = Render(button);
    button->SetText(QStringLiteral("NEXT >"));
    const QImage captioned = Render(button);

    const QList<QPoint> ink = Changed(plain, captioned);
    QVERIFY(ink.size() > 20);
    int brightest = 0;
    for (const QPoint &p : ink) {
        const QRgb c = captioned.pixel(p);
        brightest = qMax(brightest, qMax(qRed(c), qMax(qGreen(c), qBlue(c))));
    }
    if (enabled) {
        QVERIFY2(brightest >= 230, qPrintable(QString::number(brightest)));
    } else {
        // Grey 128 ink over a darker face never gets brighter than 128.
        QVERIFY2(brightest <= 128 && brightest >= 110, qPrintable(QString::number(brightest)));
    }
}

void TestBitmapButton::captionCentredInItsCell_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("height");
    QTest::newRow("short word") << "HH" << 39;
    QTest::newRow("navigation caption") << "CANCEL" << 39;
    QTest::newRow("tall tile") << "STOP" << 85;
    QTest::newRow("trailing spaces count") << "Lock focuser            " << 39;
}

void TestBitmapButton::captionCentredInItsCell()
{
    QFETCH(QString, text);
    QFETCH(int, height);
    const QString picture = height == 85 ? QStringLiteral("btnStop") : QStringLiteral("btnLock");
    auto *button = MakeButton({picture, picture + "Hi"}, QRect(0, 0, height == 85 ? 89 : 169, height));
    const QImage plain = Render(button);
    button->SetText(text);
    const QRect ink = Bounds(Changed(plain, Render(button)));
    QVERIFY(!ink.isEmpty());

    // Horizontally: the measured width centred, trailing blanks included.
    const int w = QFontMetrics(TSimpleBitmapButton::CaptionFont()).horizontalAdvance(text);
    const int left = (button->width() - w) / 2;
    QVERIFY2(ink.left() >= left && ink.right() < left + w,
             qPrintable(QStringLiteral("ink %1..%2, cell %3..%4").arg(ink.left()).arg(ink.right()).arg(left).arg(left + w)));
    // Trailing blanks push the words left of the middle (clear of the padlock).
    if (text.endsWith(QLatin1Char(' ')))
        QVERIFY((ink.left() + ink.right()) / 2 < button->width() / 2 - 10);
    // Vertically: inside the 24-pixel cell whose top is (height - 24) / 2, on
    // its baseline (capitals reach down to the lower half of the cell).
    const int top = (height - 24) / 2;
    QVERIFY2(ink.top() >= top && ink.bottom() < top + 24,
             qPrintable(QStringLiteral("ink rows %1..%2, cell from %3").arg(ink.top()).arg(ink.bottom()).arg(top)));
    QVERIFY(ink.bottom() >= top + 14);
}

void TestBitmapButton::captionClipped()
{
    auto *button = MakeButton({"wizButton", "wizButtonHi"}, QRect(0, 0, 112, 39));
    const QImage plain = Render(button);
    button->SetText(QStringLiteral("WWWWWWWWWWWWWWWWWWWW"));
    const QList<QPoint> ink = Changed(plain, Render(button));
    const QRect bounds = Bounds(ink);
    // Cut 5 pixels in from each side, and really reaching both cuts.
    QVERIFY(bounds.left() >= 5 && bounds.right() <= 112 - 6);
    QVERIFY(bounds.left() <= 7 && bounds.right() >= 112 - 8);
    QVERIFY(bounds.top() >= 5 && bounds.bottom() <= 39 - 6);

    // A control lower than the cell: the cell starts above the top (20 gives
    // -2) and the caption is cut at 5 pixels from the top and the bottom.
    auto *low = MakeButton({"wizButton", "wizButtonHi"}, QRect(0, 100, 112, 20));
    const QImage lowPlain = Render(low);
    low->SetText(QStringLiteral("HH"));
    const QRect lowInk = Bounds(Changed(lowPlain, Render(low)));
    QVERIFY(!lowInk.isEmpty());
    QVERIFY(lowInk.top() >= 5 && lowInk.bottom() <= 20 - 6);
}

void TestBitmapButton::hoverEdges_data()
{
    QTest::addColumn<QPoint>("point"); // in the button's coordinates
    QTest::addColumn<bool>("inside");
    QTest::newRow("middle") << QPoint(56, 19) << true;
    QTest::newRow("top left corner") << QPoint(0, 0) << true;
    QTest::newRow("last pixel") << QPoint(111, 38) << true;
    // The pointer's leaving is learnt from the leave event, which comes as
    // soon as the pointer is off the control's pixels.
    QTest::newRow("one past the last pixel") << QPoint(112, 39) << false;
    QTest::newRow("right of it") << QPoint(113, 20) << false;
    QTest::newRow("below it") << QPoint(20, 40) << false;
    QTest::newRow("left of it") << QPoint(-1, 20) << false;
    QTest::newRow("above it") << QPoint(20, -1) << false;
}

void TestBitmapButton::hoverEdges()
{
    QFETCH(QPoint, point);
    QFETCH(bool, inside);
    auto *button = MakeButton({"wizButton", "wizButtonHi"}, QRect(100, 100, 112, 39));

    PointerOnto(button, QPoint(10, 10));
    QTRY_VERIFY(button->Hover());
    // Hover never takes the pointer from the rest of the desktop.
    QCOMPARE(QWidget::mouseGrabber(), nullptr);

    QTest::mouseMove(button, point);
    QTRY_COMPARE(button->Hover(), inside);
    QCOMPARE(QWidget::mouseGrabber(), nullptr);
    QCOMPARE(Render(button).pixel(8, 19), button->Bitmaps().at(inside ? 1 : 0).pixel(8, 19));

    // Back in from outside: highlighted again.
    QTest::mouseMove(button, QPoint(50, 20));
    QTRY_VERIFY(button->Hover());
    QTest::mouseMove(host.get(), QPoint(5, 5));
    QTRY_VERIFY(!button->Hover());
    QCOMPARE(QWidget::mouseGrabber(), nullptr);
}

void TestBitmapButton::clicksWithAnyButton_data()
{
    QTest::addColumn<Qt::MouseButton>("mouseButton");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::newRow("left") << Qt::LeftButton << Qt::KeyboardModifiers();
    QTest::newRow("right") << Qt::RightButton << Qt::KeyboardModifiers();
    QTest::newRow("middle") << Qt::MiddleButton << Qt::KeyboardModifiers();
    QTest::newRow("left with shift and control") << Qt::LeftButton << (Qt::ShiftModifier | Qt::ControlModifier);
}

void TestBitmapButton::clicksWithAnyButton()
{
    QFETCH(Qt::MouseButton, mouseButton);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    auto *button = MakeButton({"wizButton", "wizButtonHi"}, QRect(50, 50, 112, 39), "NEXT >");
    QList<QObject *> senders;
    bool hoverDuringClick = true;
    QWidget *grabberDuringClick = button;
    button->SetOnClick([&](QObject *sender) {
        senders.append(sender);
        hoverDuringClick = button->Hover();
        grabberDuringClick = QWidget::mouseGrabber();
    });

    const QPoint at(30, 20);
    PointerOnto(button, at);
    QTRY_VERIFY(button->Hover());
    QTest::mousePress(button, mouseButton, modifiers, at);
    QVERIFY(senders.isEmpty()); // the press alone does not click
    QTest::mouseRelease(button, mouseButton, modifiers, at);

    QCOMPARE(senders.size(), 1);
    QCOMPARE(senders.at(0), button);
    // No capture, and hover cleared before the handler runs.
    QVERIFY(!hoverDuringClick);
    QCOMPARE(grabberDuringClick, nullptr);

    // The next move over the button highlights it again.
    QTest::mouseMove(button, at + QPoint(3, 0));
    QTRY_VERIFY(button->Hover());
}

void TestBitmapButton::pressDraggedOff_data()
{
    QTest::addColumn<QList<QPoint>>("path");  // moves with the button held, button coordinates
    QTest::addColumn<QPoint>("release");
    QTest::addColumn<int>("clicks");
    QTest::newRow("released off the button") << QList<QPoint>{{60, 20}, {150, 20}} << QPoint(150, 20) << 0;
    QTest::newRow("released above it") << QList<QPoint>{{20, -30}} << QPoint(20, -30) << 0;
    QTest::newRow("dragged off and back") << QList<QPoint>{{150, 20}, {40, 20}} << QPoint(40, 20) << 1;
    QTest::newRow("released on the right bottom edge") << QList<QPoint>{{112, 39}} << QPoint(112, 39) << 1;
}

void TestBitmapButton::pressDraggedOff()
{
    QFETCH(QList<QPoint>, path);
    QFETCH(QPoint, release);
    QFETCH(int, clicks);
    auto *button = MakeButton({"wizButton", "wizButtonHi"}, QRect(100, 100, 112, 39));
    int count = 0;
    button->SetOnClick([&](QObject *) { ++count; });

    PointerOnto(button, QPoint(20, 20));
    QTRY_VERIFY(button->Hover());
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(20, 20));
    for (const QPoint &p : path)
        QTest::mouseMove(button, p);
    QTest::mouseRelease(button, Qt::LeftButton, {}, release);
    QCOMPARE(count, clicks);

    // Nothing is left over: a plain click afterwards clicks once.
    PointerOnto(button, QPoint(30, 20));
    QTRY_VERIFY(button->Hover());
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(30, 20));
    QCOMPARE(count, clicks + 1);
}

void TestBitmapButton::disabledNeverClicks()
{
    auto *button = MakeButton({"wizButton", "wizButtonHi"}, QRect(100, 100, 112, 39), "CANCEL");
    int count = 0;
    button->SetOnClick([&](QObject *) { ++count; });

    // Disabled while the pointer rests on it.
    PointerOnto(button, QPoint(20, 20));
    QTRY_VERIFY(button->Hover());
    button->setEnabled(false);
    QCOMPARE(QWidget::mouseGrabber(), nullptr);

    QTest::mouseMove(button, QPoint(25, 20));
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(25, 20));
    QTest::mouseClick(button, Qt::RightButton, {}, QPoint(25, 20));
    QCOMPARE(count, 0);
    QVERIFY(!button->Hover());
    QCOMPARE(Render(button).pixel(8, 19), button->Bitmaps().at(0).pixel(8, 19));

    button->setEnabled(true);
    PointerOnto(button, QPoint(30, 20));
    QTRY_VERIFY(button->Hover());
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(30, 20));
    QCOMPARE(count, 1);
}

void TestBitmapButton::clickWithoutHandler()
{
    auto *button = MakeButton({"wizButton", "wizButtonHi"}, QRect(100, 100, 112, 39));
    PointerOnto(button, QPoint(20, 20));
    QTRY_VERIFY(button->Hover());
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(20, 20));
    // Without a handler nothing is clicked and nothing is cleared: the button
    // stays highlighted until the pointer leaves.
    QVERIFY(button->Hover());
    QTest::mouseMove(host.get(), QPoint(5, 5));
    QTRY_VERIFY(!button->Hover());
    QCOMPARE(QWidget::mouseGrabber(), nullptr);
}

void TestBitmapButton::hidingLetsGoOfPointer()
{
    // A page change hides the button under the pointer: it must not come
    // back highlighted, since it can no longer see the pointer leave.
    auto *button = MakeButton({"btnPlusOld", "btnPlusOldHi"}, QRect(100, 100, 74, 56));
    auto *neighbour = MakeButton({"btnMinusOld", "btnMinusOldHi"}, QRect(200, 100, 74, 56));
    PointerOnto(button, QPoint(20, 20));
    QTRY_VERIFY(button->Hover());
    button->hide();
    QCOMPARE(QWidget::mouseGrabber(), nullptr);
    QVERIFY(!button->Hover());

    QTest::mouseMove(neighbour, QPoint(20, 20));
    QTRY_VERIFY(neighbour->Hover());
    QCOMPARE(QWidget::mouseGrabber(), nullptr);
}

void TestBitmapButton::modalWindowGetsThePointer()
{
    // A timer opens a modal window (the wizard) while the pointer rests on a
    // button of the main window.
    auto *button = MakeButton({"magnifier", "magnifierHi"}, QRect(100, 100, 20, 20));
    PointerOnto(button, QPoint(10, 10));
    QTRY_VERIFY(button->Hover());
    QCOMPARE(QWidget::mouseGrabber(), nullptr);

    QDialog modal;
    modal.setGeometry(host->geometry().adjusted(0, 0, -200, -150));
    auto *dialogButton = new TSimpleBitmapButton(&modal);
    dialogButton->AddImage(QStringLiteral("wizButton"));
    dialogButton->AddImage(QStringLiteral("wizButtonHi"));
    dialogButton->setGeometry(20, 20, 112, 39);
    int clicks = 0;
    dialogButton->SetOnClick([&](QObject *) { ++clicks; });
    modal.setModal(true);
    modal.show();
    QVERIFY(QTest::qWaitForWindowExposed(&modal));

    QCOMPARE(QWidget::mouseGrabber(), nullptr);
    QVERIFY(!button->Hover());
    QTest::mouseMove(dialogButton, QPoint(30, 20));
    QTRY_VERIFY(dialogButton->Hover());
    QTest::mouseClick(dialogButton, Qt::LeftButton, {}, QPoint(30, 20));
    QCOMPARE(clicks, 1);
}

void TestBitmapButton::handlerMayDeleteButton()
{
    auto *button = MakeButton({"wizButton", "wizButtonHi"}, QRect(100, 100, 112, 39));
    QPointer<TSimpleBitmapButton> watch(button);
    int count = 0;
    // A handler that closes the button's window: the button goes away inside it.
    button->SetOnClick([&](QObject *sender) {
        ++count;
        delete static_cast<TSimpleBitmapButton *>(sender);
    });
    PointerOnto(button, QPoint(20, 20));
    QTRY_VERIFY(button->Hover());
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(20, 20));
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(20, 20));
    QCOMPARE(count, 1);
    QVERIFY(watch.isNull());
    QCOMPARE(bitmapCache.size(), 0);
}

void TestBitmapButton::imageBaseRepaintsOnlyOnChange()
{
    auto *button = MakeButton({"btnLock", "btnLockHi", "btnLockDown", "btnLockDownHi"}, QRect(20, 20, 169, 39));
    auto *paints = new TPaintCounter(button);
    QTRY_VERIFY(paints->count > 0); // first show painted
    SettlePaints();
    const int before = paints->count;

    button->SetImageBase(0);
    SettlePaints();
    QCOMPARE(paints->count, before);

    button->SetImageBase(2);
    QCOMPARE(paints->count, before + 1); // at once, not scheduled
    SettlePaints();
    const int after = paints->count;
    button->SetImageBase(2);
    SettlePaints();
    QCOMPARE(paints->count, after);
    QCOMPARE(button->ImageBase(), 2);
}

void TestBitmapButton::textShowsAtNextRepaint()
{
    auto *button = MakeButton({"wizButton", "wizButtonHi"}, QRect(20, 20, 112, 39), "NEXT >");
    auto *paints = new TPaintCounter(button);
    QTRY_VERIFY(paints->count > 0);
    const QImage onScreen = host->grab(button->geometry()).toImage();
    SettlePaints();
    const int before = paints->count;

    button->SetText(QStringLiteral("CLOSE"));
    SettlePaints();
    QCOMPARE(paints->count, before);

    // Not painted since: the old caption is what the screen shows. A repaint
    // brings the new one.
    button->repaint();
    QCOMPARE(paints->count, before + 1);
    const QImage repainted = host->grab(button->geometry()).toImage();
    QVERIFY(repainted != onScreen);
}

void TestBitmapButton::enablingDoesNotRepaint()
{
    auto *button = MakeButton({"wizButton", "wizButtonHi"}, QRect(20, 20, 112, 39), "CANCEL");
    auto *paints = new TPaintCounter(button);
    QTRY_VERIFY(paints->count > 0);
    SettlePaints();
    const int before = paints->count;

    button->setEnabled(false);
    SettlePaints();
    QCOMPARE(paints->count, before);
    button->setEnabled(true);
    SettlePaints();
    QCOMPARE(paints->count, before);
}

void TestBitmapButton::hoverFromEnterAndLeave()
{
    // The window system's enter and leave notifications alone, without any
    // move over the control, light it and put it out.
    auto *button = MakeButton({"wizButton", "wizButtonHi"}, QRect(100, 100, 112, 39));
    auto *paints = new TPaintCounter(button);
    QTRY_VERIFY(paints->count > 0);
    SettlePaints();
    int before = paints->count;

    const QPointF local(20, 20);
    QEnterEvent enter(local, button->mapTo(host.get(), local), button->mapToGlobal(local));
    QCoreApplication::sendEvent(button, &enter);
    QVERIFY(button->Hover());
    QTRY_VERIFY(paints->count > before);
    QCOMPARE(Render(button).pixel(8, 19), button->Bitmaps().at(1).pixel(8, 19));
    QCOMPARE(QWidget::mouseGrabber(), nullptr);

    SettlePaints();
    before = paints->count;
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(button, &leave);
    QVERIFY(!button->Hover());
    QTRY_VERIFY(paints->count > before);
    QCOMPARE(Render(button).pixel(8, 19), button->Bitmaps().at(0).pixel(8, 19));
}

void TestBitmapButton::highlightDoesNotStay_data()
{
    QTest::addColumn<bool>("modal"); // a modal window opens instead of the pointer leaving
    QTest::newRow("pointer leaves after the click") << false;
    QTest::newRow("modal window opens after the click") << true;
}

void TestBitmapButton::highlightDoesNotStay()
{
    // A click clears hover without a repaint, so the highlighted picture is
    // still on screen. Whatever takes the pointer away next must repaint it,
    // or the highlight stays on a control the pointer has left.
    QFETCH(bool, modal);
    auto *button = MakeButton({"btnWizard", "btnWizardHi"}, QRect(100, 100, 160, 39), "Calibration");
    int clicks = 0;
    button->SetOnClick([&](QObject *) { ++clicks; });
    auto *paints = new TPaintCounter(button);
    PointerOnto(button, QPoint(30, 20));
    QTRY_VERIFY(button->Hover());
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(30, 20));
    QCOMPARE(clicks, 1);
    QVERIFY(!button->Hover());
    SettlePaints();
    const int before = paints->count;

    QDialog dialog;
    if (modal) {
        dialog.setGeometry(host->geometry().adjusted(250, 0, 0, 0));
        dialog.setModal(true);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    } else {
        QTest::mouseMove(host.get(), QPoint(5, 5));
    }
    QTRY_VERIFY(paints->count > before);
    QVERIFY(!button->Hover());
    QCOMPARE(QWidget::mouseGrabber(), nullptr);
}

QTEST_MAIN(TestBitmapButton)
#include "tst_bitmapbutton.moc"
