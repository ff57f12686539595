/*
 * Converts database values to text and to integers, throwing EConvertError on null or
 * unconvertible input. StrToInt parses strict decimal text and serves the string cases of
 * ValueToInt.
 */
#include "SysUtils.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QTime>

#include <cmath>
#include <limits>

Exception::Exception(const QString &message) : m_message(message), m_utf8(message.toUtf8())
{}

int StrToInt(const QString &text)
{
    // Declared as returning int so that `return fail()` compiles; it always throws.
    const auto fail = [&text]() -> int {
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value.").arg(text));
    };
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Empty text or a lone sign fails.
    if (i == text.size())
        return fail();
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // Spaces, hex digits and group separators all fail.
        if (c < u'0' || c > u'9')
            return fail();
        value = value * 10 + (c - u'0');
        // Accumulates in 64 bits and allows one past INT_MAX so that "-2147483648" parses;
        // "2147483648" passes the loop but fails at the final check.
        if (value > qint64(std::numeric_limits<int>::max()) + 1)
            return fail();
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<int>::max())
        return fail();
    return int(value);
}

namespace {
EConvertError nullError()
{
    return EConvertError(QStringLiteral("A null value cannot be converted."));
}

// Plain decimal from the shortest digits that read back as the same double; past 2^53 the
// digits a double does not carry are written as zeros.
QString realText(double d)
{
    // Catches -0 as well, since it compares equal to 0.
    if (d == 0) // no "-0"
        return QStringLiteral("0");
    return QString::number(d, 'f', QLocale::FloatingPointShortest);
}

QString dateTimeText(const QDateTime &dt)
{
    // A midnight time is shown as the date alone.
    if (dt.time() == QTime(0, 0))
        return dt.date().toString(QStringLiteral("yyyy-MM-dd"));
    return dt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}
} // namespace

QString ValueToText(const QVariant &value)
{
    if (value.isNull())
        throw nullError();
    switch (value.metaType().id()) {
    case QMetaType::Double:
    case QMetaType::Float:
        return realText(value.toDouble());
    case QMetaType::QDateTime:
        return dateTimeText(value.toDateTime());
    case QMetaType::QDate:
        return value.toDate().toString(QStringLiteral("yyyy-MM-dd"));
    case QMetaType::QTime:
        return value.toTime().toString(QStringLiteral("HH:mm:ss"));
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::QByteArray:
        return QString::fromUtf8(value.toByteArray());
    default:
        return value.toString();
    }
}

int ValueToInt(const QVariant &value)
{
    if (value.isNull())
        throw nullError();
    switch (value.metaType().id()) {
    case QMetaType::QString:
        return StrToInt(value.toString());
    case QMetaType::QByteArray:
        return StrToInt(QString::fromUtf8(value.toByteArray()));
    case QMetaType::Double:
    case QMetaType::Float: {
        // Rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN fails both
        // comparisons and throws.
        const double r = std::round(value.toDouble());
        if (!(r >= std::numeric_limits<int>::min() && r <= std::numeric_limits<int>::max()))
            throw EConvertError(
                QStringLiteral("%1 is out of the integer range.").arg(realText(value.toDouble())));
        return int(r);
    }
    default: {
        bool ok = false;
        // Other types, such as qint64 or bool, go through toLongLong.
        const qlonglong v = value.toLongLong(&ok);
        if (!ok || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
            throw EConvertError(
                QStringLiteral("'%1' is not a valid integer value.").arg(value.toString()));
        return int(v);
    }
    }
}
