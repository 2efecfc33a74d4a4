#pragma once

#include <QByteArray>

// "0123456789012…", n characters long: a reply line of a chosen length.
inline QByteArray Digits(int n)
{
    QByteArray s;
    for (int i = 0; i < n; ++i)
        s += char('0' + i % 10);
    return s;
}
