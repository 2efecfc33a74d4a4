// Figures for the shared interface kit: decoding the image resources, adding
// images through the shared cache, painting a bitmap button, and the memory
// the decoded bitmaps take. Run: QT_QPA_PLATFORM=offscreen build/bin/bench_kit

#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QImage>
#include <QImageReader>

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

    // Every PNG resource of the manager, decoded once each.
    QStringList images;
    QDirIterator it(QStringLiteral(":/"));
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileInfo().isFile() && QImageReader(path).format() == "png")
            images.append(path.mid(2));
    }
    images.sort();

    QElapsedTimer timer;
    qint64 bytes = 0;
    timer.start();
    for (const QString &name : std::as_const(images)) {
        std::unique_ptr<TOstrelBitmap> bitmap(LoadResourceBitmap(name));
        bytes += bitmap->sizeInBytes();
    }
    const qint64 decodeAll = timer.nsecsElapsed();
    std::printf("decode: %lld images in %.2f ms (%.1f us each), %.1f KiB decoded\n", (long long)images.size(),
                decodeAll / 1e6, MicrosPer(decodeAll, int(images.size())), bytes / 1024.0);

    // The largest picture on its own.
    constexpr int rounds = 20;
    timer.restart();
    for (int i = 0; i < rounds; ++i)
        delete LoadResourceBitmap(QStringLiteral("backImage"));
    std::printf("decode backImage (1000 x 584): %.1f us each\n", MicrosPer(timer.nsecsElapsed(), rounds));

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
    std::printf("build %d buttons on one shared pair: %.1f us each; cache entries %lld, lock count %d, "
                "decoded bytes %.1f KiB in total (%.1f MiB if each decoded its own)\n",
                buttons, MicrosPer(build, buttons), (long long)bitmapCache.size(), made.front()->Bitmaps().at(0)->lockCount,
                2 * made.front()->Bitmaps().at(0)->sizeInBytes() / 1024.0,
                buttons * 2.0 * made.front()->Bitmaps().at(0)->sizeInBytes() / (1024.0 * 1024.0));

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
