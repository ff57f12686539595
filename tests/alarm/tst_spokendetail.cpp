/*
 * Tests, without sound, the text that spoken alarms are made of. ChineseNumber turns a shown
 * figure into Mandarin words and returns anything else unchanged, and ChineseDigitRuns does the
 * same for digits inside labels. SpokenDetail builds one alarm's phrase from its monitor, value,
 * threshold and sensors. SpokenDetails decides which of several alarms are said in full and which
 * are only counted, and ApplyPronunciations respells characters for the voice. Every check is an
 * exact string comparison driven by a data table.
 */
#include "ChineseNumbers.h"
#include "SpokenDetail.h"

#include <QTest>

class TestSpokenDetail : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void numbers_data();
    void numbers();
    void digitRuns_data();
    void digitRuns();
    void phrases_data();
    void phrases();
    void summary_data();
    void summary();
    void pronunciations_data();
    void pronunciations();
};

void TestSpokenDetail::numbers_data()
{
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("words");
    // The shown string is also the row name, so a failure names its input.
    auto row = [](const char *shown, const char *words) {
        QTest::newRow(shown) << QString::fromUtf8(shown) << QString::fromUtf8(words);
    };
    row("0", "零");
    row("7", "七");
    // A leading one-ten is said as 十 alone, as in 10, 15 and 100000, but after a higher place the
    // 一 stays, as in 110 → 一百一十.
    row("10", "十");
    row("15", "十五");
    row("20", "二十");
    // Zeros inside a number are said as a single 零, as in 1000100 → 一百万零一百.
    row("101", "一百零一");
    row("110", "一百一十");
    row("215", "二百一十五");
    row("1010", "一千零一十");
    row("2005", "二千零五");
    row("10000", "一万");
    row("10050", "一万零五十");
    row("100000", "十万");
    row("150000", "十五万");
    row("1000100", "一百万零一百");
    row("1100000", "一百一十万");
    row("100000001", "一亿零一");
    // Leading zeros vanish, and so do a plus sign and surrounding spaces.
    row("007", "七");
    row("23.5", "二十三点五");
    // Digits after the point are read one by one, zeros included.
    row("0.05", "零点零五");
    row("-1.2", "负一点二");
    row("65.0", "六十五点零");
    row("+3", "三");
    row(" 42 ", "四十二");
    // A trailing percent sign becomes the 百分之 prefix.
    row("69.2%", "百分之六十九点二");
    // not numbers: as they are
    row("失败", "失败");
    row("", "");
    // Anything that is not a signed decimal with digits on both sides of a point comes back
    // untouched, as the empty string does.
    row("1.", "1.");
    row(".5", ".5");
    row("1,234", "1,234");
    row("1e3", "1e3");
    row("--1", "--1");
    row("12 3", "12 3");
}

void TestSpokenDetail::numbers()
{
    QFETCH(QString, shown);
    QFETCH(QString, words);
    QCOMPARE(ChineseNumber(shown), words);
}

void TestSpokenDetail::digitRuns_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("words");
    QTest::newRow("an id, digit by digit")
        << QStringLiteral("65910103") << QStringLiteral("六五九一零一零三");
    QTest::newRow("floor and room numbers")
        << QStringLiteral("2楼12室") << QStringLiteral("二楼十二室");
    // Runs of up to four digits are read as numbers and longer ones digit by digit: 1010 becomes
    // 一千零一十, while 10100 becomes 一零一零零.
    QTest::newRow("four digits are a number, five an id")
        << QStringLiteral("1010号 10100") << QStringLiteral("一千零一十号 一零一零零");
    QTest::newRow("letters stay") << QStringLiteral("A区") << QStringLiteral("A区");
}

void TestSpokenDetail::digitRuns()
{
    QFETCH(QString, label);
    QFETCH(QString, words);
    QCOMPARE(ChineseDigitRuns(label), words);
}

void TestSpokenDetail::phrases_data()
{
    QTest::addColumn<int>("monitor");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("threshold");
    // per sensor: label|temperature|humidity
    QTest::addColumn<QStringList>("sensors");
    QTest::addColumn<QString>("phrase");
    auto row = [](const char *name, AlarmMonitor m, const char *value, const char *threshold,
                  QStringList sensors, const char *phrase) {
        QTest::newRow(name) << int(m) << QString::fromUtf8(value) << QString::fromUtf8(threshold)
                            << sensors << QString::fromUtf8(phrase);
    };
    const auto s = [](const char *t) { return QString::fromUtf8(t); };
    row("pool, the issue's example", AlarmMonitor::Pool, "215", "210", {},
        "连结池监测，进程数二百一十五，报警点二百一十");
    row("pool, round figures", AlarmMonitor::Pool, "100000", "10000", {},
        "连结池监测，进程数十万，报警点一万");
    row("pool, zero inside", AlarmMonitor::Pool, "101", "20", {},
        "连结池监测，进程数一百零一，报警点二十");
    row("pool, failure text passes through", AlarmMonitor::Pool, "失败", "110", {},
        "连结池监测，进程数失败，报警点一百一十");
    // Humidity is said as a percentage whether or not the shown value carries %, as the next row
    // checks, and the space inside the label is dropped.
    row("climate, named, humidity as a percentage", AlarmMonitor::Climate, "", "",
        {s("东调湿室 北墙||69.2")}, "温湿度报警，东调湿室北墙，湿度百分之六十九点二");
    row("climate, percent sign shown", AlarmMonitor::Climate, "", "", {s("东调湿室 北墙||69.2%")},
        "温湿度报警，东调湿室北墙，湿度百分之六十九点二");
    row("climate, unnamed, both figures", AlarmMonitor::Climate, "", "", {s("65910105|23.5|65.0")},
        "温湿度报警，六五九一零一零五，温度二十三点五度，湿度百分之六十五点零");
    row("climate, negative temperature, two sensors", AlarmMonitor::Climate, "", "",
        {s("冷库|-1.2|"), s("3号室|0.05|")},
        "温湿度报警，冷库，温度负一点二度，三号室，温度零点零五度");
    // Empty figures are left out, leaving only the label.
    row("climate, figure not known", AlarmMonitor::Climate, "", "", {s("65910103||")},
        "温湿度报警，六五九一零一零三");
    row("sampling", AlarmMonitor::Sampling, "32", "", {}, "抽检个数三十二");
    row("sampling, fifteen", AlarmMonitor::Sampling, "15", "", {}, "抽检个数十五");
    row("stale, named and unnamed", AlarmMonitor::Stale, "", "",
        {s("东调湿室 北墙||"), s("65910105||")}, "数据中断，东调湿室北墙、六五九一零一零五");
    // With no sensors listed, the stale phrase speaks of the probes as a whole.
    row("stale, the whole table", AlarmMonitor::Stale, "", "", {}, "探头数据中断");
    row("database", AlarmMonitor::Database, "", "", {}, "数据库连接中断");
}

void TestSpokenDetail::phrases()
{
    QFETCH(int, monitor);
    QFETCH(QString, value);
    QFETCH(QString, threshold);
    QFETCH(QStringList, sensors);
    QFETCH(QString, phrase);
    SpokenAlarm a;
    a.monitor = AlarmMonitor(monitor);
    a.value = value;
    a.threshold = threshold;
    for (const QString &s : sensors) {
        const QStringList f = s.split(u'|');
        // Each entry needs two bars to make three fields, and an empty field stays an empty
        // string.
        a.sensors.append({f[0], f[1], f[2]});
    }
    QCOMPARE(SpokenDetail(a), phrase);
}

void TestSpokenDetail::summary_data()
{
    QTest::addColumn<int>("due");
    QTest::addColumn<int>("inFull");
    QTest::addColumn<QStringList>("phrases");
    const QString db = QStringLiteral("数据库连接中断");
    const QString pool = QStringLiteral("连结池监测，进程数二百一十五，报警点二百一十");
    const QString sampling = QStringLiteral("抽检个数三十二");
    QTest::newRow("none") << 0 << 2 << QStringList();
    QTest::newRow("one") << 1 << 2 << QStringList{db};
    QTest::newRow("two in full") << 2 << 2 << QStringList{db, pool};
    // When due exceeds inFull, inFull − 1 alarms are said in full and one phrase counts the rest.
    // With due 3 and inFull 2, one full phrase is followed by 两条 for the other two, and with
    // inFull 1 no alarm is said in full.
    QTest::newRow("three: one, then 两条")
        << 3 << 2 << QStringList{db, QStringLiteral("另有两条报警")};
    QTest::newRow("four: one, then 三条")
        << 4 << 2 << QStringList{db, QStringLiteral("另有三条报警")};
    QTest::newRow("three in full when allowed") << 3 << 3 << QStringList{db, pool, sampling};
    QTest::newRow("only a summary after the first")
        << 2 << 1 << QStringList{QStringLiteral("另有两条报警")};
}

void TestSpokenDetail::summary()
{
    QFETCH(int, due);
    QFETCH(int, inFull);
    QFETCH(QStringList, phrases);
    const QList<SpokenAlarm> all = {
        {AlarmMonitor::Database, {}, {}, {}},
        {AlarmMonitor::Pool, QStringLiteral("215"), QStringLiteral("210"), {}},
        {AlarmMonitor::Sampling, QStringLiteral("32"), {}, {}},
        {AlarmMonitor::Stale, {}, {}, {}}};
    // first(due) keeps the order of all, so the database alarm comes first.
    QCOMPARE(SpokenDetails(all.first(due), inFull), phrases);
}

void TestSpokenDetail::pronunciations_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("said");
    // 调 becomes tiao2 only inside the listed words 调湿 and 空调, and elsewhere, as in 调整, it stays as
    // it is.
    QTest::newRow("调湿 is tiáo") << QStringLiteral("温湿度报警，东调湿室北墙")
                                  << QStringLiteral("温湿度报警，东tiao2湿室北墙");
    QTest::newRow("twice, and 空调")
        << QStringLiteral("调湿室空调，调湿") << QStringLiteral("tiao2湿室空tiao2，tiao2湿");
    QTest::newRow("调 elsewhere untouched")
        << QStringLiteral("调整报警点") << QStringLiteral("调整报警点");
    // 空调 is the leftmost word in 空调温, and the expected text respells it there.
    QTest::newRow("overlapping words: the leftmost wins")
        << QStringLiteral("空调温") << QStringLiteral("空tiao2温");
}

void TestSpokenDetail::pronunciations()
{
    QFETCH(QString, text);
    QFETCH(QString, said);
    QCOMPARE(ApplyPronunciations(text), said);
}

QTEST_GUILESS_MAIN(TestSpokenDetail)
#include "tst_spokendetail.moc"
