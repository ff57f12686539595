#pragma once

#include "TrendReadings.h"

#include <QList>

enum class TrendQuantity { Temperature, Moisture };

// The readings to draw of one quantity on a chart `columns` pixels wide showing [from, to):
// in each pixel column the first, the lowest, the highest and the last reading, and every
// out-of-tolerance reading wherever it lies, so that the drawn line has the shape of the whole
// and no red point goes missing. Readings without a value, or outside the range, are left out.
// Positions into `readings` (ordered by time), ascending. With no more readings than four per
// column, every reading with a value in the range is kept.
QList<qsizetype> ReduceForDrawing(const QList<TrendReading> &readings, TrendQuantity quantity,
                                  qint64 from, qint64 to, int columns);
