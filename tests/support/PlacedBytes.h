#pragma once

#include <QByteArray>

#include <vector>

// A copy of some bytes at a chosen distance from a 4-byte boundary, as a
// compiled-in resource may lie: for readers that must cope with any place.
class TPlacedBytes
{
public:
    TPlacedBytes(const QByteArray &bytes, int misalignment);

    uchar *data() { return reinterpret_cast<uchar *>(words.data()) + offset; }
    qint64 Size() const { return size; }

private:
    std::vector<quint32> words;
    int offset;
    qint64 size;
};
