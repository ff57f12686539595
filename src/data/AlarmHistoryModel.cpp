/*
 * Shows the alarm history table in a Qt table model, newest first, and writes the same rows as
 * CSV. The model opens its own named SQLite connection only once the file exists. statement() and
 * bindFilter() turn a filter into SQL. readPage() and fetchMore() append older pages, keyed on the
 * last row held; fetchNewer() puts rows recorded since on top, and refresh() starts over.
 * writeCsv() and count() are static and take any connection, so exportCsv() here and the export
 * thread share one format. Read errors go through fail(), which keeps the text and emits
 * readFailed().
 */
#include "AlarmHistoryModel.h"

#include <QAtomicInt>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// Gives each model's connection a name of its own, since QSqlDatabase keeps connections by name.
QAtomicInt g_viewCounter;

// A read on the window's thread gives way to a writer at once rather than hold the window.
constexpr int kReadLockWaitMs = 5;

// The order here is the one rowOf() reads by position (0 to 9); change both together.
const char *const kColumns =
    "id, at_ms, monitor, kind, detail, sensors, since_ms, until_ms, user, comment";

// A NULL time (no since or until) becomes -1, which timeOf() and msText() treat as absent.
qint64 msOf(const QVariant &v) { return v.isNull() ? -1 : v.toLongLong(); }

QDateTime timeOf(qint64 ms) { return ms < 0 ? QDateTime() : QDateTime::fromMSecsSinceEpoch(ms); }

QString msText(qint64 ms) { return ms < 0 ? QString() : AlarmHistoryModel::timeText(timeOf(ms)); }

// The local time text of many instants, as msText() gives it. Asking the zone rules is what
// costs (glibc looks at /etc/localtime again on every conversion: 30 µs an entry on a large
// export), so the offset is asked at both ends of each day of instants and reused within it when
// they agree; a zone does not change its offset twice within a day. A day with a change is
// converted instant by instant.
class LocalTimeText {
public:
    // Example: ms = 90,000,000 lies in span 1 (86,400,000 ms each), so offsets are asked at
    // 86,400,000 and 172,799,999. If both are +8 h, the instant shifted by 28,800,000 and
    // formatted as UTC reads as local wall time.
    QString operator()(qint64 ms)
    {
        if (ms < 0)
            return {};
        // Spans are whole UTC days counted from the epoch, not local days.
        constexpr qint64 kSpanMs = 24 * 3600 * 1000;
        const qint64 span = ms / kSpanMs;
        if (span != m_span) {
            m_span = span;
            const int first = timeOf(span * kSpanMs).offsetFromUtc();
            const int last = timeOf(span * kSpanMs + kSpanMs - 1).offsetFromUtc();
            m_steady = first == last;
            m_offsetMs = qint64(first) * 1000;
        }
        if (!m_steady)
            return msText(ms);
        return AlarmHistoryModel::timeText(QDateTime::fromMSecsSinceEpoch(ms + m_offsetMs, Qt::UTC));
    }

private:
    // -1 never equals the span of a non-negative instant, so the first call always asks the zone.
    qint64 m_span = -1;
    qint64 m_offsetMs = 0;
    bool m_steady = false;
};

// The same captions head the CSV, so changing one changes the exported header too.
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
    case AlarmHistoryModel::Comment: return QStringLiteral("备注");
    }
    return {};
}

// Each field is escaped by csvField(); the line ends in CRLF and is encoded as UTF-8.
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

QString AlarmHistoryModel::columnCaption(int column)
{
    return caption(column);
}

AlarmHistoryModel::Row AlarmHistoryModel::rowOf(const QSqlQuery &q)
{
    Row r;
    r.id = q.value(0).toLongLong();
    r.atMs = q.value(1).toLongLong();
    r.monitor = q.value(2).toString();
    r.kind = q.value(3).toString();
    r.detail = q.value(4).toString();
    r.sensors = q.value(5).toString();
    r.sinceMs = msOf(q.value(6));
    r.untilMs = msOf(q.value(7));
    r.user = q.value(8).toString();
    r.comment = q.value(9).toString();
    return r;
}

// Keys this build does not know are shown as stored.
QString AlarmHistoryModel::cell(const Row &r, int column)
{
    switch (column) {
    case Time: return msText(r.atMs);
    case Monitor: return alarmMonitorCaptionForKey(r.monitor);
    case Event: return alarmEventCaptionForKey(r.kind);
    case Detail: return r.detail;
    case Sensors: return r.sensors;
    case Since: return msText(r.sinceMs);
    case Until: return msText(r.untilMs);
    case User: return r.user;
    case Comment: return r.comment;
    }
    return {};
}

// `row` must lie within the rows held. A time stored as -1 becomes an invalid QDateTime.
AlarmHistoryEntry AlarmHistoryModel::entry(int row) const
{
    const Row &r = m_rows.at(row);
    AlarmHistoryEntry e;
    e.id = r.id;
    e.at = timeOf(r.atMs);
    e.monitorKey = r.monitor;
    e.kindKey = r.kind;
    e.detail = r.detail;
    e.sensors = r.sensors;
    e.since = timeOf(r.sinceMs);
    e.until = timeOf(r.untilMs);
    e.user = r.user;
    e.comment = r.comment;
    return e;
}

// Falls back to the report history key, then to the key itself.
QString alarmMonitorCaptionForKey(const QString &key)
{
    for (AlarmMonitor m : AllAlarmMonitors) {
        if (alarmMonitorKey(m) == key)
            return alarmMonitorCaption(m);
    }
    if (key == reportHistoryKey())
        return reportHistoryCaption();
    return key;
}

QString alarmEventCaptionForKey(const QString &key)
{
    for (AlarmEventKind k : AllAlarmEventKinds) {
        if (alarmEventKey(k) == key)
            return alarmEventCaption(k);
    }
    return key;
}

AlarmHistoryModel::AlarmHistoryModel(const QString &historyPath, QObject *parent)
    : QAbstractTableModel(parent), m_path(historyPath)
{
    refresh();
}

// The handle copy is dropped before removeDatabase(), which Qt only does cleanly with no copy of
// the connection left.
AlarmHistoryModel::~AlarmHistoryModel()
{
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

// A missing file gives false without fail(); exportCsv() tells that case apart by the empty
// m_error. The connection is added once, and later calls only retry open().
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

// `what`: the columns, or empty for a count.
QString AlarmHistoryModel::statement(const AlarmHistoryFilter &filter, const QString &what,
                                     bool paged, bool after, bool newer)
{
    // Every placeholder added here must be bound by bindFilter() or the caller; `to` is exclusive.
    // With `after`, the row-value test continues the order at_ms DESC, id DESC. Example: last row
    // (1000, 7) gives at_ms < 1000, or at_ms = 1000 with id < 7.
    QStringList where;
    if (newer)
        where << QStringLiteral("id > :newestId");
    if (filter.from.isValid())
        where << QStringLiteral("at_ms >= :from");
    if (filter.to.isValid())
        where << QStringLiteral("at_ms < :to");
    if (!filter.monitorKey.isEmpty())
        where << QStringLiteral("monitor = :monitor");
    if (after)
        where << QStringLiteral("(at_ms, id) < (:lastAt, :lastId)");
    QString sql = QStringLiteral("SELECT %1 FROM alarm_history")
                      .arg(what.isEmpty() ? QStringLiteral("count(*)") : what);
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
    // A count needs no order or limit.
    if (what.isEmpty())
        return sql;
    sql += QStringLiteral(" ORDER BY at_ms DESC, id DESC");
    if (paged)
        sql += QStringLiteral(" LIMIT %1").arg(kPageSize);
    return sql;
}

void AlarmHistoryModel::bindFilter(QSqlQuery &q, const AlarmHistoryFilter &filter)
{
    if (filter.from.isValid())
        q.bindValue(QStringLiteral(":from"), filter.from.toMSecsSinceEpoch());
    if (filter.to.isValid())
        q.bindValue(QStringLiteral(":to"), filter.to.toMSecsSinceEpoch());
    if (!filter.monitorKey.isEmpty())
        q.bindValue(QStringLiteral(":monitor"), filter.monitorKey);
}

// With no rows held this reads the first page; otherwise it reads the page after the last row. A
// page shorter than kPageSize marks the end. A full last page costs one more read, which comes
// back empty.
QList<AlarmHistoryModel::Row> AlarmHistoryModel::readPage()
{
    QList<Row> page;
    if (!ensureOpen()) {
        m_atEnd = true;
        return page;
    }
    const bool after = !m_rows.isEmpty();
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    q.prepare(statement(m_filter, QLatin1String(kColumns), true, after));
    bindFilter(q, m_filter);
    if (after) {
        q.bindValue(QStringLiteral(":lastAt"), m_rows.last().atMs);
        q.bindValue(QStringLiteral(":lastId"), m_rows.last().id);
    }
    if (!q.exec()) {
        m_atEnd = true;
        fail(q.lastError().text());
        return page;
    }
    page.reserve(kPageSize);
    while (q.next())
        page.append(rowOf(q));
    m_atEnd = page.size() < kPageSize;
    return page;
}

// New rows are those with an id above the highest one held. They come unpaged, all at once,
// whatever their at_ms.
int AlarmHistoryModel::fetchNewer()
{
    if (m_rows.isEmpty()) {
        refresh();
        return int(m_rows.size());
    }
    if (!ensureOpen())
        return 0;
    qint64 newest = 0;
    for (const Row &r : std::as_const(m_rows))
        newest = qMax(newest, r.id);
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    q.prepare(statement(m_filter, QLatin1String(kColumns), false, false, true));
    bindFilter(q, m_filter);
    q.bindValue(QStringLiteral(":newestId"), newest);
    if (!q.exec()) {
        fail(q.lastError().text());
        return 0;
    }
    QList<Row> rows;
    while (q.next())
        rows.append(rowOf(q));
    if (rows.isEmpty())
        return 0;
    // Recorded since: on top, newest first, the rows already read keep their places below.
    beginInsertRows({}, 0, int(rows.size()) - 1);
    // They go in query order, so the newest is row 0.
    m_rows = rows + m_rows;
    endInsertRows();
    return int(rows.size());
}

void AlarmHistoryModel::setFilter(const AlarmHistoryFilter &filter)
{
    m_filter = filter;
    refresh();
}

// Error, rows and end mark are reset inside the model reset, so views never see a half-cleared
// state.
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
    // Guards against a view asking for a row beyond those held.
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &e = m_rows.at(index.row());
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

// Views call this while scrolling; fetchMore() then reads the next page.
bool AlarmHistoryModel::canFetchMore(const QModelIndex &parent) const
{
    return !parent.isValid() && !m_atEnd;
}

void AlarmHistoryModel::fetchMore(const QModelIndex &parent)
{
    if (parent.isValid() || m_atEnd)
        return;
    const QList<Row> page = readPage();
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

// Examples: "=SUM(A1)" becomes "'=SUM(A1)" inside quotes; "a,b" becomes "a,b" inside quotes; any
// quote inside is doubled. Other text is returned as is.
QString AlarmHistoryModel::csvField(const QString &text)
{
    // A spreadsheet reads a cell starting with one of these as a formula (or drops the tab or CR
    // and then does): a quote in front keeps it text, the usual rule against CSV injection.
    static const QString formula = QStringLiteral("=+-@\t\r");
    static const QString special = QStringLiteral(",\"\r\n");
    const bool asText = !text.isEmpty() && formula.contains(text.front());
    bool quote = asText;
    for (qsizetype i = 0; !quote && i < text.size(); ++i)
        quote = special.contains(text[i]);
    if (!quote)
        return text;
    QString quoted = text;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return (asText ? QStringLiteral("\"'") : QStringLiteral("\"")) + quoted + u'"';
}

QByteArray AlarmHistoryModel::csvHeader()
{
    QStringList names;
    for (int c = 0; c < ColumnCount; ++c)
        names << caption(c);
    // The UTF-8 byte-order mark lets a spreadsheet tell the encoding.
    return QByteArray("\xEF\xBB\xBF") + csvLine(names);
}

// Counts with the same filter as writeCsv(); -1 when the query fails.
qint64 AlarmHistoryModel::count(QSqlDatabase &db, const AlarmHistoryFilter &filter)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(statement(filter, {}, false, false));
    bindFilter(q, filter);
    if (!q.exec() || !q.next())
        return -1;
    return q.value(0).toLongLong();
}

// The header is written even when db is not open. Rows are read forward only and passed to `step`
// every 256 rows; a false from it sets `stopped` and returns without error. A last call gives the
// total, and its result is ignored. r.rows counts rows put into the block, not rows already
// written.
AlarmHistoryModel::CsvOutcome AlarmHistoryModel::writeCsv(QSqlDatabase &db,
                                                          const AlarmHistoryFilter &filter,
                                                          QIODevice &out,
                                                          const std::function<bool(qint64)> &step)
{
    CsvOutcome r;
    const auto writeFailed = [&] {
        r.error = out.errorString().isEmpty() ? QStringLiteral("写入失败") : out.errorString();
        return r;
    };
    if (out.write(csvHeader()) < 0)
        return writeFailed();
    if (!db.isOpen()) // no history file yet: a header alone
        return r;
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(statement(filter, QLatin1String(kColumns), false, false));
    bindFilter(q, filter);
    if (!q.exec()) {
        r.error = q.lastError().text();
        return r;
    }
    // Written in blocks: one write per entry costs more than the entry.
    constexpr qsizetype kBlock = 64 * 1024;
    constexpr qint64 kStepEvery = 256;
    QByteArray block;
    block.reserve(kBlock + 4096);
    QString line;
    // One per column: each moves through the days in order, the three together need not.
    LocalTimeText atText, sinceText, untilText;
    while (q.next()) {
        const Row e = rowOf(q);
        line.clear();
        for (int c = 0; c < ColumnCount; ++c) {
            if (c)
                line += u',';
            switch (c) {
            case Time: line += atText(e.atMs); break;
            case Since: line += sinceText(e.sinceMs); break;
            case Until: line += untilText(e.untilMs); break;
            default: line += csvField(cell(e, c)); break;
            }
        }
        line += QStringLiteral("\r\n");
        block += line.toUtf8();
        ++r.rows;
        if (block.size() >= kBlock) {
            if (out.write(block) < 0)
                return writeFailed();
            block.clear();
        }
        if (step && r.rows % kStepEvery == 0 && !step(r.rows)) {
            r.stopped = true;
            return r;
        }
    }
    // An error while stepping, such as an interrupted read, shows only here, after next() returns
    // false.
    if (q.lastError().isValid()) {
        r.error = q.lastError().text();
        return r;
    }
    if (!block.isEmpty() && out.write(block) < 0)
        return writeFailed();
    if (step)
        step(r.rows);
    return r;
}

// When the file does not exist yet, this writes a header alone and returns 0. It returns -1 after
// fail() on a failed open, query or write.
qint64 AlarmHistoryModel::exportCsv(QIODevice &out)
{
    m_error.clear();
    if (!ensureOpen() && !m_error.isEmpty())
        return -1;
    const CsvOutcome r = writeCsv(m_db, m_filter, out);
    if (!r.error.isEmpty()) {
        fail(r.error);
        return -1;
    }
    return r.rows;
}
