/*
 * Paints a flat push button as a coloured label and turns its mouse events into handler calls. A
 * left press arms the button, and a release inside its bounds reaches the click handler through
 * Click. The background colour is kept only in the widget's palette, so Color reads back what
 * SetColor wrote.
 */
#include "ButtonLabel.h"

#include "WindowFrame.h"

#include <QFrame>
#include <QMouseEvent>

TButtonLabel::TButtonLabel(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    // Without this the label would not paint its Window colour and SetColor would show nothing.
    setAutoFillBackground(true);
    setCursor(Qt::PointingHandCursor);
    SetColor(TWindowFrame::WindowColor);
    // Copied after SetColor, so writing it back keeps the new background.
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);
}

QColor TButtonLabel::Color() const
{
    return palette().color(QPalette::Window);
}

void TButtonLabel::SetColor(const QColor &color)
{
    QPalette pal = palette();
    pal.setColor(QPalette::Window, color);
    setPalette(pal);
}

TButtonLabel *TButtonLabel::Create(QWidget *parent, const QString &panelName, const QString &labelName,
                                   const QString &caption, int left, int top, int width, int height)
{
    auto *panel = new QFrame(parent);
    panel->setObjectName(panelName);
    panel->setFrameShape(QFrame::NoFrame);
    panel->setAutoFillBackground(true);
    QPalette pal = panel->palette();
    pal.setColor(QPalette::Window, QColor(94, 94, 94));
    panel->setPalette(pal);
    panel->setGeometry(left, top, width, height);
    // The label sets no font itself and inherits this one from the panel.
    panel->setFont(TWindowFrame::CellFont(22));

    // The panel's 1-pixel border shows its own colour around the label.
    auto *label = new TButtonLabel(panel);
    label->setObjectName(labelName);
    label->setText(caption);
    // A 100 by 30 panel gets a 98 by 28 label.
    label->setGeometry(1, 1, width - 2, height - 2);
    return label;
}

void TButtonLabel::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        pressed = true;
    event->accept();
}

void TButtonLabel::mouseReleaseEvent(QMouseEvent *event)
{
    // A click is a left press and release on the label, as a push button has.
    const bool click = pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    // Releasing any button disarms, so a right release during a left press cancels the click.
    pressed = false;
    event->accept();
    if (click)
        Click();
}

void TButtonLabel::Click()
{
    if (FOnClick)
        FOnClick(this);
}

void TButtonLabel::enterEvent(QEnterEvent *event)
{
    QLabel::enterEvent(event);
    if (FOnMouseEnter)
        FOnMouseEnter(this);
}

void TButtonLabel::leaveEvent(QEvent *event)
{
    QLabel::leaveEvent(event);
    if (FOnMouseLeave)
        FOnMouseLeave(this);
}
