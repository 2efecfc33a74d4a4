#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

#include "PushControl.h"

#include <functional>
#include <stdexcept>

class QPainter;

// Owner-drawn picture controls shared by both programs: buttons painted from
// image resources, with a hover image and a caption, whose bitmaps are shared
// process-wide through one cache.

// Raised when an image resource cannot be found or decoded.
class EImageResourceError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// An image that remembers the resource it was loaded from. Premultiplied ARGB
// when the picture has alpha, opaque RGB32 otherwise; its pixels are the
// resource's own compiled-in bytes. Copies share them (QImage's implicit
// sharing), which is all the use counting the cache needs: a bitmap whose
// cache entry is its only holder is no longer used by any control.
class TOstrelBitmap : public QImage
{
public:
    QString resourceName;
};

using TBitmapCacheEntry = QPair<QString, TOstrelBitmap>;
// One per process, unsorted, looked up ignoring case (first match wins). An
// entry lives from the first AddImage of its name until the last control
// holding it is destroyed.
extern QList<TBitmapCacheEntry> bitmapCache;

// The Qt resource path of the program resource `name` (images, fonts).
// Resources are stored under upper-case names, so the lookup ignores case:
// ResourcePath("winClose") == ":/WINCLOSE".
QString ResourcePath(const QString &name);

// A new bitmap from the image resource `name` (case ignored), sharing the
// resource's pixels without decoding or copying them. The caller owns it; the
// cache is not touched. Throws EImageResourceError. The standard pictures:
// see TPictureSet for drawing them at a screen's device pixel ratio.
TOstrelBitmap *LoadResourceBitmap(const QString &name);

using TNotifyEvent = std::function<void(QObject *sender)>;

class TOstrelImagedControl : public QWidget
{
    Q_OBJECT // so that qobject_cast / findChildren tell these controls apart

public:
    explicit TOstrelImagedControl(QWidget *owner);
    ~TOstrelImagedControl() override;

    // Appends an image slot, decoding the resource only if no control holds it.
    // Throws EImageResourceError (cache and slots unchanged) for a missing image.
    void AddImage(const QString &resName);

    int ImageBase() const { return FimageBase; }
    void SetImageBase(int value); // repaints at once when the value changes

    QColor BackColor() const { return FBackColor; }
    void SetBackColor(const QColor &c) { FBackColor = c; }

    const QList<TOstrelBitmap> &Bitmaps() const { return bitmaps; }

protected:
    // Enabling or disabling does not repaint by itself: the new look shows at
    // the next repaint, which the window asks for where it wants it at once.
    void changeEvent(QEvent *event) override;

    QList<TOstrelBitmap> bitmaps;
    // Draws `bitmap` with its top-left corner at (0, 0), from the pixels for
    // the painter's device pixel ratio.
    static void DrawBitmap(QPainter &painter, const TOstrelBitmap &bitmap);

private:
    int FimageBase = 0;
    QColor FBackColor = QColor(67, 61, 54);
};

// Adds the hover state. The control learns that the pointer came in and left
// from the window system's enter and leave notifications; it never takes the
// pointer for itself, so other programs keep their use of it.
class TOstrelHilitableControl : public TOstrelImagedControl
{
    Q_OBJECT

public:
    explicit TOstrelHilitableControl(QWidget *owner);
    bool Hover() const { return hover; }

protected:
    bool event(QEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    // Sets or clears the hover state, scheduling a repaint when it changes.
    void SetHover(bool value);
    bool hover = false;
};

class TSimpleBitmapButton : public TOstrelHilitableControl, public TPushControl
{
    Q_OBJECT

public:
    explicit TSimpleBitmapButton(QWidget *owner);

    QString Text() const { return FText; }
    void SetText(const QString &text); // no repaint

    // What a click does: calls OnClick, unless the button is disabled.
    void Click() override;
    QString Caption() const override { return FText; }

    // A button that stays in or out shows which with its picture; SetChecked
    // makes it checkable and tells screen readers its state (no repaint:
    // the picture is the window's to choose).
    bool Checkable() const override { return FCheckable; }
    bool Checked() const override { return FChecked; }
    void SetChecked(bool on);

    TNotifyEvent OnClick() const { return FOnClick; }
    void SetOnClick(TNotifyEvent handler) { FOnClick = std::move(handler); }

    // The caption font: "Titillium Web", regular, sized so that its character
    // cell (ascent + descent) is `cellHeight` pixels.
    static QFont CaptionFont(int cellHeight = 24);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    TNotifyEvent FOnClick;
    QString FText;
    bool FCheckable = false;
    bool FChecked = false;
    bool clicked = false;
};
