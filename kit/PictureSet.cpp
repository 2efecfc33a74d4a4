#include "PictureSet.h"

#include "BitmapResource.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QPaintDevice>
#include <QPainter>
#include <QResource>

namespace {

constexpr qreal kTolerance = 0.001;
const QLatin1String kBundleName("mirelto-pictures-2x.rcc");

bool doubleTried = false;
bool doubleLoaded = false;

// Pictures drawn at a ratio other than 1, by resource name (capitals) and
// ratio. A handful at most: the buttons of the windows on screen.
struct TScaledPicture
{
    QString name;
    qreal ratio;
    QImage image;
};
QList<TScaledPicture> scaledPictures;

bool SameRatio(qreal a, qreal b)
{
    return qAbs(a - b) <= kTolerance;
}

// The picture `name` of the double set, or a null image.
QImage DoublePicture(const QString &name)
{
    if (!TPictureSet::LoadDouble())
        return QImage();
    const QResource resource(TPictureSet::DoublePath(name));
    if (!resource.isValid())
        return QImage();
    if (resource.compressionAlgorithm() == QResource::NoCompression)
        return TBitmapResource::Wrap(resource.data(), resource.size());
    const QByteArray bytes = resource.uncompressedData();
    return TBitmapResource::Wrap(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size()).copy();
}

} // namespace

TPictureSet::TChoice TPictureSet::Pick(qreal ratio)
{
    if (ratio <= 1 + kTolerance)
        return {Standard, !SameRatio(ratio, 1)};
    return {Double, !SameRatio(ratio, 2)};
}

qreal TPictureSet::PainterRatio(const QPainter &painter)
{
    const QTransform transform = painter.deviceTransform();
    if (transform.type() <= QTransform::TxScale)
        return qAbs(transform.m11());
    return painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
}

QString TPictureSet::DoublePath(const QString &name)
{
    return QStringLiteral(":/2x/") + name.toUpper();
}

QString TPictureSet::DoubleBundleFile()
{
    if (!QCoreApplication::instance())
        return QString();
    const QString here = QCoreApplication::applicationDirPath();
    // Beside the program in a build folder; below share/ when installed, for
    // the programs in bin/ and for the helpers one folder deeper in libexec/.
    for (const QString &folder : {here, here + QLatin1String("/../share/mirelto"),
                                  here + QLatin1String("/../../share/mirelto")}) {
        const QString file = QDir::cleanPath(folder + QLatin1Char('/') + kBundleName);
        if (QFileInfo(file).isFile())
            return file;
    }
    return QString();
}

bool TPictureSet::LoadDouble()
{
    if (!doubleTried) {
        doubleTried = true;
        const QString file = DoubleBundleFile();
        // Registered, the bundle is mapped, not read: only the pages of the
        // pictures drawn come in.
        doubleLoaded = !file.isEmpty() && QResource::registerResource(file);
    }
    return doubleLoaded;
}

bool TPictureSet::DoubleLoaded()
{
    return doubleLoaded;
}

QImage TPictureSet::ForRatio(const QString &name, const QImage &standard, qreal ratio)
{
    const TChoice choice = Pick(ratio);
    if (standard.isNull() || (choice.source == Standard && !choice.resampled))
        return standard;

    const QString key = name.toUpper();
    for (const TScaledPicture &known : std::as_const(scaledPictures)) {
        if (known.name == key && SameRatio(known.ratio, ratio))
            return known.image;
    }

    QImage source = standard;
    if (choice.source == Double) {
        const QImage doubled = DoublePicture(name);
        // A double picture of another size is not this picture's.
        if (!doubled.isNull() && doubled.size() == standard.size() * 2)
            source = doubled;
    }
    const QSize target(qRound(standard.width() * ratio), qRound(standard.height() * ratio));
    QImage picture = source.size() == target
                         ? source
                         : source.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    scaledPictures.append({key, ratio, picture});
    return picture;
}

void TPictureSet::ReleaseUnused()
{
    // An image that is not shared is held by this list alone.
    scaledPictures.removeIf([](const TScaledPicture &known) { return known.image.isDetached(); });
}
