#include "BandCancelButton.h"

#include <QPainter>

TBandCancelButton::TBandCancelButton(QWidget *parent)
    : QAbstractButton(parent)
{
    // Hover events repaint the button as the pointer comes and goes.
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setShortcut(QKeySequence(Qt::Key_Escape));
    setToolTip(tr("Cancel the upgrade (Esc)"));
    setAccessibleName(tr("Cancel"));
}

QSize TBandCancelButton::sizeHint() const
{
    return QSize(24, 24);
}

void TBandCancelButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The band behind it changes colour with the prompt, so only the ring
    // under the pointer is filled; the cross stays white on any band.
    if (underMouse()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, 60));
        painter.drawEllipse(rect().adjusted(1, 1, -1, -1));
    }
    painter.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap));
    const QRectF cross = QRectF(rect()).adjusted(7.5, 7.5, -7.5, -7.5);
    painter.drawLine(cross.topLeft(), cross.bottomRight());
    painter.drawLine(cross.topRight(), cross.bottomLeft());
}
