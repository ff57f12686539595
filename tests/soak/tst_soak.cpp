#include "ConsoleApplication.h"
#include "DataFixtures.h"
#include "FakeAudio.h"
#include "LabSimulator.h"
#include "LabeledEdit.h"
#include "MessageBoxes.h"
#include "ProcStatus.h"
#include "TickWait.h"
#include "UnMain.h"
#include "Un_MyDM.h"
#include "WindowTimer.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QTreeWidget>
#include <QtTest>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// Freed memory waits in ASan's quarantine (256 MB by default) before it is reused, which would
// look like growth; a small quarantine fills during the warm-up. Options given in ASAN_OPTIONS
// still win.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=8";
}
#endif

namespace {

// One round ticks each monitor once, in an order shuffled per round.
constexpr int kRounds = 2000;
constexpr int kWarmUpRounds = 250;
constexpr int kOutageEvery = 100;
// Only a safety net: the loop stops there and still reports what it did. Both drivers' runs
// together (QtTest's limit is for the whole function, rows included) stay inside its five
// minutes on a loaded machine.
constexpr qint64 kWallClockCapMs = 115'000;
// Generous beside allocator noise, small beside a leak of anything per tick. Under
// AddressSanitizer every allocation carries redzones and shadow, and memory one thread frees for
// another (a tick's results) passes through that thread's caches and the quarantine: resident
// memory grows more before it settles, and LeakSanitizer is what finds a leak in that build.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kMaxRssGrowthKb = 64 * 1024;
#else
constexpr qint64 kMaxRssGrowthKb = 20 * 1024;
#endif

const QString kFailed = QStringLiteral("失败");
const QString kMinusTwo = QStringLiteral("-2");

struct Memory {
    qint64 hwmKb = -1; // peak resident set
    qint64 rssKb = -1; // resident set now
};

Memory readMemory()
{
    return {procStatusKb("VmHWM"), procStatusKb("VmRSS")};
}

// What one committed simulator step left in the database.
struct LabState {
    int processes = 0;
    int sessions = 0;
    int checked = 0;
};

// The lab simulator on its own thread, stepping with a short pause between steps, so the
// database changes while the monitors read it. It runs the stormy laboratory, which changes at
// every step however close the steps are, so a short run crosses every threshold many times.
// Every committed step is kept, numbered, until the reader no longer needs it: a value a monitor
// shows must be one the database held between the start and the end of its round.
class SimulatorThread {
public:
    SimulatorThread(labsim::LabDb lab, quint32 seed) : m_path(lab.path()), m_seed(seed)
    {
        m_lab.emplace(std::move(lab));
        m_lab->exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
        m_thread = std::thread([this] { run(); });
        std::unique_lock lk(m_mutex);
        m_cv.wait(lk, [this] { return !m_history.empty() || !m_error.isEmpty(); });
    }
    ~SimulatorThread()
    {
        {
            std::lock_guard lk(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    SimulatorThread(const SimulatorThread &) = delete;
    SimulatorThread &operator=(const SimulatorThread &) = delete;

    // Waits for the step in flight; the number of the last committed step.
    qint64 settle()
    {
        std::lock_guard lk(m_mutex);
        return lastStep();
    }
    // Waits for the step in flight; the states from step `from` to the last committed one.
    // Older steps are forgotten.
    QList<LabState> statesSince(qint64 from)
    {
        std::lock_guard lk(m_mutex);
        while (m_firstStep < from && m_history.size() > 1) {
            m_history.pop_front();
            ++m_firstStep;
        }
        return QList<LabState>(m_history.begin(), m_history.end());
    }
    // Returns when the simulator has closed the database.
    void pause()
    {
        std::unique_lock lk(m_mutex);
        m_paused = true;
        m_cv.notify_all();
        m_cv.wait(lk, [this] { return m_closed || !m_error.isEmpty(); });
    }
    // Returns when the simulator has reopened the database and committed a step on it.
    void resume()
    {
        std::unique_lock lk(m_mutex);
        const qint64 target = lastStep() + 1;
        m_paused = false;
        m_cv.notify_all();
        m_cv.wait(lk, [&] { return lastStep() >= target || !m_error.isEmpty(); });
    }
    QString error()
    {
        std::lock_guard lk(m_mutex);
        return m_error;
    }
    qint64 steps()
    {
        std::lock_guard lk(m_mutex);
        return lastStep();
    }

private:
    qint64 lastStep() const { return m_firstStep + qint64(m_history.size()) - 1; }

    void run()
    {
        std::unique_lock lk(m_mutex);
        std::optional<labsim::LabSimulator> sim;
        try {
            while (!m_stop) {
                if (m_paused) {
                    sim.reset();
                    m_lab.reset();
                    m_closed = true;
                    m_cv.notify_all();
                    m_cv.wait(lk, [this] { return !m_paused || m_stop; });
                    m_closed = false;
                    continue;
                }
                if (!m_lab) {
                    m_lab.emplace(labsim::LabDb::open(m_path));
                    // Only the run matters here, not the writes surviving a power cut.
                    m_lab->exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
                }
                if (!sim) {
                    sim.emplace(*m_lab, m_seed++, labsim::LabSimulator::Mode::Stormy);
                    if (m_history.empty())
                        m_history.push_back(state(*sim));
                    m_cv.notify_all();
                }
                sim->step();
                m_history.push_back(state(*sim));
                m_cv.notify_all();
                lk.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                lk.lock();
            }
        } catch (const std::exception &e) {
            m_error = QString::fromUtf8(e.what());
            m_cv.notify_all();
        }
        sim.reset();
        m_lab.reset();
    }

    static LabState state(const labsim::LabSimulator &sim)
    {
        return {sim.processCount(), sim.sessionCount(), sim.checkedLots()};
    }

    const QString m_path;
    quint32 m_seed;
    std::optional<labsim::LabDb> m_lab;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<LabState> m_history;
    qint64 m_firstStep = 0;
    bool m_paused = false;
    bool m_closed = false;
    bool m_stop = false;
    QString m_error;
    std::thread m_thread;
};

bool oneOf(const QString &text, const QList<LabState> &states, int LabState::*field)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    return ok && std::any_of(states.begin(), states.end(),
                             [&](const LabState &s) { return s.*field == v; });
}

QString valuesOf(const QList<LabState> &states, int LabState::*field)
{
    QStringList t;
    for (const LabState &s : states)
        t << QString::number(s.*field);
    return t.join(u',');
}

} // namespace

// The monitors against a lab database that a simulator keeps changing, taken away and brought
// back every hundred rounds. While it is away every monitor shows its failure value; on the
// first round after it is back every monitor shows what the database holds again.
class TstSoak : public QObject {
    Q_OBJECT
private slots:
    void soak_data();
    void soak();
};

void TstSoak::soak_data()
{
    addDriverRows();
}

void TstSoak::soak()
{
    QFETCH(QString, driver);

    LabFixture fx;
    fx.lab.seed();
    QTemporaryDir odbcDir;
    if (driver == QLatin1String("QODBC"))
        QVERIFY2(setUpOdbcDsn(odbcDir.path(), fx.path), "SQLite ODBC driver not installed");
    const QStringList files = {fx.path,
                               fx.path + QStringLiteral("-wal"),
                               fx.path + QStringLiteral("-shm"),
                               labsim::LabDb::InsUserPath(fx.path),
                               labsim::LabDb::InsUserPath(fx.path) + QStringLiteral("-wal"),
                               labsim::LabDb::InsUserPath(fx.path) + QStringLiteral("-shm")};

    QList<MessageBoxes::Box> boxes;
    const MessageBoxes::Hook previousHook =
        MessageBoxes::setTestHook([&boxes](const MessageBoxes::Box &b) { boxes << b; });
    const auto restoreHook = qScopeGuard([&] { MessageBoxes::setTestHook(previousHook); });
    ScopedFakeAudio audio;

    const QelvaroSettings dbSettings = fx.settings(driver);
    const bool odbc = driver == QLatin1String("QODBC");
    TMyDM dm(dbSettings);
    MyDM = &dm;
    const auto dropDm = qScopeGuard([] { MyDM = nullptr; });
    SimulatorThread sim(std::move(fx.lab), 20261213);

    TfrmMain w(fx.settings(driver));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The statement of the sampling count comes with the click; the ticks come from here.
    w.cbAutoLot->click();
    for (WindowTimer *t : {w.TimerLJC, w.TimerWSD, w.TimerCJ})
        t->setEnabled(false);
    QCOMPARE(w.ledtJCPT->text(), QStringLiteral("210"));
    QCOMPARE(w.ledtCJPT->text(), QStringLiteral("32"));
    QCOMPARE(w.ledtWsdPt->text(), QStringLiteral("2"));

    // The list shows every sensor's two latest readings, sensors ascending.
    QList<qint64> sensors = labsim::LabDb::WatchedSensors() + labsim::LabDb::OtherSensors();
    std::sort(sensors.begin(), sensors.end());
    QStringList captions;
    for (qint64 s : std::as_const(sensors))
        captions << QString::number(s) << QString::number(s);

    enum Monitor { Pool, Climate, Sampling };
    const std::array<WindowTimer *, 3> timers = {w.TimerLJC, w.TimerWSD, w.TimerCJ};
    std::array<Monitor, 3> order = {Pool, Climate, Sampling};
    std::array<QStringList, 3> played;
    std::mt19937 rng(7);
    int alarms[3] = {0, 0, 0};

    int outages = 0;
    int unknownDsnOutages = 0;
    bool unknownDsn = false;
    int outageRoundsLeft = 0;
    int ticks = 0;
    int rounds = 0;
    Memory atWarmUp;
    QElapsedTimer clock;
    clock.start();
    const auto report = [&](const char *when) {
        const Memory now = readMemory();
        qInfo("soak %s %s: %d rounds, %d ticks, %d outages, %lld simulator steps, %lld ms; "
              "VmHWM %lld kB, VmRSS %lld kB",
              qPrintable(driver), when, rounds, ticks, outages, sim.steps(), clock.elapsed(),
              now.hwmKb, now.rssKb);
        return now;
    };

    for (; rounds < kRounds; ++rounds) {
        if (clock.elapsed() > kWallClockCapMs) {
            qWarning("soak %s: wall-clock cap reached, stopping early", qPrintable(driver));
            break;
        }
        if (rounds == kWarmUpRounds)
            atWarmUp = report("after warm-up");

        // Take the database away for one to three rounds: the connection drops and the files
        // go away, or, every other time on ODBC, the connection names a DSN nobody defined.
        // (The driver manager keeps what it read of odbc.ini for 20 seconds, so editing the
        // DSN itself would not be seen within an outage.)
        if (rounds > 0 && rounds % kOutageEvery == 0) {
            ++outages;
            outageRoundsLeft = 1 + outages % 3;
            sim.pause();
            MyDM->SQLConn.setConnected(false);
            unknownDsn = odbc && outages % 2 == 1;
            if (unknownDsn) {
                MyDM->SQLConn.configure(driver, QStringLiteral("CottonGone"), dbSettings.dbUser,
                                        dbSettings.dbPassword);
                ++unknownDsnOutages;
            } else {
                // The connection closes on its own thread, and its close removes the -wal and
                // -shm files: one may vanish between the look and the rename.
                for (const QString &f : files)
                    QVERIFY(!QFile::exists(f) || QFile::rename(f, f + QStringLiteral(".away")) ||
                            !QFile::exists(f));
            }
        }
        const bool down = outageRoundsLeft > 0;

        const qint64 firstStep = sim.settle();
        std::shuffle(order.begin(), order.end(), rng);
        for (Monitor m : order) {
            TickAndWait(w, timers[m]);
            ++ticks;
            played[m] = audio.fake.played;
            alarms[m] += int(played[m].size());
            // The fake keeps a log of every call; a long run must not grow it.
            audio.fake.ops.clear();
            audio.fake.played.clear();
            audio.fake.playedBytes.clear();
            audio.fake.volumeWhilePlaying.clear();
        }
        const QList<LabState> states = sim.statesSince(firstStep);
        QCoreApplication::processEvents();

        const QString where =
            QStringLiteral("%1, round %2 (%3): ")
                .arg(driver)
                .arg(rounds)
                .arg(down ? QStringLiteral("database away") : QStringLiteral("database up"));
        const auto fail = [&](const QString &what) {
            report("at the failure");
            QFAIL(qPrintable(where + what));
        };
        if (!sim.error().isEmpty())
            return fail(QStringLiteral("simulator: ") + sim.error());
        if (!boxes.isEmpty())
            return fail(QStringLiteral("a message box: ") + boxes.first().text);
        // The limits were read on the first round and are never read again.
        if (w.leMaxPro->text() != QLatin1String("300") ||
            w.leMaxSess->text() != QLatin1String("472"))
            return fail(
                QStringLiteral("limits %1 / %2").arg(w.leMaxPro->text(), w.leMaxSess->text()));
        QTreeWidget *lv = w.ListView1;
        if (down) {
            if (w.leCurPro->text() != kMinusTwo || w.leCurSess->text() != kMinusTwo)
                return fail(QStringLiteral("pool counts %1 / %2")
                                .arg(w.leCurPro->text(), w.leCurSess->text()));
            if (lv->topLevelItemCount() != 0)
                return fail(
                    QStringLiteral("%1 rows left in the list").arg(lv->topLevelItemCount()));
            if (w.ledtAutoLotNum->text() != kFailed)
                return fail(QStringLiteral("sampling read-out ") + w.ledtAutoLotNum->text());
            for (const QStringList &p : played)
                if (!p.isEmpty())
                    return fail(QStringLiteral("alarm ") + p.join(u','));
        } else {
            if (!oneOf(w.leCurPro->text(), states, &LabState::processes) ||
                !oneOf(w.leCurSess->text(), states, &LabState::sessions))
                return fail(QStringLiteral("pool counts %1 / %2, database held %3 / %4")
                                .arg(w.leCurPro->text(), w.leCurSess->text(),
                                     valuesOf(states, &LabState::processes),
                                     valuesOf(states, &LabState::sessions)));
            if (!oneOf(w.ledtAutoLotNum->text(), states, &LabState::checked))
                return fail(
                    QStringLiteral("sampling read-out %1, database held %2")
                        .arg(w.ledtAutoLotNum->text(), valuesOf(states, &LabState::checked)));
            if (lv->topLevelItemCount() != captions.size())
                return fail(QStringLiteral("%1 rows in the list").arg(lv->topLevelItemCount()));
            for (int i = 0; i < captions.size(); ++i) {
                const QTreeWidgetItem *item = lv->topLevelItem(i);
                if (item->text(0) != captions[i])
                    return fail(QStringLiteral("row %1 is sensor %2").arg(i).arg(item->text(0)));
                for (int c = 1; c < 6; ++c)
                    if (item->text(c).isEmpty())
                        return fail(QStringLiteral("row %1 column %2 empty").arg(i).arg(c));
            }
            const bool poolAlarm = w.leCurPro->text().toInt() >= 210;
            const bool samplingAlarm = w.ledtAutoLotNum->text().toInt() >= 32;
            if (played[Pool] !=
                (poolAlarm ? QStringList{QStringLiteral("JCS_WAV")} : QStringList()))
                return fail(QStringLiteral("pool alarm ") + played[Pool].join(u','));
            if (played[Sampling] !=
                (samplingAlarm ? QStringList{QStringLiteral("VOL_WAV")} : QStringList()))
                return fail(QStringLiteral("sampling alarm ") + played[Sampling].join(u','));
            if (!played[Climate].isEmpty() &&
                played[Climate] != QStringList{QStringLiteral("WSD_WAV")})
                return fail(QStringLiteral("climate alarm ") + played[Climate].join(u','));
        }

        // Bring it back after its last round away.
        if (down && --outageRoundsLeft == 0) {
            if (unknownDsn)
                MyDM->SQLConn.configure(driver, dbSettings.dbName, dbSettings.dbUser,
                                        dbSettings.dbPassword);
            for (const QString &f : files)
                if (QFile::exists(f + QStringLiteral(".away")))
                    QVERIFY(QFile::rename(f + QStringLiteral(".away"), f));
            sim.resume();
        }
    }
    const Memory atEnd = report("at the end");

    QVERIFY(outages > 0);
    QVERIFY(!odbc || unknownDsnOutages > 0);
    // The simulator's episodes and wandering counts cross every threshold in a run this long.
    QVERIFY2(alarms[Pool] > 0 && alarms[Climate] > 0 && alarms[Sampling] > 0,
             qPrintable(QStringLiteral("alarms %1 / %2 / %3")
                            .arg(alarms[Pool])
                            .arg(alarms[Climate])
                            .arg(alarms[Sampling])));
    QVERIFY(atWarmUp.rssKb > 0 && atEnd.rssKb > 0);
    QVERIFY2(atEnd.rssKb - atWarmUp.rssKb < kMaxRssGrowthKb,
             qPrintable(QStringLiteral("VmRSS grew by %1 kB").arg(atEnd.rssKb - atWarmUp.rssKb)));
}

int main(int argc, char **argv)
{
    // The console's own application object, so an error that escapes a tick reaches the same
    // default error box as in the program.
    ConsoleApplication app(argc, argv);
    TstSoak tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_soak.moc"
