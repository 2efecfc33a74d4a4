// svgrender [--font FILE.ttf]... [--scale] SOURCE.svg OUTPUT.png WIDTH HEIGHT rgb|rgba [OUTPUT.bitmap]
//
// Texts in the drawings use the fonts given with --font (the program's own
// typeface), so the pictures do not depend on the fonts of the build machine.
// Renders an SVG drawing at exactly WIDTH x HEIGHT pixels and writes it as a
// PNG: "rgb" gives an opaque three-channel PNG (colour type 2), "rgba" a PNG
// with an alpha channel (colour type 6), transparent where nothing is drawn.
// The drawing's view box is mapped onto the whole image, so sources are drawn
// in pixel units with a view box of the image's size. With --scale the view
// box may have any size of the same proportions (the program icons, drawn
// once and rendered at every size the desktop asks for).
//
// With OUTPUT.bitmap, the PNG just written is read back and also written as
// a bitmap resource (kit/BitmapResource.h), the form the programs carry:
// their pixels are then exactly those that decoding the PNG gives.

#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QSvgRenderer>

#include "BitmapResource.h"

#include <cstdio>

static int Fail(const QString &message)
{
    std::fprintf(stderr, "svgrender: %s\n", qPrintable(message));
    return 1;
}

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments();
    while (args.size() > 2 && args.at(1) == QLatin1String("--font")) {
        if (QFontDatabase::addApplicationFont(args.at(2)) < 0)
            return Fail(QStringLiteral("cannot load font %1").arg(args.at(2)));
        args.remove(1, 2);
    }
    const bool scale = args.size() > 1 && args.at(1) == QLatin1String("--scale");
    if (scale)
        args.remove(1);
    if (args.size() != 6 && args.size() != 7)
        return Fail(QStringLiteral("usage: svgrender [--font FILE.ttf]... [--scale] SOURCE.svg OUTPUT.png WIDTH HEIGHT rgb|rgba "
                                   "[OUTPUT.bitmap]"));

    bool okW = false, okH = false;
    const int width = args.at(3).toInt(&okW);
    const int height = args.at(4).toInt(&okH);
    const QString mode = args.at(5);
    if (!okW || !okH || width <= 0 || height <= 0 || (mode != QLatin1String("rgb") && mode != QLatin1String("rgba")))
        return Fail(QStringLiteral("bad size or channel mode"));

    QSvgRenderer renderer(args.at(1));
    if (!renderer.isValid())
        return Fail(QStringLiteral("cannot read %1").arg(args.at(1)));
    const QSize drawn = renderer.viewBox().size();
    const bool fits = scale ? qint64(drawn.width()) * height == qint64(drawn.height()) * width && !drawn.isEmpty()
                            : drawn == QSize(width, height);
    if (!fits)
        return Fail(QStringLiteral("%1: view box %2x%3, expected %4x%5")
                        .arg(args.at(1)).arg(drawn.width()).arg(drawn.height()).arg(width).arg(height));

    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        renderer.render(&painter, QRectF(0, 0, width, height));
    }

    QImage out;
    if (mode == QLatin1String("rgb")) {
        // Opaque pictures: anything left transparent would turn black here,
        // so an RGB source must cover its whole area.
        out = image.convertToFormat(QImage::Format_RGB888);
    } else {
        out = image.convertToFormat(QImage::Format_ARGB32);
    }
    if (!out.save(args.at(2), "PNG"))
        return Fail(QStringLiteral("cannot write %1").arg(args.at(2)));

    if (args.size() == 7) {
        QImage decoded;
        if (!decoded.load(args.at(2), "PNG"))
            return Fail(QStringLiteral("cannot read back %1").arg(args.at(2)));
        const QByteArray bitmap = TBitmapResource::Encode(decoded);
        // All or nothing: a half-written file would look up to date to the build.
        QSaveFile file(args.at(6));
        if (bitmap.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(bitmap) != bitmap.size()
            || !file.commit())
            return Fail(QStringLiteral("cannot write %1").arg(args.at(6)));
    }
    return 0;
}
