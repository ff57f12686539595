#include "StaleSensors.h"

#include "Un_MyDM.h"
#include "Un_WSDMonitor.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

#include <algorithm>

namespace {

qint64 monotonicMs()
{
    // QDeadlineTimer's current() reads the monotonic clock, untouched by changes of the PC's time.
    return QDeadlineTimer::current().deadline();
}

QString timeText(const QDateTime &t)
{
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

bool idOf(const QVariant &v, qint64 &out)
{
    if (v.isNull() || !v.isValid())
        return false;
    bool ok = false;
    // Text over ODBC ("123"), a number from the other drivers; a real id is a whole number.
    const double d = v.toDouble(&ok);
    if (!ok || d != double(qint64(d)))
        return false;
    out = qint64(d);
    return true;
}

} // namespace

StaleSensors::StaleSensors(int staleMinutes, Clock clock, WallClock wall)
    : m_staleMinutes(staleMinutes), m_clock(clock ? std::move(clock) : Clock(monotonicMs)),
      m_wall(wall ? std::move(wall) : WallClock([] { return QDateTime::currentDateTime(); }))
{}

void StaleSensors::setStaleMinutes(int minutes)
{
    if (minutes != m_staleMinutes) {
        m_staleMinutes = minutes;
        m_seen = false;
    }
}

QDateTime StaleSensors::readingTime(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return {};
    switch (value.metaType().id()) {
    case QMetaType::QDateTime:
        return value.toDateTime();
    case QMetaType::QDate:
        return value.toDate().startOfDay();
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        QString t = value.toString().trimmed();
        if (t.size() > 10 && t[10] == u' ')
            t[10] = u'T';
        // Only the shapes the drivers produce: no zone, no week dates, no loose parsing.
        static const QRegularExpression shape(
            QStringLiteral("^\\d{4}-\\d{2}-\\d{2}(T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?)?$"));
        if (!shape.match(t).hasMatch())
            return {};
        if (t.size() == 10)
            return QDate::fromString(t, Qt::ISODate).startOfDay();
        return QDateTime::fromString(t, Qt::ISODateWithMs);
    }
    default:
        return {};
    }
}

bool StaleSensors::readingInstant(const QVariant &value, LocalInstants &local, qint64 &ms)
{
    if (!value.isValid() || value.isNull())
        return false;
    const int type = value.metaType().id();
    if (type == QMetaType::QDateTime) {
        const QDateTime dt = value.toDateTime();
        if (!dt.isValid())
            return false;
        ms = local.toMs(dt);
        return true;
    }
    if (type == QMetaType::QString) {
        // The shape the drivers hand over, with up to three digits of fraction, read straight
        // from its digits; any other shape, and what that reading refuses (hour 24, a day that
        // does not exist), goes the long way.
        const QStringView s =
            QStringView(*static_cast<const QString *>(value.constData())).trimmed();
        if (s.size() == 19 || (s.size() >= 21 && s.size() <= 23 && s[19] == u'.')) {
            ms = local.fromText(s);
            if (ms >= 0)
                return true;
        }
    }
    const QDateTime t = readingTime(value);
    if (!t.isValid())
        return false;
    ms = t.toMSecsSinceEpoch();
    return true;
}

const StaleResult &StaleSensors::skip()
{
    m_result = StaleResult();
    return m_result;
}

void StaleSensors::reset()
{
    m_result = StaleResult();
    m_seen = false;
}

const StaleResult &StaleSensors::judge(const QList<StaleReadingRow> &rows)
{
    m_result = StaleResult();

    // Each sensor's newest usable time, and the table's newest reading (ms since the epoch).
    QMap<QString, qint64> newestOf;
    qint64 tableTime = 0;
    bool haveTime = false;
    qint64 tableId = 0;
    bool haveId = false;
    LocalInstants local;
    for (const StaleReadingRow &r : rows) {
        qint64 id = 0;
        if (idOf(r.id, id) && (!haveId || id > tableId)) {
            tableId = id;
            haveId = true;
        }
        qint64 t = 0;
        if (!readingInstant(r.time, local, t))
            continue;
        const auto n = newestOf.find(r.sensor);
        if (n == newestOf.end())
            newestOf.insert(r.sensor, t);
        else if (t > *n)
            *n = t;
        if (!haveTime || t > tableTime)
            tableTime = t;
        haveTime = true;
    }
    if (!haveTime)
        return m_result;

    const qint64 limitMs = qint64(m_staleMinutes) * 60 * 1000;
    const qint64 now = m_clock();
    bool stalled = false;
    if (!m_seen || tableTime != m_seenTime || haveId != m_seenHasId ||
        (haveId && tableId != m_seenId)) {
        m_seen = true;
        m_seenTime = tableTime;
        m_seenId = tableId;
        m_seenHasId = haveId;
        m_seenAt = now;
    } else {
        stalled = now - m_seenAt > limitMs;
    }

    for (auto it = newestOf.cbegin(); it != newestOf.cend(); ++it) {
        if (!IsWatchedSensor(it.key(), AlarmSensorList))
            continue;
        if (stalled || tableTime - it.value() > limitMs) {
            m_result.sensors << it.key();
            m_result.lastReading.insert(it.key(), QDateTime::fromMSecsSinceEpoch(it.value()));
        }
    }
    // The list's order: sensor identifiers ascending as numbers, whatever their text width.
    std::sort(m_result.sensors.begin(), m_result.sensors.end(),
              [](const QString &a, const QString &b) {
                  return a.size() != b.size() ? a.size() < b.size() : a < b;
              });
    m_result.tableStalled = stalled;
    m_result.due = stalled || !m_result.sensors.isEmpty();
    if (!m_result.due)
        return m_result;

    if (m_result.tableStalled) {
        // The reading was already old when this console first saw it; the PC's clock tells how
        // old, unless it is behind the server's, when only the time watched here is certain.
        const qint64 watchedMs = now - m_seenAt;
        const QDateTime wallNow = m_wall();
        const qint64 ageMs =
            qMax(watchedMs, wallNow.isValid() ? wallNow.toMSecsSinceEpoch() - tableTime : 0);
        m_result.detail = QStringLiteral("全部探头数据中断：最新读数 %1，%2 分钟无新数据")
                              .arg(timeText(QDateTime::fromMSecsSinceEpoch(tableTime)))
                              .arg(ageMs / 60000);
    } else {
        QStringList parts;
        for (const QString &s : std::as_const(m_result.sensors))
            parts << QStringLiteral("%1（最后读数 %2）").arg(s, timeText(m_result.lastReading[s]));
        m_result.detail = QStringLiteral("探头数据中断：") + parts.join(QStringLiteral("、"));
    }
    return m_result;
}

StaleColumns StaleColumnsOf(const DbRows &rows)
{
    return {rows.indexOf(QStringLiteral("N_SENSORID")), rows.indexOf(QStringLiteral("N_ID")),
            rows.indexOf(QStringLiteral("D_TIME"))};
}

StaleReadingRow StaleReadingRowOf(const DbRows &rows, qsizetype row, const StaleColumns &columns,
                                  bool *sensorRead)
{
    StaleReadingRow r;
    if (sensorRead)
        *sensorRead = false;
    try {
        r.sensor = rows.field(row, columns.sensor).asString();
        if (sensorRead)
            *sensorRead = true;
        r.id = rows.field(row, columns.id).value();
        r.time = rows.field(row, columns.time).raw();
    } catch (...) {
        // Whatever was not read stays null and takes no part.
    }
    return r;
}

StaleReadingRow StaleReadingRowOf(const DbQuery &query)
{
    return StaleReadingRowOf(query.rows(), query.currentRow(), StaleColumnsOf(query.rows()));
}
