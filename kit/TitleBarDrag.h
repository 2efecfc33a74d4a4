#pragma once

#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>

class QMouseEvent;
class QWidget;

// Lets a borderless window be dragged by its own title strip: the title-bar
// dragging that the three windows share, with its state, so that a window
// only says which widgets drag it (TWindowFrame::BuildTitleStrip makes it).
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
// Qt's implicit grab. The handles' press, move and release reach the three
// handlers below, with the point in the title strip's coordinates.
class TTitleBarDrag : public QObject
{
    Q_OBJECT

public:
    // What starts a drag in a window, given as data by the window.
    struct TRules
    {
        QWidget *strip = nullptr;   // the handlers' points are in its coordinates
        QList<QWidget *> handles;   // widgets whose press starts a drag
        Qt::MouseButtons buttons = Qt::AllButtons; // buttons that drag
    };

    TTitleBarDrag(QWidget *window, TRules rules);

    // The drag proper, with the mouse handlers' signatures: a press starts it
    // at (X, Y); each move while it is under way moves the window by the
    // pointer's travel since the press, so the point pressed stays under the
    // pointer; the release ends it.
    void MouseDown(QObject *Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
    void MouseMove(QObject *Sender, Qt::KeyboardModifiers Shift, int X, int Y);
    void MouseUp(QObject *Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);

    // A drag is under way, from the press at MoveWindowClick(): the window
    // follows the pointer itself (the window system declined to move it)
    // until the release.
    bool MoveWindowActive() const { return moveWindowActive; }
    QPoint MoveWindowClick() const { return QPoint(moveWindowClickX, moveWindowClickY); }

signals:
    // A press has started a drag: the user places the window.
    void Pressed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool IsHandle(QObject *watched) const;
    QPoint StripPoint(const QMouseEvent *event) const; // pointer in strip coordinates
    bool AskWindowSystemToMove(Qt::MouseButton button);

    QPointer<QWidget> window;
    TRules rules;
    bool moveWindowActive = false;
    qint32 moveWindowClickX = 0;
    qint32 moveWindowClickY = 0;
};
