#pragma once

#include <QString>

// How close a pool figure is to its limit, from the texts of the two read-outs.
struct PoolHeadroom {
    bool known = false; // both read-outs hold counts and the limit is above 0
    qint64 current = 0;
    qint64 limit = 0;
    qint64 tenthsPercent = 0; // current / limit in tenths of a percent, rounded (79.9 below the warning)
    bool warning = false;     // at WarningPercent of the limit or more
    QString text;             // "205 / 300（68.3%）"; empty when not known

    static constexpr int WarningPercent = 80;
};

// The read-outs hold the decimal text the pool tick wrote, or its failure value "-2", or nothing
// yet (a limit not fetched). Only plain non-negative decimals count ("-2", "", " 5", "1e3" do
// not); a limit of 0 has no percentage. Never throws.
PoolHeadroom PoolHeadroomOf(const QString &currentText, const QString &limitText);
