/*
 * Qt Test suite for TMyDM, the data module, run against one seeded lab database. It checks
 * QueryInteger's results and its -2 error code, and how DbQuery objects open, move, refresh and
 * close. It also covers field conversions, one connection per thread, and the fixed connection
 * strings. initTestCase builds the shared LabFixture, adds the NUMS and REALS tables and registers
 * an ODBC DSN, so it must run before every other test. Data-driven tests repeat each case for
 * every driver in kDrivers, tagged by rowName. Tests that change lab rows put them back before
 * they end, because later tests compare against seeded values such as the 30 checked lots.
 */
#include "DataFixtures.h"
#include "MonitorReads.h"
#include "Un_MyDM.h"

#include <QSqlDatabase>
#include <QTest>
#include <QThread>

#include <memory>

class TestMyDM : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void queryInteger_data();
    void queryInteger();
    void queryIntegerWithoutDatabase_data();
    void queryIntegerWithoutDatabase();
    void queryIntegerDisconnectsOpenQueries();
    void monitorStatements_data();
    void monitorStatements();
    void queryOperations();
    void firstReexecutesOnlyAfterAMove();
    void queryLeftOpenHoldsNoSnapshot_data();
    void queryLeftOpenHoldsNoSnapshot();
    void fieldValues();
    void realCountReadsAsInteger_data();
    void realCountReadsAsInteger();
    void openFailureReachesCaller();
    void rowErrorReachesTheMove();
    void climateListFromRows_data();
    void climateListFromRows();
    void secondModuleOnAnotherThread();
    void jetConnectionString();
    void configureOpensNothing();

private:
    // One fixture for the whole run; settings(driver) gives each test a TMyDM that points at the
    // same seeded database.
    std::unique_ptr<LabFixture> m_fx;
    // Holds the ODBC configuration that setUpOdbcDsn writes, so it has to live as long as the test
    // object for the QODBC rows to find their DSN.
    QTemporaryDir m_odbc;
};

namespace {

// Builds a row tag such as "QSQLITE: count", so cases repeated for each driver keep distinct names
// in the output.
QByteArray rowName(const QString &driver, const char *name)
{
    return (driver + QStringLiteral(": ") + QLatin1String(name)).toUtf8();
}
} // namespace

void TestMyDM::initTestCase()
{
    m_fx = std::make_unique<LabFixture>();
    QVERIFY(m_fx->dir.isValid());
    m_fx->lab.seed();
    m_fx->lab.setParameter(QStringLiteral("db_name"), QStringLiteral("COTTON"));
    // A null QVariant here gives the "text null" case in queryInteger a row whose value is null,
    // not a missing row.
    m_fx->lab.setParameter(QStringLiteral("empty"), QVariant());
    // NUMS holds one row with a real, a null and a signed integer stored as text; queryInteger's
    // numeric and text cases read it.
    m_fx->lab.exec(
        QStringLiteral("create table NUMS (N_REAL NUMERIC, N_NULL NUMERIC, C_TEXT VARCHAR2(9))"));
    m_fx->lab.exec(QStringLiteral("insert into NUMS values (23.5, null, '-17')"));
    // REALS starts empty; realCountReadsAsInteger replaces its single row for each data row.
    m_fx->lab.exec(QStringLiteral("create table REALS (N_COUNT REAL)"));
    // Failing here stops the suite at once, instead of letting every QODBC row fail on its own.
    QVERIFY2(setUpOdbcDsn(m_odbc.path(), m_fx->path), "SQLite ODBC driver not installed");
}

void TestMyDM::queryInteger_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("expected");
    struct Case {
        const char *name;
        const char *sql;
        int expected;
    };
    // The table sets out QueryInteger's contract. Integer text converts, and a real rounds (23.5
    // gives 24). A numeric null or a numeric column with no row gives 0. Text that is not an
    // integer, null text, a text column with no row, a failing statement, or one without a result
    // set gives -2.
    const Case cases[] = {
        {"text value", "select value from v$parameter where name = 'processes' ", 300},
        {"count", "select count(*) from v$process", 205},
        {"negative text", "select C_TEXT from NUMS", -17},
        {"real rounds", "select N_REAL from NUMS", 24},
        {"numeric null", "select N_NULL from NUMS", 0},
        {"numeric no row", "select N_REAL from NUMS where 1=0", 0},
        {"text not integer", "select value from v$parameter where name = 'db_name'", -2},
        {"text null", "select value from v$parameter where name = 'empty'", -2},
        {"text no row", "select value from v$parameter where name = 'none'", -2},
        {"missing table", "select count(*) from v$nothing", -2},
        {"syntax error", "selec 1", -2},
        {"no result", "create table X (A NUMBER)", -2},
    };
    // Every case is repeated for each driver in kDrivers.
    for (const QString &d : kDrivers) {
        for (const Case &c : cases)
            QTest::newRow(rowName(d, c.name)) << d << QString::fromUtf8(c.sql) << c.expected;
    }
}

void TestMyDM::queryInteger()
{
    QFETCH(QString, driver);
    QFETCH(QString, sql);
    QFETCH(int, expected);
    // A new module for each row, so no connection state is carried from one row to the next.
    TMyDM dm(m_fx->settings(driver));
    QCOMPARE(dm.QueryInteger(sql), expected);
    // The connection stays up afterwards, even after a failure of the statement.
    QVERIFY(dm.SQLConn.connected());
    // QueryInteger leaves no result open behind it, whatever the outcome.
    QVERIFY(!dm.SQLDS1.isOpen());
}

void TestMyDM::queryIntegerWithoutDatabase_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("name");
    QTest::newRow("missing file") << QStringLiteral("QSQLITE") << QStringLiteral("missing.db");
    QTest::newRow("folder instead of file") << QStringLiteral("QSQLITE") << QString();
    QTest::newRow("no Oracle plugin") << QStringLiteral("QOCI") << QStringLiteral("Cotton");
    QTest::newRow("unknown driver") << QStringLiteral("QNOPE") << QStringLiteral("Cotton");
    QTest::newRow("no such DSN") << QStringLiteral("QODBC") << QStringLiteral("NoSuchDsn");
}

// For a database that cannot be reached, QueryInteger returns -2 instead of throwing. The second
// call shows a failed logon does not change what a later call returns.
void TestMyDM::queryIntegerWithoutDatabase()
{
    QFETCH(QString, driver);
    QFETCH(QString, name);
    QTemporaryDir dir;
    QelvaroSettings s;
    s.dbDriver = driver;
    // Only SQLite takes a file path. An empty name makes dir.filePath name the temporary folder
    // itself, which is the "folder instead of file" row.
    s.dbName = driver == QLatin1String("QSQLITE") ? dir.filePath(name) : name;
    TMyDM dm(s);
    QCOMPARE(dm.QueryInteger(QStringLiteral("select count(*) from v$session")), -2);
    QCOMPARE(dm.QueryInteger(QStringLiteral("select count(*) from v$session")), -2);
    QVERIFY(!dm.SQLConn.connected());
    // A lab database is never created by opening it.
    if (driver == QLatin1String("QSQLITE") && !name.isEmpty())
        QVERIFY(!QFile::exists(s.dbName));
}

void TestMyDM::queryIntegerDisconnectsOpenQueries()
{
    TMyDM dm(m_fx->settings());
    dm.SQLQueryB.setSql(
        QStringLiteral("select count(*) as ct from b_ctn_autolot where N_ISCHECKED=1"));
    dm.SQLQueryB.open();
    dm.SQLQueryC.setSql(QStringLiteral("select * from b_ctn_autolot"));
    dm.SQLQueryC.open();
    dm.SQLQueryC.next();
    QVERIFY(dm.SQLQueryB.isOpen() && dm.SQLQueryC.isOpen());

    // QueryInteger closes the module's other open queries: B on its only row and C after a move. A
    // query closed this way reports eof.
    QCOMPARE(dm.QueryInteger(QStringLiteral("select count(*) from v$session")), 231);
    QVERIFY(!dm.SQLQueryB.isOpen());
    QVERIFY(!dm.SQLQueryC.isOpen());
    QVERIFY(dm.SQLQueryB.eof());

    // Their next use opens them again on the new logon, with the statement they kept.
    m_fx->lab.setAutolots(33, 1);
    dm.SQLQueryB.open();
    QCOMPARE(dm.SQLQueryB.field(0).asInteger(), 33);
    // Puts the seeded values back for the tests that follow.
    m_fx->lab.setAutolots(30, 12);
}

// Every statement must return exactly one row whose columns read as the given texts. Trailing
// blanks in the SQL are kept as the statements are written; a null entry in the row means the
// column is not compared.
void TestMyDM::monitorStatements_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QStringList>("row"); // the first row, every column as text
    struct Case {
        const char *name;
        const char *sql;
        QStringList row;
    };
    const Case cases[] = {
        {"process limit",
         "select value from v$parameter where name = 'processes' ",
         {QStringLiteral("300")}},
        {"session limit",
         "select value from v$parameter where name = 'sessions'  ",
         {QStringLiteral("472")}},
        {"processes", "select count(*) from v$process", {QStringLiteral("205")}},
        {"sessions", "select count(*) from v$session", {QStringLiteral("231")}},
        {"checked lots",
         "select count(*) as ct from b_ctn_autolot where N_ISCHECKED=1",
         {QStringLiteral("30")}},
        {"database version",
         "select c_version,sysdate from b_db_version",
         {QStringLiteral("2.3.1"), QString()}},
        {"lab record",
         "select N_LAB,C_LAB,C_CHECKUNIT from INSUSER.B_CHECKUNIT_INFO",
         {QStringLiteral("12"), QStringLiteral("示范棉花纤维检验实验室"),
          QStringLiteral("示范纤维检验所")}},
    };
    for (const QString &d : kDrivers) {
        for (const Case &c : cases) {
            // The INSUSER schema is the server's business behind an ODBC DSN.
            if (d == QLatin1String("QODBC") && QByteArray(c.sql).contains("INSUSER"))
                continue;
            QTest::newRow(rowName(d, c.name)) << d << QString::fromUtf8(c.sql) << c.row;
        }
    }
}

void TestMyDM::monitorStatements()
{
    QFETCH(QString, driver);
    QFETCH(QString, sql);
    QFETCH(QStringList, row);
    TMyDM dm(m_fx->settings(driver));
    dm.SQLQry.setSql(sql);
    dm.SQLQry.open();
    // A statement returning more or fewer columns than expected fails here, before any value is
    // compared.
    QCOMPARE(dm.SQLQry.fieldCount(), row.size());
    QStringList got;
    for (int i = 0; i < dm.SQLQry.fieldCount(); ++i)
        got << (row[i].isNull() ? QString() : dm.SQLQry.field(i).asString()); // null: not compared
    QCOMPARE(got, row);
    // One more move must reach the end, so each statement yields exactly one row.
    dm.SQLQry.next();
    QVERIFY(dm.SQLQry.eof());
}

void TestMyDM::queryOperations()
{
    TMyDM dm(m_fx->settings());
    DbQuery &q = dm.SQLQueryA;
    QVERIFY(!q.isOpen());
    QVERIFY(q.eof());
    // Building the module connects nothing; the first open does.
    QVERIFY(!dm.SQLConn.connected());

    // Open connects and stands on the first row; the end test turns true after the last row.
    q.setSql(QStringLiteral("select N_ID from b_ctn_autolot where N_ID <= 3 order by N_ID"));
    q.open();
    QVERIFY(dm.SQLConn.connected());
    QList<int> ids;
    for (; !q.eof(); q.next())
        ids << q.fieldByName(QStringLiteral("n_id")).asInteger();
    QCOMPARE(ids, (QList<int>{1, 2, 3}));
    q.next(); // past the end stays there
    QVERIFY(q.eof());
    // Past the end, a field reads as null instead of throwing.
    QVERIFY(q.field(0).isNull());

    // Setting a statement closes the query, also for the same text.
    q.open();
    q.setSql(q.sql());
    QVERIFY(!q.isOpen());

    // An empty result is at its end at once.
    q.setSql(QStringLiteral("select N_ID from b_ctn_autolot where 1=0"));
    q.open();
    QVERIFY(q.isOpen());
    QVERIFY(q.eof());

    // Refresh runs the statement again.
    q.setSql(QStringLiteral("select count(*) as ct from b_ctn_autolot where N_ISCHECKED=1"));
    q.open();
    QCOMPARE(q.field(0).asInteger(), 30);
    m_fx->lab.setAutolots(31, 0);
    // The open query keeps the row it fetched, so the lab's write shows only after refresh runs
    // the statement again.
    QCOMPARE(q.field(0).asInteger(), 30);
    q.refresh();
    QCOMPARE(q.field(0).asInteger(), 31);
    // Restores the seeded checked count, 30, for later tests.
    m_fx->lab.setAutolots(30, 12);

    // Close twice is harmless; operations on a closed query fail as database errors.
    q.close();
    q.close();
    QVERIFY(!q.isOpen());
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, q.refresh());
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, q.fieldByName(QStringLiteral("CT")));
}

// first() on a query still on its first row keeps the current result. After next() has moved,
// first() runs the statement again, which is why the inserted lot 43 shows only at the second
// call.
void TestMyDM::firstReexecutesOnlyAfterAMove()
{
    TMyDM dm(m_fx->settings());
    DbQuery &q = dm.SQLQueryC;
    q.setSql(QStringLiteral("select N_ID from b_ctn_autolot order by N_ID desc"));
    q.open();
    QCOMPARE(q.field(0).asInteger(), 42);
    m_fx->lab.exec(QStringLiteral("insert into b_ctn_autolot values (43, 'L43', 0)"));
    q.first(); // no move yet: same result
    QCOMPARE(q.field(0).asInteger(), 42);
    q.next();
    QCOMPARE(q.field(0).asInteger(), 41);
    q.first(); // after a move: executed again
    QCOMPARE(q.field(0).asInteger(), 43);
    // Removes the extra lot, so later tests see the seeded ids with 42 on top.
    m_fx->lab.exec(QStringLiteral("delete from b_ctn_autolot where N_ID = 43"));
}

void TestMyDM::queryLeftOpenHoldsNoSnapshot_data()
{
    // Driver rows come from the fixture's addDriverRows; the test fetches only the driver column.
    addDriverRows();
}

void TestMyDM::queryLeftOpenHoldsNoSnapshot()
{
    // The sampling query stays open on its one row between ticks; other queries on the same
    // connection must still see what the lab writes meanwhile.
    QFETCH(QString, driver);
    TMyDM dm(m_fx->settings(driver));
    dm.SQLQueryB.setSql(
        QStringLiteral("select count(*) as ct from b_ctn_autolot where N_ISCHECKED=1"));
    dm.SQLQueryB.open();
    QCOMPARE(dm.SQLQueryB.field(0).asInteger(), 30);

    // Changed while B is open on its row, so A's result shows whether the connection still sees
    // new writes.
    m_fx->lab.setProcessCount(77);
    dm.SQLQueryA.setSql(QStringLiteral("select count(*) from v$process"));
    dm.SQLQueryA.open();
    const int seen = dm.SQLQueryA.field(0).asInteger();
    // Restored before the comparisons, because a failing QCOMPARE returns early and would
    // otherwise leave 77 behind for other tests.
    m_fx->lab.setProcessCount(205);
    QCOMPARE(seen, 77);
    QVERIFY(dm.SQLQueryB.isOpen());
    // B still holds its own row and was not re-executed by A's open.
    QCOMPARE(dm.SQLQueryB.field(0).asInteger(), 30);
}

void TestMyDM::fieldValues()
{
    // The table is emptied, so it holds only the two readings added below, in id order.
    m_fx->lab.clearReadings();
    labsim::Reading r;
    r.id = 1;
    r.sensorId = 65910101;
    r.time = QDateTime(QDate(2026, 5, 1), QTime(0, 0));
    r.temperature = 23.5;
    r.temperatureStdDif = 0;
    // A null moisture exercises isNull and the conversion error below.
    r.moisture = QVariant();
    m_fx->lab.addReading(r);
    r.id = 2;
    // The second reading differs only in id and in having a time of day, for the date-time text
    // checked at the end.
    r.time = QDateTime(QDate(2026, 5, 1), QTime(13, 4, 5));
    m_fx->lab.addReading(r);

    TMyDM dm(m_fx->settings());
    DbQuery &q = dm.SQLQueryA;
    // N_ID and D_TIME are both aliased N_MAXID, which gives two columns with one name at positions
    // 5 and 6.
    q.setSql(QStringLiteral("select N_SENSORID, D_TIME, N_TEMPERATURE, N_TEMPERATURESTDDIF, "
                            "N_MOISTURE, N_ID N_MAXID, D_TIME N_MAXID from "
                            "B_CTN_TEMPERATUREMOISTURE order by N_ID"));
    q.open();
    QCOMPARE(q.fieldByName(QStringLiteral("N_SENSORID")).asString(), QStringLiteral("65910101"));
    // A time at midnight reads as the date alone; the second row shows a full time with seconds.
    QCOMPARE(q.fieldByName(QStringLiteral("D_TIME")).asString(), QStringLiteral("2026-05-01"));
    QCOMPARE(q.fieldByName(QStringLiteral("N_TEMPERATURE")).asString(), QStringLiteral("23.5"));
    // A zero reads as "0", not "0.0".
    QCOMPARE(q.fieldByName(QStringLiteral("N_TEMPERATURESTDDIF")).asString(), QStringLiteral("0"));
    QVERIFY(q.fieldByName(QStringLiteral("N_MOISTURE")).isNull());
    // isNull reports the null, but asString on it throws EConvertError instead of returning empty
    // text.
    QVERIFY_THROWS_EXCEPTION(EConvertError, q.fieldByName(QStringLiteral("N_MOISTURE")).asString());
    // Two columns of one name: the name finds the first, the second is there by position.
    QCOMPARE(q.fieldByName(QStringLiteral("N_MAXID")).asString(), QStringLiteral("1"));
    QCOMPARE(q.field(6).asString(), QStringLiteral("2026-05-01"));
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, q.fieldByName(QStringLiteral("NOPE")));
    // There are seven columns, so position 7 is one past the last and throws EDatabaseError like
    // an unknown name does.
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, q.field(7));
    q.next();
    QCOMPARE(q.fieldByName(QStringLiteral("D_TIME")).asString(),
             QStringLiteral("2026-05-01 13:04:05"));
}

void TestMyDM::realCountReadsAsInteger_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    // Values go up to 2147483647, the largest int, so int(value) in the test never overflows.
    for (const QString &d : kDrivers) {
        // Returns a pointer to the new row, so each line can dereference it and chain its columns
        // with <<.
        const auto row = [&d](const char *name) { return &QTest::newRow(rowName(d, name)); };
        *row("round count") << d << 100000.0 << QStringLiteral("100000");
        *row("threshold") << d << 32.0 << QStringLiteral("32");
        *row("zero") << d << 0.0 << QStringLiteral("0");
        *row("round million") << d << 3000000.0 << QStringLiteral("3000000");
        *row("largest integer") << d << 2147483647.0 << QStringLiteral("2147483647");
    }
}

void TestMyDM::realCountReadsAsInteger()
{
    // Oracle's count(*) is a NUMBER and reaches Qt as a double (a REAL column here). The
    // sampling tick writes the value's text into its read-out and reads the count back from
    // that text, so the text must be a plain integer; the pool monitor reads the value itself.
    QFETCH(QString, driver);
    QFETCH(double, value);
    QFETCH(QString, text);
    m_fx->lab.exec(QStringLiteral("delete from REALS"));
    m_fx->lab.exec(
        QStringLiteral("insert into REALS values (%1)").arg(QString::number(value, 'g', 17)));
    const QString sql = QStringLiteral("select N_COUNT as ct from REALS");
    TMyDM dm(m_fx->settings(driver));
    dm.SQLQueryB.setSql(sql);
    dm.SQLQueryB.open();
    const DbField f = dm.SQLQueryB.field(0);
    // Confirms the value really arrives as a double, so the text check below covers the conversion
    // of a double.
    QCOMPARE(f.value().metaType(), QMetaType::fromType<double>());
    // The text must be a plain integer, for example "100000" for 100000.0, with no exponent and no
    // fraction.
    QCOMPARE(f.asString(), text);
    // Reading the count back from its text must give the same number as the value itself.
    QCOMPARE(StrToInt(f.asString()), int(value));
    QCOMPARE(dm.QueryInteger(sql), int(value));
}

void TestMyDM::openFailureReachesCaller()
{
    TMyDM dm(m_fx->settings());
    dm.SQLQueryB.setSql(QStringLiteral("select count(*) from b_missing"));
    // A statement on a missing table throws from open and leaves the query closed.
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, dm.SQLQueryB.open());
    QVERIFY(!dm.SQLQueryB.isOpen());
    // The query is usable again with another statement.
    dm.SQLQueryB.setSql(
        QStringLiteral("select count(*) as ct from b_ctn_autolot where N_ISCHECKED=1"));
    dm.SQLQueryB.open();
    QCOMPARE(dm.SQLQueryB.field(0).asInteger(), 30);
}

void TestMyDM::rowErrorReachesTheMove()
{
    // abs() of the smallest integer fails on the row where k = from.
    const auto failingAt = [](int from) {
        // k - 9223372036854775807 - (from + 1) equals the smallest 64-bit integer exactly when k =
        // from. For failingAt(3) and k = 3 that is 3 - 9223372036854775807 - 4; the abs() on that
        // row fails.
        return QStringLiteral("with recursive c(k) as (select 1 union all select k + 1 from c "
                              "where k < 5) select k, abs(k - 9223372036854775807 - %1) from c")
            .arg(from + 1);
    };
    TMyDM dm(m_fx->settings());
    DbQuery &q = dm.SQLQueryC;
    q.setSql(failingAt(3));
    q.open();
    QCOMPARE(q.field(0).asInteger(), 1);
    q.next();
    QCOMPARE(q.field(0).asInteger(), 2);
    // The error comes from the next() that fetches row 3. The query is then at its end, and one
    // more next() stays there without throwing.
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, q.next());
    QVERIFY(q.eof());
    q.next();
    QVERIFY(q.eof());

    q.setSql(failingAt(1));
    // Failing on the first row puts the error in open itself, which leaves the query closed.
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, q.open());
    QVERIFY(!q.isOpen());
}

void TestMyDM::climateListFromRows_data()
{
    // answered says whether the statement succeeded; the last three columns are the expected list
    // size, stale-row count and readInFull flag.
    QTest::addColumn<bool>("answered");
    QTest::addColumn<int>("failsAt"); // the row whose fetch fails, 0: none
    QTest::addColumn<int>("nullAt");  // the row with a null reading, 0: none
    QTest::addColumn<int>("listed");
    QTest::addColumn<int>("staleRows");
    QTest::addColumn<bool>("readInFull");

    // Five good rows: all are listed, all are kept as stale rows, and the read is full.
    QTest::newRow("all rows") << true << 0 << 0 << 5 << 5 << true;
    // A fetch error on row 3 keeps the two rows already read in both lists and clears readInFull.
    QTest::newRow("fetch fails on the third") << true << 3 << 0 << 2 << 2 << false;
    // A null reading on row 3 ends the list at two rows, while the stale rows still take all five.
    QTest::newRow("null reading ends the list, not the rule's rows")
        << true << 0 << 3 << 2 << 5 << true;
    // An unanswered read lists nothing.
    QTest::newRow("statement failed") << false << 0 << 0 << 0 << 0 << false;
}

void TestMyDM::climateListFromRows()
{
    QFETCH(bool, answered);
    QFETCH(int, failsAt);
    QFETCH(int, nullAt);
    TMyDM dm(m_fx->settings());
    DbQuery &q = dm.SQLQueryC;
    // abs() of the smallest integer fails on the row where k = failsAt.
    q.setSql(QStringLiteral("with recursive c(k) as (select 1 union all select k + 1 from c "
                            "where k < 5) select k as N_ID, 100 + k as N_SENSORID, "
                            "'2026-12-01 10:00:0' || k as D_TIME, 20.5 as N_TEMPERATURE, "
                            "0 as N_TEMPERATURESTDDIF, case when k = %1 then null else 65 end "
                            "as N_MOISTURE, 0 as N_MOISTURESTDDIF, "
                            "abs(k - 9223372036854775807 - %2) from c")
                 .arg(nullAt)
                 .arg(failsAt ? failsAt + 1 : 100));
    q.open();
    ClimateRead r;
    // Only an answered read takes the query's rows; an unanswered one reaches ListClimate with
    // none.
    if (answered)
        r.rows = q.rows();
    r.answered = answered;
    ListClimate(r);
    QTEST(int(r.listed.size()), "listed");
    QTEST(int(r.staleRows.size()), "staleRows");
    QTEST(r.readInFull, "readInFull");
    if (!r.listed.isEmpty()) {
        // The first listed row joins sensor, time, temperature, its deviation, moisture and its
        // deviation; N_ID is left out.
        QCOMPARE(r.listed.first().join(u'|'), QStringLiteral("101|2026-12-01 10:00:01|20.5|0|65|0"));
        // The last stale row comes from k = staleRows.size(), so its sensor is 100 + k and its id
        // is k.
        QCOMPARE(r.staleRows.last().sensor, QString::number(100 + r.staleRows.size()));
        QCOMPARE(r.staleRows.last().id.toInt(), int(r.staleRows.size()));
    }
}

void TestMyDM::secondModuleOnAnotherThread()
{
    TMyDM main(m_fx->settings());
    main.SQLQueryB.setSql(
        QStringLiteral("select count(*) as ct from b_ctn_autolot where N_ISCHECKED=1"));
    // main's query is opened first, so the test can check afterwards that the other thread's
    // module left it alone.
    main.SQLQueryB.open();

    QString threadConnection;
    QString labName;
    QString version;
    QString error;
    const QelvaroSettings settings = m_fx->settings();
    // The lambda writes the captured strings; this thread reads them only after wait() returns,
    // which orders the two.
    std::unique_ptr<QThread> t(QThread::create([&] {
        try {
            // The module is built inside the thread, so its connection belongs there. It is
            // destroyed when the lambda returns, which is why its name must be gone from
            // QSqlDatabase afterwards.
            TMyDM dm(settings);
            threadConnection = dm.SQLConn.connectionName();
            dm.SQLQry.setSql(QStringLiteral("select c_version,sysdate from b_db_version"));
            dm.SQLQry.open();
            version = dm.SQLQry.fieldByName(QStringLiteral("C_VERSION")).asString();
            dm.SQLQry.close();
            dm.SQLQry.setSql(
                QStringLiteral("select N_LAB,C_LAB,C_CHECKUNIT from INSUSER.B_CHECKUNIT_INFO"));
            dm.SQLQry.open();
            labName = dm.SQLQry.fieldByName(QStringLiteral("C_LAB")).asString();
        } catch (const Exception &e) {
            error = e.message();
        }
    }));
    t->start();
    // Thirty seconds; a timeout fails the test instead of hanging it.
    QVERIFY(t->wait(30000));
    QCOMPARE(error, QString());
    QCOMPARE(version, QStringLiteral("2.3.1"));
    QCOMPARE(labName, QStringLiteral("示范棉花纤维检验实验室"));
    QVERIFY(!threadConnection.isEmpty());
    QVERIFY(threadConnection != main.SQLConn.connectionName());
    // The thread's connection is gone and this thread's query was not touched.
    QVERIFY(!QSqlDatabase::contains(threadConnection));
    QVERIFY(main.SQLQueryB.isOpen());
    QCOMPARE(main.SQLQueryB.field(0).asInteger(), 30);
}

void TestMyDM::jetConnectionString()
{
    QCOMPARE(
        BuildJetConnectionString(QStringLiteral("/opt/q/Cotton.mdb"),
                                 QStringLiteral("/opt/q/Secured.mdw"), QStringLiteral("pw-1")),
        QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Password=pw-1;User ID=CottonMdbUser;"
                       "Data Source=/opt/q/Cotton.mdb;Mode=Share Deny None;"
                       "Persist Security Info=True;Jet OLEDB:System database=/opt/q/Secured.mdw"));
    TMyDM dm(m_fx->settings());
    // File names are appended to AppPath directly, so it has to end with a slash.
    QVERIFY(dm.AppPath.endsWith(QLatin1Char('/')));
    QCOMPARE(dm.ADOConnectionString,
             BuildJetConnectionString(dm.AppPath + QStringLiteral("Cotton.mdb"),
                                      dm.AppPath + QStringLiteral("Secured.mdw"),
                                      QStringLiteral("made-up-too")));
}

void TestMyDM::configureOpensNothing()
{
    TMyDM first(m_fx->settings());
    TMyDM second(m_fx->settings());
    QVERIFY(!first.SQLConn.connected());
    // Each module gets its own connection name, so two can exist on one thread without sharing a
    // connection.
    QVERIFY(first.SQLConn.connectionName() != second.SQLConn.connectionName());
    QCOMPARE(first.SQLConn.driverName(), QStringLiteral("QSQLITE"));
    // The list query starts with its design text: each sensor's three latest readings.
    const QStringList designLines{
        QStringLiteral("select *  from "),
        QStringLiteral("  ("),
        QStringLiteral("  select  N_ID,"),
        QStringLiteral("             D_TIME,"),
        QStringLiteral("             N_TEMPERATURE,"),
        QStringLiteral("             N_TEMPERATUREELIGIBLE,"),
        QStringLiteral("             N_TEMPERATURESTDDIF,"),
        QStringLiteral("             N_MOISTURE,"),
        QStringLiteral("             N_MOISTUREELIGIBLE,"),
        QStringLiteral("             N_MOISTURESTDDIF,"),
        QStringLiteral("             N_SENSORID,"),
        QStringLiteral(
            "            row_number()  over(partition by N_SENSORID order by N_ID desc)  myid"),
        QStringLiteral("            from B_CTN_TEMPERATUREMOISTURE"),
        QStringLiteral("  ) "),
        QStringLiteral("  where myid<4 order by N_SENSORID"),
        QString()};
    // The final empty entry stands for the newline that ends the design text.
    QCOMPARE(first.SQLQueryA.sql().split(QLatin1Char('\n')), designLines);
    QVERIFY(!first.SQLQueryA.isOpen());
    first.SQLQueryA.open();
    QVERIFY(!first.SQLQueryA.eof());
    for (; !first.SQLQueryA.eof(); first.SQLQueryA.next()) {
        // MYID is the row_number rank per sensor, newest first, so where myid<4 keeps ranks 1 to
        // 3.
        const int rank = first.SQLQueryA.fieldByName(QStringLiteral("MYID")).asInteger();
        QVERIFY(rank >= 1 && rank <= 3);
    }
    // The INSUSER database file sits in the fixture's folder beside the lab database, named
    // insuser.db.
    QCOMPARE(InsUserDatabasePath(m_fx->path), m_fx->dir.filePath(QStringLiteral("insuser.db")));
}

QTEST_GUILESS_MAIN(TestMyDM)
#include "tst_mydm.moc"
