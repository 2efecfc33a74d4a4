#pragma once

#include <QColor>
#include <QLabel>

#include "PushControl.h"

#include <functional>

class QFrame;

// The label of a label button: a flat push button made of a bordered panel
// and this label filling it. It reports click, enter and leave to the window,
// which owns the colour rules; Tag marks a preset (non-zero) and so selects
// the marked colours.
class TButtonLabel : public QLabel, public TPushControl
{
    Q_OBJECT // so that qobject_cast / findChildren tell it apart

public:
    using THandler = std::function<void(QObject *sender)>;

    explicit TButtonLabel(QWidget *parent = nullptr);

    int Tag = 0;

    QColor Color() const;
    void SetColor(const QColor &color);

    void SetOnClick(THandler h) { FOnClick = std::move(h); }
    void SetOnMouseEnter(THandler h) { FOnMouseEnter = std::move(h); }
    void SetOnMouseLeave(THandler h) { FOnMouseLeave = std::move(h); }

    // What a click does: calls OnClick.
    void Click() override;
    QString Caption() const override { return text(); }

    // Builds a label button in `parent`: a panel of colour RGB (94, 94, 94)
    // with a 1-pixel border at the given place, and this label inside it
    // with the caption centred in white "Titillium Web" of height 22.
    static TButtonLabel *Create(QWidget *parent, const QString &panelName, const QString &labelName,
                                const QString &caption, int left, int top, int width, int height);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    THandler FOnClick;
    THandler FOnMouseEnter;
    THandler FOnMouseLeave;
    bool pressed = false;
};
