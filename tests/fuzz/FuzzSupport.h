#pragma once

// What the fuzz targets share: a check that stops the run with a message (libFuzzer then keeps
// the input as a crash), and how an input's bytes become text.

#include <QString>
#include <QStringDecoder>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzzFail(const char *what, const char *file, int line,
                                  const QString &detail)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    if (!detail.isEmpty())
        std::fprintf(stderr, "  %s\n", detail.toUtf8().constData());
    std::abort();
}

#define FUZZ_CHECK(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond))                                                                               \
            fuzzFail(#cond, __FILE__, __LINE__, QString(__VA_ARGS__));                             \
    } while (0)

// The input as UTF-8 when it is valid UTF-8 (seeds stay readable), otherwise as UTF-16 code
// units in little-endian order, so unpaired surrogates reach the code under test too.
inline QString fuzzText(const uint8_t *data, size_t size)
{
    const auto *bytes = reinterpret_cast<const char *>(data);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(QByteArrayView(bytes, qsizetype(size)));
    if (!utf8.hasError())
        return text;
    text.resize(qsizetype(size / 2));
    for (qsizetype i = 0; i < text.size(); ++i)
        text[i] = QChar(char16_t(data[2 * i] | (data[2 * i + 1] << 8)));
    return text;
}

// Shows a text with every code unit outside printable ASCII as \uXXXX.
inline QString fuzzShow(const QString &s)
{
    QString out;
    for (QChar c : s) {
        if (c.unicode() >= 0x20 && c.unicode() < 0x7F)
            out += c;
        else
            out += QStringLiteral("\\u%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0'));
    }
    return QLatin1Char('"') + out + QLatin1Char('"');
}
