#pragma once

#include "LabDb.h"

#include <QString>
#include <QTemporaryDir>

// A lab database in a temporary folder with `sensors` x `readings` rows, sensor ids from
// 65910101 up (the watched ones among them), every tolerance flag 1 so the alarm rule walks every
// row. `moistureDeviation` is the SQL for the humidity deviation column (k = sensor index).
struct BenchLab {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("cotton.db"));

    BenchLab(int sensors, int readings, const QString &moistureDeviation)
    {
        labsim::LabDb lab = labsim::LabDb::create(path);
        lab.exec(QStringLiteral("BEGIN"));
        lab.exec(
            QStringLiteral(
                "with recursive s(k) as (select 0 union all select k + 1 from s where k < %1), "
                "r(j) as (select 0 union all select j + 1 from r where j < %2) "
                "insert into B_CTN_TEMPERATUREMOISTURE select k * %2 + j + 1, "
                "datetime('2026-06-01 08:00:00', '+' || (j * 60) || ' seconds'), "
                "20 + (k % 30) / 10.0, 1, 0, 60 + (j % 7) / 10.0, 1, %3, 65910101 + k "
                "from s, r")
                .arg(sensors - 1)
                .arg(readings)
                .arg(moistureDeviation));
        lab.exec(QStringLiteral("COMMIT"));
    }
};
