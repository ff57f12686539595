// StrToInt against a plain reference: an optional sign and ASCII digits only, in the 32-bit range;
// everything else is an EConvertError naming the text.

#include "FuzzSupport.h"
#include "SysUtils.h"

#include <limits>
#include <optional>

namespace {

std::optional<int> reference(const QString &text)
{
    qsizetype i = 0;
    if (!text.isEmpty() && (text[0] == u'+' || text[0] == u'-'))
        i = 1;
    if (i == text.size())
        return std::nullopt;
    // Leading zeros do not count towards the range.
    while (i + 1 < text.size() && text[i] == u'0')
        ++i;
    const QString digits = text.mid(i);
    for (QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    if (digits.size() > 10)
        return std::nullopt;
    qint64 v = digits.toLongLong();
    if (text[0] == u'-')
        v = -v;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = fuzzText(data, size);
    const std::optional<int> expected = reference(text);
    try {
        const int got = StrToInt(text);
        FUZZ_CHECK(expected.has_value(),
                   fuzzShow(text) + QStringLiteral(" accepted as %1").arg(got));
        FUZZ_CHECK(got == *expected, fuzzShow(text) + QStringLiteral(" read as %1").arg(got));
    } catch (const EConvertError &e) {
        FUZZ_CHECK(!expected.has_value(), fuzzShow(text) + QStringLiteral(" refused"));
        FUZZ_CHECK(e.message() ==
                       QLatin1Char('\'') + text + QStringLiteral("' is not a valid integer value."),
                   fuzzShow(e.message()));
    }
    return 0;
}
