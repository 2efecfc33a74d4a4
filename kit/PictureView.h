#pragma once

#include "MireltoControls.h"

#include <QWidget>

// A widget showing a picture resource at its top-left corner, as a picture
// control shows its image, drawn straight from the program's own bytes (no
// copy of its own, however large the picture). On a scaled screen it draws
// the pixels for the screen's ratio (TPictureSet), and on another screen
// those for that screen's.
class TPictureView : public QWidget
{
    Q_OBJECT

public:
    explicit TPictureView(QWidget *parent = nullptr);
    ~TPictureView() override;

    // Shows the picture of the resource `name` (case ignored, see
    // ResourcePath). Throws EImageResourceError, keeping the picture it had,
    // when there is none.
    void LoadPicture(const QString &name);
    const TOstrelBitmap &Picture() const { return picture; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    TOstrelBitmap picture;
};
