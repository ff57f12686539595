/*
 * Tests PoolHeadroomOf, which turns the pool tick's current-count and limit texts into a "current
 * / limit（percent）" text and an amber flag. The rows show the percentage with one decimal, amber
 * from exactly 80.0 % up, and a value just under 80 % shown as 79.9 so the text never reads 80.0
 * without amber. Any input that is not plain digits gives no text, known false and no amber. That
 * covers the -2 failure code, empty text, a zero limit, blanks, signs, decimals, exponents and
 * more than twelve digits.
 */
#include "PoolHeadroom.h"

#include <QTest>

using namespace Qt::StringLiterals;

// The pool read-outs' headroom, from the texts the pool tick leaves in them.
class TstPoolHeadroom : public QObject {
    Q_OBJECT
private slots:
    void headroom_data();
    void headroom();
};

void TstPoolHeadroom::headroom_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("limit");
    QTest::addColumn<QString>("text"); // empty: no percentage
    QTest::addColumn<bool>("amber");

    QTest::newRow("well below") << "205"
                                << "300" << u"205 / 300（68.3%）"_s << false;
    QTest::newRow("just below 80 %, rounded") << "239"
                                              << "300" << u"239 / 300（79.7%）"_s << false;
    QTest::newRow("rounded, not cut") << "245"
                                      << "300" << u"245 / 300（81.7%）"_s << true;
    // 2399 / 3000 is 79.97 %, which rounds to 80.0, so it is shown as 79.9 to stay below the amber
    // mark.
    QTest::newRow("79.97 % shows as 79.9") << "2399"
                                           << "3000" << u"2399 / 3000（79.9%）"_s << false;
    QTest::newRow("exactly 80 %") << "240"
                                  << "300" << u"240 / 300（80.0%）"_s << true;
    QTest::newRow("80 % of a small limit") << "4"
                                           << "5" << u"4 / 5（80.0%）"_s << true;
    QTest::newRow("at the limit") << "472"
                                  << "472" << u"472 / 472（100.0%）"_s << true;
    QTest::newRow("over the limit") << "320"
                                    << "300" << u"320 / 300（106.7%）"_s << true;
    QTest::newRow("none") << "0"
                          << "300" << u"0 / 300（0.0%）"_s << false;
    // Twelve digits are still accepted, and the percentage is not capped.
    QTest::newRow("large numbers") << "999999999999"
                                   << "1" << u"999999999999 / 1（99999999999900.0%）"_s << true;

    // -2 is QueryInteger's failure result, so a failed count gives no headroom at all.
    QTest::newRow("count failed") << "-2"
                                  << "300"
                                  << "" << false;
    QTest::newRow("limit failed") << "250"
                                  << "-2"
                                  << "" << false;
    QTest::newRow("both failed") << "-2"
                                 << "-2"
                                 << "" << false;
    QTest::newRow("limit not fetched yet") << "250"
                                           << ""
                                           << "" << false;
    QTest::newRow("count not read yet") << ""
                                        << "300"
                                        << "" << false;
    // A zero limit has no percentage and is reported as unknown.
    QTest::newRow("limit 0") << "250"
                             << "0"
                             << "" << false;
    QTest::newRow("leading blank") << " 250"
                                   << "300"
                                   << "" << false;
    QTest::newRow("sign") << "+250"
                          << "300"
                          << "" << false;
    QTest::newRow("real number") << "250"
                                 << "300.0"
                                 << "" << false;
    QTest::newRow("exponent") << "2e2"
                              << "300"
                              << "" << false;
    // Thirteen digits are rejected as too long.
    QTest::newRow("too long") << "250"
                              << "1234567890123"
                              << "" << false;
}

void TstPoolHeadroom::headroom()
{
    QFETCH(QString, current);
    QFETCH(QString, limit);
    QFETCH(QString, text);
    QFETCH(bool, amber);

    const PoolHeadroom h = PoolHeadroomOf(current, limit);
    // known is true exactly when there is a text to show.
    QCOMPARE(h.known, !text.isEmpty());
    QCOMPARE(h.text, text);
    QCOMPARE(h.warning, amber);
}

QTEST_GUILESS_MAIN(TstPoolHeadroom)
#include "tst_poolheadroom.moc"
