#pragma once

#include <QColor>
#include <QWidget>

// A filled circle without outline, filling its square: the wizard's progress
// marks. Transparent outside the circle, so the panel colour shows around it.
class TCircleShape : public QWidget
{
    Q_OBJECT // so that qobject_cast / findChildren tell it apart

public:
    explicit TCircleShape(QWidget *parent = nullptr);

    QColor BrushColor() const { return FBrushColor; }
    void SetBrushColor(const QColor &c); // repaints when the colour changes

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor FBrushColor = Qt::white;
};
