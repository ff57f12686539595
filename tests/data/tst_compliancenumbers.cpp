#include "ComplianceNumbers.h"
#include "DataFixtures.h"
#include "PgServer.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QTest>

#include <cmath>
#include <memory>

// The numbers of a conditioning record on hand-made readings with known answers, the
// readings of a period as every way to the database hands them over, and the excursions'
// spreadsheet file.
class TestComplianceNumbers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void compute_data();
    void compute();
    void read_data();
    void read();
    void readCancelledAndFailed();
    void csvBytes();

private:
    QSqlDatabase open(const QString &backend);

    std::unique_ptr<LabFixture> m_fx;
    QTemporaryDir m_odbc;
    std::unique_ptr<PgServer> m_pg;
};

namespace {

constexpr qint64 Minute = 60 * 1000;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Every period here starts at midnight; times in the tables are minutes from it.
const QDateTime T0(QDate(2026, 12, 1), QTime(0, 0));
const qint64 From = T0.toMSecsSinceEpoch();

qint64 at(double minutes)
{
    return From + qint64(minutes * Minute);
}

// A reading at `minute`: flags 1 in, 0 out, -1 null; a null value is NaN.
ComplianceReading rd(double minute, int tOk = 1, int mOk = 1, double tDif = 0, double mDif = 0,
                     double t = 20, double m = 65)
{
    ComplianceReading r;
    r.time = at(minute);
    r.temperature = t;
    r.temperatureOk = tOk;
    r.temperatureDif = tDif;
    r.moisture = m;
    r.moistureOk = mOk;
    r.moistureDif = mDif;
    return r;
}

// Every `step` minutes over [first, last], all in tolerance.
QList<ComplianceReading> steady(double first, double last, double step)
{
    QList<ComplianceReading> rs;
    for (double m = first; m <= last; m += step)
        rs << rd(m);
    return rs;
}

QString minutes(qint64 ms)
{
    return QString::number(double(ms - From) / Minute);
}

QString num(double v)
{
    return std::isnan(v) ? QStringLiteral("nan") : QString::number(v);
}

QString gapsText(const QList<ComplianceGap> &gaps)
{
    QStringList parts;
    for (const ComplianceGap &g : gaps)
        parts << minutes(g.start) + u'-' + minutes(g.end);
    return parts.join(QStringLiteral(", "));
}

// "start-end T/M peakT peakM readings", with "<" cut at the start and ">" cut at the end.
QString excursionsText(const QList<Excursion> &es)
{
    QStringList parts;
    for (const Excursion &e : es) {
        QString kind;
        if (e.temperature)
            kind += u'T';
        if (e.moisture)
            kind += u'M';
        parts << QStringLiteral("%1%2-%3%4 %5 %6 %7 %8")
                     .arg(e.cutAtStart ? QStringLiteral("<") : QString(), minutes(e.start),
                          minutes(e.end), e.cutAtEnd ? QStringLiteral(">") : QString(), kind,
                          num(e.peakTemperatureDif), num(e.peakMoistureDif))
                     .arg(e.readings);
    }
    return parts.join(QStringLiteral("; "));
}

const QString kPgPassword = QStringLiteral("compliance test only");

QString psqlodbcDriver()
{
    for (const char *d : {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc",
                          "/usr/lib/odbc", "/usr/lib64/odbc"}) {
        const QString f = QDir(QString::fromLatin1(d)).filePath(QStringLiteral("psqlodbcw.so"));
        if (QFile::exists(f))
            return f;
    }
    return {};
}

// A sensor without readings; 8 and 9 sort before 10 and it by number, after them as text.
constexpr qint64 kQuiet = 65910199;

} // namespace

void TestComplianceNumbers::compute_data()
{
    QTest::addColumn<QList<ComplianceReading>>("readings");
    QTest::addColumn<double>("periodMinutes");
    QTest::addColumn<int>("readingCount");
    // covered, temperature in, humidity in, both in, temperature unknown, humidity unknown
    QTest::addColumn<QList<double>>("times");
    QTest::addColumn<QString>("gaps");
    QTest::addColumn<QString>("stats"); // temperature min/max/mean, humidity min/max/mean
    QTest::addColumn<QString>("excursions");

    QTest::newRow("every 5 min, all in tolerance")
        << steady(0, 55, 5) << 60.0 << 12 << QList<double>{60, 60, 60, 60, 0, 0} << QString()
        << "20/20/20 65/65/65" << QString();

    // The last reading before the hole stands for the gap limit (10 min), no more.
    QTest::newRow("a gap") << (steady(0, 10, 5) + steady(40, 55, 5)) << 60.0 << 7
                           << QList<double>{40, 40, 40, 40, 0, 0} << "20-40"
                           << "20/20/20 65/65/65" << QString();

    QTest::newRow("no readings at all")
        << QList<ComplianceReading>{} << 60.0 << 0 << QList<double>{0, 0, 0, 0, 0, 0} << "0-60"
        << "nan/nan/nan nan/nan/nan" << QString();

    // Three days at 10 min, the middle one without a reading: the last of the first day
    // stands until 00:00 of the second, the gap runs to the third's first reading.
    QTest::newRow("a day without readings")
        << (steady(0, 1430, 10) + steady(2880, 4310, 10)) << 4320.0 << 288
        << QList<double>{2880, 2880, 2880, 2880, 0, 0} << "1440-2880"
        << "20/20/20 65/65/65" << QString();

    // Out at -3 (it stands for the first 2 min) and at 2: cut at the start; the reading at -3
    // counts for its time in the period and its deviation, not as a reading of the period.
    QTest::newRow("excursion across the period's start")
        << (QList<ComplianceReading>{rd(-3, 0, 1, 1.2, 0, 50), rd(2, 0, 1, -2.0, 0, 18)} +
            steady(7, 27, 5))
        << 30.0 << 6 << QList<double>{30, 23, 30, 23, 0, 0} << QString() << "18/20/19.6667 65/65/65"
        << "<0-7 T -2 0 1";

    // Out before the period and over before it began: neither time nor excursion.
    QTest::newRow("out before the period, over before it")
        << (QList<ComplianceReading>{rd(-25, 0, 0, 3, 3), rd(-15)} + steady(0, 25, 5)) << 30.0 << 6
        << QList<double>{30, 30, 30, 30, 0, 0} << QString() << "20/20/20 65/65/65" << QString();

    // Humidity out at 25 and nothing after: still out when the period ends (5 min later).
    QTest::newRow("excursion still open at the end")
        << (steady(0, 20, 5) + QList<ComplianceReading>{rd(25, 1, 0, 0, 3.5, 20, 71)}) << 30.0 << 6
        << QList<double>{30, 30, 25, 25, 0, 0} << QString() << "20/20/20 65/71/66"
        << "25-30> M 0 3.5 1";

    // The same, but its standing ends (gap limit) before the period does: an end, then a gap.
    QTest::newRow("excursion ended by the gap limit")
        << (steady(0, 10, 5) + QList<ComplianceReading>{rd(15, 1, 0, 0, -4)}) << 30.0 << 4
        << QList<double>{25, 25, 15, 15, 0, 0} << "25-30"
        << "20/20/20 65/65/65"
        << "15-25 M 0 -4 1";

    // A gap between two out readings ends the first excursion.
    QTest::newRow("a gap splits an excursion")
        << QList<ComplianceReading>{rd(0, 0, 1, 1), rd(5, 0, 1, 2), rd(30, 0, 1, -1.5), rd(35)}
        << 45.0 << 4 << QList<double>{30, 10, 30, 10, 0, 0} << "15-30"
        << "20/20/20 65/65/65"
        << "0-15 T 2 0 2; 30-35 T -1.5 0 1";

    // A reading with null flags and values: its time is unknown, never in; it is not evidence
    // of out either, so it ends the excursion; its values are left out of min/max/mean.
    QTest::newRow("a null reading")
        << QList<ComplianceReading>{rd(0, 1, 1, 0, 0, 19), rd(5, 0, 0, 1, 2, 23, 70),
                                    rd(10, -1, -1, NaN, NaN, NaN, NaN),
                                    rd(15, 0, 1, 1.5, 0, 24, 66), rd(20, 1, 1, 0, 0, 21, 64)}
        << 30.0 << 5 << QList<double>{30, 15, 20, 15, 5, 5} << QString()
        << "19/24/21.75 64/70/66.25"
        << "5-10 TM 1 2 1; 15-20 T 1.5 0 1";

    // Temperature in while humidity is out: in for one, not for both.
    QTest::newRow("one of the two out")
        << QList<ComplianceReading>{rd(0), rd(10, 1, 0, 0, 5), rd(20, 0, 1, -3, 0)} << 30.0 << 3
        << QList<double>{30, 20, 20, 10, 0, 0} << QString() << "20/20/20 65/65/65"
        << "10-30> TM -3 5 2";
}

void TestComplianceNumbers::compute()
{
    QFETCH(QList<ComplianceReading>, readings);
    QFETCH(double, periodMinutes);
    QFETCH(int, readingCount);
    QFETCH(QList<double>, times);
    QFETCH(QString, gaps);
    QFETCH(QString, stats);
    QFETCH(QString, excursions);

    const CompliancePeriod period{From, at(periodMinutes), 10 * Minute};
    const SensorCompliance s = ComputeCompliance(QStringLiteral("65910101"), readings, period);
    QCOMPARE(s.sensorId, QStringLiteral("65910101"));
    QCOMPARE(s.readings, readingCount);
    QCOMPARE(s.periodMs, qint64(periodMinutes * Minute));
    const QList<double> got{double(s.coveredMs) / Minute,
                            double(s.temperatureInMs) / Minute,
                            double(s.moistureInMs) / Minute,
                            double(s.bothInMs) / Minute,
                            double(s.temperatureUnknownMs) / Minute,
                            double(s.moistureUnknownMs) / Minute};
    QCOMPARE(got, times);
    // Covered time and gaps make up the period.
    QCOMPARE(s.coveredMs + s.gapMs, s.periodMs);
    qint64 gapSum = 0;
    for (const ComplianceGap &g : s.gaps)
        gapSum += g.end - g.start;
    QCOMPARE(gapSum, s.gapMs);
    QCOMPARE(gapsText(s.gaps), gaps);
    QCOMPARE(QStringLiteral("%1/%2/%3 %4/%5/%6")
                 .arg(num(s.temperatureMin), num(s.temperatureMax), num(s.temperatureMean),
                      num(s.moistureMin), num(s.moistureMax), num(s.moistureMean)),
             stats);
    QCOMPARE(excursionsText(s.excursions), excursions);
    const double covered = double(s.coveredMs);
    QCOMPARE(s.temperatureShare(), covered ? s.temperatureInMs / covered : 0.0);
    QCOMPARE(s.bothShare(), covered ? s.bothInMs / covered : 0.0);
}

// ---------------------------------------------------------------------------------------------

void TestComplianceNumbers::initTestCase()
{
    m_fx = std::make_unique<LabFixture>();
    QVERIFY(m_odbc.isValid());
    QVERIFY2(setUpOdbcDsn(m_odbc.path(), m_fx->path), "SQLite ODBC driver not installed");
    // Sensor 10: at the window's very start (from - gap limit), one second before it (not
    // read), within, and exactly at the period's end (not read). Sensor 9: a null reading.
    const QString insert = QStringLiteral(
        "insert into B_CTN_TEMPERATUREMOISTURE (N_ID, D_TIME, N_TEMPERATURE, "
        "N_TEMPERATUREELIGIBLE, N_TEMPERATURESTDDIF, N_MOISTURE, N_MOISTUREELIGIBLE, "
        "N_MOISTURESTDDIF, N_SENSORID) values "
        "(1, '2026-11-30 23:49:59', 20, 1, 0, 65, 1, 0, 10),"
        "(2, '2026-11-30 23:50:00', 20.5, 0, 1.5, 65, 1, 0, 10),"
        "(3, '2026-12-01 00:00:00', 21, 1, 0, 66.5, 0, -2.5, 10),"
        "(4, '2026-12-01 00:59:59', 19.25, 1, 0, 64, 1, 0, 10),"
        "(5, '2026-12-01 01:00:00', 20, 1, 0, 65, 1, 0, 10),"
        "(6, '2026-12-01 00:10:00', null, null, null, null, null, null, 9),"
        "(7, '2026-12-01 00:05:00', 22, 1, 0, 65, 1, 0, 9)");
    m_fx->lab.exec(insert);
    m_pg = std::make_unique<PgServer>(kPgPassword);
    if (m_pg->ok()) {
        bool ok = false;
        m_pg->psql(QStringLiteral("delete from B_CTN_TEMPERATUREMOISTURE; ") + insert, &ok);
        QVERIFY(ok);
    }
}

void TestComplianceNumbers::cleanupTestCase()
{
    for (const QString &name : QSqlDatabase::connectionNames())
        QSqlDatabase::removeDatabase(name);
    m_pg.reset();
}

QSqlDatabase TestComplianceNumbers::open(const QString &backend)
{
    QSqlDatabase db;
    QSqlDatabase::removeDatabase(backend);
    if (backend == QLatin1String("sqlite")) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), backend);
        db.setDatabaseName(m_fx->path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    } else if (backend == QLatin1String("odbc-sqlite")) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), backend);
        db.setDatabaseName(QStringLiteral("Cotton"));
    } else {
        if (!m_pg->ok())
            return db;
        db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), backend);
        db.setDatabaseName(QStringLiteral("Driver=%1;Servername=127.0.0.1;Port=%2;"
                                          "Database=cotton;SSLmode=disable")
                               .arg(psqlodbcDriver())
                               .arg(m_pg->port()));
        db.setUserName(QStringLiteral("InsUser"));
        db.setPassword(kPgPassword);
    }
    return db;
}

void TestComplianceNumbers::read_data()
{
    QTest::addColumn<QString>("backend");
    for (const char *b : {"sqlite", "odbc-sqlite", "odbc-postgresql"})
        QTest::newRow(b) << QString::fromLatin1(b);
}

void TestComplianceNumbers::read()
{
    QFETCH(QString, backend);
    {
        QSqlDatabase db = open(backend);
        if (!db.isValid())
            QSKIP(qPrintable(QStringLiteral("no PostgreSQL server: ") + m_pg->error()));
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        const CompliancePeriod period{From, at(60), 10 * Minute};
        ComplianceData data;
        const QString error = ReadComplianceData(
            db, period, {QString::number(kQuiet), QStringLiteral(" 10 "), QStringLiteral("8")},
            [](qint64) { return true; }, data);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // By number, the sensors without readings too, and " 10 " is sensor 10.
        QCOMPARE(data.sensorIds, (QList<QString>{QStringLiteral("8"), QStringLiteral("9"),
                                                 QStringLiteral("10"), QString::number(kQuiet)}));
        QCOMPARE(data.readings.size(), 4);
        QVERIFY(data.readings[0].isEmpty());
        QVERIFY(data.readings[3].isEmpty());
        data.readings.removeFirst();

        // Sensor 9, in time order though stored the other way round; NULL as NaN and -1.
        const QList<ComplianceReading> &nine = data.readings[0];
        QCOMPARE(nine.size(), 2);
        QCOMPARE(nine[0].time, at(5));
        QCOMPARE(nine[0].temperature, 22.0);
        QCOMPARE(nine[1].time, at(10));
        QVERIFY(std::isnan(nine[1].temperature));
        QVERIFY(std::isnan(nine[1].temperatureDif));
        QVERIFY(std::isnan(nine[1].moisture));
        QVERIFY(std::isnan(nine[1].moistureDif));
        QCOMPARE(nine[1].temperatureOk, -1);
        QCOMPARE(nine[1].moistureOk, -1);

        // Sensor 10: from the gap limit before the period up to its end, exclusive.
        const QList<ComplianceReading> &ten = data.readings[1];
        QCOMPARE(ten.size(), 3);
        QCOMPARE(ten[0].time, at(-10));
        QCOMPARE(ten[1].time, at(0));
        QCOMPARE(ten[2].time, at(60) - 1000);
        QCOMPARE(ten[0].temperature, 20.5);
        QCOMPARE(ten[0].temperatureOk, 0);
        QCOMPARE(ten[0].temperatureDif, 1.5);
        QCOMPARE(ten[0].moistureOk, 1);
        QCOMPARE(ten[1].moisture, 66.5);
        QCOMPARE(ten[1].temperatureOk, 1);
        QCOMPARE(ten[1].moistureOk, 0);
        QCOMPARE(ten[1].moistureDif, -2.5);
        QCOMPARE(ten[2].temperature, 19.25);
        db.close();
    }
    QSqlDatabase::removeDatabase(backend);
}

void TestComplianceNumbers::readCancelledAndFailed()
{
    // Enough rows for the progress callback to be asked; stopping makes the read fail.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("many.db"));
    {
        labsim::LabDb lab = labsim::LabDb::create(path);
        QList<labsim::Reading> rows;
        for (int i = 0; i < 20000; ++i) {
            labsim::Reading r;
            r.id = i + 1;
            r.sensorId = 10 + i % 4;
            r.time = T0.addSecs(i).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            rows << r;
        }
        lab.exec(QStringLiteral("BEGIN"));
        lab.addReadings(rows);
        lab.exec(QStringLiteral("COMMIT"));
    }
    // The SQLite ODBC driver named in the connection text: the driver manager keeps the DSN
    // it read first.
    const auto name = [](const QString &driver, const QString &file) {
        return driver == QLatin1String("QODBC")
                   ? QStringLiteral("Driver=%1;Database=%2;NoCreat=1").arg(sqliteOdbcDriver(), file)
                   : file;
    };
    for (const QString &driver : kDrivers) {
        QSqlDatabase::removeDatabase(QStringLiteral("many"));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(driver, QStringLiteral("many"));
            db.setDatabaseName(name(driver, path));
            QVERIFY2(db.open(), qPrintable(db.lastError().text()));
            const CompliancePeriod period{From, From + 86400 * 1000, 10 * Minute};
            ComplianceData data;
            QString error = ReadComplianceData(
                db, period, {}, [](qint64) { return true; }, data);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QCOMPARE(data.sensorIds.size(), 4);
            QCOMPARE(data.readings[0].size(), 5000);
            int calls = 0;
            error = ReadComplianceData(
                db, period, {},
                [&calls](qint64) {
                    ++calls;
                    return false;
                },
                data);
            QCOMPARE(error, QStringLiteral("cancelled"));
            QCOMPARE(calls, 1);

            // The driver's own message when the statement fails.
            db.close();
            db.setDatabaseName(name(driver, labsim::LabDb::InsUserPath(path)));
            QVERIFY2(db.open(), qPrintable(db.lastError().text()));
            error = ReadComplianceData(
                db, period, {}, [](qint64) { return true; }, data);
            QVERIFY2(
                error.contains(QStringLiteral("B_CTN_TEMPERATUREMOISTURE"), Qt::CaseInsensitive),
                qPrintable(error));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("many"));
    }
}

void TestComplianceNumbers::csvBytes()
{
    SensorCompliance a;
    a.sensorId = QStringLiteral("65910101");
    Excursion e1;
    e1.start = at(-0.0);
    e1.end = at(12.5);
    e1.cutAtStart = true;
    e1.temperature = true;
    e1.peakTemperatureDif = -2.25;
    e1.peakMoistureDif = NaN;
    e1.readings = 3;
    Excursion e2;
    e2.start = at(50);
    e2.end = at(60);
    e2.cutAtEnd = true;
    e2.moisture = true;
    e2.peakTemperatureDif = 0;
    e2.peakMoistureDif = 4.5;
    e2.readings = 1;
    a.excursions = {e1, e2};
    SensorCompliance quiet; // no excursions: no line
    quiet.sensorId = QStringLiteral("65910102");
    SensorCompliance b;
    b.sensorId = QStringLiteral("=9");
    b.excursions = {e2};
    const auto names = [](const QString &id) {
        return id == QLatin1String("65910101") ? QStringLiteral("恒温室 1, 北")
                                               : QStringLiteral("=HYPERLINK(\"x\")");
    };
    const QByteArray expected =
        "\xEF\xBB\xBF"
        "传感器,名称,开始,结束,时长(分钟),温度超差峰值,湿度超差峰值,读数,起于期前,止于期末\r\n"
        "65910101,\"恒温室 1, 北\",2026-12-01 00:00:00,2026-12-01 00:12:30,12.5,-2.25,,3,是,否\r\n"
        "65910101,\"恒温室 1, 北\",2026-12-01 00:50:00,2026-12-01 01:00:00,10.0,0,4.5,1,否,是\r\n"
        "\"'=9\",\"'=HYPERLINK(\"\"x\"\")\",2026-12-01 00:50:00,2026-12-01 01:00:00,10.0,0,4.5,1,"
        "否,是\r\n";
    QCOMPARE(ExcursionsCsv({a, quiet, b}, names), expected);
}

QTEST_GUILESS_MAIN(TestComplianceNumbers)
#include "tst_compliancenumbers.moc"
