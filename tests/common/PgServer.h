#pragma once

// A private PostgreSQL 15 cluster for tests that need a real database server: created in a
// temporary folder, listening on 127.0.0.1 on a free port with password logons (scram-sha-256),
// its unix socket in the folder. It holds role "InsUser" and the tables and views the console's
// statements read, and a private ODBC DSN "Cotton" (Debian's psqlODBC) that reaches it.
//
// The server runs under a small guard shell that starts and stops it on request and, when the
// test process ends in any way (its end of the guard's stdin closes), continues a stopped server,
// shuts it down and removes the folder. initdb and postgres refuse root: as root the server runs
// as `nobody`, with its files in a folder that user owns.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

class PgServer {
public:
    static constexpr const char *kBin = "/usr/lib/postgresql/15/bin";

    // Makes, starts and fills the cluster; ok() tells whether it worked, error() why not.
    explicit PgServer(const QString &insUserPassword) : m_password(insUserPassword)
    {
        m_ok = create();
    }
    ~PgServer()
    {
        if (m_guard) {
            m_guard->closeWriteChannel();
            if (!m_guard->waitForFinished(20000))
                m_guard->kill();
        }
    }
    PgServer(const PgServer &) = delete;
    PgServer &operator=(const PgServer &) = delete;

    bool ok() const { return m_ok; }
    const QString &error() const { return m_error; }
    int port() const { return m_port; }
    QString folder() const { return m_dir->path(); }
    // The folder that holds odbcinst.ini and odbc.ini.
    QString odbcFolder() const { return QDir(m_dir->path()).filePath(QStringLiteral("odbc")); }
    // Points this process's ODBC driver manager at the private DSN.
    void useOdbcDsn() const
    {
        qputenv("ODBCSYSINI", odbcFolder().toUtf8());
        qputenv("ODBCINI", QDir(odbcFolder()).filePath(QStringLiteral("odbc.ini")).toUtf8());
    }

    // Fast shutdown (sessions are ended); returns when the server is gone.
    bool stop() { return command("stop", "stopped"); }
    // Starts it again on the same port; returns when it accepts logons.
    bool start() { return command("start", "started") && waitReady(); }
    // The whole server (postmaster and every backend) stops answering, connections stay open.
    // Its children each lead a session of their own, so they are signalled one by one; the
    // postmaster first, so that it forks no new one meanwhile.
    void hang()
    {
        ::kill(m_pid, SIGSTOP);
        for (int child : children())
            ::kill(child, SIGSTOP);
    }
    void resume()
    {
        for (int child : children())
            ::kill(child, SIGCONT);
        ::kill(m_pid, SIGCONT);
    }

    // Runs SQL as the superuser in database cotton; the output of psql (tuples only).
    QString psql(const QString &sql, bool *ok = nullptr) const
    {
        QProcess p;
        QProcessEnvironment env = serverEnvironment();
        env.insert(QStringLiteral("PGCLIENTENCODING"), QStringLiteral("UTF8"));
        p.setProcessEnvironment(env);
        p.start(QString::fromLatin1(kBin) + QStringLiteral("/psql"),
                {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-At"),
                 QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"),
                 m_dir->path(), QStringLiteral("-p"), QString::number(m_port), QStringLiteral("-U"),
                 QStringLiteral("postgres"), QStringLiteral("-d"), m_database, QStringLiteral("-c"),
                 sql});
        const bool done =
            p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (ok)
            *ok = done;
        if (!done)
            qWarning("psql failed: %s", p.readAllStandardError().constData());
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    // Ends every session of the console's role from the server's side; how many were ended.
    int terminateSessions() const
    {
        return psql(QStringLiteral("select count(pg_terminate_backend(pid)) from pg_stat_activity "
                                   "where usename = 'InsUser'"))
            .toInt();
    }

private:
    QList<int> children() const
    {
        QList<int> out;
        const QByteArray mark = "\nPPid:\t" + QByteArray::number(m_pid) + '\n';
        for (const QString &e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool isPid = false;
            const int pid = e.toInt(&isPid);
            QFile f(QStringLiteral("/proc/%1/status").arg(e));
            if (isPid && m_pid > 0 && f.open(QIODevice::ReadOnly) && f.readAll().contains(mark))
                out << pid;
        }
        return out;
    }

    bool fail(const QString &why)
    {
        m_error = why;
        return false;
    }

    static int freePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        return port;
    }

    static bool writeFile(const QString &path, const QByteArray &text)
    {
        QFile f(path); // an existing file keeps its owner
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
    }

    static QString psqlodbcDriver()
    {
        for (const char *d : {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc",
                              "/usr/lib/odbc", "/usr/lib64/odbc"}) {
            const QString f = QDir(QString::fromLatin1(d)).filePath(QStringLiteral("psqlodbcw.so"));
            if (QFile::exists(f))
                return f;
        }
        return {};
    }

    // The command prefix that runs a server program as the server's user.
    QStringList asServerUser() const
    {
        if (::geteuid() != 0)
            return {};
        return {QStringLiteral("setpriv"), QStringLiteral("--reuid=nobody"),
                QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                QStringLiteral("--")};
    }

    bool create()
    {
        if (!QFile::exists(QString::fromLatin1(kBin) + QStringLiteral("/postgres")))
            return fail(QStringLiteral("PostgreSQL 15 is not installed (postgresql-15)"));
        const QString driver = psqlodbcDriver();
        if (driver.isEmpty())
            return fail(QStringLiteral("psqlODBC is not installed (odbc-postgresql)"));
        m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                                QStringLiteral("/qelvaro-pg-XXXXXX"));
        if (!m_dir->isValid())
            return fail(QStringLiteral("no temporary folder"));
        const QString top = m_dir->path();
        const QString data = QDir(top).filePath(QStringLiteral("data"));
        if (::geteuid() == 0) {
            QProcess chown;
            chown.start(QStringLiteral("chown"), {QStringLiteral("nobody:nogroup"), top});
            if (!chown.waitForFinished(10000) || chown.exitCode() != 0)
                return fail(QStringLiteral("cannot hand the folder to nobody"));
        }
        QFile::setPermissions(top, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // initdb: trust on the private socket (the folder is the server user's only), nothing
        // else until the hba file below says so.
        QStringList initdb = asServerUser();
        initdb << QString::fromLatin1(kBin) + QStringLiteral("/initdb") << QStringLiteral("-D")
               << data << QStringLiteral("-U") << QStringLiteral("postgres") << QStringLiteral("-E")
               << QStringLiteral("UTF8") << QStringLiteral("--locale=C.UTF-8")
               << QStringLiteral("-N") << QStringLiteral("--auth-local=trust")
               << QStringLiteral("--auth-host=reject");
        QProcess p;
        p.setWorkingDirectory(QDir::tempPath());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(initdb.takeFirst(), initdb);
        if (!p.waitForFinished(120000) || p.exitCode() != 0)
            return fail(QStringLiteral("initdb: ") + QString::fromLocal8Bit(p.readAll()));
        // Only the superuser on the socket; everyone else by password over loopback.
        if (!writeFile(QDir(data).filePath(QStringLiteral("pg_hba.conf")),
                       "local all postgres trust\n"
                       "host all all 127.0.0.1/32 scram-sha-256\n"))
            return fail(QStringLiteral("cannot write pg_hba.conf"));

        m_port = freePort();
        const QString guard = QStringLiteral(R"(
set -u
# Signals meant for the test (Ctrl-C) must not take the guard away before it has cleaned up.
trap '' INT TERM HUP
data=$1; sock=$2; port=$3; top=$4; shift 4
pg=
start() {
    "$@" postgres -D "$data" -k "$sock" -p "$port" -c listen_addresses=127.0.0.1 \
        -c fsync=off -c synchronous_commit=off -c full_page_writes=off \
        -c shared_buffers=16MB -c max_connections=40 -c max_wal_senders=0 \
        >>"$top/server.log" 2>&1 &
    pg=$!
    echo "started $pg"
}
stop() {
    [ -n "$pg" ] || return 0
    # A hung server's processes are continued first: a stopped one ignores the shutdown.
    pkill -CONT -P "$pg" 2>/dev/null
    kill -CONT "$pg" 2>/dev/null
    kill "-$1" "$pg" 2>/dev/null
    ( trap - TERM; sleep 15; pkill -KILL -P "$pg"; kill -KILL "$pg" ) 2>/dev/null &
    killer=$!
    wait "$pg" 2>/dev/null
    kill "$killer" 2>/dev/null
    pg=
}
while read -r cmd; do
    case $cmd in
        start) start "$@" ;;
        stop) stop INT; echo stopped ;;
    esac
done
stop QUIT
rm -rf "$top"
)");
        QStringList args{QStringLiteral("-c"),    guard, QStringLiteral("pg-guard"), data, top,
                         QString::number(m_port), top};
        args << asServerUser();
        m_guard = std::make_unique<QProcess>();
        m_guard->setProcessEnvironment(serverEnvironment());
        m_guard->setWorkingDirectory(QDir::tempPath());
        m_guard->start(QStringLiteral("/bin/sh"), args);
        if (!m_guard->waitForStarted(10000))
            return fail(QStringLiteral("cannot start the guard shell"));
        if (!start())
            return fail(QStringLiteral("the server did not start: ") + serverLog());

        m_database = QStringLiteral("postgres");
        bool ok = false;
        psql(QStringLiteral("create role \"InsUser\" login password '%1'")
                 .arg(QString(m_password).replace(u'\'', QStringLiteral("''"))),
             &ok);
        if (!ok)
            return fail(QStringLiteral("cannot create the role"));
        psql(QStringLiteral("create database cotton"), &ok);
        if (!ok)
            return fail(QStringLiteral("cannot create the database"));
        m_database = QStringLiteral("cotton");
        psql(QString::fromUtf8(kSchema), &ok);
        if (!ok)
            return fail(QStringLiteral("cannot fill the database"));

        const QString odbc = odbcFolder();
        QDir().mkpath(odbc);
        if (!writeFile(QDir(odbc).filePath(QStringLiteral("odbcinst.ini")),
                       "[PostgreSQL Unicode]\nDriver=" + driver.toUtf8() + "\n") ||
            !writeFile(QDir(odbc).filePath(QStringLiteral("odbc.ini")),
                       "[Cotton]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" +
                           QByteArray::number(m_port) +
                           "\nDatabase=cotton\nSSLmode=disable\npqopt=connect_timeout=3\n"))
            return fail(QStringLiteral("cannot write the DSN"));
        return true;
    }

    static QProcessEnvironment serverEnvironment()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), QString::fromLatin1(kBin) + QStringLiteral(":") +
                                               env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        // The sanitizers' options are for the test, not for the server.
        for (const char *k : {"LD_PRELOAD", "ASAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
            env.remove(QString::fromLatin1(k));
        return env;
    }

    QString serverLog() const
    {
        QFile f(QDir(m_dir->path()).filePath(QStringLiteral("server.log")));
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll().right(2000))
                                           : QString();
    }

    // Sends a command to the guard and waits for its answer line.
    bool command(const char *cmd, const char *answer)
    {
        if (!m_guard || m_guard->state() != QProcess::Running)
            return false;
        m_guard->write(QByteArray(cmd) + '\n');
        m_guard->waitForBytesWritten(5000);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 30000) {
            while (m_guard->canReadLine()) {
                const QByteArray line = m_guard->readLine().trimmed();
                if (line.startsWith(answer)) {
                    if (qstrcmp(answer, "started") == 0)
                        m_pid = line.mid(8).toInt();
                    return true;
                }
            }
            m_guard->waitForReadyRead(200);
        }
        return false;
    }

    bool waitReady() const
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 30000) {
            QProcess p;
            p.start(QString::fromLatin1(kBin) + QStringLiteral("/pg_isready"),
                    {QStringLiteral("-q"), QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                     QStringLiteral("-p"), QString::number(m_port)});
            if (p.waitForFinished(5000) && p.exitCode() == 0)
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    static constexpr const char *kSchema = R"(
create table v$parameter (name varchar(80), value varchar(512));
insert into v$parameter values ('processes', '300'), ('sessions', '472');
create view v$process as select pid from pg_stat_activity;
create view v$session as select pid as sid from pg_stat_activity
    where backend_type = 'client backend';
create table B_CTN_TEMPERATUREMOISTURE (N_ID numeric, D_TIME timestamp(0), N_TEMPERATURE numeric,
    N_TEMPERATUREELIGIBLE numeric, N_TEMPERATURESTDDIF numeric, N_MOISTURE numeric,
    N_MOISTUREELIGIBLE numeric, N_MOISTURESTDDIF numeric, N_SENSORID numeric);
insert into B_CTN_TEMPERATUREMOISTURE
    select i, localtimestamp(0) - (i || ' minutes')::interval, 20.5, 1, 0, 65, 1, 0,
           65910101 + i % 6 from generate_series(1, 18) i;
create table b_ctn_autolot (N_ID numeric, C_LOTNO varchar(40), N_ISCHECKED numeric);
insert into b_ctn_autolot select i, 'L' || i, case when i <= 30 then 1 else 0 end
    from generate_series(1, 42) i;
create table b_db_version_data (C_VERSION varchar(40));
insert into b_db_version_data values ('2.3.1');
create view b_db_version as select C_VERSION, localtimestamp(0) as sysdate from b_db_version_data;
create schema insuser;
create table insuser.B_CHECKUNIT_INFO (N_LAB numeric, C_LAB varchar(100), C_CHECKUNIT varchar(100));
insert into insuser.B_CHECKUNIT_INFO values (12, '示范棉花纤维检验实验室', '示范纤维检验所');
grant usage on schema insuser to "InsUser";
grant select on all tables in schema public, insuser to "InsUser";
)";

    QString m_password;
    bool m_ok = false;
    QString m_error;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_guard;
    int m_port = 0;
    int m_pid = 0;
    QString m_database = QStringLiteral("postgres");
};
