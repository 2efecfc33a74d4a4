#include "MireltoControls.h"

#include "BitmapResource.h"
#include "FontUtils.h"
#include "PictureSet.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QResource>

#include <memory>

QList<TBitmapCacheEntry> bitmapCache;

namespace {

const QString kCaptionFamily = QStringLiteral("Titillium Web");

// First cache entry whose name equals `name` ignoring case, or -1.
qsizetype FindCacheEntry(const QString &name)
{
    for (qsizetype i = 0; i < bitmapCache.size(); ++i) {
        if (bitmapCache.at(i).first.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

// Where the baseline lies below the top of a character cell of `cellHeight`
// pixels: the font's design ascent as a share of its ascent + descent.
int BaselineInCell(const QFont &font, int cellHeight)
{
    const TFontCell measured = FontCellPer1000(font.family(), font.bold());
    const qreal cell = measured.ascent + measured.descent;
    if (cell <= 0)
        return cellHeight * 3 / 4;
    return qRound(cellHeight * measured.ascent / cell);
}

} // namespace

QString ResourcePath(const QString &name)
{
    return QStringLiteral(":/") + name.toUpper();
}

TOstrelBitmap *LoadResourceBitmap(const QString &name)
{
    // The pictures are compiled in uncompressed, as the pixels themselves
    // (see BitmapResource.h): the bitmap shares the program's own read-only
    // bytes, so a picture costs neither decoding nor memory of its own, and
    // its pages are read in only when it is first drawn.
    QImage pixels;
    if (!name.isEmpty()) {
        const QResource resource(ResourcePath(name));
        if (resource.isValid()) { // a folder has no data and is refused below
            if (resource.compressionAlgorithm() == QResource::NoCompression) {
                pixels = TBitmapResource::Wrap(resource.data(), resource.size());
            } else {
                // Still shown right, at the cost of a private copy.
                const QByteArray bytes = resource.uncompressedData();
                pixels = TBitmapResource::Wrap(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size())
                             .copy();
            }
        }
    }
    if (pixels.isNull())
        throw EImageResourceError("The png image could not be loaded from the resource ID.");

    auto bitmap = std::make_unique<TOstrelBitmap>();
    // Alpha comes premultiplied so that drawing blends the picture over the
    // background; pictures without alpha are opaque RGB32.
    static_cast<QImage &>(*bitmap) = pixels;
    bitmap->resourceName = name;
    return bitmap.release();
}

// ---------------------------------------------------------------------------

TOstrelImagedControl::TOstrelImagedControl(QWidget *owner)
    : QWidget(owner)
{
    // Qt widgets paint through the window's backing store, so drawing is
    // already off-screen first and then copied to the screen.
}

TOstrelImagedControl::~TOstrelImagedControl()
{
    QStringList names;
    for (const TOstrelBitmap &bitmap : std::as_const(bitmaps))
        names.append(bitmap.resourceName);
    bitmaps.clear();
    // Where the cache's entry is now the only holder of its bitmap, this
    // control was its last user: the entry goes, and the bitmap with it. An
    // entry already gone took nothing else with it; the bitmap went with
    // the slots.
    for (const QString &name : std::as_const(names)) {
        const qsizetype index = FindCacheEntry(name);
        if (index >= 0 && bitmapCache.at(index).second.isDetached())
            bitmapCache.removeAt(index);
    }
    TPictureSet::ReleaseUnused();
}

void TOstrelImagedControl::AddImage(const QString &resName)
{
    const qsizetype index = FindCacheEntry(resName);
    if (index >= 0) {
        bitmaps.append(bitmapCache.at(index).second);
        return;
    }
    std::unique_ptr<TOstrelBitmap> loaded(LoadResourceBitmap(resName)); // throws before anything changes
    bitmapCache.append(TBitmapCacheEntry(resName, *loaded));
    bitmaps.append(*loaded);
}

void TOstrelImagedControl::DrawBitmap(QPainter &painter, const TOstrelBitmap &bitmap)
{
    // Unscaled, the picture's own pixels. On a scaled screen, the pixels
    // for its ratio, drawn into the picture's rectangle in layout pixels.
    const qreal ratio = TPictureSet::PainterRatio(painter);
    if (TPictureSet::Pick(ratio) == TPictureSet::TChoice{TPictureSet::Standard, false}) {
        painter.drawImage(QPoint(0, 0), bitmap);
        return;
    }
    painter.drawImage(QRectF(QPointF(0, 0), QSizeF(bitmap.size())),
                      TPictureSet::ForRatio(bitmap.resourceName, bitmap, ratio));
}

void TOstrelImagedControl::SetImageBase(int value)
{
    if (value == FimageBase)
        return;
    FimageBase = value;
    repaint();
}

void TOstrelImagedControl::changeEvent(QEvent *event)
{
    // QWidget schedules a repaint when the enabled state changes; these
    // controls keep their look until the next repaint. Assistive tools are
    // still told, as QWidget would.
    if (event->type() == QEvent::EnabledChange) {
#if QT_CONFIG(accessibility)
        QAccessible::State state;
        state.disabled = true;
        QAccessibleStateChangeEvent accessibleEvent(this, state);
        QAccessible::updateAccessibility(&accessibleEvent);
#endif
        return;
    }
    QWidget::changeEvent(event);
}

// ---------------------------------------------------------------------------

TOstrelHilitableControl::TOstrelHilitableControl(QWidget *owner)
    : TOstrelImagedControl(owner)
{
    // Moves without a pressed button keep the state right where an enter
    // notification was missed (a modal window closed over the control).
    setMouseTracking(true);
}

void TOstrelHilitableControl::SetHover(bool value)
{
    if (hover != value)
        update();
    hover = value;
}

void TOstrelHilitableControl::enterEvent(QEnterEvent *event)
{
    SetHover(true);
    TOstrelImagedControl::enterEvent(event);
}

void TOstrelHilitableControl::leaveEvent(QEvent *event)
{
    // Repainted even when hover is already clear: a click clears it without
    // a repaint, and the highlight it left on screen must go with the pointer.
    hover = false;
    update();
    TOstrelImagedControl::leaveEvent(event);
}

void TOstrelHilitableControl::mouseMoveEvent(QMouseEvent *event)
{
    // Moves reach the control while the pointer is over it, and, between a
    // press and its release, wherever the pointer goes (Qt's implicit grab).
    // The right and bottom edges (X = width, Y = height) still count as inside.
    const QPoint p = event->position().toPoint();
    const bool outside = p.x() < 0 || p.y() < 0 || p.x() > width() || p.y() > height();
    SetHover(!outside);
}

bool TOstrelHilitableControl::event(QEvent *event)
{
    // A modal window (the wizard, a message box) opening over this control's
    // window: no leave will come while it is blocked, so the highlight must
    // not stay behind on a control the pointer may have left by the time the
    // modal window closes. An enter (or a move) lights it again.
    if (event->type() == QEvent::WindowBlocked) {
        hover = false;
        update();
    }
    return TOstrelImagedControl::event(event);
}

void TOstrelHilitableControl::changeEvent(QEvent *event)
{
    // A disabled control shows its normal image; hover is cleared so that it
    // does not light up by itself when enabled again under a pointer that
    // has gone elsewhere meanwhile.
    if (event->type() == QEvent::EnabledChange && !isEnabled())
        hover = false;
    TOstrelImagedControl::changeEvent(event);
}

void TOstrelHilitableControl::hideEvent(QHideEvent *event)
{
    // A hidden control can no longer see the pointer leave.
    hover = false;
    TOstrelImagedControl::hideEvent(event);
}

// ---------------------------------------------------------------------------

TSimpleBitmapButton::TSimpleBitmapButton(QWidget *owner)
    : TOstrelHilitableControl(owner)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

QFont TSimpleBitmapButton::CaptionFont(int cellHeight)
{
    return FontForCellHeight(kCaptionFamily, cellHeight);
}

void TSimpleBitmapButton::paintEvent(QPaintEvent *)
{
    // Too few images for the current pair: nothing at all is painted. A
    // negative base has no pair either.
    if (ImageBase() < 0 || bitmaps.size() < qsizetype(ImageBase()) + 2)
        return;

    QPainter painter(this);
    painter.fillRect(rect(), BackColor());

    const bool enabled = isEnabled();
    const TOstrelBitmap &image = bitmaps.at(ImageBase() + ((hover && enabled) ? 1 : 0));
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    DrawBitmap(painter, image);

    if (FText.isEmpty())
        return;

    constexpr int cellHeight = 24;
    const QFont font = CaptionFont(cellHeight);
    painter.setFont(font);
    painter.setPen(enabled ? QColor(255, 255, 255) : QColor(128, 128, 128));
    painter.setBackgroundMode(Qt::TransparentMode);

    const int w = painter.fontMetrics().horizontalAdvance(FText);
    const int x = (width() - w) / 2;         // truncates toward zero
    const int y = (height() - cellHeight) / 2;
    painter.setClipRect(QRect(5, 5, width() - 10, height() - 10));
    painter.drawText(QPoint(x, y + BaselineInCell(font, cellHeight)), FText);
}

void TSimpleBitmapButton::mousePressEvent(QMouseEvent *)
{
    clicked = true; // any button, any modifiers
}

void TSimpleBitmapButton::mouseReleaseEvent(QMouseEvent *event)
{
    // Qt delivers the release to the control that saw the press even when the
    // pointer has been dragged off it (its implicit grab, which ends with the
    // release); a release outside the control is not a click.
    const QPoint p = event->position().toPoint();
    const bool outside = p.x() < 0 || p.y() < 0 || p.x() > width() || p.y() > height();
    if (clicked && !outside) {
        clicked = false;
        const QPointer<TSimpleBitmapButton> self(this);
        Click();
        if (!self)
            return;
    }
    clicked = false;
}

void TSimpleBitmapButton::Click()
{
    if (!FOnClick || !isEnabled())
        return;
    // Cleared without a repaint: the highlight stays until the next
    // repaint, and the next move over the button highlights it again.
    hover = false;
    // Copy first: the handler may replace OnClick or delete this button.
    const TNotifyEvent handler = FOnClick;
    handler(this);
}

void TSimpleBitmapButton::SetText(const QString &text)
{
    if (text == FText)
        return;
    FText = text;
#if QT_CONFIG(accessibility)
    // The caption names the button for screen readers (unless the window
    // named it): they hear of the new one now, even though it shows only at
    // the next repaint.
    if (accessibleName().isEmpty()) {
        QAccessibleEvent accessibleEvent(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&accessibleEvent);
    }
#endif
}

void TSimpleBitmapButton::SetChecked(bool on)
{
    const bool changed = !FCheckable || on != FChecked;
    FCheckable = true;
    FChecked = on;
#if QT_CONFIG(accessibility)
    if (changed) {
        QAccessible::State states;
        states.checkable = true;
        states.checked = true;
        QAccessibleStateChangeEvent accessibleEvent(this, states);
        QAccessible::updateAccessibility(&accessibleEvent);
    }
#else
    Q_UNUSED(changed);
#endif
}
