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
    // Only the part that needs painting: a window showing a corner of a
    // large picture reads the rows of that corner alone.
    painter.setClipRect(event->rect());
    const qreal ratio = TPictureSet::PainterRatio(painter);
    if (TPictureSet::Pick(ratio) == TPictureSet::TChoice{TPictureSet::Standard, false}) {
        painter.drawImage(event->rect().topLeft(), picture, event->rect());
        return;
    }
    const QImage scaled = TPictureSet::ForRatio(picture.resourceName, picture, ratio);
    painter.drawImage(QRectF(QPointF(0, 0), QSizeF(picture.size())), scaled);
}
