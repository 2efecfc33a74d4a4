/*
 * Copies the bytes into a zeroed word buffer, shifted from its start: 5 bytes at offset 3 get 8 /
 * 4 + 2 = 4 words.
 */
#include "PlacedBytes.h"

#include <cstring>

TPlacedBytes::TPlacedBytes(const QByteArray &bytes, int misalignment)
    : words((size_t(bytes.size()) + size_t(misalignment)) / 4 + 2, 0)
    , offset(misalignment)
    , size(bytes.size())
{
    std::memcpy(data(), bytes.constData(), size_t(bytes.size()));
}
