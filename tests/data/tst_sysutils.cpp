/*
 * Table-driven checks of the SysUtils conversions: StrToInt's accepted syntax and its error text,
 * ValueToText's rendering of variants (integers, doubles in plain shortest decimal, date-times,
 * strings) and ValueToInt's rounding and range checks. QTest runs each _data slot first to build
 * named rows, then calls the slot of the same name once per row. That slot fetches the columns by
 * name and either compares a result or expects an EConvertError. A last slot checks that
 * conversion errors and database errors can both be caught through the common Exception base.
 */
#include "SysUtils.h"

#include <QDateTime>
#include <QTest>

#include <limits>

class TestSysUtils : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void strToInt_data();
    void strToInt();
    void valueToText_data();
    void valueToText();
    void valueToInt_data();
    void valueToInt();
    void errorsShareOneBase();
};

void TestSysUtils::strToInt_data()
{
    // Columns per row: the input, whether it must convert, and the expected value, which is
    // compared only when ok is true.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("value");
    QTest::newRow("zero") << QStringLiteral("0") << true << 0;
    QTest::newRow("plus sign") << QStringLiteral("+7") << true << 7;
    QTest::newRow("leading zeros") << QStringLiteral("007") << true << 7;
    QTest::newRow("negative") << QStringLiteral("-210") << true << -210;
    QTest::newRow("max") << QStringLiteral("2147483647") << true << 2147483647;
    // 2147483648 does not fit an int, so the minimum is written as a long long literal and
    // narrowed; the text "-2147483648" must still parse.
    QTest::newRow("min") << QStringLiteral("-2147483648") << true << int(-2147483648LL);
    // One past either end must be refused rather than wrapped, as must a value far beyond any
    // 64-bit range.
    QTest::newRow("max+1") << QStringLiteral("2147483648") << false << 0;
    QTest::newRow("min-1") << QStringLiteral("-2147483649") << false << 0;
    QTest::newRow("huge") << QStringLiteral("99999999999999999999999") << false << 0;
    // A null QString stands for empty input. Together the rows below require the whole text to be
    // an optional sign followed by ASCII decimal digits, with no blanks, fraction, hex prefix,
    // doubled sign or other digit forms.
    QTest::newRow("empty") << QString() << false << 0;
    QTest::newRow("sign only") << QStringLiteral("-") << false << 0;
    QTest::newRow("leading blank") << QStringLiteral(" 1") << false << 0;
    QTest::newRow("trailing blank") << QStringLiteral("1 ") << false << 0;
    QTest::newRow("decimal point") << QStringLiteral("1.0") << false << 0;
    QTest::newRow("letters") << QStringLiteral("abc") << false << 0;
    QTest::newRow("hex") << QStringLiteral("0x10") << false << 0;
    QTest::newRow("dollar hex") << QStringLiteral("$10") << false << 0;
    QTest::newRow("double sign") << QStringLiteral("--1") << false << 0;
    // A full-width digit counts as a digit to Unicode, yet it must be refused.
    QTest::newRow("full-width digit") << QStringLiteral("１") << false << 0;
}

void TestSysUtils::strToInt()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, value);
    if (ok) {
        QCOMPARE(StrToInt(text), value);
        return;
    }
    // Failing rows must throw; QFAIL catches the case where StrToInt returns instead.
    try {
        StrToInt(text);
        QFAIL("no error");
    } catch (const EConvertError &e) {
        // The message quotes the input verbatim, so the empty row expects "'' is not a valid
        // integer value.", and what() must carry the same words as message() once decoded from
        // UTF-8.
        QCOMPARE(e.message(),
                 QLatin1Char('\'') + text + QStringLiteral("' is not a valid integer value."));
        QCOMPARE(QString::fromUtf8(e.what()), e.message());
    }
}

void TestSysUtils::valueToText_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text"); // null: an error
    // Shared day for the date and date-time rows below.
    const QDate day(2026, 3, 14);
    QTest::newRow("int") << QVariant(65910101) << QStringLiteral("65910101");
    QTest::newRow("int64") << QVariant(qlonglong(-42)) << QStringLiteral("-42");
    QTest::newRow("real") << QVariant(23.5) << QStringLiteral("23.5");
    // Whole doubles lose their ".0", and -0.0 prints as "0" rather than "-0".
    QTest::newRow("whole real") << QVariant(24.0) << QStringLiteral("24");
    QTest::newRow("zero real") << QVariant(0.0) << QStringLiteral("0");
    QTest::newRow("negative zero") << QVariant(-0.0) << QStringLiteral("0");
    QTest::newRow("negative real") << QVariant(-0.5) << QStringLiteral("-0.5");
    // 0.1 + 0.2 is not exactly 0.3; 17 significant digits are the shortest that read back as the
    // same double, so all of them appear.
    QTest::newRow("round trip") << QVariant(0.1 + 0.2) << QStringLiteral("0.30000000000000004");
    // Oracle's NUMBER arrives as a double: whole values read as integers, the rest in plain
    // decimal with the shortest digits that read back the same, never with an exponent.
    QTest::newRow("eight-digit id") << QVariant(65000000.0) << QStringLiteral("65000000");
    QTest::newRow("round count") << QVariant(100000.0) << QStringLiteral("100000");
    QTest::newRow("negative whole") << QVariant(-3000000.0) << QStringLiteral("-3000000");
    QTest::newRow("beyond 32 bits") << QVariant(1e15) << QStringLiteral("1000000000000000");
    QTest::newRow("2^53") << QVariant(9007199254740992.0) << QStringLiteral("9007199254740992");
    // Past 2^53 the digits a double does not carry are zeros, not the binary value's tail
    // (2^63 = 9223372036854775808).
    QTest::newRow("2^63") << QVariant(9223372036854775808.0)
                          << QStringLiteral("9223372036854776000");
    // 1e20 is beyond qint64's range (about 9.2e18), yet it still prints as 21 plain digits.
    QTest::newRow("1e20") << QVariant(1e20) << QStringLiteral("100000000000000000000");
    QTest::newRow("one tenth") << QVariant(0.1) << QStringLiteral("0.1");
    QTest::newRow("negative fraction") << QVariant(-1.2) << QStringLiteral("-1.2");
    QTest::newRow("one millionth") << QVariant(0.000001) << QStringLiteral("0.000001");
    // %g-style formatting would switch to an exponent here; the expected text stays in plain
    // decimal.
    QTest::newRow("1e-7") << QVariant(1e-7) << QStringLiteral("0.0000001");
    QTest::newRow("small with digits") << QVariant(-2.5e-5) << QStringLiteral("-0.000025");
    QTest::newRow("large with fraction")
        << QVariant(123456789.25) << QStringLiteral("123456789.25");
    // A float variant formats like the double it widens to.
    QTest::newRow("float") << QVariant(0.5f) << QStringLiteral("0.5");
    // No number to show: Qt's words, which the draw rule paints red.
    QTest::newRow("nan") << QVariant(std::numeric_limits<double>::quiet_NaN())
                         << QStringLiteral("nan");
    QTest::newRow("infinity") << QVariant(std::numeric_limits<double>::infinity())
                              << QStringLiteral("inf");
    QTest::newRow("negative infinity")
        << QVariant(-std::numeric_limits<double>::infinity()) << QStringLiteral("-inf");
    // Date-times show as the date, a space and HH:mm:ss.
    QTest::newRow("date-time") << QVariant(QDateTime(day, QTime(9, 5, 7)))
                               << QStringLiteral("2026-03-14 09:05:07");
    // The time part is dropped only at exactly midnight; one second past keeps it.
    QTest::newRow("midnight") << QVariant(QDateTime(day, QTime(0, 0)))
                              << QStringLiteral("2026-03-14");
    QTest::newRow("one second past")
        << QVariant(QDateTime(day, QTime(0, 0, 1))) << QStringLiteral("2026-03-14 00:00:01");
    QTest::newRow("date") << QVariant(day) << QStringLiteral("2026-03-14");
    // Strings come back unchanged, blanks included, and are not reparsed as numbers.
    QTest::newRow("text kept") << QVariant(QStringLiteral(" 0.0 ")) << QStringLiteral(" 0.0 ");
    QTest::newRow("empty text") << QVariant(QStringLiteral("")) << QStringLiteral("");
    QTest::newRow("null") << QVariant() << QString();
    // A variant typed double but holding no value counts as null too, so both null rows must
    // throw.
    QTest::newRow("typed null") << QVariant(QMetaType::fromType<double>()) << QString();
}

void TestSysUtils::valueToText()
{
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    // Only the two null rows have a null text; the empty-text row has "" and so is a success row.
    if (!text.isNull()) {
        QCOMPARE(ValueToText(value), text);
        return;
    }
    QVERIFY_THROWS_EXCEPTION(EConvertError, ValueToText(value));
}

void TestSysUtils::valueToInt_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("result");
    QTest::newRow("int") << QVariant(210) << true << 210;
    QTest::newRow("text") << QVariant(QStringLiteral("300")) << true << 300;
    // Text goes through integer parsing, so "23.5" fails even though the double 23.5 converts.
    QTest::newRow("text not integer") << QVariant(QStringLiteral("23.5")) << false << 0;
    // Doubles round half away from zero: 23.5 gives 24 and -2.5 gives -3, not the even neighbour.
    QTest::newRow("real rounds") << QVariant(23.5) << true << 24;
    QTest::newRow("real rounds down") << QVariant(23.4) << true << 23;
    QTest::newRow("negative half") << QVariant(-2.5) << true << -3;
    QTest::newRow("round real") << QVariant(100000.0) << true << 100000;
    // 3e9 exceeds INT_MAX, a NaN has no integer, and 2^40 does not fit an int, so each must throw
    // rather than be truncated.
    QTest::newRow("real too big") << QVariant(3e9) << false << 0;
    QTest::newRow("nan") << QVariant(std::numeric_limits<double>::quiet_NaN()) << false << 0;
    QTest::newRow("int64 too big") << QVariant(qlonglong(1) << 40) << false << 0;
    QTest::newRow("null") << QVariant() << false << 0;
}

void TestSysUtils::valueToInt()
{
    QFETCH(QVariant, value);
    QFETCH(bool, ok);
    QFETCH(int, result);
    if (ok)
        QCOMPARE(ValueToInt(value), result);
    else
        QVERIFY_THROWS_EXCEPTION(EConvertError, ValueToInt(value));
}

void TestSysUtils::errorsShareOneBase()
{
    // Handlers that turn failures into values catch the base class.
    const auto caught = [](auto thrower) {
        try {
            thrower();
        } catch (const Exception &) {
            return true;
        } catch (...) {
        }
        return false;
    };
    // Both a directly thrown EDatabaseError and the EConvertError from StrToInt must reach the
    // Exception handler.
    QVERIFY(caught([] { throw EDatabaseError(QStringLiteral("x")); }));
    QVERIFY(caught([] { StrToInt(QStringLiteral("x")); }));
}

// Builds main on QCoreApplication; the moc include is needed because the Q_OBJECT class lives in
// this .cpp.
QTEST_GUILESS_MAIN(TestSysUtils)
#include "tst_sysutils.moc"
