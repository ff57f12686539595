/*
 * Checks the monitor's SQL helpers and its alarm rule against a fixture lab database, each under
 * every driver in kDrivers. fill() rewrites the readings table from a short text layout, and TMyDM
 * opens its queries with the fixture's settings for the chosen driver. Each test compares one of
 * four things: the exact statement text, the rows a statement yields, the text a field shows, or
 * the verdict of ReadingsWithinTolerance and ClimateAlarmRule. A query that cannot open must stay
 * closed while the rule answers within tolerance; NULLs the rule has to read must surface as an
 * Exception. initTestCase must run first, since it creates the fixture and the DSN.
 */
#include "DataFixtures.h"
#include "Un_WSDMonitor.h"

#include <QScopeGuard>
#include <QTest>

#include <memory>

// The sensor statements and the alarm rule against a real lab database, through the SQLite
// driver and through ODBC (unixODBC + the SQLite ODBC driver, DSN "Cotton").
class TestWSDMonitor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void statementsAreExact();
    void latestReadings_data();
    void latestReadings();
    void shownValues_data();
    void shownValues();
    void realNumbersShownPlain_data();
    void realNumbersShownPlain();
    void alarmRule_data();
    void alarmRule();
    void alarmRuleWhenOpenFails_data();
    void alarmRuleWhenOpenFails();
    void reopenWithSQL();
    void sensorListIsTheCallers();
    void climateSet_data();
    void climateSet();

private:
    void fill(const QString &readings);
    // Shared fixture; fill() replaces its readings for each row.
    std::unique_ptr<LabFixture> m_fx;
    // Temporary directory for the ODBC configuration written by setUpOdbcDsn.
    QTemporaryDir m_odbc;
};

namespace {

// "n" stands for NULL; anything else goes through toLongLong, which yields 0 for text that is not
// a number.
QVariant cell(const QString &t)
{
    if (t == QLatin1String("n"))
        return QVariant();
    return QVariant(t.toLongLong());
}
} // namespace

void TestWSDMonitor::initTestCase()
{
    m_fx = std::make_unique<LabFixture>();
    QVERIFY(m_fx->dir.isValid() && m_odbc.isValid());
    QVERIFY2(setUpOdbcDsn(m_odbc.path(), m_fx->path), "SQLite ODBC driver not installed");
}

// Readings, oldest first: "SENSOR:T/M ..." with T and M the two eligibility flags; "n" is NULL.
void TestWSDMonitor::fill(const QString &readings)
{
    // Each row starts from an empty readings table.
    m_fx->lab.clearReadings();
    qint64 id = 0;
    for (const QString &r : readings.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList sensorFlags = r.split(QLatin1Char(':'));
        const QStringList flags = sensorFlags[1].split(QLatin1Char('/'));
        labsim::Reading row;
        // Ids run 10, 20, 30 and so on in layout order, so the last entry for a sensor is its
        // newest. Columns not set here keep Reading's defaults.
        row.id = ++id * 10;
        row.sensorId = cell(sensorFlags[0]);
        row.temperatureEligible = cell(flags[0]);
        row.moistureEligible = cell(flags[1]);
        m_fx->lab.addReading(row);
    }
}

void TestWSDMonitor::statementsAreExact()
{
    // The text is compared character for character, doubled spaces included, so any reformatting
    // of the statement breaks this check.
    QCOMPARE(
        LatestReadingsStatement(2),
        QStringLiteral("select *  from  ( select  "
                       "N_ID,D_TIME,N_TEMPERATURE,N_TEMPERATUREELIGIBLE,N_TEMPERATURESTDDIF,  "
                       "N_MOISTURE,N_MOISTUREELIGIBLE,N_MOISTURESTDDIF,N_SENSORID,  row_number() "
                       "over(partition by N_SENSORID order by N_ID desc)  myid  from "
                       "B_CTN_TEMPERATUREMOISTURE  )  where myid<=2 order by N_SENSORID "));
    // A negative N goes into the text as is, and MYID<=-3 matches no row.
    QCOMPARE(
        EligibleSumsStatement(-3),
        QStringLiteral(
            "SELECT N_SENSORID, Max(N_ID) N_MAXID, Max(D_TIME) N_MAXID, SUM(N_TEMPERATUREELIGIBLE) "
            "N_SUMTEMPERA, SUM(N_MOISTUREELIGIBLE) N_SUMMOIS  FROM (SELECT * FROM  (SELECT "
            "N_ID,D_TIME,N_TEMPERATUREELIGIBLE,N_MOISTUREELIGIBLE,N_SENSORID, ROW_NUMBER() "
            "OVER(PARTITION BY N_SENSORID ORDER BY N_ID DESC) MYID  FROM "
            "B_CTN_TEMPERATUREMOISTURE) WHERE MYID<=-3 ORDER BY N_SENSORID)  GROUP BY "
            "N_SENSORID "));
    // INT_MIN is written as -2147483647 - 1 because 2147483648 does not fit an int; the statement
    // must print all of its digits.
    QVERIFY(
        LatestReadingsStatement(-2147483647 - 1).contains(QStringLiteral("myid<=-2147483648 ")));

    TMyDM dm(m_fx->settings());
    // The query is opened first to show that SetLatestReadingsSQL closes it before replacing its
    // statement.
    dm.SQLQueryA.setSql(QStringLiteral("select 1"));
    dm.SQLQueryA.open();
    SetLatestReadingsSQL(dm.SQLQueryA, 2);
    QVERIFY(!dm.SQLQueryA.isOpen());
    QCOMPARE(dm.SQLQueryA.sql(), LatestReadingsStatement(2));
}

void TestWSDMonitor::latestReadings_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<int>("n");
    QTest::addColumn<QStringList>("rows"); // per sensor ascending: "SENSOR:N_ID,..." highest first
    // Five rows per driver, named "<driver>: <case>".
    for (const QString &d : kDrivers) {
        // Returns the row's address because a lambda's deduced return type would be a copy; each
        // use dereferences it to stream the columns.
        const auto row = [&d](const char *name) {
            return &QTest::newRow(qPrintable(d + QStringLiteral(": ") + QLatin1String(name)));
        };
        *row("N=2") << d << 2
                    << QStringList{QStringLiteral("65910101:20"), QStringLiteral("65910102:80,60"),
                                   QStringLiteral("65920101:90,70")};
        *row("N=1") << d << 1
                    << QStringList{QStringLiteral("65910101:20"), QStringLiteral("65910102:80"),
                                   QStringLiteral("65920101:90")};
        *row("N larger than any sensor's count")
            << d << 9
            << QStringList{QStringLiteral("65910101:20"), QStringLiteral("65910102:80,60,10"),
                           QStringLiteral("65920101:90,70,50,40,30")};
        *row("N=0") << d << 0 << QStringList{};
        *row("N negative") << d << -1 << QStringList{};
    }
}

void TestWSDMonitor::latestReadings()
{
    QFETCH(QString, driver);
    QFETCH(int, n);
    QFETCH(QStringList, rows);
    // N_ID decides the order, not insertion or time.
    fill(QStringLiteral("65910102:1/1 65910101:1/1 65920101:1/1 65920101:1/1 65920101:1/1 "
                        "65910102:1/1 65920101:1/1 65910102:1/1 65920101:1/1"));
    // Each time is N_ID minutes before a fixed moment, so a higher id means an older time and only
    // id order can give the expected rows.
    m_fx->lab.exec(QStringLiteral("update B_CTN_TEMPERATUREMOISTURE set D_TIME = "
                                  "datetime('2026-01-01', '-' || N_ID || ' minutes')"));

    TMyDM dm(m_fx->settings(driver));
    SetLatestReadingsSQL(dm.SQLQueryA, n);
    dm.SQLQueryA.open();
    // The nine selected columns plus the row number.
    QCOMPARE(dm.SQLQueryA.fieldCount(), 10);
    QCOMPARE(dm.SQLQueryA.field(9).name().toUpper(), QStringLiteral("MYID"));
    QStringList got;
    QString sensor;
    QList<int> ids;
    // Sorts a sensor's ids descending and appends "SENSOR:ids", so only the order of sensors is
    // checked, not the order of rows within one.
    const auto flush = [&] {
        if (sensor.isEmpty())
            return;
        std::sort(ids.begin(), ids.end(), std::greater<int>());
        QStringList t;
        for (int id : std::as_const(ids))
            t << QString::number(id);
        got << sensor + QLatin1Char(':') + t.join(QLatin1Char(','));
        ids.clear();
    };
    for (; !dm.SQLQueryA.eof(); dm.SQLQueryA.next()) {
        const QString s = dm.SQLQueryA.fieldByName(QStringLiteral("N_SENSORID")).asString();
        if (s != sensor) {
            // The comparison is textual, which matches numeric order for these equal-length ids.
            QVERIFY2(sensor.isEmpty() || s > sensor, "sensors out of order");
            flush();
            sensor = s;
        }
        ids << dm.SQLQueryA.fieldByName(QStringLiteral("N_ID")).asInteger();
    }
    // The last sensor has no following change to trigger its flush.
    flush();
    QCOMPARE(got, rows);
}

void TestWSDMonitor::shownValues_data()
{
    addDriverRows();
}

void TestWSDMonitor::shownValues()
{
    QFETCH(QString, driver);
    m_fx->lab.clearReadings();
    labsim::Reading r;
    r.id = 7;
    r.sensorId = 65910103;
    // Two readings of one sensor, one at midnight and one with a time, with deviations 1.5 and
    // -0.5.
    r.time = QDateTime(QDate(2026, 2, 3), QTime(0, 0));
    r.temperature = 23.5;
    r.temperatureEligible = 0;
    r.temperatureStdDif = 1.5;
    r.moisture = 64;
    r.moistureStdDif = 0;
    m_fx->lab.addReading(r);
    r.id = 8;
    r.time = QDateTime(QDate(2026, 2, 3), QTime(17, 45, 30));
    r.temperatureStdDif = -0.5;
    m_fx->lab.addReading(r);

    TMyDM dm(m_fx->settings(driver));
    SetLatestReadingsSQL(dm.SQLQueryA, 2);
    dm.SQLQueryA.open();
    QStringList got;
    for (; !dm.SQLQueryA.eof(); dm.SQLQueryA.next()) {
        QStringList cells;
        for (const char *c : {"N_SENSORID", "D_TIME", "N_TEMPERATURE", "N_TEMPERATURESTDDIF",
                              "N_MOISTURE", "N_MOISTURESTDDIF"})
            cells << dm.SQLQueryA.fieldByName(QLatin1String(c)).asString();
        got << cells.join(QLatin1Char('|'));
    }
    // Row order within a sensor is not fixed. After sorting, the reading with a time comes first,
    // since a space sorts before '|'.
    got.sort();
    // The midnight reading shows its date alone, and the real values print without trailing zeros.
    QCOMPARE(got, (QStringList{QStringLiteral("65910103|2026-02-03 17:45:30|23.5|-0.5|64|0"),
                               QStringLiteral("65910103|2026-02-03|23.5|1.5|64|0")}));
}

void TestWSDMonitor::realNumbersShownPlain_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("column");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    struct Case {
        const char *name;
        const char *column;
        double value;
        const char *text;
    };
    const Case cases[] = {
        {"round sensor id", "N_SENSORID", 65000000, "65000000"},
        {"watched sensor id", "N_SENSORID", 65910101, "65910101"},
        {"id beyond 32 bits", "N_SENSORID", 1e15, "1000000000000000"},
        {"temperature", "N_TEMPERATURE", 23.5, "23.5"},
        {"round humidity", "N_MOISTURE", 100000, "100000"},
        {"zero deviation", "N_TEMPERATURESTDDIF", 0, "0"},
        {"negative deviation", "N_TEMPERATURESTDDIF", -1.2, "-1.2"},
        {"tenth", "N_MOISTURESTDDIF", 0.1, "0.1"},
        {"millionth", "N_MOISTURESTDDIF", 0.000001, "0.000001"},
        {"ten-millionth", "N_MOISTURESTDDIF", 1e-7, "0.0000001"},
    };
    for (const QString &d : kDrivers) {
        for (const Case &c : cases)
            QTest::newRow(qPrintable(d + QStringLiteral(": ") + QLatin1String(c.name)))
                << d << QString::fromLatin1(c.column) << c.value << QString::fromLatin1(c.text);
    }
}

void TestWSDMonitor::realNumbersShownPlain()
{
    // Oracle's NUMBER reaches Qt as a double; here the readings table holds REAL columns, so
    // both drivers hand the list doubles, as the Oracle drivers do.
    QFETCH(QString, driver);
    QFETCH(QString, column);
    QFETCH(double, value);
    QFETCH(QString, text);
    labsim::LabDb &lab = m_fx->lab;
    // The real table is set aside and restored by the guard, which runs even when a QCOMPARE
    // returns early.
    lab.exec(QStringLiteral("alter table B_CTN_TEMPERATUREMOISTURE rename to TM_NUMERIC"));
    const auto restore = qScopeGuard([&lab] {
        lab.exec(QStringLiteral("drop table B_CTN_TEMPERATUREMOISTURE"));
        lab.exec(QStringLiteral("alter table TM_NUMERIC rename to B_CTN_TEMPERATUREMOISTURE"));
    });
    lab.exec(QStringLiteral(
        "create table B_CTN_TEMPERATUREMOISTURE (N_ID REAL, D_TIME TIMESTAMP, N_TEMPERATURE REAL, "
        "N_TEMPERATUREELIGIBLE REAL, N_TEMPERATURESTDDIF REAL, N_MOISTURE REAL, "
        "N_MOISTUREELIGIBLE REAL, N_MOISTURESTDDIF REAL, N_SENSORID REAL)"));
    labsim::Reading r;
    r.id = 1.0;
    r.sensorId = 65910102.0;
    r.time = QDateTime(QDate(2026, 2, 3), QTime(17, 45, 30));
    lab.addReading(r);
    // 17 significant digits store exactly the double under test; 0.1, for instance, is written as
    // 0.10000000000000001 and reads back as 0.1.
    lab.exec(QStringLiteral("update B_CTN_TEMPERATUREMOISTURE set %1 = %2")
                 .arg(column, QString::number(value, 'g', 17)));

    TMyDM dm(m_fx->settings(driver));
    SetLatestReadingsSQL(dm.SQLQueryA, 2);
    dm.SQLQueryA.open();
    QVERIFY(!dm.SQLQueryA.eof());
    const DbField f = dm.SQLQueryA.fieldByName(column);
    // The value must really be a double, so the text check exercises double formatting and not a
    // string from the driver.
    QCOMPARE(f.value().metaType(), QMetaType::fromType<double>());
    QCOMPARE(f.asString(), text);
}

void TestWSDMonitor::alarmRule_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("readings");
    QTest::addColumn<QString>("expected"); // quiet | alarm | error
    struct Case {
        const char *name;
        int n;
        const char *readings;
        const char *expected;
    };
    // The rule sums each sensor's latest N eligibility flags, and only a watched sensor whose sum
    // is exactly zero raises the alarm. So a sum of 1 (the N=3 row) or -1 stays quiet, as does N
    // of zero or less, which selects no rows. SUM skips NULLs, so NULL plus 1 gives 1 and NULL
    // plus 0 gives 0. All-NULL flags give a NULL sum, an error only for a watched sensor. The last
    // row expects the zero of 65910101 to decide before the NULL of 65910102 is read.
    const Case cases[] = {
        {"all within tolerance", 2, "65910101:1/1 65910101:1/1 65910102:1/1", "quiet"},
        {"two latest temperatures out", 2, "65910101:1/1 65910101:0/1 65910101:0/1", "alarm"},
        {"two latest humidities out", 2, "65910106:0/1 65910106:1/0 65910106:1/0", "alarm"},
        {"one of two out", 2, "65910101:0/1 65910101:1/1", "quiet"},
        {"older readings out", 2, "65910101:0/0 65910101:0/0 65910101:1/1 65910101:1/1", "quiet"},
        {"N=3 reaches an in-tolerance reading", 3, "65910101:1/1 65910101:0/1 65910101:0/1",
         "quiet"},
        {"fewer readings than N", 2, "65910104:0/1", "alarm"},
        {"unwatched sensor out", 2, "65910201:0/0 65910201:0/0 65910101:1/1", "quiet"},
        {"eight digits not in the list", 2, "65910107:0/0", "quiet"},
        {"part of a listed id", 2, "6591010:0/0", "alarm"},
        {"single digit in the list", 2, "1:1/0", "alarm"},
        {"negative sum", 2, "65910101:-1/1", "quiet"},
        {"N=0", 0, "65910101:0/0", "quiet"},
        {"N negative", -2, "65910101:0/0", "quiet"},
        {"empty table", 2, "", "quiet"},
        {"null sensor id", 2, "n:1/1 65910101:1/1", "error"},
        {"null sum of a watched sensor", 2, "65910101:n/1 65910101:n/1", "error"},
        {"null sum of an unwatched sensor", 2, "65910201:n/n", "quiet"},
        {"partly null flags", 2, "65910101:n/1 65910101:1/1", "quiet"},
        {"partly null flags with a zero", 2, "65910101:n/1 65910101:0/1", "alarm"},
        {"walk stops at the first zero", 2, "65910101:0/0 65910102:n/n", "alarm"},
    };
    for (const QString &d : kDrivers) {
        for (const Case &c : cases)
            QTest::newRow(qPrintable(d + QStringLiteral(": ") + QLatin1String(c.name)))
                << d << c.n << QString::fromLatin1(c.readings) << QString::fromLatin1(c.expected);
    }
}

void TestWSDMonitor::alarmRule()
{
    QFETCH(QString, driver);
    QFETCH(int, n);
    QFETCH(QString, readings);
    QFETCH(QString, expected);
    fill(readings);
    TMyDM dm(m_fx->settings(driver));
    QString got;
    try {
        // A true answer from the rule reads as quiet, false as alarm.
        got = ReadingsWithinTolerance(dm.SQLQueryC, n) ? QStringLiteral("quiet")
                                                       : QStringLiteral("alarm");
    } catch (const Exception &) {
        got = QStringLiteral("error");
    }
    QCOMPARE(got, expected);
    // The query stays open on the sums until the next call replaces them.
    QVERIFY(dm.SQLQueryC.isOpen());
    QCOMPARE(dm.SQLQueryC.sql(), EligibleSumsStatement(n));
}

void TestWSDMonitor::alarmRuleWhenOpenFails_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<bool>("dropTable");
    // Three ways for the open to fail: no database file, no readings table, and a driver name with
    // no plugin. Each must leave the rule answering within tolerance with the query closed.
    QTest::newRow("missing file") << QStringLiteral("QSQLITE") << false;
    QTest::newRow("missing table") << QStringLiteral("QSQLITE") << true;
    QTest::newRow("no Oracle plugin") << QStringLiteral("QOCI") << false;
}

void TestWSDMonitor::alarmRuleWhenOpenFails()
{
    QFETCH(QString, driver);
    QFETCH(bool, dropTable);
    // A fixture of its own, so dropping the table leaves the shared one intact.
    LabFixture other;
    QelvaroSettings s = other.settings(driver);
    if (dropTable)
        other.lab.exec(QStringLiteral("drop table B_CTN_TEMPERATUREMOISTURE"));
    else
        s.dbName = other.dir.filePath(QStringLiteral("missing.db"));
    TMyDM dm(s);
    QVERIFY(ReadingsWithinTolerance(dm.SQLQueryC, 2));
    QVERIFY(!dm.SQLQueryC.isOpen());
}

void TestWSDMonitor::reopenWithSQL()
{
    fill(QStringLiteral("65910101:1/1"));
    TMyDM dm(m_fx->settings());
    // Each successful reopen replaces the previous result; invalid SQL returns false and leaves
    // the query closed.
    QVERIFY(ReopenWithSQL(dm.SQLQueryC, QStringLiteral("select 5")));
    QCOMPARE(dm.SQLQueryC.field(0).asInteger(), 5);
    QVERIFY(ReopenWithSQL(dm.SQLQueryC, QStringLiteral("select 6")));
    QCOMPARE(dm.SQLQueryC.field(0).asInteger(), 6);
    QVERIFY(!ReopenWithSQL(dm.SQLQueryC, QStringLiteral("select from")));
    QVERIFY(!dm.SQLQueryC.isOpen());
}

void TestWSDMonitor::sensorListIsTheCallers()
{
    fill(QStringLiteral("65910101:0/0 65920101:1/1"));
    TMyDM dm(m_fx->settings());
    QVERIFY(ReopenWithSQL(dm.SQLQueryC, EligibleSumsStatement(2)));
    // 65920101 has sums of 2 and so passes. Under AlarmSensorList the answer is false, the zero
    // sums belonging to 65910101. An empty list watches nothing, so the answer is true.
    QVERIFY(EligibleSumsNonZero(dm.SQLQueryC, QStringLiteral("65920101")));
    QVERIFY(!EligibleSumsNonZero(dm.SQLQueryC, AlarmSensorList));
    QVERIFY(EligibleSumsNonZero(dm.SQLQueryC, QString()));
}

void TestWSDMonitor::climateSet_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("readings");
    QTest::addColumn<QString>("expected"); // quiet | alarm | error | undecided
    QTest::addColumn<QString>("set");
    struct Case {
        const char *name, *readings, *expected, *set;
    };
    // ClimateAlarmRule must agree with ReadingsWithinTolerance and also list, in ascending order,
    // the watched sensors whose sum is zero. In the row "one of two readings out is not in the
    // set", the temperature sum of 65910102 is 0 + 1 = 1, so only 65910101 is listed.
    const Case cases[] = {
        {"all within tolerance", "65910101:1/1 65910102:1/1", "quiet", ""},
        {"one sensor out", "65910101:1/1 65910103:0/1 65910103:0/1", "alarm", "65910103"},
        {"every sensor out, in temperature or humidity",
         "65910106:1/0 65910106:1/0 65910102:0/1 65910102:0/1 65910104:0/0", "alarm",
         "65910102,65910104,65910106"},
        {"one of two readings out is not in the set",
         "65910101:0/0 65910101:0/0 65910102:0/1 65910102:1/1", "alarm", "65910101"},
        {"unwatched sensor out stays out of the set", "65910201:0/0 65910105:1/0", "alarm",
         "65910105"},
        // The walk past the deciding sensor never changes the answer: a null there costs only
        // that sensor its place.
        {"null sum after the first zero", "65910101:0/0 65910102:n/n 65910103:0/0", "alarm",
         "65910101,65910103"},
        // Before it, errors pass to the caller as they always did (a null id groups first).
        {"null sum before any zero", "65910101:n/1 65910101:n/1 65910102:0/0", "error", ""},
        {"null sensor id", "65910101:0/0 n:0/0 65910103:1/0", "error", ""},
    };
    for (const QString &d : kDrivers)
        for (const Case &c : cases)
            QTest::newRow(qPrintable(d + QStringLiteral(": ") + QLatin1String(c.name)))
                << d << QString::fromLatin1(c.readings) << QString::fromLatin1(c.expected)
                << QString::fromLatin1(c.set);
}

void TestWSDMonitor::climateSet()
{
    QFETCH(QString, driver);
    QFETCH(QString, readings);
    QFETCH(QString, expected);
    QFETCH(QString, set);
    fill(readings);
    TMyDM dm(m_fx->settings(driver));
    // Generic lambda mapping true to quiet, false to alarm and an Exception to error.
    auto answer = [&](auto rule) {
        try {
            return rule() ? QStringLiteral("quiet") : QStringLiteral("alarm");
        } catch (const Exception &) {
            return QStringLiteral("error");
        }
    };
    // The same answer as the rule the monitor has always used, from one statement.
    QCOMPARE(answer([&] { return ReadingsWithinTolerance(dm.SQLQueryC, 2); }), expected);
    ClimateVerdict v;
    // v is set inside the lambda so the verdict outlives it; when the rule throws, v keeps its
    // defaults and the set is not checked.
    QCOMPARE(answer([&] {
                 v = ClimateAlarmRule(dm.SQLQueryC, 2);
                 return v.withinTolerance;
             }),
             expected);
    if (expected != QLatin1String("error")) {
        QVERIFY(v.decided);
        QCOMPARE(v.sensors.join(u','), set);
    }
    // The climate rule leaves the query on the same two-reading sums statement.
    QCOMPARE(dm.SQLQueryC.sql(), EligibleSumsStatement(2));

    // A statement that cannot run decides nothing.
    m_fx->lab.exec(QStringLiteral("alter table B_CTN_TEMPERATUREMOISTURE rename to gone"));
    const auto restore = qScopeGuard([&] {
        m_fx->lab.exec(QStringLiteral("alter table gone rename to B_CTN_TEMPERATUREMOISTURE"));
    });
    // Here failure throws nothing: the verdict is undecided, within tolerance and with an empty
    // set.
    v = ClimateAlarmRule(dm.SQLQueryC, 2);
    QVERIFY(!v.decided);
    QVERIFY(v.withinTolerance);
    QVERIFY(v.sensors.isEmpty());
}

QTEST_GUILESS_MAIN(TestWSDMonitor)
#include "tst_wsdmonitor.moc"
