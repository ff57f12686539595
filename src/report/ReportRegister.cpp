/*
 * Keeps a register of generated reports in a SQLite file and checks PDF files against it. Every
 * ReportRegister call goes through withConnection, which opens a connection under a name of its
 * own, runs the caller's work on it, then closes and removes it. For writes it also makes the
 * folder, switches the file to WAL and brings the schema up to date through upgrade. Lookups open
 * read-only and treat a file that does not exist as an empty register. VerifyReport hashes a PDF
 * and looks up the hash first, then the id that ReportIdInPdf reads from the XMP text, and
 * VerificationText turns the verdict into lines.
 */
#include "ReportRegister.h"

#include <QAtomicInt>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <iterator>

namespace {

// QSqlDatabase connection names are shared by the whole process, so each call takes the next
// number here: fetchAndAddRelaxed returns the old value, giving ReportRegister-0,
// ReportRegister-1, and so on, even when threads call at once.
QAtomicInt g_connections;

// Entry v brings the schema from version v to v+1. upgrade splits each script on ';' and runs the
// pieces one at a time, so a script may hold ';' only between statements.
const char *const kUpgrades[] = {
    // 1
    "CREATE TABLE report_register ("
    " id INTEGER PRIMARY KEY,"
    " report_id TEXT NOT NULL UNIQUE,"
    " sha256 TEXT NOT NULL,"
    " from_ms INTEGER NOT NULL," // ms since the epoch
    " to_ms INTEGER NOT NULL,"
    " generated_ms INTEGER NOT NULL,"
    " user TEXT NOT NULL DEFAULT '',"
    " file_name TEXT NOT NULL DEFAULT '',"
    " sensors INTEGER NOT NULL DEFAULT 0,"
    " pages INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX report_register_sha256 ON report_register (sha256);",
};
// A new kVersion without its script, or a script without raising kVersion, stops the build here.
static_assert(std::size(kUpgrades) == ReportRegisterSchema::kVersion);

// This order is shared by the INSERT in add and by the positional reads in recordFrom, so a change
// here needs both to follow.
constexpr char kColumns[] =
    "report_id, sha256, from_ms, to_ms, generated_ms, user, file_name, sensors, pages";

// Prefers the driver's own message and falls back to Qt's text when the driver gave none.
QString reason(const QSqlError &e)
{
    const QString t = e.databaseText().trimmed();
    return t.isEmpty() ? e.text().trimmed() : t;
}

// Leaves `error` untouched on success, so callers may reuse one string across several steps.
bool exec(QSqlQuery &q, const QString &sql, QString &error)
{
    if (q.exec(sql))
        return true;
    error = reason(q.lastError());
    return false;
}

// Returns an empty string on success, else the reason. BEGIN IMMEDIATE takes the write lock before
// the version is read. Two processes upgrading the same file therefore cannot both see version 0
// and both run the CREATE: the second waits out the busy timeout and then finds the new version.
QString upgrade(QSqlDatabase &db)
{
    QSqlQuery q(db);
    QString error;
    if (!exec(q, QStringLiteral("BEGIN IMMEDIATE"), error))
        return error;
    // The rollback runs on a query of its own, because `q` may still hold the failed statement.
    const auto fail = [&](const QString &e) {
        QSqlQuery r(db);
        r.exec(QStringLiteral("ROLLBACK"));
        return e;
    };
    if (!exec(q,
              QStringLiteral("CREATE TABLE IF NOT EXISTS schema_versions ("
                             " unit TEXT PRIMARY KEY, version INTEGER NOT NULL)"),
              error))
        return fail(error);
    // No row for this unit means nothing of it is installed yet: version 0.
    int version = 0;
    q.prepare(QStringLiteral("SELECT version FROM schema_versions WHERE unit = ?"));
    q.addBindValue(QLatin1String(ReportRegisterSchema::kUnit));
    if (!q.exec())
        return fail(reason(q.lastError()));
    if (q.next())
        version = q.value(0).toInt();
    // Releases the SELECT before `q` is reused for the upgrade statements.
    q.finish();
    // Refuses a schema newer than this code knows rather than write to tables whose layout it
    // cannot tell.
    if (version > ReportRegisterSchema::kVersion)
        return fail(QStringLiteral("the register was made by a newer version"));
    // Runs each missing step in order. For example, a file at version 0 with kVersion 1 runs
    // kUpgrades[0] only.
    for (int v = version; v < ReportRegisterSchema::kVersion; ++v) {
        // The part after the last ';' is empty and is dropped by SkipEmptyParts; the trimmed test
        // below drops parts that hold only whitespace.
        const QStringList parts = QString::fromUtf8(kUpgrades[v]).split(u';', Qt::SkipEmptyParts);
        for (const QString &p : parts) {
            if (!p.trimmed().isEmpty() && !exec(q, p, error))
                return fail(error);
        }
    }
    // An up-to-date file still takes and commits the transaction, but its version row is not
    // rewritten.
    if (version != ReportRegisterSchema::kVersion) {
        q.prepare(QStringLiteral("INSERT OR REPLACE INTO schema_versions (unit, version) "
                                 "VALUES (?, ?)"));
        q.addBindValue(QLatin1String(ReportRegisterSchema::kUnit));
        q.addBindValue(ReportRegisterSchema::kVersion);
        if (!q.exec())
            return fail(reason(q.lastError()));
    }
    if (!exec(q, QStringLiteral("COMMIT"), error))
        return fail(error);
    return {};
}

// Reads by position in kColumns order. The hex hash comes back as Latin-1 bytes, and the stored
// milliseconds become QDateTime values in local time.
ReportRecord recordFrom(const QSqlQuery &q)
{
    ReportRecord r;
    r.reportId = q.value(0).toString();
    r.sha256 = q.value(1).toString().toLatin1();
    r.from = QDateTime::fromMSecsSinceEpoch(q.value(2).toLongLong());
    r.to = QDateTime::fromMSecsSinceEpoch(q.value(3).toLongLong());
    r.generated = QDateTime::fromMSecsSinceEpoch(q.value(4).toLongLong());
    r.user = q.value(5).toString();
    r.fileName = q.value(6).toString();
    r.sensors = q.value(7).toInt();
    r.pages = q.value(8).toInt();
    return r;
}

} // namespace

template <typename F> QString ReportRegister::withConnection(bool create, F &&work) const
{
    if (m_path.isEmpty())
        return QStringLiteral("no alarm history file");
    // A lookup never creates the file. The "missing" text is a marker that findById and
    // findBySha256 turn into "no error, nothing found".
    if (!create && !QFileInfo::exists(m_path))
        return QStringLiteral("missing"); // read as "nothing registered"
    // mkpath also succeeds when the folder already exists.
    if (create && !QDir().mkpath(QFileInfo(m_path).absolutePath()))
        return QStringLiteral("the folder of %1 cannot be made")
            .arg(QDir::toNativeSeparators(m_path));
    const QString name =
        QStringLiteral("ReportRegister-%1").arg(g_connections.fetchAndAddRelaxed(1));
    QString error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(m_path);
        // The busy timeout lets a call wait up to m_lockWaitMs for another writer on the same file
        // instead of failing at once.
        QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(m_lockWaitMs);
        if (!create)
            options += QStringLiteral(";QSQLITE_OPEN_READONLY");
        db.setConnectOptions(options);
        if (!db.open()) {
            error = reason(db.lastError());
        } else {
            if (create) {
                QSqlQuery q(db);
                // WAL lets readers and a writer work side by side, and the mode stays set in the
                // file. A failure here skips both the upgrade and the work.
                if (!q.exec(QStringLiteral("PRAGMA journal_mode=WAL")))
                    error = reason(q.lastError());
                q.finish();
                if (error.isEmpty())
                    error = upgrade(db);
            }
            if (error.isEmpty())
                error = work(db);
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return error;
}

// report_id is UNIQUE, so adding an id a second time fails and returns the driver's reason.
QString ReportRegister::add(const ReportRecord &r)
{
    return withConnection(true, [&](QSqlDatabase &db) -> QString {
        QSqlQuery q(db);
        q.prepare(
            QStringLiteral("INSERT INTO report_register (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
                .arg(QLatin1String(kColumns)));
        q.addBindValue(r.reportId);
        // Stored as given; findBySha256 lower-cases what it searches for, so records must carry
        // lower-case hex to be found.
        q.addBindValue(QString::fromLatin1(r.sha256));
        q.addBindValue(r.from.toMSecsSinceEpoch());
        q.addBindValue(r.to.toMSecsSinceEpoch());
        q.addBindValue(r.generated.toMSecsSinceEpoch());
        q.addBindValue(r.user);
        q.addBindValue(r.fileName);
        q.addBindValue(r.sensors);
        q.addBindValue(r.pages);
        return q.exec() ? QString() : reason(q.lastError());
    });
}

// Deleting an id that is not there still succeeds with an empty result.
QString ReportRegister::remove(const QString &reportId)
{
    return withConnection(true, [&](QSqlDatabase &db) -> QString {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM report_register WHERE report_id = ?"));
        q.addBindValue(reportId);
        return q.exec() ? QString() : reason(q.lastError());
    });
}

namespace {

// Reads one record by a column; a register without the table has no records.
QString findBy(QSqlDatabase &db, const char *column, const QString &value, ReportRecord &out,
               bool &found)
{
    // A file that exists but never had a report added has no table; checking sqlite_master first
    // makes that read as "no record" instead of a "no such table" error.
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
                               "'report_register'")))
        return reason(q.lastError());
    // Empty error and `found` left false: the register is simply empty.
    if (!q.next())
        return {};
    q.finish();
    // `column` is put into the SQL text, while only the value is bound. sha256 is indexed but not
    // unique, so ORDER BY id LIMIT 1 picks the oldest matching row.
    q.prepare(QStringLiteral("SELECT %1 FROM report_register WHERE %2 = ? ORDER BY id LIMIT 1")
                  .arg(QLatin1String(kColumns), QLatin1String(column)));
    q.addBindValue(value);
    if (!q.exec())
        return reason(q.lastError());
    // `out` is written only when a row exists and is otherwise left as the caller had it.
    if (q.next()) {
        out = recordFrom(q);
        found = true;
    }
    return {};
}

} // namespace

// Returns false both when the id is absent and on error; only the error text tells the two apart,
// and a register file that does not exist counts as absent.
bool ReportRegister::findById(const QString &reportId, ReportRecord &out, QString *error) const
{
    bool found = false;
    const QString e = withConnection(
        false, [&](QSqlDatabase &db) { return findBy(db, "report_id", reportId, out, found); });
    if (error)
        *error = e == QLatin1String("missing") ? QString() : e;
    return found;
}

bool ReportRegister::findBySha256(const QByteArray &sha256, ReportRecord &out, QString *error) const
{
    bool found = false;
    const QString e = withConnection(false, [&](QSqlDatabase &db) {
        // Lower-cased so that upper-case hex input matches the lower-case hex the register stores.
        return findBy(db, "sha256", QString::fromLatin1(sha256.toLower()), out, found);
    });
    if (error)
        *error = e == QLatin1String("missing") ? QString() : e;
    return found;
}

QString ReportIdInPdf(const QByteArray &pdf)
{
    // The XMP packet is stored uncompressed (PDF/A asks that tools can read it), so the id is
    // found in the file's bytes as written. The last one counts: an incremental update that
    // replaced the metadata appends its packet after the original.
    const QByteArray open(ReportIdOpen);
    // The last occurrence is taken, so a later metadata packet wins over an earlier one.
    const qsizetype at = pdf.lastIndexOf(open);
    if (at < 0)
        return {};
    const qsizetype start = at + open.size();
    const qsizetype end = pdf.indexOf(ReportIdClose, start);
    // With no closing tag, or more than 64 bytes before it, the file counts as having no id. This
    // bounds what is read; a UUID without braces is 36 characters.
    if (end < 0 || end - start > 64)
        return {};
    const QString id = QString::fromLatin1(pdf.mid(start, end - start)).trimmed();
    // Any character other than a letter, digit or '-' makes the whole id count as absent rather
    // than partly read.
    for (const QChar c : id) {
        if (!c.isLetterOrNumber() && c != u'-')
            return {};
    }
    return id;
}

ReportVerification VerifyReport(const QString &pdfPath, const QString &historyFile)
{
    ReportVerification v;
    QFile f(pdfPath);
    if (!f.open(QIODevice::ReadOnly)) {
        v.verdict = ReportVerification::Unreadable;
        v.error = f.errorString();
        return v;
    }
    const QByteArray bytes = f.readAll();
    // A read that fails partway is also reported as Unreadable, not hashed as if it were complete.
    if (f.error() != QFileDevice::NoError) {
        v.verdict = ReportVerification::Unreadable;
        v.error = f.errorString();
        return v;
    }
    // toHex gives lower-case hex, the form the register keeps.
    v.sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    v.reportId = ReportIdInPdf(bytes);
    const ReportRegister reg(historyFile);
    QString error;
    // A hash match proves these exact bytes were registered, so it is checked before the id. The
    // register's id is the one reported.
    if (reg.findBySha256(v.sha256, v.record, &error)) {
        v.verdict = ReportVerification::Unchanged;
        v.reportId = v.record.reportId;
        return v;
    }
    // A register that cannot be read gives Unreadable rather than Foreign. A register file that
    // does not exist gives no error and falls through to Foreign.
    if (!error.isEmpty()) {
        v.verdict = ReportVerification::Unreadable;
        v.error = QStringLiteral("the register in %1 cannot be read: %2")
                      .arg(QDir::toNativeSeparators(historyFile), error);
        return v;
    }
    // An id whose bytes do not match the registered hash can only be Changed, since the hash
    // lookup above already failed.
    if (!v.reportId.isEmpty() && reg.findById(v.reportId, v.record, &error)) {
        v.verdict = ReportVerification::Changed;
        return v;
    }
    v.verdict = ReportVerification::Foreign;
    return v;
}

QString VerificationText(const ReportVerification &v, const QString &pdfPath)
{
    // A time at exactly midnight prints as a date only, any other time with hours and minutes.
    const auto day = [](const QDateTime &t) {
        return t.time() == QTime(0, 0) ? t.toString(QStringLiteral("yyyy-MM-dd"))
                                       : t.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    };
    const auto period = [&](const ReportRecord &r) {
        return QStringLiteral("%1 up to %2").arg(day(r.from), day(r.to));
    };
    // The hash and id lines appear only when known; a file that could not be opened has neither.
    QString out = QStringLiteral("file: %1\n").arg(QDir::toNativeSeparators(pdfPath));
    if (!v.sha256.isEmpty())
        out += QStringLiteral("sha256: %1\n").arg(QString::fromLatin1(v.sha256));
    if (!v.reportId.isEmpty())
        out += QStringLiteral("report id: %1\n").arg(v.reportId);
    const ReportRecord &r = v.record;
    switch (v.verdict) {
    case ReportVerification::Unchanged:
        // The first arg call fills %1 to %3 in one pass, so both %1 get the period. The next two
        // calls then fill %4 with the sensor count and %5 with the page count.
        out +=
            QStringLiteral("period: %1\ngenerated: %2 by %3\nsensors: %4, pages: %5\n"
                           "result: unchanged, a report of this installation for %1\n")
                .arg(period(r), r.generated.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), r.user)
                .arg(r.sensors)
                .arg(r.pages);
        break;
    case ReportVerification::Changed:
        // The registered hash is printed beside the file's own hash from the line above, so the
        // two can be compared.
        out += QStringLiteral("registered sha256: %1\n"
                              "result: CHANGED, it claims to be the report for %2 generated %3 "
                              "by %4, but its bytes differ from the registered ones\n")
                   .arg(QString::fromLatin1(r.sha256), period(r),
                        r.generated.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), r.user);
        break;
    case ReportVerification::Foreign:
        // The text tells a file without any id apart from one whose id is unknown to this
        // register.
        out +=
            v.reportId.isEmpty()
                ? QStringLiteral("result: FOREIGN, not a report of this console (no report id)\n")
                : QStringLiteral("result: FOREIGN, its report id is not in this installation's "
                                 "register (another installation's report, or a register "
                                 "that was replaced)\n");
        break;
    case ReportVerification::Unreadable:
        out += QStringLiteral("result: cannot verify: %1\n").arg(v.error);
        break;
    }
    return out;
}
