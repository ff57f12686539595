#pragma once

#include <QColor>
#include <Qt>

#include "SensorNames.h"

struct StaleResult;
class QTreeWidget;
class QTreeWidgetItem;

// Item data (column 0) that marks a row of a stale sensor. Being item data, a change of it
// repaints the whole row (ReportListView) even when none of the row's texts changed.
inline constexpr int StaleRowRole = Qt::UserRole + 1;

// The text colour of a stale sensor's rows.
inline const QColor StaleRowColor(0x80, 0x80, 0x80);

// Marks the rows whose sensor is in the result, with its last reading time on every cell's
// tooltip, and unmarks the others. Rows whose mark and time are unchanged are not touched. A
// named sensor's name heads its first cell's tooltip.
void MarkStaleRows(QTreeWidget *list, const StaleResult &stale,
                   const SensorNames &names = SensorNames());

bool IsStaleRow(const QTreeWidgetItem *item);

// Whether the row's sensor takes part in the alarms, set again whenever a row's sensor is
// written. The tooltips that follow from it ("报警探头" on hover; a named sensor's name above the
// rest) are written by MarkStaleRows, which runs after the rows of every tick.
void MarkWatchedRow(QTreeWidgetItem *item);
