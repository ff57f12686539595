#pragma once

#include "AlarmHistory.h"

#include <QAbstractTableModel>
#include <QIODevice>
#include <QList>
#include <QSqlDatabase>

#include <functional>

// Which entries a view of the history shows: from <= at < to (an invalid bound is open), and
// one monitor or all.
struct AlarmHistoryFilter {
    QDateTime from;
    QDateTime to;
    // The history's monitor column: a monitor's key, or reportHistoryKey() for the compliance
    // report's entries. Empty: everything.
    QString monitorKey;
};

// The history read back, newest first, for the dialog. Reads through a connection of its own
// on the caller's thread; rows are fetched a page at a time as a view scrolls (keyset paging
// over the time index), so a screenful costs the same on 100,000 entries as on 100. It never
// writes: a missing file shows nothing and is not created. A read that finds the file locked
// gives up after a few ms, shows what it has and says so in lastError().
class AlarmHistoryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Time, Monitor, Event, Detail, Sensors, Since, Until, User, Comment, ColumnCount };
    static constexpr int kPageSize = 100;

    explicit AlarmHistoryModel(const QString &historyPath, QObject *parent = nullptr);
    ~AlarmHistoryModel() override;

    const AlarmHistoryFilter &filter() const { return m_filter; }
    // Starts again from the newest entry that passes.
    void setFilter(const AlarmHistoryFilter &filter);
    // Reads afresh under the same filter (entries written since show).
    void refresh();
    // Adds on top what was recorded after the newest row read, under the same filter; the
    // rows already read stay. Returns how many came.
    int fetchNewer();
    // A column's heading.
    static QString columnCaption(int column);

    // Empty while the last read went well.
    const QString &lastError() const { return m_error; }
    AlarmHistoryEntry entry(int row) const;

    // Every entry that passes the filter (not only those fetched), newest first, as CSV:
    // UTF-8 with a byte-order mark, a header of captions, fields quoted as RFC 4180 asks,
    // CRLF line ends. Returns the number of entries written, or -1 (lastError() says why).
    // Runs on the caller's thread: the dialog exports through AlarmHistoryExport instead.
    qint64 exportCsv(QIODevice &out);
    // The header of every CSV export and one field quoted when it needs it. A field that a
    // spreadsheet would take for a formula (it starts with = + - @, a tab or a CR) is quoted with
    // a ' in front, so it shows as the text it is.
    static QByteArray csvHeader();
    static QString csvField(const QString &text);

    // What an export writes, through a connection of the calling thread: the header, then every
    // entry that passes `filter`, newest first. `step` (if given) is called every few hundred
    // entries with the number written so far; false stops the export.
    struct CsvOutcome {
        qint64 rows = 0; // entries written
        bool stopped = false;
        QString error; // empty unless it failed
    };
    static CsvOutcome writeCsv(QSqlDatabase &db, const AlarmHistoryFilter &filter, QIODevice &out,
                               const std::function<bool(qint64)> &step = {});
    // The number of entries that pass `filter`; -1 when the read fails.
    static qint64 count(QSqlDatabase &db, const AlarmHistoryFilter &filter);

    // The time format of the view and the export.
    static QString timeText(const QDateTime &t);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex &parent = {}) const override;
    void fetchMore(const QModelIndex &parent = {}) override;

Q_SIGNALS:
    // A read failed (the text is lastError()); the view keeps what it has.
    void readFailed(const QString &text);

private:
    bool ensureOpen();
    // The next page after the last fetched row (or the first page).
    // As read: times are turned into local time only for the cells shown.
    struct Row {
        qint64 id = 0;
        qint64 atMs = 0;
        qint64 sinceMs = -1; // -1: none
        qint64 untilMs = -1;
        QString monitor, kind, detail, sensors, user, comment;
    };
    QList<Row> readPage();
    static Row rowOf(const class QSqlQuery &q);
    static QString cell(const Row &r, int column);
    static QString statement(const AlarmHistoryFilter &filter, const QString &what, bool paged,
                             bool after, bool newer = false);
    static void bindFilter(class QSqlQuery &q, const AlarmHistoryFilter &filter);
    void fail(const QString &text);

    QString m_path;
    QString m_connection;
    QSqlDatabase m_db;
    AlarmHistoryFilter m_filter;
    QList<Row> m_rows;
    bool m_atEnd = true;
    QString m_error;
};

QString alarmMonitorCaptionForKey(const QString &key);
QString alarmEventCaptionForKey(const QString &key);
