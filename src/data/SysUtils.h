#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <exception>

// The error class every error of the program and of its data layer derives from. Handlers that
// turn failures into values catch this one; anything else goes on to the default error report.
class Exception : public std::exception {
public:
    explicit Exception(const QString &message);
    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// A connection, statement or result failed.
class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

// A value could not be turned into the wanted kind (text that is no integer, a null value...).
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// Strict decimal conversion: an optional sign followed by digits only, no blanks, within the
// 32-bit range. Anything else throws EConvertError "'<text>' is not a valid integer value.".
int StrToInt(const QString &text);

// The text of a value read from the database: integers in decimal; reals in plain decimal, never
// with an exponent, with the shortest digits that read back the same (23.5, 0, -1.25, 0.0000001),
// so a whole real reads as an integer (65000000, and 9223372036854776000 for 2^63, whose further
// digits a double does not hold); NaN and infinities as "nan", "inf", "-inf"; date-times as
// "yyyy-MM-dd HH:mm:ss" with a value at exactly midnight shown as the date alone, dates as
// "yyyy-MM-dd", times as "HH:mm:ss", text as it is. A null value throws EConvertError.
QString ValueToText(const QVariant &value);

// The integer of a value read from the database: text is converted with StrToInt, numbers are
// rounded to the nearest integer (halves away from zero) and must fit in 32 bits. A null value
// throws EConvertError.
int ValueToInt(const QVariant &value);
