/*
 * Checks the console's set-up without a window and writes a plain-text report, one finding per
 * line, to a text stream. RunCheck works in a fixed order: settings files, driver plugin and a
 * test logon. Only after a successful logon does it run each monitor statement and the
 * named-sensor comparison, all on one query object. It then checks the two HTTP addresses and the
 * speech synthesizer. The stream is flushed after each slow step, so earlier lines show while a
 * later step waits.
 */
#include "QelvaroCheck.h"

#include "Exchange.h"
#include "MonitorStatements.h"
#include "SpeechSynth.h"
#include "Un_MyDM.h"
#include "Un_WSDMonitor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlDatabase>

#include <cstdio>
#include <cstdlib>

namespace {

// Only whether a value is set is shown, never the value itself.
QString secretState(const QString &value)
{
    return value.isEmpty() ? QStringLiteral("(empty)") : QStringLiteral("(set)");
}

// Runs one statement; the first value, the row count, or the error.
QString statementResult(DbQuery &q, const QString &sql, bool *ok)
{
    // The same query object serves every statement; each call replaces its SQL.
    q.setSql(sql);
    try {
        q.open();
        QStringList first;
        // The first row's values are taken before counting moves past them; a NULL field shows as
        // the word NULL.
        if (!q.eof()) {
            for (int i = 0; i < q.fieldCount(); ++i) {
                const DbField f = q.field(i);
                first << (f.isNull() ? QStringLiteral("NULL") : f.asString());
            }
        }
        int rows = 0;
        // Counting starts at the first row, so it is included: one row prints its values, while
        // zero or three rows print "0 rows" or "3 rows".
        for (; !q.eof(); q.next())
            ++rows;
        q.close();
        *ok = true;
        if (rows == 1)
            return first.join(QStringLiteral(", "));
        return QStringLiteral("%1 rows").arg(rows);
    } catch (const Exception &e) {
        q.close();
        *ok = false;
        return QStringLiteral("error: ") + e.message().simplified();
    }
}

// The ids the sensor list shows, or an error.
QStringList databaseSensors(DbQuery &q, QString *error)
{
    QStringList ids;
    // Ids are trimmed so they compare equal to the configured names; after a failure, the ids read
    // before it are kept.
    q.setSql(LatestReadingsStatement(1));
    try {
        q.open();
        for (; !q.eof(); q.next())
            ids << q.fieldByName(QStringLiteral("N_SENSORID")).asString().trimmed();
        q.close();
    } catch (const Exception &e) {
        q.close();
        *error = e.message().simplified();
    }
    return ids;
}

void namedSensorLines(QTextStream &out, const QMap<QString, QString> &names, DbQuery &q)
{
    // Without configured names, nothing is printed.
    if (names.isEmpty())
        return;
    QString error;
    const QStringList ids = databaseSensors(q, &error);
    if (!error.isEmpty()) {
        out << "named sensors: " << names.size() << ", not compared: " << error << '\n';
        return;
    }
    QStringList found, missing;
    for (auto i = names.cbegin(); i != names.cend(); ++i)
        (ids.contains(i.key()) ? found : missing) << i.key() + u'=' + i.value();
    out << "named sensors found: " << found.size() << " of " << ids.size() << " in the database";
    if (!found.isEmpty())
        out << " (" << found.join(QStringLiteral(", ")) << ')';
    out << '\n';
    out << "named but not in the database: "
        << (missing.isEmpty() ? QStringLiteral("none") : missing.join(QStringLiteral(", ")))
        << '\n';
}

// Whether details will be spoken after the recordings, and if not, why.
void speechLine(QTextStream &out, const QelvaroSettings &settings)
{
    out << "spoken details: ";
    // Only the exact value "off" turns speech off; any other value tries the synthesizer.
    if (settings.speakDetails == QLatin1String("off")) {
        out << "off (speak_details=off); only the recordings are played\n";
        return;
    }
    SpeechOptions o;
    o.voice = settings.speechVoice;
    o.rate = settings.speechRate;
    const auto synth = CreateSpeechSynth(o);
    if (!synth->available()) {
        out << "none, espeak-ng is not installed (Debian package espeak-ng); only the "
               "recordings are played\n";
        return;
    }
    // A voice that does not exist is found out now rather than at the first alarm.
    const SpeechResult r = synth->synthesize(QStringLiteral("数据库连接中断"));
    if (!r.ok) {
        out << "none, " << r.error << "; only the recordings are played\n";
        return;
    }
    // The time shown is for the test phrase above, so a slow voice shows up here.
    out << "on, " << synth->programPath() << ", voice " << o.voice << ", rate " << o.rate
        << " words a minute (" << r.elapsedMs << " ms for a phrase)\n";
}

} // namespace

bool HttpAnswers(const QString &address, QString &what)
{
    ExchangeRequest q;
    q.url = address.toUtf8();
    q.userAgent = QByteArrayLiteral("Qelvaro-check");
    ExchangeOptions o;
    o.connectMs = 3000;
    o.totalMs = 5000;
    // Any answer will do; its body is read and dropped.
    o.maxReplyBytes = 0;
    const ExchangeResult x = runExchange(q, o);
    // Any status counts as an answer, a 404 or 500 included; only a failed exchange does not.
    if (x.status > 0) {
        what = QStringLiteral("HTTP %1").arg(x.status);
        return true;
    }
    what = x.error;
    return false;
}

int RunCheck(QTextStream &out, const QelvaroSettings &settings,
             const QList<SettingsFile> &settingsFiles)
{
    out << "Qelvaro check\n";
    if (settingsFiles.isEmpty())
        out << "settings: no file named\n";
    for (const SettingsFile &f : settingsFiles) {
        out << "settings file: " << f.path;
        switch (f.state) {
        case SettingsFile::Read:
            out << " (read)\n";
            break;
        case SettingsFile::Missing:
            out << " (not found)\n";
            break;
        case SettingsFile::Unreadable:
            out << " (exists but cannot be read: " << f.error
                << "; none of its settings are in force)\n";
            // The hint is shown only when the unreadable file belongs to group qelvaro.
            if (QFileInfo(f.path).group() == QLatin1String("qelvaro"))
                out << "  members of group qelvaro may read it: an administrator runs "
                       "`adduser USER qelvaro`, then USER logs in again\n";
            break;
        }
    }
    out << "database: driver " << settings.dbDriver << ", name " << settings.dbName << ", user "
        << settings.dbUser << ", password " << secretState(settings.dbPassword) << ", timeout "
        << double(settings.dbTimeoutMs) / 1000.0 << " s\n";
    const bool plugin = QSqlDatabase::isDriverAvailable(settings.dbDriver);
    out << "driver plugin " << settings.dbDriver << ": "
        << (plugin ? QStringLiteral("installed") : QStringLiteral("not installed"));
    if (!plugin) {
        if (settings.dbDriver == QLatin1String("QOCI"))
            out << " (Qt's QOCI plugin is built against the Oracle client; or use QODBC with "
                   "Oracle's ODBC driver and a DSN)";
        // Lists the plugins that are installed, so a misspelt driver name can be seen.
        out << "; installed: " << QSqlDatabase::drivers().join(u' ');
    }
    out << '\n';
    out.flush();

    bool answers = false;
    {
        // The database objects exist only inside this block, so they are gone before the address
        // checks.
        TMyDM dm(settings);
        QElapsedTimer t;
        t.start();
        try {
            dm.SQLConn.open();
            // Set only once open returns without throwing.
            answers = true;
            out << "logon: ok (" << t.elapsed() << " ms)\n";
        } catch (const Exception &e) {
            out << "logon: failed after " << t.elapsed() << " ms: " << e.message().simplified()
                << '\n';
        }
        out.flush();
        if (answers) {
            struct Item {
                const char *name;
                QString sql;
            };
            const Item items[] = {
                {"pool, process limit", SqlProcessLimit},
                {"pool, session limit", SqlSessionLimit},
                {"pool, current processes", SqlCurrentProcesses},
                {"pool, current sessions", SqlCurrentSessions},
                {"sampling count", SqlSamplingCount},
                {"sensor list (N=2)", LatestReadingsStatement(2)},
                {"climate alarm rule (N=2)", EligibleSumsStatement(2)},
                {"database version", SqlDbVersion},
                {"laboratory", SqlLabInfo},
            };
            // A failing statement prints its error on its own line and does not stop the others.
            for (const Item &i : items) {
                bool ok = false;
                const QString r = statementResult(dm.SQLQry, i.sql, &ok);
                out << i.name << ": " << r << '\n';
                out.flush();
            }
            namedSensorLines(out, settings.sensorNames, dm.SQLQry);
            out.flush();
        }
    }

    const std::pair<const char *, QString> addresses[] = {
        {"update address", settings.updateInfoUrl},
        {"statistics address", settings.usageBaseUrl},
    };
    for (const auto &[name, url] : addresses) {
        out << name << ": ";
        // An empty address is reported and not requested.
        if (url.isEmpty()) {
            out << "not set\n";
            continue;
        }
        QString what;
        const bool ok = HttpAnswers(url, what);
        out << url << (ok ? QStringLiteral(" answers (") : QStringLiteral(" does not answer ("))
            << what << ")\n";
        out.flush();
    }
    // Speech is checked even when the database does not answer.
    speechLine(out, settings);
    out << (answers ? "result: the database answers\n" : "result: the database does not answer\n");
    out.flush();
    // Only the database decides the exit code; failing addresses or speech still give 0.
    return answers ? 0 : 1;
}

int RunCheckCommand(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const int rc = RunCheck(out, QelvaroSettings::instance(), QelvaroSettings::files());
    // A logon still stuck on a server that does not answer ends with the process.
    if (!DbWorker::waitForAll(std::chrono::milliseconds(1000))) {
        // _Exit skips the flushing a normal exit does, so buffered output is written first.
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    return rc;
}
