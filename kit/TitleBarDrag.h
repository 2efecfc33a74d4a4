#pragma once

#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>

#include <functional>
#include <utility>

class QMouseEvent;
class QWidget;

// Lets a borderless window be dragged by its own title strip.
//
// A press on one of the handles asks the window system to move the window
// (QWindow::startSystemMove): that is the only way on Wayland, and what
// window managers expect on X11, where they then also snap and keep the
// window on screen. Where the window system declines (X11 without a window
// manager, the offscreen platform), the window follows the pointer's travel
// in screen coordinates until the release.
//
// The helper never takes the pointer for itself: between the press and the
// release the pressed widget keeps receiving the pointer's moves through
// Qt's implicit grab. The window keeps its own handlers (press, move,
// release, with the point in the title strip's coordinates), which the helper
// feeds; the drag's state is the helper's, and the handlers hand the points
// on to MouseDown, MouseMove and MouseUp.
class TTitleBarDrag : public QObject
{
    Q_OBJECT

public:
    using TDownHandler = std::function<void(QObject *sender, Qt::MouseButton button,
                                            Qt::KeyboardModifiers shift, int x, int y)>;
    using TMoveHandler = std::function<void(QObject *sender, Qt::KeyboardModifiers shift, int x, int y)>;
    using TUpHandler = TDownHandler;

    // What starts a drag in a window, given as data by the window.
    struct TRules
    {
        QWidget *strip = nullptr;   // the handlers' points are in its coordinates
        QList<QWidget *> handles;   // widgets whose press starts a drag
        Qt::MouseButtons buttons = Qt::AllButtons; // buttons that drag
    };

    TTitleBarDrag(QWidget *window, TRules rules, TDownHandler onDown, TMoveHandler onMove, TUpHandler onUp);

    // The usual case: the window's own three handlers, members of its class.
    template <typename TWindow>
    static TTitleBarDrag *Bind(TWindow *window, TRules rules,
                               void (TWindow::*down)(QObject *, Qt::MouseButton, Qt::KeyboardModifiers, int, int),
                               void (TWindow::*move)(QObject *, Qt::KeyboardModifiers, int, int),
                               void (TWindow::*up)(QObject *, Qt::MouseButton, Qt::KeyboardModifiers, int, int))
    {
        return new TTitleBarDrag(
            window, std::move(rules),
            [window, down](QObject *sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
                (window->*down)(sender, button, shift, x, y);
            },
            [window, move](QObject *sender, Qt::KeyboardModifiers shift, int x, int y) {
                (window->*move)(sender, shift, x, y);
            },
            [window, up](QObject *sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
                (window->*up)(sender, button, shift, x, y);
            });
    }

    // The window follows the pointer by itself (the window system declined
    // to move it) between a press and its release.
    bool FollowingPointer() const { return following; }

    // The drag proper, in the title strip's coordinates: a press starts it
    // at (X, Y); each move while it is under way moves the window by the
    // pointer's travel since the press, so the point pressed stays under the
    // pointer; the release ends it.
    void MouseDown(int X, int Y);
    void MouseMove(int X, int Y);
    void MouseUp();
    bool MoveWindowActive() const { return moveWindowActive; }

    // Moves the window's left by dx and its top by dy: what a move handler
    // does with the pointer's travel since the press (X - clickX, Y - clickY).
    static void MoveWindowBy(QWidget *window, int dx, int dy);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool IsHandle(QObject *watched) const;
    QPoint StripPoint(const QMouseEvent *event) const; // pointer in strip coordinates
    bool AskWindowSystemToMove(Qt::MouseButton button);

    QPointer<QWidget> window;
    TRules rules;
    TDownHandler onDown;
    TMoveHandler onMove;
    TUpHandler onUp;
    bool following = false;
    bool moveWindowActive = false;
    qint32 moveWindowClickX = 0;
    qint32 moveWindowClickY = 0;
};
