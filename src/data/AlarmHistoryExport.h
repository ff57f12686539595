#pragma once

#include "AlarmHistoryModel.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

class DbWorker;

// Writes the history's entries that pass a filter to a CSV file (AlarmHistoryModel's format) on
// a thread of its own, with a connection of its own, so the window's thread goes on while a
// year of entries is written. The file appears only when complete: the entries go to a
// temporary file beside it, renamed at the end; a cancelled or failed export leaves no file and
// an existing file of that name untouched. One export at a time.
class AlarmHistoryExport : public QObject {
    Q_OBJECT
public:
    enum class Status { Done, Failed, Cancelled };
    struct Result {
        Status status = Status::Failed;
        qint64 rows = 0; // entries written (Done)
        QString path;    // the file asked for
        QString error;   // why it failed (Failed)
    };

    explicit AlarmHistoryExport(const QString &historyPath, QObject *parent = nullptr);
    // Cancels an export under way and waits for its thread, which stops at its next entry.
    ~AlarmHistoryExport() override;

    // Starts writing to `target`; returns at once. False (and nothing started) while another
    // export is under way. finished() follows, whatever happens.
    bool start(const AlarmHistoryFilter &filter, const QString &target);
    // Stops the export under way; finished() then says Cancelled (or Done, when it had
    // completed already).
    void cancel();
    // From start() until finished() has been emitted.
    bool running() const { return m_running; }

    struct Shared;

Q_SIGNALS:
    // Entries written so far of `total` (-1 until counted); a few times a second at most.
    void progress(qint64 written, qint64 total);
    void finished(const AlarmHistoryExport::Result &result);

private:
    Q_INVOKABLE void takeNews();

    bool m_running = false;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<DbWorker> m_worker;
};

Q_DECLARE_METATYPE(AlarmHistoryExport::Result)
