#include "AlarmHistoryModel.h"

#include <QAtomicInt>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

namespace {

QAtomicInt g_viewCounter;

// A read on the window's thread gives way to a writer at once rather than hold the window.
constexpr int kReadLockWaitMs = 5;

const char *const kColumns = "id, at_ms, monitor, kind, detail, sensors, since_ms, until_ms, user";

QDateTime timeOf(const QVariant &v)
{
    return v.isNull() ? QDateTime() : QDateTime::fromMSecsSinceEpoch(v.toLongLong());
}

AlarmHistoryEntry entryOf(const QSqlQuery &q)
{
    AlarmHistoryEntry e;
    e.id = q.value(0).toLongLong();
    e.at = timeOf(q.value(1));
    e.monitorKey = q.value(2).toString();
    e.kindKey = q.value(3).toString();
    e.detail = q.value(4).toString();
    e.sensors = q.value(5).toString();
    e.since = timeOf(q.value(6));
    e.until = timeOf(q.value(7));
    e.user = q.value(8).toString();
    return e;
}

QString cell(const AlarmHistoryEntry &e, int column)
{
    switch (column) {
    case AlarmHistoryModel::Time: return AlarmHistoryModel::timeText(e.at);
    case AlarmHistoryModel::Monitor: return alarmMonitorCaptionForKey(e.monitorKey);
    case AlarmHistoryModel::Event: return alarmEventCaptionForKey(e.kindKey);
    case AlarmHistoryModel::Detail: return e.detail;
    case AlarmHistoryModel::Sensors: return e.sensors;
    case AlarmHistoryModel::Since: return AlarmHistoryModel::timeText(e.since);
    case AlarmHistoryModel::Until: return AlarmHistoryModel::timeText(e.until);
    case AlarmHistoryModel::User: return e.user;
    }
    return {};
}

QString caption(int column)
{
    switch (column) {
    case AlarmHistoryModel::Time: return QStringLiteral("时间");
    case AlarmHistoryModel::Monitor: return QStringLiteral("监测");
    case AlarmHistoryModel::Event: return QStringLiteral("事件");
    case AlarmHistoryModel::Detail: return QStringLiteral("详情");
    case AlarmHistoryModel::Sensors: return QStringLiteral("探头");
    case AlarmHistoryModel::Since: return QStringLiteral("报警开始");
    case AlarmHistoryModel::Until: return QStringLiteral("搁置至");
    case AlarmHistoryModel::User: return QStringLiteral("用户");
    }
    return {};
}

QByteArray csvLine(const QStringList &fields)
{
    QString line;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i)
            line += u',';
        line += AlarmHistoryModel::csvField(fields[i]);
    }
    line += QStringLiteral("\r\n");
    return line.toUtf8();
}

} // namespace

QString alarmMonitorCaptionForKey(const QString &key)
{
    for (AlarmMonitor m : AllAlarmMonitors) {
        if (alarmMonitorKey(m) == key)
            return alarmMonitorCaption(m);
    }
    return key;
}

QString alarmEventCaptionForKey(const QString &key)
{
    for (int k = 0; k <= int(AlarmEventKind::DeliveryFailed); ++k) {
        if (alarmEventKey(AlarmEventKind(k)) == key)
            return alarmEventCaption(AlarmEventKind(k));
    }
    return key;
}

AlarmHistoryModel::AlarmHistoryModel(const QString &historyPath, QObject *parent)
    : QAbstractTableModel(parent), m_path(historyPath)
{
    refresh();
}

AlarmHistoryModel::~AlarmHistoryModel()
{
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

bool AlarmHistoryModel::ensureOpen()
{
    if (m_db.isValid() && m_db.isOpen())
        return true;
    // Opening would create the file.
    if (!QFileInfo(m_path).isFile())
        return false;
    if (!m_db.isValid()) {
        m_connection = QStringLiteral("AlarmHistoryView-%1").arg(g_viewCounter.fetchAndAddRelaxed(1));
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
        m_db.setDatabaseName(m_path);
        m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kReadLockWaitMs));
    }
    if (!m_db.open()) {
        fail(m_db.lastError().text());
        return false;
    }
    return true;
}

void AlarmHistoryModel::fail(const QString &text)
{
    m_error = text.trimmed().isEmpty() ? QStringLiteral("读取报警记录失败") : text.trimmed();
    Q_EMIT readFailed(m_error);
}

QString AlarmHistoryModel::statement(bool paged, bool after) const
{
    QStringList where;
    if (m_filter.from.isValid())
        where << QStringLiteral("at_ms >= :from");
    if (m_filter.to.isValid())
        where << QStringLiteral("at_ms < :to");
    if (m_filter.monitor)
        where << QStringLiteral("monitor = :monitor");
    if (after)
        where << QStringLiteral("(at_ms, id) < (:lastAt, :lastId)");
    QString sql = QStringLiteral("SELECT %1 FROM alarm_history").arg(QLatin1String(kColumns));
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
    sql += QStringLiteral(" ORDER BY at_ms DESC, id DESC");
    if (paged)
        sql += QStringLiteral(" LIMIT %1").arg(kPageSize);
    return sql;
}

void AlarmHistoryModel::bindFilter(QSqlQuery &q) const
{
    if (m_filter.from.isValid())
        q.bindValue(QStringLiteral(":from"), m_filter.from.toMSecsSinceEpoch());
    if (m_filter.to.isValid())
        q.bindValue(QStringLiteral(":to"), m_filter.to.toMSecsSinceEpoch());
    if (m_filter.monitor)
        q.bindValue(QStringLiteral(":monitor"), alarmMonitorKey(*m_filter.monitor));
}

QList<AlarmHistoryEntry> AlarmHistoryModel::readPage()
{
    QList<AlarmHistoryEntry> page;
    if (!ensureOpen()) {
        m_atEnd = true;
        return page;
    }
    const bool after = !m_rows.isEmpty();
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    q.prepare(statement(true, after));
    bindFilter(q);
    if (after) {
        q.bindValue(QStringLiteral(":lastAt"), m_rows.last().at.toMSecsSinceEpoch());
        q.bindValue(QStringLiteral(":lastId"), m_rows.last().id);
    }
    if (!q.exec()) {
        m_atEnd = true;
        fail(q.lastError().text());
        return page;
    }
    page.reserve(kPageSize);
    while (q.next())
        page.append(entryOf(q));
    m_atEnd = page.size() < kPageSize;
    return page;
}

void AlarmHistoryModel::setFilter(const AlarmHistoryFilter &filter)
{
    m_filter = filter;
    refresh();
}

void AlarmHistoryModel::refresh()
{
    beginResetModel();
    m_error.clear();
    m_rows.clear();
    m_atEnd = false;
    m_rows = readPage();
    endResetModel();
}

int AlarmHistoryModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int AlarmHistoryModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant AlarmHistoryModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const AlarmHistoryEntry &e = m_rows.at(index.row());
    if (role == Qt::DisplayRole)
        return cell(e, index.column());
    // Details and sensor sets can be long for a column.
    if (role == Qt::ToolTipRole && (index.column() == Detail || index.column() == Sensors))
        return cell(e, index.column());
    return {};
}

QVariant AlarmHistoryModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return caption(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

bool AlarmHistoryModel::canFetchMore(const QModelIndex &parent) const
{
    return !parent.isValid() && !m_atEnd;
}

void AlarmHistoryModel::fetchMore(const QModelIndex &parent)
{
    if (parent.isValid() || m_atEnd)
        return;
    const QList<AlarmHistoryEntry> page = readPage();
    if (page.isEmpty())
        return;
    beginInsertRows({}, int(m_rows.size()), int(m_rows.size() + page.size() - 1));
    m_rows.append(page);
    endInsertRows();
}

QString AlarmHistoryModel::timeText(const QDateTime &t)
{
    return t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

QString AlarmHistoryModel::csvField(const QString &text)
{
    static const QString special = QStringLiteral(",\"\r\n");
    bool quote = false;
    for (QChar c : text) {
        if (special.contains(c)) {
            quote = true;
            break;
        }
    }
    if (!quote)
        return text;
    QString quoted = text;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

QByteArray AlarmHistoryModel::csvHeader()
{
    QStringList names;
    for (int c = 0; c < ColumnCount; ++c)
        names << caption(c);
    return QByteArray("\xEF\xBB\xBF") + csvLine(names);
}

qint64 AlarmHistoryModel::exportCsv(QIODevice &out)
{
    m_error.clear();
    if (!ensureOpen() && !m_error.isEmpty())
        return -1;
    const auto writeFailed = [this, &out] {
        fail(out.errorString().isEmpty() ? QStringLiteral("写入失败") : out.errorString());
        return -1;
    };
    if (out.write(csvHeader()) < 0)
        return writeFailed();
    if (!m_db.isOpen()) // no history file yet: a header alone
        return 0;
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    q.prepare(statement(false, false));
    bindFilter(q);
    if (!q.exec()) {
        fail(q.lastError().text());
        return -1;
    }
    qint64 n = 0;
    QStringList fields;
    while (q.next()) {
        const AlarmHistoryEntry e = entryOf(q);
        fields.clear();
        for (int c = 0; c < ColumnCount; ++c)
            fields << cell(e, c);
        if (out.write(csvLine(fields)) < 0)
            return writeFailed();
        ++n;
    }
    if (q.lastError().isValid()) {
        fail(q.lastError().text());
        return -1;
    }
    return n;
}
