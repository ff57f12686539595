// Sensor names from [sensors] wherever the window shows a sensor to a person: the list's
// tooltip, the alarm band, the history's detail and the trend window. A sensor without a name
// keeps its id, and the alarm's sensor list keeps ids for machines.

#include "AlarmBand.h"
#include "AlarmStates.h"
#include "ConsoleTest.h"
#include "FakeAudio.h"
#include "LabeledEdit.h"
#include "TickWait.h"
#include "TrendWindow.h"
#include "TrendWindows.h"
#include "UnMain.h"
#include "WindowTimer.h"

#include <QLabel>
#include <QTreeWidget>

using namespace Qt::StringLiterals;

class TstSensorNames : public QObject {
    Q_OBJECT
private slots:
    void shownByName_data();
    void shownByName();
};

CONSOLE_TEST_MAIN(TstSensorNames)

namespace {

// Returns the first top-level row whose id column matches exactly, or null if none does.
QTreeWidgetItem *rowOf(QTreeWidget *list, const QString &sensor)
{
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->text(0) == sensor)
            return list->topLevelItem(i);
    }
    return nullptr;
}

// "id=name;id=name", as [sensors] would hold them.
QMap<QString, QString> namesFrom(const QString &text)
{
    QMap<QString, QString> names;
    // Empty parts are skipped; the name is everything after the first "=", and a later pair for
    // the same id replaces an earlier one.
    for (const QString &pair : text.split(u';', Qt::SkipEmptyParts))
        names.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    return names;
}

} // namespace

void TstSensorNames::shownByName_data()
{
    QTest::addColumn<QString>("names");
    QTest::addColumn<QString>("tip");      // the alarmed (watched) sensor's first cell
    QTest::addColumn<QString>("otherTip"); // an unwatched sensor's first cell
    QTest::addColumn<QString>("shown");    // the band's and the history's detail
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("chart");

    // Byte for byte as without names.
    QTest::newRow("no [sensors]") << QString() << u"报警探头"_s << QString() << u"65910103"_s
                                  << u"趋势图 - 探头 65910103"_s << u"探头 65910103 温湿度趋势"_s;
    // The watched sensor's tooltip puts its name before the watched-sensor line; the unwatched
    // one's tooltip is just its name.
    QTest::newRow("named") << u"65910103=东调湿室 北墙;65920102=西区 2 号"_s
                           << u"东调湿室 北墙\n报警探头"_s << u"西区 2 号"_s << u"东调湿室 北墙"_s
                           << u"趋势图 - 东调湿室 北墙（探头 65910103）"_s
                           << u"东调湿室 北墙（探头 65910103） 温湿度趋势"_s;
    // A name for another sensor changes nothing shown for 65910103 or 65920102.
    QTest::newRow("only others named")
        << u"65910105=北墙"_s << u"报警探头"_s << QString() << u"65910103"_s
        << u"趋势图 - 探头 65910103"_s << u"探头 65910103 温湿度趋势"_s;
}

void TstSensorNames::shownByName()
{
    QFETCH(QString, names);
    QFETCH(QString, tip);
    QFETCH(QString, otherTip);
    QFETCH(QString, shown);
    QFETCH(QString, title);
    QFETCH(QString, chart);

    LabFixture lab;
    lab.settings.sensorNames = namesFrom(names);
    ScopedFakeAudio audio;
    BoxRecorder boxes;
    lab.lab->clearReadings();
    // Every watched sensor gets a reading, plus the unwatched 65920102, and 65910103 gets two
    // more; only 65910103 is expected to raise the climate alarm.
    for (qint64 s : labsim::LabDb::WatchedSensors())
        lab.lab->addSensorReading(s);
    lab.lab->addSensorReading(65920102);
    lab.lab->addSensorReading(65910103, 0, 1);
    lab.lab->addSensorReading(65910103, 0, 1);

    TfrmMain w(lab.settings);
    // Connected before the first tick so the single transition it causes is recorded.
    QList<AlarmTransition> seen;
    connect(w.alarmStates, &AlarmStates::transition, this,
            [&seen](const AlarmTransition &t) { seen << t; });
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.ledtWsdPt->setText(u"2"_s);
    TickAndWait(w, w.TimerWSD);

    QTreeWidgetItem *alarmed = rowOf(w.ListView1, u"65910103"_s);
    QTreeWidgetItem *other = rowOf(w.ListView1, u"65920102"_s);
    QVERIFY(alarmed && other);
    QCOMPARE(alarmed->text(0), u"65910103"_s);
    QCOMPARE(alarmed->toolTip(0), tip);
    QCOMPARE(other->toolTip(0), otherTip);

    QCOMPARE(audio.fake.played, QStringList{u"WSD_WAV"_s});
    const QString line = w.alarmBand->rowText(0)->text();
    // The band's line separates its parts with three spaces, its tooltip with one.
    QVERIFY2(line.startsWith(u"温湿度监测   "_s + shown + u"   自"_s), qPrintable(line));
    QVERIFY(w.alarmBand->row(0)->toolTip().startsWith(u"温湿度监测 "_s + shown + u" 自"_s));
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].detail, shown);
    // The transition's sensor list holds the id even when a name is set.
    QCOMPARE(seen[0].sensors, QStringList{u"65910103"_s});

    auto *trends = w.findChild<TrendWindows *>();
    QVERIFY(trends);
    TrendWindow *window = trends->open(65910103);
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), title);
    QCOMPARE(window->chartTitle(), chart);
    QVERIFY(boxes.boxes.isEmpty());
}

#include "tst_sensornames.moc"
