#include "ConsoleTest.h"
#include "FakeAudio.h"
#include "LabeledEdit.h"
#include "TickWait.h"
#include "UnMain.h"
#include "WindowTimer.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QTreeWidget>

#include <limits>

// Every edit a user can type into, given texts that are no usable number, at each moment a user
// could type them. Where a handler reads the text the conversion error shows; the timers keep
// their state and periods; the read-outs follow the monitors' own rules; nothing goes down.
class TstBadInput : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void badText_data();
    void badText();

private:
    std::unique_ptr<LabFixture> m_lab;
};

namespace {

constexpr qint64 NewSensor = 65999001;

enum class Monitor { Pool, Climate, Sampling };

enum class Moment {
    TypedWhileOff,
    ThenSwitchedOn,
    TypedWhileRunning,
    NextTick,
    CorrectedThenTick,
    EnterInTheEdit,
    // The other edit of the shared period handler is typed into: the pool period re-reads the
    // sampling period, and the pool period itself is tried through the sampling edit.
    OtherPeriodTyped,
};

struct Field {
    const char *name;
    Monitor monitor;
    bool period;
    const char *good; // what the user types to put it right
};

const Field Fields[] = {
    {"ledtLJCSX", Monitor::Pool, true, "5"},      {"ledtCJSX", Monitor::Sampling, true, "30"},
    {"ledtWSDSX", Monitor::Climate, true, "15"},  {"ledtJCPT", Monitor::Pool, false, "215"},
    {"ledtCJPT", Monitor::Sampling, false, "40"}, {"ledtWsdPt", Monitor::Climate, false, "2"},
};

const Field &field(const QString &name)
{
    for (const Field &f : Fields)
        if (name == QLatin1String(f.name))
            return f;
    qFatal("no field %s", qPrintable(name));
}

LabeledEdit *edit(TfrmMain &w, const QString &name)
{
    const QHash<QString, LabeledEdit *> all{
        {QStringLiteral("ledtLJCSX"), w.ledtLJCSX}, {QStringLiteral("ledtCJSX"), w.ledtCJSX},
        {QStringLiteral("ledtWSDSX"), w.ledtWSDSX}, {QStringLiteral("ledtJCPT"), w.ledtJCPT},
        {QStringLiteral("ledtCJPT"), w.ledtCJPT},   {QStringLiteral("ledtWsdPt"), w.ledtWsdPt},
    };
    return all.value(name);
}

QCheckBox *switchOf(TfrmMain &w, Monitor m)
{
    switch (m) {
    case Monitor::Pool:
        return w.CheckBox2;
    case Monitor::Climate:
        return w.CheckBox3;
    case Monitor::Sampling:
        return w.cbAutoLot;
    }
    return nullptr;
}

WindowTimer *timerOf(TfrmMain &w, Monitor m)
{
    switch (m) {
    case Monitor::Pool:
        return w.TimerLJC;
    case Monitor::Climate:
        return w.TimerWSD;
    case Monitor::Sampling:
        return w.TimerCJ;
    }
    return nullptr;
}

// What the monitor shows: the process count, the sampling count, or the number of sensor rows.
QString readOut(TfrmMain &w, Monitor m)
{
    switch (m) {
    case Monitor::Pool:
        return w.leCurPro->text();
    case Monitor::Climate:
        return QString::number(w.ListView1->topLevelItemCount());
    case Monitor::Sampling:
        return w.ledtAutoLotNum->text();
    }
    return {};
}

// The lab moves on after the first tick, so a tick that runs shows it and one that stops early
// does not: 215 processes (over the 210 threshold), 40 checked lots (over 32), one sensor more.
void labMovesOn(labsim::LabDb &lab, Monitor m)
{
    switch (m) {
    case Monitor::Pool:
        lab.setProcessCount(215);
        break;
    case Monitor::Climate:
        lab.addSensorReading(NewSensor);
        break;
    case Monitor::Sampling:
        lab.setAutolots(40);
        break;
    }
}

// One user edit that replaces the whole text: select all, paste.
void typeInto(QLineEdit *e, const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
    e->setFocus();
    e->selectAll();
    QTest::keyClick(e, Qt::Key_V, Qt::ControlModifier);
}

using Intervals = QList<uint>;

} // namespace

void TstBadInput::initTestCase()
{
    m_lab = std::make_unique<LabFixture>();
}

void TstBadInput::init()
{
    // Back to the seeded figures that each row's lab moves on from.
    labsim::LabDb &lab = *m_lab->lab;
    lab.setProcessCount(205);
    lab.setAutolots(30, 12);
    lab.exec(QStringLiteral("delete from B_CTN_TEMPERATUREMOISTURE where N_SENSORID = %1")
                 .arg(NewSensor));
    m_lab->dm = std::make_unique<TMyDM>(m_lab->settings);
    MyDM = m_lab->dm.get();
}

void TstBadInput::cleanupTestCase()
{
    m_lab.reset();
}

void TstBadInput::badText_data()
{
    QTest::addColumn<QString>("fieldName");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("moment");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<bool>("timerOn");
    QTest::addColumn<Intervals>("intervals"); // TimerLJC, TimerWSD, TimerCJ
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QStringList>("alarms");

    const struct {
        const char *label;
        QString text;
        bool integer; // a whole number in 32 bits, so a threshold takes it
    } texts[] = {
        {"empty", QString(), false},
        {"blanks", QStringLiteral("   "), false},
        {"letters", QStringLiteral("abc"), false},
        {"exponent", QStringLiteral("1e3"), false},
        {"hex", QStringLiteral("0x10"), false},
        {"plus", QStringLiteral("+"), false},
        {"minus", QStringLiteral("-"), false},
        {"int max + 1", QStringLiteral("2147483648"), false},
        {"int min - 1", QStringLiteral("-2147483649"), false},
        {"full-width digits", QStringLiteral("１２"), false},
        {"long digits", QStringLiteral("1234567890").repeated(40), false},
        {"NUL inside", QStringLiteral("1") + QChar(0) + QStringLiteral("2"), false},
        {"int min", QString::number(std::numeric_limits<int>::min()), true},
    };
    const struct {
        const char *label;
        Moment moment;
    } moments[] = {
        {"typed while off", Moment::TypedWhileOff},
        {"then switched on", Moment::ThenSwitchedOn},
        {"typed while running", Moment::TypedWhileRunning},
        {"next tick", Moment::NextTick},
        {"corrected, next tick", Moment::CorrectedThenTick},
        {"Enter in the edit", Moment::EnterInTheEdit},
        {"other period typed", Moment::OtherPeriodTyped},
    };
    const QString closing = QStringLiteral("程序结束");

    for (const Field &f : Fields) {
        for (const auto &t : texts) {
            const QString error = QStringLiteral("'%1' is not a valid integer value.").arg(t.text);
            // A period must also be 0 or more; the pool edit's change handler reads the sampling
            // period, never its own text.
            const bool changeFails = f.period && f.monitor != Monitor::Pool;
            const bool isPoolPeriod = f.period && f.monitor == Monitor::Pool;
            const bool isSamplingPeriod = f.period && f.monitor == Monitor::Sampling;
            const bool takenAsThreshold = !f.period && t.integer;
            // A threshold is read at the tick: the pool and climate ticks end in the error box,
            // the sampling tick shows "失败".
            const bool tickFails = !f.period && !t.integer;

            QString before, after;
            QStringList tickAlarm;
            switch (f.monitor) {
            case Monitor::Pool:
                before = QStringLiteral("205");
                after = QStringLiteral("215");
                tickAlarm = QStringList{QStringLiteral("JCS_WAV")};
                break;
            case Monitor::Climate:
                before = QStringLiteral("20");
                after = QStringLiteral("21");
                break;
            case Monitor::Sampling:
                before = QStringLiteral("30");
                after = QStringLiteral("40");
                tickAlarm = QStringList{QStringLiteral("VOL_WAV")};
                break;
            }
            const QString offShown =
                f.monitor == Monitor::Climate ? QStringLiteral("0") : QString();

            for (const auto &m : moments) {
                QStringList boxes;
                if (changeFails)
                    boxes << error;
                bool timerOn = true;
                Intervals intervals{10000, 60000, 20000};
                QString shown;
                QStringList alarms;

                switch (m.moment) {
                case Moment::TypedWhileOff:
                case Moment::EnterInTheEdit:
                case Moment::OtherPeriodTyped:
                    timerOn = false;
                    [[fallthrough]];
                case Moment::ThenSwitchedOn:
                    shown = offShown;
                    if (m.moment == Moment::EnterInTheEdit)
                        boxes << closing;
                    if (m.moment == Moment::OtherPeriodTyped) {
                        if (isSamplingPeriod)
                            boxes << error;
                        if (isPoolPeriod)
                            intervals[2] = 30000;
                    }
                    break;
                case Moment::TypedWhileRunning:
                    shown = before;
                    break;
                case Moment::NextTick:
                case Moment::CorrectedThenTick:
                    if (tickFails && f.monitor != Monitor::Sampling)
                        boxes << error;
                    if (!tickFails) {
                        // N = int min lists nothing; a threshold of int min is always reached.
                        shown = f.monitor == Monitor::Climate && takenAsThreshold
                                    ? QStringLiteral("0")
                                    : after;
                        alarms = tickAlarm;
                    } else if (f.monitor == Monitor::Pool) {
                        shown = after; // the read-outs are written before the threshold is read
                    } else if (f.monitor == Monitor::Climate) {
                        shown = before; // the tick ends before the list is touched
                    } else {
                        shown = QStringLiteral("失败");
                    }
                    if (m.moment == Moment::CorrectedThenTick) {
                        shown = after;
                        alarms += tickAlarm;
                        const uint goodPeriod = QByteArray(f.good).toUInt() * 1000;
                        if (isSamplingPeriod)
                            intervals[2] = goodPeriod;
                        else if (f.period && f.monitor == Monitor::Climate)
                            intervals[1] = goodPeriod;
                    }
                    break;
                }
                QTest::addRow("%s/%s/%s", f.name, t.label, m.label)
                    << QString::fromLatin1(f.name) << t.text << int(m.moment) << boxes << timerOn
                    << intervals << shown << alarms;
            }
        }
    }
}

void TstBadInput::badText()
{
    QFETCH(QString, fieldName);
    QFETCH(QString, text);
    QFETCH(int, moment);
    QFETCH(QStringList, boxes);
    QFETCH(bool, timerOn);
    QFETCH(Intervals, intervals);
    QFETCH(QString, shown);
    QFETCH(QStringList, alarms);

    const Field &f = field(fieldName);
    const auto at = Moment(moment);
    ScopedFakeAudio audio;
    BoxRecorder recorder;
    TfrmMain w(m_lab->settings);
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    LabeledEdit *e = edit(w, fieldName);
    QCheckBox *box = switchOf(w, f.monitor);
    WindowTimer *timer = timerOf(w, f.monitor);
    const auto tick = [&w, timer] { TickAndWait(w, timer); };

    if (at == Moment::TypedWhileOff || at == Moment::ThenSwitchedOn ||
        at == Moment::EnterInTheEdit || at == Moment::OtherPeriodTyped) {
        typeInto(e, text);
        QCOMPARE(e->text(), text);
        if (at == Moment::ThenSwitchedOn) {
            box->click();
            // A full period before the first tick, whatever the edits hold.
            QVERIFY(timer->remainingTime() > qint64(timer->interval()) - 500);
        } else if (at == Moment::EnterInTheEdit) {
            QTest::keyClick(e, Qt::Key_Return);
        } else if (at == Moment::OtherPeriodTyped) {
            if (e == w.ledtLJCSX)
                typeInto(w.ledtCJSX, QStringLiteral("30"));
            else
                typeInto(w.ledtLJCSX, QStringLiteral("5"));
        }
    } else {
        box->click();
        tick();
        labMovesOn(*m_lab->lab, f.monitor);
        QTest::qWait(20);
        const qint64 remaining = timer->remainingTime();
        typeInto(e, text);
        QCOMPARE(e->text(), text);
        // The period's count goes on; a refused text does not restart it.
        QVERIFY(timer->remainingTime() <= remaining);
        if (at != Moment::TypedWhileRunning)
            tick();
        if (at == Moment::CorrectedThenTick) {
            typeInto(e, QString::fromLatin1(f.good));
            tick();
        }
    }

    QCOMPARE(recorder.texts(), boxes);
    for (const auto &b : recorder.boxes)
        QCOMPARE(b.icon, b.text == QStringLiteral("程序结束") ? MessageBoxes::Icon::None
                                                              : MessageBoxes::Icon::Critical);
    QCOMPARE(timer->enabled(), timerOn);
    QCOMPARE(timer->isTicking(), timerOn);
    QCOMPARE((Intervals{w.TimerLJC->interval(), w.TimerWSD->interval(), w.TimerCJ->interval()}),
             intervals);
    QCOMPARE(readOut(w, f.monitor), shown);
    QCOMPARE(audio.fake.played, alarms);
    QCOMPARE(w.isVisible(), at != Moment::EnterInTheEdit);
}

CONSOLE_TEST_MAIN(TstBadInput)
#include "tst_badinput.moc"
