#include "PictureView.h"

#include "PictureSet.h"

#include <QPaintEvent>
#include <QPainter>

#include <memory>

TPictureView::TPictureView(QWidget *parent)
    : QWidget(parent)
{
}

TPictureView::~TPictureView()
{
    picture = TOstrelBitmap();
    TPictureSet::ReleaseUnused();
}

void TPictureView::LoadPicture(const QString &name)
{
    const std::unique_ptr<TOstrelBitmap> loaded(LoadResourceBitmap(name));
    picture = *loaded;
    updateGeometry();
    update();
}

QSize TPictureView::sizeHint() const
{
    return picture.isNull() ? QWidget::sizeHint() : picture.size();
}

void TPictureView::paintEvent(QPaintEvent *event)
{
    if (picture.isNull())
        return;
    QPainter painter(this);
    const qreal ratio = TPictureSet::PainterRatio(painter);
    if (TPictureSet::Pick(ratio) == TPictureSet::TChoice{TPictureSet::Standard, false}) {
        // Only the parts that need painting, one rectangle at a time. Under
        // a window's controls the region is many rectangles, and a picture
        // clipped to such a region goes down the raster engine's general
        // path, which hands a large picture's rows to Qt's thread pool: a
        // thread started per processor, each with a stack and a malloc arena
        // of its own (about 60 KiB of private memory at start, the arenas
        // for good), for one copy. Clipped to one rectangle it is a plain
        // copy of rows.
        for (const QRect &part : event->region()) {
            painter.setClipRect(part);
            painter.drawImage(part.topLeft(), picture, part);
        }
        return;
    }
    // Only the part that needs painting: a window showing a corner of a
    // large picture reads the rows of that corner alone.
    painter.setClipRect(event->rect());
    const QImage scaled = TPictureSet::ForRatio(picture.resourceName, picture, ratio);
    painter.drawImage(QRectF(QPointF(0, 0), QSizeF(picture.size())), scaled);
}
