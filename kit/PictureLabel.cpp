#include "PictureLabel.h"

#include "MireltoControls.h"
#include "PictureSet.h"

#include <QEvent>
#include <QPixmap>

#include <memory>

TPictureLabel::TPictureLabel(QWidget *parent)
    : QLabel(parent)
{
}

void TPictureLabel::SetPicture(const QString &name, QSize box)
{
    // Loaded first: a missing picture leaves the label as it was.
    const std::unique_ptr<TOstrelBitmap> probe(LoadResourceBitmap(name));
    pictureName = name;
    fitBox = box;
    MakePixmap();
}

void TPictureLabel::MakePixmap()
{
    const std::unique_ptr<TOstrelBitmap> standard(LoadResourceBitmap(pictureName));
    const qreal ratio = devicePixelRatioF();
    QSize shown = standard->size();
    if (fitBox.isValid() && (shown.width() > fitBox.width() || shown.height() > fitBox.height()))
        shown.scale(fitBox, Qt::KeepAspectRatio);

    QImage pixels = TPictureSet::ForRatio(pictureName, *standard, ratio);
    const QSize device(qRound(shown.width() * ratio), qRound(shown.height() * ratio));
    if (pixels.size() != device)
        pixels = pixels.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPixmap pixmap = QPixmap::fromImage(pixels);
    pixmap.setDevicePixelRatio(ratio);
    pixmapRatio = ratio;
    setPixmap(pixmap);
    TPictureSet::ReleaseUnused();
}

bool TPictureLabel::event(QEvent *event)
{
    // The window went to another screen: its ratio may have changed.
    if (event->type() == QEvent::ScreenChangeInternal && !pictureName.isEmpty()
        && pixmapRatio != devicePixelRatioF())
        MakePixmap();
    return QLabel::event(event);
}

void TPictureLabel::paintEvent(QPaintEvent *event)
{
    // The ratio can change without a change of screen (the desktop's scale
    // changed): the next paint makes the pixmap for the new one first.
    if (!pictureName.isEmpty() && pixmapRatio != devicePixelRatioF())
        MakePixmap();
    QLabel::paintEvent(event);
}
