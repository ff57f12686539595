#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// What the console calls a sensor: its name from [sensors] in qelvaro.ini, or its id when it
// has none. Ids are matched as the list shows them, spaces around them aside.
class SensorNames {
public:
    SensorNames() = default;
    explicit SensorNames(QMap<QString, QString> names) : m_names(std::move(names)) {}

    bool isNamed(const QString &id) const { return m_names.contains(id.trimmed()); }
    QString sensorLabel(const QString &id) const;
    // Each id's label, in the order given.
    QStringList sensorLabels(const QStringList &ids) const;
    // The labels joined as the alarm texts join sensors: "东调湿室 北墙、65910105".
    QString sensorsLabel(const QStringList &ids) const;

private:
    QMap<QString, QString> m_names;
};
