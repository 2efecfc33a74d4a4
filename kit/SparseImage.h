#pragma once

#include "SparseBitmap.h"

#include <QWidget>

// A widget showing a sparse picture at its top-left corner, as a picture
// control shows its image: only the part that needs painting is drawn.
class TSparseImage : public QWidget
{
    Q_OBJECT

public:
    explicit TSparseImage(QWidget *parent = nullptr);

    void SetPicture(const TSparseBitmap &picture);
    // Shows the picture of the resource `name` (case ignored, see
    // ResourcePath). Throws EImageResourceError, keeping the picture it had,
    // when there is none or it is damaged.
    void LoadPicture(const QString &name);
    const TSparseBitmap &Picture() const { return picture; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    TSparseBitmap picture;
};
