#pragma once

#include <QImage>
#include <QString>

class QPainter;

// Which pixels a picture is drawn from on a screen of a given device pixel
// ratio. The windows are laid out in pixels; when the desktop has Qt scale
// them, the pictures must not be the standard rasters blown up. Every
// picture is also rendered from its drawing at twice its size, in a bundle of
// its own (the double set) that a program reads only once a screen needs it:
// an unscaled program never maps it.
//
//   ratio            source           drawn as
//   up to 1          standard set     as it is (below 1: shrunk smoothly)
//   above 1, not 2   double set       shrunk smoothly to the ratio
//   2                double set       as it is
//   above 2          double set       enlarged smoothly (there is no finer set)
//
// A ratio within a thousandth of 1 or 2 counts as that ratio (screens report
// 1.0000001). Where the double set is not installed, the standard one stands
// in, scaled the same way.
class TPictureSet
{
public:
    enum TSource { Standard, Double };

    struct TChoice
    {
        TSource source;
        bool resampled; // scaled from the source to the ratio
        bool operator==(const TChoice &other) const
        {
            return source == other.source && resampled == other.resampled;
        }
    };

    // The rule above, alone.
    static TChoice Pick(qreal ratio);

    // Device pixels per layout pixel where `painter` draws: the screen's
    // ratio in a window's paint, the target's when a widget is rendered
    // into an image.
    static qreal PainterRatio(const QPainter &painter);

    // The resource name of `name`'s picture in the double set (case ignored,
    // as for ResourcePath): ":/2x/WINCLOSE".
    static QString DoublePath(const QString &name);

    // Reads the double set in, once; true when it is there. Nothing is read
    // before the first call.
    static bool LoadDouble();
    // Whether it has been read in (for tests and benchmarks).
    static bool DoubleLoaded();
    // The bundle's file: beside the program (a build folder), or in the
    // shared data folder of an installed one. Empty when there is none.
    static QString DoubleBundleFile();

    // The picture `standard` (loaded from the resource `name`) for drawing
    // at `ratio`: pixels from the source that Pick chooses, scaled as it
    // says to the standard picture's size times the ratio, to be drawn into
    // the standard picture's rectangle (in layout pixels). At a ratio of 1
    // that is `standard` itself; the double set's pictures at 2 are its own
    // bytes, shared in place. A picture the double set lacks comes from
    // `standard`. Scaled pictures are computed once for each name and ratio
    // and kept while any image still shares them.
    static QImage ForRatio(const QString &name, const QImage &standard, qreal ratio);

    // Forgets the scaled pictures nobody holds any more.
    static void ReleaseUnused();
};
