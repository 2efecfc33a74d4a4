#pragma once

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QSize>

class QPainter;

// An opaque picture that is mostly flat ground with a few detailed parts
// (the main window's background), carried so that only the detail takes
// room, and drawn straight from its read-only bytes. Drawing a part of it
// reads only the pixels of that part: a window that shows a corner of the
// picture does not read the rest.
//
// The picture is cut into bands of BandHeight rows, each band into tiles of
// TileWidth columns (the last band and the last column of tiles may be
// smaller). A tile of one colour is a solid run, neighbouring detailed tiles
// are one run of pixels, and runs of the ground colour are left out: the
// ground is filled first. Low bands keep thin lines cheap: a one-pixel rule
// across the picture costs four rows of pixels, not sixteen.
//
// Layout, in 32-bit words in the byte order of the machine that wrote it
// (pictures are written at build time for the machine they are built for;
// the other byte order is refused rather than shown with its colours swapped):
//   header, 9 words   "MRSB", 0x01020304, width, height, TileWidth,
//                     BandHeight, ground colour (0xffRRGGBB), run count,
//                     pixel words
//   band table        band count + 1 words: the index of each band's first
//                     run, then the run count
//   runs              4 words each: x, width, colour, and the offset of the
//                     run's pixels in words, or SolidRun for a solid run
//   pixels            each pixel run's rows in turn, width words a row
class TSparseBitmap
{
public:
    static constexpr int TileWidth = 8;
    static constexpr int BandHeight = 4;
    static constexpr quint32 SolidRun = 0xFFFFFFFFu;

    TSparseBitmap() = default;

    // The picture's sparse form; transparency, if any, is dropped (opaque
    // RGB32 colours). Empty for a null image.
    static QByteArray Encode(const QImage &image);

    // The picture over the `size` bytes at `data`, sharing them: they must
    // stay unchanged and alive as long as the picture and its copies (those
    // of a compiled-in resource do). Bytes that are not 4-byte aligned in
    // memory are copied first. A null picture when the bytes are not a whole
    // sparse picture of this machine's byte order; nothing is read outside
    // them, whatever they hold.
    static TSparseBitmap Wrap(const uchar *data, qint64 size);

    // The same over bytes of its own, which it keeps alive.
    static TSparseBitmap Wrap(const QByteArray &bytes);

    bool isNull() const { return header == nullptr; }
    QSize size() const { return QSize(width, height); }
    QRgb ground() const { return groundColour; }

    // Draws the part of the picture inside `area` (picture coordinates, the
    // picture's top-left corner at the painter's origin), exactly: solid runs
    // are filled, detailed ones copied.
    void Draw(QPainter &painter, const QRect &area) const;

private:
    struct TRun
    {
        quint32 x, width, colour, pixels;
    };

    quint32 Word(qsizetype index) const;
    TRun Run(quint32 index) const;
    int BandCount() const { return (height + BandHeight - 1) / BandHeight; }

    QByteArray ownBytes; // a copy of misaligned bytes, or bytes given to keep
    const uchar *header = nullptr;    // the whole picture, header first
    const uchar *runs = nullptr;
    const uchar *pixels = nullptr;
    int width = 0, height = 0;
    QRgb groundColour = 0;
};
