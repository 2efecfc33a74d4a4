/*
 * Packs a picture into one block of 32-bit words and draws straight from that block. Encode cuts
 * the picture into tiles, takes the solid colour that covers the most area as the ground, and
 * stores runs only for what differs from it, with pixels only for detailed runs. Wrap checks a
 * block and points into it; Draw fills the ground and paints over it the runs of the bands the
 * area touches. Draw relies on Wrap's checks for the offsets it reads.
 */
#include "SparseBitmap.h"

#include <QHash>
#include <QPainter>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr char kMagic[4] = {'M', 'R', 'S', 'B'};
constexpr quint32 kByteOrderMark = 0x01020304;
// The magic, the byte order mark, width, height, tile width, band height, ground colour, run count
// and pixel word count. Encode and Wrap must agree on this number and order.
constexpr int kHeaderWords = 9;
constexpr int kRunWords = 4;
// Far beyond any picture of the windows; keeps every size computation small.
constexpr quint32 kMaxSide = 16384;

// The colour of a tile when all its pixels have it, or nothing.
bool UniformColour(const QImage &image, const QRect &tile, QRgb &colour)
{
    colour = image.pixel(tile.topLeft());
    for (int y = tile.top(); y <= tile.bottom(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = tile.left(); x <= tile.right(); ++x) {
            if (row[x] != colour)
                return false;
        }
    }
    return true;
}

void Append(QByteArray &out, quint32 word)
{
    out.append(reinterpret_cast<const char *>(&word), sizeof word);
}

} // namespace

QByteArray TSparseBitmap::Encode(const QImage &source)
{
    if (source.isNull())
        return QByteArray();
    // One 32-bit word per pixel, which UniformColour and the copying of rows below both assume.
    const QImage image = source.convertToFormat(QImage::Format_RGB32);
    const int w = image.width(), h = image.height();
    // Rounded up, so that a last band with fewer rows still counts.
    const int bands = (h + BandHeight - 1) / BandHeight;

    // Each band as a row of tiles: a colour, or detail.
    struct TTile
    {
        bool solid;
        QRgb colour;
    };
    std::vector<std::vector<TTile>> tiles(static_cast<size_t>(bands));
    QHash<QRgb, qint64> area;
    for (int band = 0; band < bands; ++band) {
        for (int x = 0; x < w; x += TileWidth) {
            // Tiles at the right and bottom edges are cut to what is left of the picture.
            const QRect tile(x, band * BandHeight, qMin(TileWidth, w - x), qMin(BandHeight, h - band * BandHeight));
            TTile t{};
            t.solid = UniformColour(image, tile, t.colour);
            if (t.solid)
                area[t.colour] += qint64(tile.width()) * tile.height();
            tiles[size_t(band)].push_back(t);
        }
    }
    // The ground is the colour that covers most of the picture in whole tiles.
    QRgb ground = image.pixel(0, 0);
    // Below any real area, so the first solid colour replaces the starting one. With no solid tile
    // at all, the top left pixel's colour stays the ground.
    qint64 most = -1;
    for (auto it = area.cbegin(); it != area.cend(); ++it) {
        // On equal areas the lower colour value wins, so the result does not depend on the order
        // in which the hash is walked.
        if (it.value() > most || (it.value() == most && it.key() < ground)) {
            most = it.value();
            ground = it.key();
        }
    }

    // Runs: neighbouring tiles of one colour, or neighbouring detailed tiles.
    std::vector<TRun> runs;
    std::vector<int> runTop; // the top row of each run's band
    std::vector<quint32> bandStart;
    for (int band = 0; band < bands; ++band) {
        bandStart.push_back(quint32(runs.size()));
        const std::vector<TTile> &row = tiles[size_t(band)];
        for (size_t i = 0; i < row.size();) {
            size_t end = i + 1;
            // Solid tiles join only when their colours match; detailed ones join whatever they
            // hold, as their colour field means nothing.
            while (end < row.size() && row[end].solid == row[i].solid
                   && (!row[i].solid || row[end].colour == row[i].colour))
                ++end;
            const int x = int(i) * TileWidth;
            const int runWidth = qMin(int(end) * TileWidth, w) - x;
            // Runs of the ground colour are left out, since Draw has already painted the ground
            // where they would go.
            if (!row[i].solid || row[i].colour != ground) {
                // A detailed run's pixels are placed below, once all are known.
                runs.push_back(row[i].solid ? TRun{quint32(x), quint32(runWidth), row[i].colour | 0xff000000u, SolidRun}
                                            : TRun{quint32(x), quint32(runWidth), 0, 0});
                runTop.push_back(band * BandHeight);
            }
            i = end;
        }
    }
    // One entry more than there are bands, so that band b's runs are always those from entry b up
    // to entry b + 1.
    bandStart.push_back(quint32(runs.size()));

    // The pixels of the detailed runs, from left to right: a window that
    // shows the left part of the picture reads one stretch of them.
    std::vector<size_t> order;
    for (size_t r = 0; r < runs.size(); ++r) {
        if (runs[r].pixels != SolidRun)
            order.push_back(r);
    }
    // Sorts indices, not the runs, which must stay in band order for the band table. Runs with the
    // same x keep their order from top to bottom.
    std::stable_sort(order.begin(), order.end(), [&runs](size_t a, size_t b) { return runs[a].x < runs[b].x; });
    QByteArray pixelBytes;
    for (size_t r : order) {
        TRun &run = runs[r];
        // Counted in pixels from the start of the pixel data, not in bytes.
        run.pixels = quint32(pixelBytes.size() / 4);
        const int top = runTop[r], rows = qMin(BandHeight, h - top);
        for (int y = top; y < top + rows; ++y)
            pixelBytes.append(reinterpret_cast<const char *>(image.constScanLine(y)) + run.x * 4, run.width * 4);
    }

    QByteArray out;
    out.append(kMagic, sizeof kMagic);
    for (quint32 word : {kByteOrderMark, quint32(w), quint32(h), quint32(TileWidth), quint32(BandHeight),
                         ground | 0xff000000u, quint32(runs.size()), quint32(pixelBytes.size() / 4)})
        Append(out, word);
    for (quint32 start : bandStart)
        Append(out, start);
    for (const TRun &run : runs) {
        for (quint32 word : {run.x, run.width, run.colour, run.pixels})
            Append(out, word);
    }
    out.append(pixelBytes);
    return out;
}

// The bytes are used in place, so the caller must keep them alive as long as the picture, unless
// they were misaligned and had to be copied. Data that fails a check gives an empty picture.
TSparseBitmap TSparseBitmap::Wrap(const uchar *data, qint64 size)
{
    TSparseBitmap picture;
    if (!data || size < kHeaderWords * 4)
        return picture;
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(quint32) != 0) {
        // Rows are handed to QImage in place, which reads them as words.
        picture.ownBytes = QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
        data = reinterpret_cast<const uchar *>(picture.ownBytes.constData());
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(quint32) != 0)
            return TSparseBitmap();
    }
    picture.header = data;
    const auto fail = [] { return TSparseBitmap(); };

    // The mark is written in the machine's own byte order; a block from a machine of the other
    // order reads as 0x04030201 and is refused.
    if (std::memcmp(data, kMagic, sizeof kMagic) != 0 || picture.Word(1) != kByteOrderMark)
        return fail();
    const quint32 w = picture.Word(2), h = picture.Word(3);
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || picture.Word(4) != quint32(TileWidth)
        || picture.Word(5) != quint32(BandHeight))
        return fail();
    picture.width = int(w);
    picture.height = int(h);
    picture.groundColour = picture.Word(6);
    const quint64 runCount = picture.Word(7), pixelWords = picture.Word(8);
    const quint64 bands = quint64(picture.BandCount());
    // Summed in 64 bits, so large counts cannot wrap around. For 2 bands, 3 runs and 100 pixel
    // words: 9 + 3 + 12 + 100 = 124 words, and the size must be exactly 496 bytes.
    const quint64 words = kHeaderWords + (bands + 1) + runCount * kRunWords + pixelWords;
    if (quint64(size) != words * 4)
        return fail();
    picture.runs = data + (kHeaderWords + bands + 1) * 4;
    picture.pixels = picture.runs + runCount * kRunWords * 4;

    // The band table rises from 0 to the run count; each run lies inside the
    // picture's width and its pixels inside the pixel words.
    quint32 previous = 0;
    for (quint64 band = 0; band <= bands; ++band) {
        const quint32 start = picture.Word(qsizetype(kHeaderWords + band));
        if (start < previous || start > runCount || (band == 0 && start != 0) || (band == bands && start != runCount))
            return fail();
        // These are the runs of the band before this entry, band - 1. At band 0 both ends are 0,
        // so the loop does not run.
        for (quint32 r = previous; r < start; ++r) {
            const TRun run = picture.Run(r);
            const quint64 rows = quint64(qMin(BandHeight, picture.height - int(band - 1) * BandHeight));
            if (run.width == 0 || quint64(run.x) + run.width > w)
                return fail();
            if (run.pixels != SolidRun && quint64(run.pixels) + quint64(run.width) * rows > pixelWords)
                return fail();
        }
        previous = start;
    }
    return picture;
}

TSparseBitmap TSparseBitmap::Wrap(const QByteArray &bytes)
{
    TSparseBitmap picture = Wrap(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size());
    // When Wrap made an aligned copy, the picture points into that copy, and it must not be
    // replaced.
    if (!picture.isNull() && picture.ownBytes.isNull())
        picture.ownBytes = bytes; // shares the buffer the picture points into
    return picture;
}

void TSparseBitmap::Draw(QPainter &painter, const QRect &area) const
{
    const QRect clip = area & QRect(0, 0, width, height);
    if (isNull() || clip.isEmpty())
        return;
    painter.fillRect(clip, QColor::fromRgb(groundColour));
    const int lastBand = clip.bottom() / BandHeight;
    for (int band = clip.top() / BandHeight; band <= lastBand; ++band) {
        const int top = band * BandHeight, rows = qMin(BandHeight, height - top);
        // The next band's first run ends this one; the closing entry serves the last band.
        const quint32 end = Word(kHeaderWords + band + 1);
        for (quint32 r = Word(kHeaderWords + band); r < end; ++r) {
            const TRun run = Run(r);
            const QRect place = QRect(int(run.x), top, int(run.width), rows) & clip;
            if (place.isEmpty())
                continue;
            if (run.pixels == SolidRun) {
                painter.fillRect(place, QColor::fromRgb(run.colour));
            } else {
                // Wraps the run's stored pixels without copying them. The row length is given
                // because the rows are packed at the run's own width.
                const QImage tiles(pixels + qsizetype(run.pixels) * 4, int(run.width), rows,
                                   qsizetype(run.width) * 4, QImage::Format_RGB32);
                // Moves the rectangle from picture to run coordinates: for a run at x 32 in a band
                // with top 16, a place starting at (40, 20) reads from (8, 4).
                painter.drawImage(place.topLeft(), tiles, place.translated(-int(run.x), -top));
            }
        }
    }
}

quint32 TSparseBitmap::Word(qsizetype index) const
{
    quint32 value;
    std::memcpy(&value, header + index * 4, sizeof value);
    return value;
}

TSparseBitmap::TRun TSparseBitmap::Run(quint32 index) const
{
    TRun run;
    // Copies the four words in the order Encode writes them, so TRun's fields must keep that order
    // and size.
    std::memcpy(&run, runs + qsizetype(index) * kRunWords * 4, sizeof run);
    return run;
}
