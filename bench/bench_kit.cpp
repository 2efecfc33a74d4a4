// Figures for the shared interface kit: loading the image resources (and, to
// compare, decoding the PNGs they are made from), adding images through the
// shared cache, painting a bitmap button, and the memory the bitmaps take.
// Run: QT_QPA_PLATFORM=offscreen build/bin/bench_kit

#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QImage>
#include <QResource>

#include <cstdio>
#include <memory>
#include <vector>

#include "MireltoControls.h"

namespace {

double MicrosPer(qint64 nanos, int count)
{
    return count > 0 ? double(nanos) / 1000.0 / count : 0.0;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    for (const char *name : {"fontNormal", "fontBold"}) {
        QFile font(ResourcePath(QLatin1String(name)));
        if (font.open(QIODevice::ReadOnly))
            QFontDatabase::addApplicationFontFromData(font.readAll());
    }

    // Every image resource of the manager (the fonts are not), loaded once each.
    QStringList images;
    QDirIterator it(QStringLiteral(":/"));
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileInfo().isFile())
            continue;
        try {
            delete LoadResourceBitmap(path.mid(2));
            images.append(path.mid(2));
        } catch (const EImageResourceError &) {
        }
    }
    images.sort();

    QElapsedTimer timer;
    qint64 bytes = 0;
    int firstTouch = 0;
    timer.start();
    for (const QString &name : std::as_const(images)) {
        std::unique_ptr<TOstrelBitmap> bitmap(LoadResourceBitmap(name));
        bytes += bitmap->sizeInBytes();
    }
    const qint64 loadAll = timer.nsecsElapsed();
    // Pixels that lie in the resource itself were not copied.
    int inPlace = 0;
    for (const QString &name : std::as_const(images)) {
        std::unique_ptr<TOstrelBitmap> bitmap(LoadResourceBitmap(name));
        const QResource resource(ResourcePath(name));
        const uchar *begin = resource.data(), *end = begin + resource.size();
        inPlace += bitmap->constBits() >= begin && bitmap->constBits() < end ? 1 : 0;
    }
    std::printf("load: %lld images in %.3f ms (%.1f us each), %.1f KiB of pixels; %d of them shown from the "
                "program's own bytes, %lld copied\n",
                (long long)images.size(), loadAll / 1e6, MicrosPer(loadAll, int(images.size())), bytes / 1024.0,
                inPlace, (long long)images.size() - inPlace);

    // Reading every pixel once: what the first paint of a picture costs on
    // top (the pages of the program are read in on first touch).
    timer.restart();
    for (const QString &name : std::as_const(images)) {
        std::unique_ptr<TOstrelBitmap> bitmap(LoadResourceBitmap(name));
        const uchar *bits = bitmap->constBits();
        for (qsizetype i = 0; i < bitmap->sizeInBytes(); i += 64)
            firstTouch += bits[i];
    }
    std::printf("read every pixel of those images once: %.2f ms (checksum %d)\n", timer.nsecsElapsed() / 1e6,
                firstTouch & 0xff);

    // The same images decoded from the PNGs they were made from, as the
    // programs did before they carried the pixels themselves.
    timer.restart();
    int decoded = 0;
    for (const QString &name : std::as_const(images)) {
        QImage png(QStringLiteral(MIRELTO_PNG_DIR "/%1.png").arg(name));
        if (png.isNull())
            continue;
        png = png.convertToFormat(png.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
        ++decoded;
    }
    const qint64 decodeAll = timer.nsecsElapsed();
    if (decoded == images.size())
        std::printf("for comparison, decoding their PNGs (" MIRELTO_PNG_DIR "): %.2f ms (%.1f us each)\n",
                    decodeAll / 1e6, MicrosPer(decodeAll, decoded));
    else
        std::printf("for comparison: the PNGs are not in " MIRELTO_PNG_DIR " (build the mirelto_artwork target)\n");

    // The largest picture on its own.
    constexpr int rounds = 20;
    timer.restart();
    for (int i = 0; i < rounds; ++i)
        delete LoadResourceBitmap(QStringLiteral("backImage"));
    std::printf("load backImage (1000 x 584): %.2f us each\n", MicrosPer(timer.nsecsElapsed(), rounds));
    timer.restart();
    qsizetype backBytes = 0;
    for (int i = 0; i < rounds; ++i)
        backBytes += QImage(QStringLiteral(MIRELTO_PNG_DIR "/BACKIMAGE.png")).convertToFormat(QImage::Format_RGB32).sizeInBytes();
    if (backBytes > 0)
        std::printf("for comparison, decode BACKIMAGE.png: %.1f us each\n", MicrosPer(timer.nsecsElapsed(), rounds));

    // Many buttons on one pair of images: one decode, then cache hits.
    QWidget window;
    window.resize(800, 600);
    constexpr int buttons = 500;
    std::vector<TSimpleBitmapButton *> made;
    timer.restart();
    for (int i = 0; i < buttons; ++i) {
        auto *button = new TSimpleBitmapButton(&window);
        button->AddImage(QStringLiteral("wizButton"));
        button->AddImage(QStringLiteral("wizButtonHi"));
        button->setGeometry(0, 0, 112, 39);
        button->SetText(QStringLiteral("NEXT >"));
        made.push_back(button);
    }
    const qint64 build = timer.nsecsElapsed();
    const bool shared = made.front()->Bitmaps().at(0).cacheKey() == made.back()->Bitmaps().at(0).cacheKey();
    std::printf("build %d buttons on one shared pair: %.1f us each; cache entries %lld, first and last share "
                "their pixels: %s, decoded bytes %.1f KiB in total (%.1f MiB if each decoded its own)\n",
                buttons, MicrosPer(build, buttons), (long long)bitmapCache.size(), shared ? "yes" : "no",
                2 * made.front()->Bitmaps().at(0).sizeInBytes() / 1024.0,
                buttons * 2.0 * made.front()->Bitmaps().at(0).sizeInBytes() / (1024.0 * 1024.0));

    // Painting one button (image and caption) into an image.
    QImage target(112, 39, QImage::Format_ARGB32_Premultiplied);
    constexpr int paints = 2000;
    timer.restart();
    for (int i = 0; i < paints; ++i)
        made.front()->render(&target, QPoint(), QRegion(), QWidget::DrawChildren);
    std::printf("paint a 112 x 39 button with caption: %.1f us each\n", MicrosPer(timer.nsecsElapsed(), paints));
    made.front()->SetText(QString());
    timer.restart();
    for (int i = 0; i < paints; ++i)
        made.front()->render(&target, QPoint(), QRegion(), QWidget::DrawChildren);
    std::printf("paint a 112 x 39 button without caption: %.1f us each\n", MicrosPer(timer.nsecsElapsed(), paints));

    timer.restart();
    for (TSimpleBitmapButton *button : made)
        delete button;
    std::printf("destroy %d buttons: %.1f us each; cache entries left %lld\n", buttons,
                MicrosPer(timer.nsecsElapsed(), buttons), (long long)bitmapCache.size());
    return 0;
}
