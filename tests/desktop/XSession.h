#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>

#include <functional>

// Xlib's types, without pulling its macros (None, Bool, Status...) into the
// tests.
struct _XDisplay;
using XWindowId = unsigned long;

// A private X server for a desktop test: Xvfb on a display number it picks
// itself (-displayfd), optionally a real window manager (openbox), and two
// client connections: one that drives the pointer and the keyboard through
// XTest and reads the screen, and a second one that plays "another program"
// trying to grab the pointer.
//
//     TXSession x;
//     QVERIFY2(x.Start(TXSession::WithWindowManager), qPrintable(x.ErrorString()));
//     env.insert("DISPLAY", x.DisplayName());
//     ... start a program, x.WaitForWindow(pid, "MIRELTO") ...
//     x.Click(x.ClientOrigin(w) + QPoint(10, 10));
//
// Everything it starts is stopped by Stop() or the destructor.
class TXSession
{
public:
    enum TWindowManager { Bare, WithWindowManager };

    TXSession();
    ~TXSession();
    TXSession(const TXSession &) = delete;
    TXSession &operator=(const TXSession &) = delete;

    bool Start(TWindowManager wm, QSize screen = QSize(1280, 1024));
    void Stop();
    QString ErrorString() const { return errorText; }
    QString DisplayName() const { return displayName; }
    QSize ScreenSize() const { return screenSize; }
    bool HasWindowManager() const { return windowManager.state() != QProcess::NotRunning; }

    // Mapped (viewable) client windows of the process `pid` (by _NET_WM_PID),
    // in stacking order from bottom to top, found anywhere in the tree (a
    // window manager reparents them into its frames).
    QList<XWindowId> WindowsOf(qint64 pid);
    // Waits until a mapped window of `pid` matches (title: see TitleMatches,
    // from _NET_WM_NAME or WM_NAME; empty title: any window not in `ignore`).
    // 0 on time-out.
    XWindowId WaitForWindow(qint64 pid, const QString &title, int timeoutMs = 30000,
                            const QList<XWindowId> &ignore = {});
    // True when `w` is no longer a mapped window (unmapped or destroyed).
    bool IsMapped(XWindowId w);
    bool WaitUntilUnmapped(XWindowId w, int timeoutMs = 30000);
    QString Title(XWindowId w);
    // Override-redirect windows (popups) of `pid` that are mapped.
    QList<XWindowId> PopupsOf(qint64 pid);
    // Mapped client windows of any program that show `title`.
    QList<XWindowId> WindowsTitled(const QString &title);

    // True when key presses now go to `w` (the focus is on it or inside
    // it, or it follows the pointer and the pointer is over `w`).
    bool HasKeyboard(XWindowId w);

    // Screen position of the window's client area, and its geometry.
    QPoint ClientOrigin(XWindowId w);
    QRect Geometry(XWindowId w);

    // Real input through XTest, delivered before the call returns (XSync).
    void MovePointer(QPoint screenPos);
    void Press(int button = 1);
    void Release(int button = 1);
    void Click(QPoint screenPos, int button = 1);
    void Key(const char *keysymName);
    // Types printable ASCII text, with Shift where the keymap needs it.
    void Type(const QString &text);

    // Pixels of the screen (the root window), as they are shown.
    QImage Grab(const QRect &screenRect);
    QColor Pixel(QPoint screenPos);

    // Another X client tries to grab the pointer, as a program does when
    // it opens a menu or starts a drag. True when it succeeded (the grab is
    // released at once); false when the pointer was held by someone else.
    bool OtherClientCanGrabPointer();

private:
    bool StartXvfb(QSize screen);
    bool StartOpenbox();
    bool WindowMatches(XWindowId w, qint64 pid);
    // Walks the tree below `w`: windows that match (given their
    // override-redirect flag) are collected, the others searched further.
    void Collect(XWindowId w, const std::function<bool(XWindowId, bool)> &match, QList<XWindowId> *out);

    QProcess xvfb;
    QProcess windowManager;
    _XDisplay *display = nullptr;
    _XDisplay *otherClient = nullptr;
    QString displayName;
    QSize screenSize;
    QString errorText;
};

// True when a window shows `title`, alone or followed by the application's
// name as Qt adds it ("Open firmware file \u2014 Mirelto Firmware Upgrade").
bool TitleMatches(const QString &shown, const QString &title);

// Runs the event loop until `condition` holds or the time is up.
bool WaitUntil(const std::function<bool()> &condition, int timeoutMs);
