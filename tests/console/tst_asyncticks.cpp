#include "AlarmStates.h"
#include "ConsoleTest.h"
#include "DbStatusLine.h"
#include "FakeAudio.h"
#include "LabeledEdit.h"
#include "TickWait.h"
#include "UnMain.h"
#include "UnRegistration.h"
#include "WindowTimer.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeWidget>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

// The window goes on while the database or the sound takes its time.
class TstAsyncTicks : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void slowTickLeavesWindowAnswering();
    void switchedOffMidTickDropsResults();
    void recordingsDueTogetherPlayInTurn();

private:
    std::unique_ptr<LabFixture> m_lab;
    std::unique_ptr<ScopedFakeAudio> m_audio;
    std::unique_ptr<BoxRecorder> m_boxes;
    std::unique_ptr<TfrmMain> m_w;
};

CONSOLE_TEST_MAIN(TstAsyncTicks)

namespace {

// Holds the lab database file locked as a long write by another program would: the console's
// statements wait for it (their busy time) and run once it is let go.
class FileLock {
public:
    // Only while no other connection has the file open.
    explicit FileLock(const QString &path)
    {
        sqlite3_open(path.toUtf8().constData(), &m_db);
        for (const char *sql :
             {"PRAGMA locking_mode=EXCLUSIVE", "BEGIN EXCLUSIVE",
              "CREATE TABLE IF NOT EXISTS lock_probe (x)", "INSERT INTO lock_probe VALUES (1)"})
            QCOMPARE(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~FileLock() { release(); }
    void release()
    {
        if (!m_db)
            return;
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
        m_db = nullptr;
    }

private:
    sqlite3 *m_db = nullptr;
};

// The longest the window's event loop went without running a 5 ms timer.
class StallMeter {
public:
    StallMeter()
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this] { m_worst = std::max(m_worst, m_since.restart()); });
        m_since.start();
        m_timer.start();
    }
    qint64 worst() const { return m_worst; }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_worst = 0;
};

} // namespace

void TstAsyncTicks::init()
{
    m_lab = std::make_unique<LabFixture>();
    m_audio = std::make_unique<ScopedFakeAudio>();
    m_boxes = std::make_unique<BoxRecorder>();
    m_w = std::make_unique<TfrmMain>(m_lab->settings);
    m_w->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_w.get()));
    // The start-up registration reads the lab file on a connection of its own.
    QVERIFY(WaitForRegistration(30000));
}

void TstAsyncTicks::cleanup()
{
    if (m_w)
        WaitForTicks(*m_w);
    m_w.reset();
    m_boxes.reset();
    m_audio.reset();
    m_lab.reset();
}

void TstAsyncTicks::slowTickLeavesWindowAnswering()
{
    // A 1 s climate period against statements held 2.5 s by a lock.
    m_w->ledtWSDSX->setText(QStringLiteral("1"));
    int decided = 0; // climate decisions
    connect(m_w->alarmStates, &AlarmStates::decided, this,
            [&decided](AlarmMonitor m) { decided += m == AlarmMonitor::Climate; });
    m_lab->lab.reset();
    FileLock lock(m_lab->path);
    m_w->CheckBox3->click();
    StallMeter stalls;
    QTRY_VERIFY_WITH_TIMEOUT(m_w->ticking(), 3000);
    QElapsedTimer held;
    held.start();
    QTimer::singleShot(2500, [&lock] { lock.release(); });

    // Its timer waits for it; another tick asked meanwhile does not run beside it.
    QVERIFY(!m_w->TimerWSD->isTicking());
    emit m_w->TimerWSD->timeout();
    QTRY_VERIFY_WITH_TIMEOUT(!m_w->ticking(), 20000);
    QVERIFY2(held.elapsed() >= 2000, qPrintable(QString::number(held.elapsed())));
    QCOMPARE(decided, 1);
    QVERIFY(m_w->ListView1->topLevelItemCount() > 0);

    // Its next period starts once it has ended, and the status line says it was slow.
    QVERIFY(m_w->TimerWSD->isTicking());
    QVERIFY(m_w->TimerWSD->remainingTime() > 500);
    QVERIFY2(m_w->DbStatus->text().contains(QStringLiteral("温湿度监测用时")),
             qPrintable(m_w->DbStatus->text()));
    // Whole in its place beside the link, not cut to the width.
    QCOMPARE(m_w->DbStatus->text(), m_w->DbStatus->toolTip());
    // The window answered all along (a generous bound: the exact figure is benchmarked).
    QVERIFY2(stalls.worst() < 500, qPrintable(QString::number(stalls.worst())));
}

void TstAsyncTicks::switchedOffMidTickDropsResults()
{
    int decided = 0; // climate decisions
    connect(m_w->alarmStates, &AlarmStates::decided, this,
            [&decided](AlarmMonitor m) { decided += m == AlarmMonitor::Climate; });
    m_lab->lab.reset();
    FileLock lock(m_lab->path);
    m_w->CheckBox3->click();
    emit m_w->TimerWSD->timeout();
    QVERIFY(m_w->ticking());
    m_w->CheckBox3->click(); // off while the statements wait
    lock.release();
    WaitForTicks(*m_w);
    QCOMPARE(m_w->ListView1->topLevelItemCount(), 0);
    QCOMPARE(decided, 0);
    QVERIFY(!m_w->TimerWSD->isTicking());
}

void TstAsyncTicks::recordingsDueTogetherPlayInTurn()
{
    // Each recording lasts 600 ms; the window's thread is watched meanwhile.
    std::atomic<int> playing{0};
    m_audio->fake.duringPlay = [&playing] {
        ++playing;
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    };
    m_lab->lab->setProcessCount(215);
    m_lab->lab->setAutolots(32);
    m_w->ledtJCPT->setText(QStringLiteral("210"));
    m_w->ledtCJPT->setText(QStringLiteral("1"));
    m_w->CheckBox2->click();
    m_w->cbAutoLot->click();
    WaitForTicks(*m_w);

    StallMeter stalls;
    emit m_w->TimerLJC->timeout();
    emit m_w->TimerCJ->timeout();
    // While the pool's recording plays, the pool's timer waits; the window answers.
    QTRY_VERIFY_WITH_TIMEOUT(playing.load() == 1, 10000);
    QVERIFY(!m_w->TimerLJC->isTicking());
    WaitForTicks(*m_w);
    QVERIFY(m_w->TimerLJC->isTicking());
    QVERIFY(m_w->TimerCJ->isTicking());

    const FakeAudio &f = m_audio->fake;
    QCOMPARE(f.played, (QStringList{QStringLiteral("JCS_WAV"), QStringLiteral("VOL_WAV")}));
    QCOMPARE(f.volumeWhilePlaying, (QList<quint16>{65535, 65535}));
    QVERIFY(f.cutShort.isEmpty());
    // Full scale, play, put back: once around each recording, never overlapping.
    QStringList steps;
    for (const QString &op : f.ops) {
        if (op.startsWith(QLatin1String("write")) || op.startsWith(QLatin1String("play")))
            steps << op;
    }
    QCOMPARE(steps.join(u'|'), QStringLiteral("write 65535|play JCS_WAV|write 30000|"
                                              "write 65535|play VOL_WAV|write 30000"));
    QVERIFY2(stalls.worst() < 300, qPrintable(QString::number(stalls.worst())));
}

#include "tst_asyncticks.moc"
