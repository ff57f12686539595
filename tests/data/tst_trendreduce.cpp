/*
 * ReduceForDrawing takes readings, a quantity, a time range and a pixel column count, and returns
 * the indices of the readings worth drawing. parse turns each table case into one reading per
 * second, and the returned index list is compared exactly. A generated week then checks the
 * guarantees at scale: far fewer points, indices in order, and each column's lowest value, highest
 * value and every out-of-tolerance reading kept.
 */
#include "TrendReduce.h"

#include <QTest>

#include <cmath>
#include <limits>

// The reduction for drawing, as a table: readings one per second given as values (with "!"
// for out of tolerance, "-" for no value), a number of pixel columns, and the readings that
// must be drawn.
class TestTrendReduce : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void reduce_data();
    void reduce();
    void keepsRedAndExtremesOfAWeek();
};

namespace {

QList<TrendReading> parse(const QString &layout)
{
    QList<TrendReading> out;
    qint64 t = 0;
    for (const QString &cell : layout.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // Cell i becomes reading i at i*1000 ms. A "-" gives NaN, a trailing "!" is stripped and
        // sets temperatureDif to 1.0 for a red reading, and moisture stays a constant 60.
        TrendReading r;
        r.id = t;
        r.time = t++ * 1000;
        QString v = cell;
        const bool red = v.endsWith(QLatin1Char('!'));
        if (red)
            v.chop(1);
        r.temperature =
            v == QLatin1String("-") ? std::numeric_limits<double>::quiet_NaN() : v.toDouble();
        r.temperatureDif = red ? 1.0 : 0.0;
        r.moisture = 60;
        out.append(r);
    }
    return out;
}

} // namespace

void TestTrendReduce::reduce_data()
{
    QTest::addColumn<QString>("readings");
    QTest::addColumn<int>("columns");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<QList<qsizetype>>("kept");

    QTest::newRow("few: all kept")
        << "20 21 22" << 10 << 0LL << 3000LL << QList<qsizetype>{0, 1, 2};
    // Index 0 lies before the range and index 1 has no value. Index 4 sits at 4000 ms, the end of
    // the range, yet is left out, so the end bound is exclusive.
    QTest::newRow("few: range bounds, no value left out")
        << "20 - 22 23 24" << 10 << 1000LL << 4000LL << QList<qsizetype>{2, 3};
    // Two columns of eight readings each: first, lowest, highest, last of each.
    QTest::newRow("extremes per column") << "5 3 9 4 4 4 4 6   7 7 1 7 8 7 2 7" << 2 << 0LL
                                         << 16000LL << QList<qsizetype>{0, 1, 2, 7, 8, 10, 12, 15};
    // A red reading that is no extreme is kept too, in time order.
    QTest::newRow("red in the middle")
        << "5 3 9 4 4! 4 4 6   7 7 1 7 8 7 2! 7" << 2 << 0LL << 16000LL
        << QList<qsizetype>{0, 1, 2, 4, 7, 8, 10, 12, 14, 15};
    // A flat column has no extremes beyond its first and last readings. So column 0 keeps 0 and 7
    // plus its reds 4 to 6, and column 1 keeps only 8 and 15.
    QTest::newRow("every red of a run") << "5 5 5 5 5! 5! 5! 5   5 5 5 5 5 5 5 5" << 2 << 0LL
                                        << 16000LL << QList<qsizetype>{0, 4, 5, 6, 7, 8, 15};
    // A column of NaNs contributes nothing; in the rising column the lowest is the first reading
    // and the highest the last.
    QTest::newRow("column without values")
        << "- - - - - - - -   1 2 3 4 5 6 7 8" << 2 << 0LL << 16000LL << QList<qsizetype>{8, 15};
}

void TestTrendReduce::reduce()
{
    QFETCH(QString, readings);
    QFETCH(int, columns);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(QList<qsizetype>, kept);
    QCOMPARE(ReduceForDrawing(parse(readings), TrendQuantity::Temperature, from, to, columns),
             kept);
}

// A week at 3 s on 800 columns: far fewer points, yet each column's lowest and highest and
// every red reading are there.
void TestTrendReduce::keepsRedAndExtremesOfAWeek()
{
    QList<TrendReading> week;
    // A week in milliseconds; with a step of 3 s that makes 201 600 readings.
    const qint64 span = 7LL * 86400 * 1000;
    for (qint64 t = 0; t < span; t += 3000) {
        TrendReading r;
        r.time = t;
        // A slow sine plus a 17-step sawtooth, so neighbouring readings differ.
        r.temperature = 20 + std::sin(double(t) / 3.7e6) + double((t / 3000) % 17) / 40.0;
        r.moisture = 65 + std::cos(double(t) / 5.1e6);
        // Every 997th reading is red in temperature and every 1499th in moisture; index 0 is both.
        r.temperatureDif = (t / 3000) % 997 == 0 ? 2.5 : 0;
        r.moistureDif = (t / 3000) % 1499 == 0 ? -3.5 : 0;
        week.append(r);
    }
    const int columns = 800;
    for (TrendQuantity q : {TrendQuantity::Temperature, TrendQuantity::Moisture}) {
        const QList<qsizetype> kept = ReduceForDrawing(week, q, 0, span, columns);
        // Fewer than one index in twenty, here under 10 080.
        QVERIFY(kept.size() < week.size() / 20);
        QVERIFY(std::is_sorted(kept.begin(), kept.end()));
        const auto value = [&](qsizetype i) {
            return q == TrendQuantity::Temperature ? week[i].temperature : week[i].moisture;
        };
        // Starting at ±1e9 lets the first value in each column replace them.
        QList<double> low(columns, 1e9), high(columns, -1e9), keptLow(columns, 1e9),
            keptHigh(columns, -1e9);
        // Maps a time to column 0..799 as time*800/span; the product stays far below qint64's
        // limit.
        const auto column = [&](qsizetype i) { return int(week[i].time * columns / span); };
        for (qsizetype i = 0; i < week.size(); ++i) {
            low[column(i)] = std::min(low[column(i)], value(i));
            high[column(i)] = std::max(high[column(i)], value(i));
            const bool red =
                q == TrendQuantity::Temperature ? week[i].temperatureOut() : week[i].moistureOut();
            if (red)
                QVERIFY2(std::binary_search(kept.begin(), kept.end(), i),
                         qPrintable(QString::number(i)));
        }
        for (qsizetype i : kept) {
            keptLow[column(i)] = std::min(keptLow[column(i)], value(i));
            keptHigh[column(i)] = std::max(keptHigh[column(i)], value(i));
        }
        // The kept readings must reach the same per-column lowest and highest values as all
        // readings, which also means no column is left without a kept reading.
        QCOMPARE(keptLow, low);
        QCOMPARE(keptHigh, high);
    }
}

QTEST_GUILESS_MAIN(TestTrendReduce)
#include "tst_trendreduce.moc"
