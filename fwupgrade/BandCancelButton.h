#pragma once

#include <QAbstractButton>

// The small cross at the right end of the prompt band that abandons a port
// wait of the upgrade procedure. Escape does the same while it is shown.
class TBandCancelButton : public QAbstractButton
{
    Q_OBJECT

public:
    explicit TBandCancelButton(QWidget *parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};
