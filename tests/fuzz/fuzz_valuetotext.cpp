// ValueToText of a double (the input's first 8 bytes, little-endian) against what a list cell and
// the sampling read-out need: plain decimal with no exponent and no "-0", whole values without a
// point, digits no more than the shortest that read back the same, and reading back as the value
// itself; a whole value in the 32-bit range reads back through StrToInt as ValueToInt's integer.

#include "FuzzSupport.h"
#include "SysUtils.h"

#include <QRegularExpression>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

// The significant digits of the shortest text that reads back as d, e.g. "65" for 6.5e7.
std::string shortestDigits(double d)
{
    char buf[64];
    const auto r =
        std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
    std::string digits;
    for (const char *p = buf; p != r.ptr && *p != 'e'; ++p) {
        if (*p != '.')
            digits += *p;
    }
    return digits;
}

// The text's digits without leading and trailing zeros.
std::string significantDigits(const QString &text)
{
    std::string digits;
    for (QChar c : text) {
        if (c.isDigit())
            digits += char(c.unicode());
    }
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return {};
    return digits.substr(first, digits.find_last_not_of('0') - first + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    quint64 bits = 0;
    for (int i = 7; i >= 0; --i)
        bits = bits << 8 | data[i];
    const double d = std::bit_cast<double>(bits);
    const QString text = ValueToText(QVariant(d));
    const QString shown = fuzzShow(text) + QStringLiteral(" for %1").arg(d, 0, 'g', 17);

    if (std::isnan(d)) {
        FUZZ_CHECK(text == QLatin1String("nan"), shown);
        return 0;
    }
    if (std::isinf(d)) {
        FUZZ_CHECK(text == QLatin1String(d > 0 ? "inf" : "-inf"), shown);
        return 0;
    }
    static const QRegularExpression plain(QStringLiteral("^-?(0|[1-9][0-9]*)(\\.[0-9]*[1-9])?$"));
    FUZZ_CHECK(plain.match(text).hasMatch(), shown);
    FUZZ_CHECK(text != QLatin1String("-0"), shown);
    FUZZ_CHECK(std::strtod(text.toLatin1().constData(), nullptr) == d, shown);
    FUZZ_CHECK(text.contains(u'.') == (std::trunc(d) != d), shown);
    if (d != 0)
        FUZZ_CHECK(significantDigits(text).size() <= shortestDigits(d).size(),
                   shown + QStringLiteral(", shortest digits ") +
                       QString::fromStdString(shortestDigits(d)));
    if (std::trunc(d) == d && d >= std::numeric_limits<int>::min() &&
        d <= std::numeric_limits<int>::max())
        FUZZ_CHECK(StrToInt(text) == ValueToInt(QVariant(d)), shown);
    return 0;
}
