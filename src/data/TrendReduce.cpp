/*
 * Picks which of a time-ordered reading list to draw for one quantity. Two binary searches cut out
 * the readings in [from, to). A small slice is returned whole, minus the readings that have no
 * value. A larger slice is walked once, pixel column by pixel column, keeping a few positions per
 * column plus every red reading.
 */
#include "TrendReduce.h"

#include <algorithm>
#include <cmath>

namespace {
double valueOf(const TrendReading &r, TrendQuantity q)
{
    return q == TrendQuantity::Temperature ? r.temperature : r.moisture;
}

bool outOf(const TrendReading &r, TrendQuantity q)
{
    return q == TrendQuantity::Temperature ? r.temperatureOut() : r.moistureOut();
}
} // namespace

QList<qsizetype> ReduceForDrawing(const QList<TrendReading> &readings, TrendQuantity quantity,
                                  qint64 from, qint64 to, int columns)
{
    QList<qsizetype> out;
    // Both searches rely on `readings` being ordered by time; a reading stamped exactly `to` is
    // left out.
    const auto first = std::lower_bound(readings.begin(), readings.end(), from,
                                        [](const TrendReading &r, qint64 t) { return r.time < t; });
    const auto last = std::lower_bound(first, readings.end(), to,
                                       [](const TrendReading &r, qint64 t) { return r.time < t; });
    const qsizetype begin = first - readings.begin();
    const qsizetype end = last - readings.begin();
    columns = std::max(columns, 1);
    // With 10 columns up to 40 readings are kept; an empty or reversed range also takes this path
    // and so never divides by zero below.
    if (end - begin <= qsizetype(columns) * 4 || to <= from) {
        for (qsizetype i = begin; i < end; ++i) {
            if (!std::isnan(valueOf(readings[i], quantity)))
                out.append(i);
        }
        return out;
    }
    const double width = double(to - from) / columns;
    qsizetype i = begin;
    while (i < end) {
        // With from 0, to 1000 and 10 columns the width is 100 ms, so a reading at 250 falls in
        // column 2.
        const qint64 column = qint64(double(readings[i].time - from) / width);
        qsizetype firstIn = -1, lowest = -1, highest = -1, lastIn = -1;
        QList<qsizetype> red;
        for (; i < end && qint64(double(readings[i].time - from) / width) == column; ++i) {
            const double v = valueOf(readings[i], quantity);
            if (std::isnan(v))
                continue;
            if (firstIn < 0)
                firstIn = i;
            lastIn = i;
            if (lowest < 0 || v < valueOf(readings[lowest], quantity))
                lowest = i;
            if (highest < 0 || v > valueOf(readings[highest], quantity))
                highest = i;
            if (outOf(readings[i], quantity))
                red.append(i);
        }
        // A column whose readings all lack a value adds nothing.
        if (firstIn < 0)
            continue;
        qsizetype keep[] = {firstIn, lowest, highest, lastIn};
        std::sort(std::begin(keep), std::end(keep));
        // Merged in order with the column's red readings, each position once.
        qsizetype k = 0;
        // Red positions come in ascending order and `keep` is sorted, so checking only the last
        // appended position drops every duplicate: keep {3,3,7,9} with red {5,7} gives 3,5,7,9.
        for (qsizetype r : std::as_const(red)) {
            while (k < 4 && keep[k] <= r) {
                if (out.isEmpty() || out.last() != keep[k])
                    out.append(keep[k]);
                ++k;
            }
            if (out.isEmpty() || out.last() != r)
                out.append(r);
        }
        for (; k < 4; ++k) {
            if (out.isEmpty() || out.last() != keep[k])
                out.append(keep[k]);
        }
    }
    return out;
}
