#pragma once

#include <QLabel>

// A label showing a picture resource as its pixmap, at the device pixel ratio
// of the screen it is on (TPictureSet): on a scaled screen the pixmap is made
// from the pixels for that ratio, and made again when the window moves to a
// screen of another ratio. An optional fitting turns the standard picture
// into what the label shows (for instance shrunk into a box); on a scaled
// screen the same fitting is applied in device pixels.
class TPictureLabel : public QLabel
{
    Q_OBJECT

public:
    explicit TPictureLabel(QWidget *parent = nullptr);

    // Shows the picture of the resource `name`, shrunk to fit `box` keeping
    // its proportions when it is larger (an empty box: never shrunk).
    // Throws EImageResourceError, keeping what it showed, when there is none.
    void SetPicture(const QString &name, QSize box = QSize());
    QString PictureName() const { return pictureName; }

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void MakePixmap();

    QString pictureName;
    QSize fitBox;
    qreal pixmapRatio = 0;
};
