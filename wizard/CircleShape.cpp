#include "CircleShape.h"

#include <QPainter>

TCircleShape::TCircleShape(QWidget *parent)
    : QWidget(parent)
{
    // Mouse presses go to the panel below, as on a drawn shape.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TCircleShape::SetBrushColor(const QColor &c)
{
    if (c == FBrushColor)
        return;
    FBrushColor = c;
    update();
}

void TCircleShape::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(FBrushColor);
    p.drawEllipse(QRectF(rect()));
}
