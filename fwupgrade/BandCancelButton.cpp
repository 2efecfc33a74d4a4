#include "BandCancelButton.h"

#include <QEnterEvent>
#include <QPainter>

TBandCancelButton::TBandCancelButton(QWidget *parent)
    : QAbstractButton(parent)
{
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
    if (hover) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, 60));
        painter.drawEllipse(rect().adjusted(1, 1, -1, -1));
    }
    painter.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap));
    const QRectF cross = QRectF(rect()).adjusted(7.5, 7.5, -7.5, -7.5);
    painter.drawLine(cross.topLeft(), cross.bottomRight());
    painter.drawLine(cross.topRight(), cross.bottomLeft());
}

void TBandCancelButton::enterEvent(QEnterEvent *event)
{
    hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void TBandCancelButton::leaveEvent(QEvent *event)
{
    hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}
