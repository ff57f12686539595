/*
 * Maps sensor ids to configured names, falling back to the id itself; the list forms build on
 * sensorLabel.
 */
#include "SensorNames.h"

QString SensorNames::sensorLabel(const QString &id) const
{
    // The lookup trims the id, but an unnamed id comes back untrimmed.
    return m_names.value(id.trimmed(), id);
}

QStringList SensorNames::sensorLabels(const QStringList &ids) const
{
    QStringList out;
    out.reserve(ids.size());
    for (const QString &id : ids)
        out << sensorLabel(id);
    return out;
}

QString SensorNames::sensorsLabel(const QStringList &ids) const
{
    // The separator of sensorsDetail (alarm/AlarmStates.cpp).
    return sensorLabels(ids).join(u'、');
}
