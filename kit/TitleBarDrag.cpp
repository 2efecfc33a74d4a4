#include "TitleBarDrag.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

TTitleBarDrag::TTitleBarDrag(QWidget *window, TRules rules)
    : QObject(window)
    , window(window)
    , rules(std::move(rules))
{
    for (QWidget *handle : std::as_const(this->rules.handles))
        handle->installEventFilter(this);
}

void TTitleBarDrag::MouseDown(QObject *, Qt::MouseButton, Qt::KeyboardModifiers, int X, int Y)
{
    moveWindowActive = true;
    moveWindowClickX = X;
    moveWindowClickY = Y;
    emit Pressed();
}

void TTitleBarDrag::MouseMove(QObject *, Qt::KeyboardModifiers, int X, int Y)
{
    if (!moveWindowActive || !window)
        return;
    const int dx = X - moveWindowClickX;
    const int dy = Y - moveWindowClickY;
    if (dx != 0 || dy != 0)
        window->move(window->x() + dx, window->y() + dy);
}

void TTitleBarDrag::MouseUp(QObject *, Qt::MouseButton, Qt::KeyboardModifiers, int, int)
{
    moveWindowActive = false;
}

bool TTitleBarDrag::IsHandle(QObject *watched) const
{
    for (QWidget *handle : rules.handles) {
        if (handle == watched)
            return true;
    }
    return false;
}

QPoint TTitleBarDrag::StripPoint(const QMouseEvent *event) const
{
    // Taken from the pointer's screen position and the window's own idea of
    // where it is, which a move updates at once: a window system that
    // reports the new place late cannot skew the drag.
    const QPoint stripOrigin = window->geometry().topLeft() + rules.strip->mapTo(window, QPoint(0, 0));
    return event->globalPosition().toPoint() - stripOrigin;
}

bool TTitleBarDrag::AskWindowSystemToMove(Qt::MouseButton button)
{
    QWindow *handle = window->windowHandle();
    if (!handle)
        return false;
    // Window managers on X11 run a move for the first button only; elsewhere
    // the window follows the pointer. On Wayland a client cannot place its
    // own window, so the compositor is asked whatever the button.
    const bool wayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    if (button != Qt::LeftButton && !wayland)
        return false;
    return handle->startSystemMove();
}

bool TTitleBarDrag::eventFilter(QObject *watched, QEvent *event)
{
    if (!window || !IsHandle(watched))
        return QObject::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto *me = static_cast<QMouseEvent *>(event);
        if (!(rules.buttons & me->button()))
            return false;
        // The pointer's screen position comes with the event; where Qt
        // believes the window is comes from the window system's last report
        // of a move, which can lag behind (a window manager placing a window
        // it has just mapped). A window manager asked to move with a stale
        // place is told a wrong pointer position and the window jumps by its
        // own distance from the corner. So a window whose place is in doubt is
        // first put where the pointer says it is, and follows the pointer itself.
        const QPoint place =
            me->globalPosition().toPoint() - static_cast<QWidget *>(watched)->mapTo(window, me->position().toPoint());
        const bool placeKnown =
            place == window->geometry().topLeft() && place == window->mapToGlobal(QPoint(0, 0));
        if (!placeKnown)
            window->move(place);
        const QPoint p = StripPoint(me);
        MouseDown(watched, me->button(), me->modifiers(), p.x(), p.y());
        if (placeKnown && AskWindowSystemToMove(me->button())) {
            // The window system runs the drag from here and sees the release
            // itself: the window's drag ends now.
            MouseUp(watched, me->button(), me->modifiers(), p.x(), p.y());
        }
        return true;
    }
    case QEvent::MouseMove: {
        auto *me = static_cast<QMouseEvent *>(event);
        const QPoint p = StripPoint(me);
        MouseMove(watched, me->modifiers(), p.x(), p.y());
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *me = static_cast<QMouseEvent *>(event);
        if (!moveWindowActive && !(rules.buttons & me->button()))
            return false;
        const QPoint p = StripPoint(me);
        MouseUp(watched, me->button(), me->modifiers(), p.x(), p.y());
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
