// Title-bar dragging: which presses start a drag (each window's rules), the
// press point the drag keeps, and the window following the pointer
// where the window system declines to move it (the offscreen platform, like
// X11 without a window manager). Events go through the window system path.
#define QTEST_QPA_MOUSE_HANDLING
#include <QtTest>

#include <QLabel>
#include <QSignalSpy>

#include <memory>

#include "TitleBarDrag.h"

class TestTitleBarDrag : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void drag_data();
    void drag();
    void movesWithoutPressDoNothing();
    void staleWindowPlaceIsTakenFromThePointer();

private:
    // The drag on the strip and its caption.
    TTitleBarDrag *MakeDrag(Qt::MouseButtons buttons);

    std::unique_ptr<QWidget> window;
    QWidget *strip = nullptr;
    QLabel *caption = nullptr;
    QWidget *body = nullptr;
};

void TestTitleBarDrag::init()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral("grabbing the mouse")));
    window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint);
    window->resize(300, 120);
    strip = new QWidget(window.get());
    strip->setObjectName(QStringLiteral("strip"));
    strip->setGeometry(-3, -1, 260, 41);
    caption = new QLabel(QStringLiteral("MIRELTO"), strip);
    caption->setObjectName(QStringLiteral("caption"));
    caption->setGeometry(40, 8, 80, 22);
    body = new QWidget(window.get());
    body->setObjectName(QStringLiteral("body"));
    body->setGeometry(0, 50, 300, 70);
}

void TestTitleBarDrag::cleanup()
{
    window.reset();
}

TTitleBarDrag *TestTitleBarDrag::MakeDrag(Qt::MouseButtons buttons)
{
    return new TTitleBarDrag(window.get(), {strip, {strip, caption}, buttons});
}

void TestTitleBarDrag::drag_data()
{
    QTest::addColumn<QString>("handle");
    QTest::addColumn<QPoint>("at");            // in the pressed widget's coordinates
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<Qt::MouseButtons>("dragButtons");
    QTest::addColumn<QPoint>("stripPoint");    // the press as the drag keeps it
    QTest::addColumn<bool>("drags");

    QTest::newRow("strip, left") << "strip" << QPoint(200, 20) << Qt::LeftButton << Qt::MouseButtons(Qt::AllButtons)
                                 << QPoint(200, 20) << true;
    QTest::newRow("caption, left") << "caption" << QPoint(4, 5) << Qt::LeftButton
                                   << Qt::MouseButtons(Qt::AllButtons) << QPoint(44, 13) << true;
    QTest::newRow("caption, right") << "caption" << QPoint(10, 10) << Qt::RightButton
                                    << Qt::MouseButtons(Qt::AllButtons) << QPoint(50, 18) << true;
    QTest::newRow("strip, middle") << "strip" << QPoint(150, 30) << Qt::MiddleButton
                                   << Qt::MouseButtons(Qt::AllButtons) << QPoint(150, 30) << true;
    QTest::newRow("right button not in the rules") << "strip" << QPoint(200, 20) << Qt::RightButton
                                                   << Qt::MouseButtons(Qt::LeftButton) << QPoint() << false;
    QTest::newRow("not a handle") << "body" << QPoint(100, 30) << Qt::LeftButton
                                  << Qt::MouseButtons(Qt::AllButtons) << QPoint() << false;
}

void TestTitleBarDrag::drag()
{
    QFETCH(QString, handle);
    QFETCH(QPoint, at);
    QFETCH(Qt::MouseButton, button);
    QFETCH(Qt::MouseButtons, dragButtons);
    QFETCH(QPoint, stripPoint);
    QFETCH(bool, drags);

    TTitleBarDrag *helper = MakeDrag(dragButtons);
    QSignalSpy pressed(helper, &TTitleBarDrag::Pressed);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->move(200, 150);
    QTRY_COMPARE(window->pos(), QPoint(200, 150));

    QWindow *win = window->windowHandle();
    QWidget *target = window->findChild<QWidget *>(handle);
    QVERIFY(target);
    const QPoint start = target->mapTo(window.get(), at);
    QCOMPARE(window->childAt(start), target);

    QTest::mousePress(win, button, {}, start);
    QCOMPARE(helper->MoveWindowActive(), drags);
    QCOMPARE(helper->MoveWindowActive(), drags);
    QCOMPARE(pressed.count(), drags ? 1 : 0);
    QCOMPARE(helper->MoveWindowClick(), drags ? stripPoint : QPoint(0, 0));
    QCOMPARE(QWidget::mouseGrabber(), nullptr);

    // The pointer travels; the window follows by the same amount.
    const QList<QPoint> travel = {{12, 0}, {12, 9}, {-30, 25}, {-260, 4}};
    for (const QPoint &d : travel) {
        // Window coordinates of the pointer at the window's place now.
        const QPoint screenPoint = QPoint(200, 150) + start + d;
        QTest::mouseMove(win, screenPoint - window->pos());
        QTRY_COMPARE(window->pos(), drags ? QPoint(200, 150) + d : QPoint(200, 150));
    }
    QTest::mouseRelease(win, button, {}, QPoint(200, 150) + start + travel.last() - window->pos());
    QVERIFY(!helper->MoveWindowActive());
    QVERIFY(!helper->MoveWindowActive());
    // Released: a move that reaches the handler leaves the window where it is.
    const QPoint left = window->pos();
    helper->MouseMove(strip, {}, stripPoint.x() + 40, stripPoint.y() + 40);
    QCOMPARE(window->pos(), left);
}

void TestTitleBarDrag::movesWithoutPressDoNothing()
{
    TTitleBarDrag *helper = MakeDrag(Qt::AllButtons);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QPoint origin = window->pos();
    QWindow *win = window->windowHandle();
    QTest::mouseMove(win, QPoint(100, 20));
    QTest::mouseMove(win, QPoint(140, 30));
    QCoreApplication::processEvents();
    QCOMPARE(window->pos(), origin);
    QVERIFY(!helper->MoveWindowActive());
}

// The window system reports the press at a screen position that puts the
// window elsewhere than Qt last heard (a window manager's placement not yet
// reported). Asking the window manager to move then would hand it a wrong
// pointer position, and the window would jump by its own distance from the
// screen's corner: the window is put where the pointer says it is and
// follows the pointer from there.
void TestTitleBarDrag::staleWindowPlaceIsTakenFromThePointer()
{
    TTitleBarDrag *helper = MakeDrag(Qt::AllButtons);
    QSignalSpy pressed(helper, &TTitleBarDrag::Pressed);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->move(200, 150);
    QTRY_COMPARE(window->pos(), QPoint(200, 150));

    QWindow *win = window->windowHandle();
    const QPoint local(100, 20); // on the strip
    const QPoint really(500, 400);
    QTestPrivate::qtestMouseButtons = Qt::LeftButton;
    qt_handleMouseEvent(win, local, really + local, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress,
                        Qt::NoModifier, 1000);
    QCOMPARE(window->pos(), really);
    QVERIFY(helper->MoveWindowActive());
    QCOMPARE(pressed.count(), 1);
    QCOMPARE(helper->MoveWindowClick(), local - strip->pos());

    for (const QPoint &d : {QPoint(15, 4), QPoint(-40, 22)}) {
        QTest::mouseMove(win, really + local + d - window->pos());
        QTRY_COMPARE(window->pos(), really + d);
    }
    QTest::mouseRelease(win, Qt::LeftButton, {}, really + local - window->pos() + QPoint(-40, 22));
    QVERIFY(!helper->MoveWindowActive());
}

QTEST_MAIN(TestTitleBarDrag)
#include "tst_titlebardrag.moc"
