/*
 * Runs a private X server, with a window manager if asked, and lets a test find windows on it,
 * send them synthetic input and read back pixels. Start launches the server, learns its display
 * number, opens two connections to it and only then starts the window manager; the other
 * operations use those connections and need a Start that succeeded. Windows are found by walking
 * the tree down from the root and testing each viewable one. Input is pushed to the server with
 * XSync, but the program reacts in its own time, so its effects are awaited by polling.
 */
#include "XSession.h"
#include "Processes.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QThread>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Windows come and go while the tests walk the tree; a request on a window
// that has just been destroyed is not a failure of the test.
int IgnoreXError(Display *, XErrorEvent *)
{
    // Xlib ignores the value. What counts is that the handler returns, since the default one ends
    // the process; the failed call then reports a zero status that its caller can check.
    return 0;
}

// The X server and the window manager end with the test, even when the
// test itself is killed (a time-out of the test driver).
void EndWithTheTest(QProcess &p)
{
    // The kernel ties this signal to the thread that started the child, so that thread has to live
    // as long as the session.
    p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

} // namespace

// Looks at the condition at least once, even with a timeout of 0, and once more after the
// deadline, so that a change during the last sleep still counts. The condition runs in the
// caller's thread, between rounds of event handling.
bool WaitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        // Lets the test's own event loop run (simulator output, pty peers)
        // between two looks at the condition.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(15);
    }
    return true;
}

TXSession::TXSession() = default;

TXSession::~TXSession()
{
    Stop();
}

// On failure errorText says why, and whatever was already started or opened stays until Stop,
// which the destructor calls too.
bool TXSession::Start(TWindowManager wm, QSize screen)
{
    // The handler applies to the whole process, not to one connection.
    XSetErrorHandler(IgnoreXError);
    if (!StartXvfb(screen))
        return false;
    display = XOpenDisplay(displayName.toLocal8Bit().constData());
    otherClient = XOpenDisplay(displayName.toLocal8Bit().constData());
    if (!display || !otherClient) {
        errorText = QStringLiteral("cannot connect to the X server on %1").arg(displayName);
        return false;
    }
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
        errorText = QStringLiteral("the X server has no XTest extension");
        return false;
    }
    // Read back from the server, so it holds the size really in use.
    screenSize = QSize(DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display)));
    if (wm == WithWindowManager && !StartOpenbox())
        return false;
    return true;
}

bool TXSession::StartXvfb(QSize screen)
{
    const QString xvfbPath = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfbPath.isEmpty()) {
        errorText = QStringLiteral("Xvfb is not installed (Debian package xvfb)");
        return false;
    }
    // Xvfb picks a free display number itself and writes it to this pipe:
    // parallel test runs never compete for one.
    int fds[2];
    // The write end stays inheritable because Xvfb gets its descriptor number as an argument; only
    // the read end is closed on exec.
    if (::pipe(fds) != 0) {
        errorText = QStringLiteral("pipe: %1").arg(qt_error_string(errno));
        return false;
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    xvfb.setProgram(xvfbPath);
    // A screen of 1280 by 800 becomes "1280x800x24"; Grab relies on the 24-bit depth. With
    // -noreset the server keeps its state when its last client disconnects.
    xvfb.setArguments({QStringLiteral("-displayfd"), QString::number(fds[1]), QStringLiteral("-screen"),
                       QStringLiteral("0"),
                       QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height()),
                       QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
    xvfb.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    EndWithTheTest(xvfb);
    xvfb.start();
    // Once the child has been forked, the parent's copy of the write end can go. If it stayed
    // open, the read below would not see end of file when Xvfb exits.
    const bool started = xvfb.waitForStarted(30000);
    ::close(fds[1]);
    if (!started) {
        ::close(fds[0]);
        errorText = QStringLiteral("Xvfb did not start: %1").arg(xvfb.errorString());
        return false;
    }
    QByteArray number;
    QDeadlineTimer deadline(60000);
    // The number may arrive in pieces, so bytes are gathered up to the newline: "99\n" gives
    // display ":99". The short poll lets the loop recheck the deadline and the process.
    while (!number.endsWith('\n') && !deadline.hasExpired()) {
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, 200);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0) {
            char buffer[32];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            number.append(buffer, int(n));
        }
        if (xvfb.state() == QProcess::NotRunning)
            break;
    }
    ::close(fds[0]);
    // An early exit or a time-out that left no digits fails the conversion here, so both end in
    // the same message.
    bool ok = false;
    const int d = number.trimmed().toInt(&ok);
    if (!ok) {
        errorText = QStringLiteral("Xvfb did not report its display number");
        return false;
    }
    displayName = QStringLiteral(":%1").arg(d);
    return true;
}

bool TXSession::StartOpenbox()
{
    const QString path = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (path.isEmpty()) {
        errorText = QStringLiteral("openbox is not installed (Debian package openbox)");
        return false;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), displayName);
    windowManager.setProcessEnvironment(env);
    windowManager.setProgram(path);
    windowManager.setArguments({QStringLiteral("--sm-disable")});
    windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    EndWithTheTest(windowManager);
    windowManager.start();
    if (!windowManager.waitForStarted(30000)) {
        errorText = QStringLiteral("openbox did not start: %1").arg(windowManager.errorString());
        return false;
    }
    // A window manager has taken over once it owns the WM_S0 selection.
    const Atom wmSelection = XInternAtom(display, "WM_S0", False);
    // A started process is not enough: windows mapped before the takeover would not be managed
    // yet. The 0 in WM_S0 is the screen number, the one Xvfb was given.
    const bool managing = WaitUntil([&] { return XGetSelectionOwner(display, wmSelection) != 0; }, 60000);
    if (!managing)
        errorText = QStringLiteral("openbox did not take over the screen");
    return managing;
}

// Connections are closed before the server goes, because Xlib ends the process on a broken
// connection. The pointers are cleared, so a second call does not close them again.
void TXSession::Stop()
{
    if (otherClient) {
        XCloseDisplay(otherClient);
        otherClient = nullptr;
    }
    if (display) {
        XCloseDisplay(display);
        display = nullptr;
    }
    StopProcess(windowManager);
    StopProcess(xvfb);
}

// Relies on the pid the client itself has put on the window. A window without the property yields
// format 0 and does not match.
bool TXSession::WindowMatches(XWindowId w, qint64 pid)
{
    static const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    bool match = false;
    if (XGetWindowProperty(display, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data)
            == Success
        && data && format == 32 && count == 1) {
        // Xlib hands out 32-bit property items as longs, 8 bytes each on 64-bit Linux, hence the
        // cast to unsigned long.
        match = qint64(*reinterpret_cast<unsigned long *>(data)) == pid;
    }
    if (data)
        XFree(data);
    return match;
}

// Walks depth first, because a window manager may put a program's windows inside frames of its
// own. A match ends the descent, so windows nested in a matching one are not reported.
void TXSession::Collect(XWindowId w, const std::function<bool(XWindowId, bool)> &match, QList<XWindowId> *out)
{
    Window root = 0, parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, w, &root, &parent, &children, &count))
        return;
    for (unsigned int i = 0; i < count; ++i) {
        const Window c = children[i];
        XWindowAttributes a;
        // A window destroyed since the query fails here and is skipped. An unmapped one is skipped
        // with its whole subtree, as nothing below it can be viewable.
        if (!XGetWindowAttributes(display, c, &a) || a.map_state != IsViewable)
            continue;
        if (match(c, a.override_redirect))
            out->append(c);
        else
            Collect(c, match, out);
    }
    if (children)
        XFree(children);
}

QList<XWindowId> TXSession::WindowsOf(qint64 pid)
{
    QList<XWindowId> found;
    XSync(display, False);
    Collect(
        DefaultRootWindow(display),
        [&](XWindowId w, bool overrideRedirect) { return !overrideRedirect && WindowMatches(w, pid); }, &found);
    return found;
}

// Menus, tooltips and combo box lists usually set override-redirect to bypass the window manager;
// that flag alone separates this list from the one WindowsOf returns.
QList<XWindowId> TXSession::PopupsOf(qint64 pid)
{
    QList<XWindowId> found;
    XSync(display, False);
    Collect(
        DefaultRootWindow(display),
        [&](XWindowId w, bool overrideRedirect) { return overrideRedirect && WindowMatches(w, pid); }, &found);
    return found;
}

// Needs no pid, so it also finds windows that do not announce one.
QList<XWindowId> TXSession::WindowsTitled(const QString &title)
{
    QList<XWindowId> found;
    XSync(display, False);
    Collect(
        DefaultRootWindow(display),
        [&](XWindowId w, bool overrideRedirect) { return !overrideRedirect && TitleMatches(Title(w), title); },
        &found);
    return found;
}

QString TXSession::Title(XWindowId w)
{
    static const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    static const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    QString title;
    // The length is counted in 32-bit units, so 1024 reads at most 4096 bytes of title.
    if (XGetWindowProperty(display, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data)
            == Success
        && data && format == 8) {
        title = QString::fromUtf8(reinterpret_cast<const char *>(data), int(count));
    }
    if (data)
        XFree(data);
    // Falls back to the older WM_NAME property; with neither set the title stays empty.
    if (title.isEmpty()) {
        char *name = nullptr;
        if (XFetchName(display, w, &name) && name) {
            title = QString::fromLocal8Bit(name);
            XFree(name);
        }
    }
    return title;
}

// "Settings" accepts "Settings" and "Settings" followed by a spaced em dash and more text, but not
// "Settings 2".
bool TitleMatches(const QString &shown, const QString &title)
{
    // Qt adds the application's display name to a window's own title.
    return shown == title || shown.startsWith(title + QStringLiteral(" \u2014 "));
}

// Returns 0 on a time-out. An empty title accepts any window of the program; windows in ignore are
// passed over, so a test can list those already open and wait for a new one. Popups are not
// considered.
XWindowId TXSession::WaitForWindow(qint64 pid, const QString &title, int timeoutMs, const QList<XWindowId> &ignore)
{
    XWindowId result = 0;
    WaitUntil(
        [&] {
            for (XWindowId w : WindowsOf(pid)) {
                if (ignore.contains(w))
                    continue;
                if (title.isEmpty() || TitleMatches(Title(w), title)) {
                    result = w;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return result;
}

// Viewable means that the window and all its ancestors are mapped. A destroyed window fails the
// query and counts as unmapped, so WaitUntilUnmapped ends for it as well.
bool TXSession::IsMapped(XWindowId w)
{
    XSync(display, False);
    XWindowAttributes a;
    return XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable;
}

bool TXSession::WaitUntilUnmapped(XWindowId w, int timeoutMs)
{
    return WaitUntil([&] { return !IsMapped(w); }, timeoutMs);
}

bool TXSession::HasKeyboard(XWindowId w)
{
    XSync(display, False);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // In this mode keys go to the window under the pointer, so the pointer's position decides. wx
    // and wy are relative to w: at a width of 200, 0 to 199 is inside.
    if (focus == PointerRoot) {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(display, w, &root, &child, &rx, &ry, &wx, &wy, &mask);
        XWindowAttributes a;
        return XGetWindowAttributes(display, w, &a) && wx >= 0 && wy >= 0 && wx < a.width && wy < a.height;
    }
    // The focus may be on a window inside `w` (or on `w`).
    for (Window f = focus; f != 0 && f != PointerRoot;) {
        // Climbs from the focused window towards the root. This test comes before the root check,
        // so w may be the root itself; with no focus at all the loop does not run and the answer
        // is false.
        if (f == w)
            return true;
        Window root = 0, parent = 0;
        Window *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, f, &root, &parent, &children, &count))
            return false;
        if (children)
            XFree(children);
        if (f == root)
            return false;
        f = parent;
    }
    return false;
}

QPoint TXSession::ClientOrigin(XWindowId w)
{
    XSync(display, False);
    int x = 0, y = 0;
    Window child = 0;
    // A framed window's own x and y are relative to its frame, so the client area's corner is
    // translated to root coordinates, the ones MovePointer and Grab take.
    XTranslateCoordinates(display, w, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return QPoint(x, y);
}

QRect TXSession::Geometry(XWindowId w)
{
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, w, &a))
        return QRect();
    return QRect(ClientOrigin(w), QSize(a.width, a.height));
}

// Takes root coordinates; the -1 stands for the screen the pointer is on. After XSync the server
// has handled the motion, though the program may not have.
void TXSession::MovePointer(QPoint p)
{
    XTestFakeMotionEvent(display, -1, p.x(), p.y(), CurrentTime);
    XSync(display, False);
}

// The button stays down until Release, so a drag is Press, one or more MovePointer calls, then
// Release.
void TXSession::Press(int button)
{
    XTestFakeButtonEvent(display, unsigned(button), True, CurrentTime);
    XSync(display, False);
}

void TXSession::Release(int button)
{
    XTestFakeButtonEvent(display, unsigned(button), False, CurrentTime);
    XSync(display, False);
}

void TXSession::Click(QPoint p, int button)
{
    MovePointer(p);
    Press(button);
    Release(button);
}

// Takes keysym names such as "Return". No modifier is added: "A" and "a" share a key, so both
// arrive unshifted.
void TXSession::Key(const char *keysymName)
{
    const KeySym sym = XStringToKeysym(keysymName);
    const KeyCode code = XKeysymToKeycode(display, sym);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
}

void TXSession::Type(const QString &text)
{
    const KeyCode shift = XKeysymToKeycode(display, XStringToKeysym("Shift_L"));
    for (const QChar ch : text) {
        // Printable Latin-1 characters are their own keysyms.
        const KeySym sym = KeySym(ch.unicode());
        const KeyCode code = XKeysymToKeycode(display, sym);
        // The keyboard map has no key for this character; it is left out and typing goes on.
        if (code == 0)
            continue;
        // Compares with the key's unshifted symbol: for "A" (0x41) that is "a" (0x61), so Shift is
        // held around the key; for "a" they are equal and it is not.
        const bool needsShift = XkbKeycodeToKeysym(display, code, 0, 0) != sym;
        if (needsShift)
            XTestFakeKeyEvent(display, shift, True, CurrentTime);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        if (needsShift)
            XTestFakeKeyEvent(display, shift, False, CurrentTime);
        XSync(display, False);
    }
}

// Reads from the root window, so the image shows what is on the screen there, including other
// windows on top. A rectangle reaching off the screen makes the request fail and gives a null
// image.
QImage TXSession::Grab(const QRect &r)
{
    XSync(display, False);
    XImage *image = XGetImage(display, DefaultRootWindow(display), r.x(), r.y(), unsigned(r.width()),
                              unsigned(r.height()), AllPlanes, ZPixmap);
    if (!image)
        return QImage();
    QImage result(r.size(), QImage::Format_RGB32);
    for (int y = 0; y < r.height(); ++y) {
        for (int x = 0; x < r.width(); ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            // Assumes 8 bits per colour with red highest and blue lowest: pixel 0x336699 gives
            // 0x33, 0x66 and 0x99.
            result.setPixel(x, y, qRgb(int((p & image->red_mask) >> 16), int((p & image->green_mask) >> 8),
                                       int(p & image->blue_mask)));
        }
    }
    XDestroyImage(image);
    return result;
}

QColor TXSession::Pixel(QPoint p)
{
    const QImage one = Grab(QRect(p, QSize(1, 1)));
    return one.isNull() ? QColor() : QColor(one.pixel(0, 0));
}

// Tells whether some client, such as a program with an open menu, holds the pointer. It needs the
// second connection because the server refuses a grab only when a different client has one.
bool TXSession::OtherClientCanGrabPointer()
{
    const int result = XGrabPointer(otherClient, DefaultRootWindow(otherClient), False,
                                    ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                                    GrabModeAsync, 0, 0, CurrentTime);
    // The probe's own grab is released at once. XSync sends the buffered request; until then the
    // grab would keep pointer input from the program under test.
    if (result == GrabSuccess) {
        XUngrabPointer(otherClient, CurrentTime);
        XSync(otherClient, False);
    }
    return result == GrabSuccess;
}
