#pragma once

#include <QByteArray>
#include <QImage>

// The form in which the programs carry their pictures: the pixels exactly as
// they are drawn, so that showing a picture costs no decoding and no copy.
//
// A bitmap resource is a 32-byte header followed by the rows:
//   bytes 0..3    "MRBM"
//   bytes 4..7    0x01020304 in the byte order of the machine that wrote it
//   bytes 8..11   width in pixels
//   bytes 12..15  height in pixels
//   bytes 16..19  QImage::Format_RGB32 (opaque) or
//                 QImage::Format_ARGB32_Premultiplied (with alpha)
//   bytes 20..23  bytes per line (width * 4)
//   bytes 24..31  zero
// The numbers are 32-bit words in the writer's byte order, and so are the
// pixels (0xAARRGGBB words, as QImage keeps them). The resources are written
// at build time for the machine they are built for; a file from a machine of
// the other byte order is refused rather than shown with its colours swapped.
class TBitmapResource
{
public:
    static constexpr int HeaderSize = 32;

    // The bitmap resource holding `image`: opaque pictures as RGB32, the
    // others as premultiplied ARGB32, whatever format `image` is in.
    static QByteArray Encode(const QImage &image);

    // An image over the `size` bytes at `data`, sharing them: the bytes must
    // stay unchanged and alive as long as the image and its copies (those of
    // a compiled-in resource do). Drawing into the image detaches it first.
    // When the rows are not 4-byte aligned in memory the image gets its own
    // copy instead. A null image when the bytes are not a whole bitmap
    // resource of this machine's byte order.
    static QImage Wrap(const uchar *data, qint64 size);
};
