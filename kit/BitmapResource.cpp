/*
 * Writes an image as a header followed by tightly packed rows of 32-bit pixels, and turns such
 * bytes back into an image. Encode and Wrap share THeader and the constants, so a change to the
 * layout has to suit both. Wrap checks the header before it touches a pixel and returns a null
 * image at the first mismatch.
 */
#include "BitmapResource.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char kMagic[4] = {'M', 'R', 'B', 'M'};
// Stored as a native word: a machine of the other byte order reads 0x04030201, and Wrap refuses
// it.
constexpr quint32 kByteOrderMark = 0x01020304;
// Far beyond any picture of the windows; keeps every size computation small.
constexpr quint32 kMaxSide = 16384;

struct THeader
{
    char magic[4];
    quint32 byteOrder;
    quint32 width;
    quint32 height;
    quint32 format;
    quint32 bytesPerLine;
    quint32 reserved[2];
};
static_assert(sizeof(THeader) == TBitmapResource::HeaderSize, "the header is 32 bytes, without padding");

} // namespace

QByteArray TBitmapResource::Encode(const QImage &image)
{
    if (image.isNull())
        return QByteArray();
    const QImage pixels = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                                        : QImage::Format_RGB32);
    THeader header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.byteOrder = kByteOrderMark;
    header.width = quint32(pixels.width());
    header.height = quint32(pixels.height());
    header.format = quint32(pixels.format());
    // Rows are stored without padding, so a width of 3 gives 12 bytes; Wrap accepts no other
    // value.
    header.bytesPerLine = quint32(pixels.width()) * 4;

    QByteArray out;
    out.reserve(HeaderSize + qsizetype(header.bytesPerLine) * pixels.height());
    out.append(reinterpret_cast<const char *>(&header), HeaderSize);
    // Row by row: the image's own lines may be padded differently.
    for (int y = 0; y < pixels.height(); ++y)
        out.append(reinterpret_cast<const char *>(pixels.constScanLine(y)), header.bytesPerLine);
    return out;
}

QImage TBitmapResource::Wrap(const uchar *data, qint64 size)
{
    if (!data || size < HeaderSize)
        return QImage();
    THeader header;
    std::memcpy(&header, data, HeaderSize); // the header itself may lie anywhere
    if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.byteOrder != kByteOrderMark)
        return QImage();
    if (header.format != QImage::Format_RGB32 && header.format != QImage::Format_ARGB32_Premultiplied)
        return QImage();
    if (header.width == 0 || header.height == 0 || header.width > kMaxSide || header.height > kMaxSide)
        return QImage();
    // The width is at most 16384 by now, so the product cannot overflow 32 bits.
    if (header.bytesPerLine != header.width * 4)
        return QImage();
    // Neither a cut nor a longer buffer passes: 2 by 2 pixels need exactly 16 bytes after the
    // header, 48 in all.
    if (size - HeaderSize != qint64(header.bytesPerLine) * header.height)
        return QImage();

    const uchar *rows = data + HeaderSize;
    const int width = int(header.width), height = int(header.height);
    const QImage::Format format = QImage::Format(header.format);
    // QImage reads its pixels as 32-bit words: rows that are not word-aligned
    // in memory are copied, line by line, into an image of its own.
    if (reinterpret_cast<std::uintptr_t>(rows) % alignof(quint32) != 0) {
        QImage copy(width, height, format);
        // The image is null when its memory could not be allocated.
        if (copy.isNull())
            return QImage();
        for (int y = 0; y < height; ++y)
            std::memcpy(copy.scanLine(y), rows + qsizetype(y) * header.bytesPerLine, header.bytesPerLine);
        return copy;
    }
    // No cleanup function is passed, so the image never frees these bytes; they stay the caller's.
    return QImage(rows, width, height, qsizetype(header.bytesPerLine), format);
}
