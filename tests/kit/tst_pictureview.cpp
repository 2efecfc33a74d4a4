// The picture view at a ratio of 1, showing the manager's background: what
// it paints of the region it is asked for when controls lie over it (the
// region is then many rectangles) and when only parts of it are asked for,
// pixel for pixel, and that painting it starts no helper threads.

#include <QtTest>

#include <QDir>
#include <QPalette>

#include "GuiTest.h"
#include "PictureView.h"

Q_DECLARE_METATYPE(QList<QRect>)

namespace {

const QColor kCoverColor(255, 0, 255);
const QColor kUntouchedColor(0, 255, 0);

// The threads of this process, as the kernel lists them.
int ThreadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Controls painted in one colour over the whole of their place, as the
// window's panels and fields are: the view under them is not asked to paint
// there.
QList<QRect> ControlGrid()
{
    QList<QRect> covers;
    for (int row = 0; row < 5; ++row) {
        for (int col = 0; col < 7; ++col)
            covers.append(QRect(30 + col * 140, 20 + row * 110, 90 - row * 7, 40 + col * 5));
    }
    return covers;
}

} // namespace

class TestPictureView : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void paintsTheRegionAskedFor_data();
    void paintsTheRegionAskedFor();
};

void TestPictureView::cleanup()
{
    GuiTest::CheckNoWindowLeft();
}

void TestPictureView::paintsTheRegionAskedFor_data()
{
    QTest::addColumn<QList<QRect>>("covers");
    QTest::addColumn<QRegion>("asked");

    const QRect whole(0, 0, 1000, 584);
    QTest::newRow("whole picture, nothing over it") << QList<QRect>() << QRegion(whole);
    QTest::newRow("whole picture, under controls") << ControlGrid() << QRegion(whole);
    QTest::newRow("one part, under controls") << ControlGrid() << QRegion(101, 53, 611, 397);
    QTest::newRow("two parts apart, under controls")
        << ControlGrid() << (QRegion(0, 0, 333, 584) + QRegion(640, 120, 360, 300));
    QTest::newRow("the bottom-right corner") << QList<QRect>() << QRegion(900, 500, 100, 84);
}

void TestPictureView::paintsTheRegionAskedFor()
{
    QFETCH(QList<QRect>, covers);
    QFETCH(QRegion, asked);

    QWidget window;
    window.setGeometry(0, 0, 1000, 584);
    auto *view = new TPictureView(&window);
    view->setGeometry(window.rect());
    view->LoadPicture(QStringLiteral("backImage"));
    const QImage picture = view->Picture().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(picture.size(), QSize(1000, 584));
    for (const QRect &place : covers) {
        auto *control = new QWidget(view);
        control->setGeometry(place);
        QPalette palette = control->palette();
        palette.setColor(QPalette::Window, kCoverColor);
        control->setPalette(palette);
        control->setAutoFillBackground(true);
    }

    const int threadsBefore = ThreadCount();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // A screen-like picture (no alpha, as a window's back buffer has), in a
    // colour the view never paints, for the parts not asked for.
    QImage shown(window.size(), QImage::Format_RGB32);
    shown.fill(kUntouchedColor);
    // (render puts the region's bounding corner at the offset given.)
    view->render(&shown, asked.boundingRect().topLeft(), asked);

    QCOMPARE(ThreadCount(), threadsBefore);

    QRegion covered;
    for (const QRect &place : covers)
        covered += place;
    int wrong = 0;
    QString first;
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            const QPoint at(x, y);
            QRgb expected = kUntouchedColor.rgb();
            if (asked.contains(at))
                expected = covered.contains(at) ? kCoverColor.rgb() : picture.pixel(at);
            if (shown.pixel(at) != expected && wrong++ == 0)
                first = QStringLiteral("(%1, %2): %3 instead of %4")
                            .arg(x).arg(y).arg(shown.pixel(at), 8, 16).arg(expected, 8, 16);
        }
    }
    QVERIFY2(wrong == 0, qPrintable(QStringLiteral("%1 pixels wrong, the first at %2").arg(wrong).arg(first)));
}

QTEST_MAIN(TestPictureView)
#include "tst_pictureview.moc"
