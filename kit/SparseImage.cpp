/*
 * Both ways of giving the widget a picture end in SetPicture, which stores it and asks for a new
 * layout and a repaint. Painting then hands the exposed rectangle on unchanged, since widget and
 * picture coordinates share one origin.
 */
#include "SparseImage.h"

#include "MireltoControls.h"

#include <QPaintEvent>
#include <QPainter>
#include <QResource>

TSparseImage::TSparseImage(QWidget *parent)
    : QWidget(parent)
{
}

void TSparseImage::SetPicture(const TSparseBitmap &newPicture)
{
    picture = newPicture;
    updateGeometry();
    update();
}

void TSparseImage::LoadPicture(const QString &name)
{
    TSparseBitmap loaded;
    const QResource resource(ResourcePath(name));
    if (!name.isEmpty() && resource.isValid()) {
        // Stored uncompressed, the picture is drawn from the program's own
        // bytes; compressed, it still shows, from a private copy.
        loaded = resource.compressionAlgorithm() == QResource::NoCompression
                     ? TSparseBitmap::Wrap(resource.data(), resource.size())
                     : TSparseBitmap::Wrap(resource.uncompressedData());
    }
    // An empty name, an absent resource and bytes that Wrap refuses all arrive here as the same
    // null picture, before SetPicture has touched anything.
    if (loaded.isNull())
        throw EImageResourceError("The png image could not be loaded from the resource ID.");
    SetPicture(loaded);
}

QSize TSparseImage::sizeHint() const
{
    return picture.isNull() ? QWidget::sizeHint() : picture.size();
}

void TSparseImage::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    picture.Draw(painter, event->rect());
}
