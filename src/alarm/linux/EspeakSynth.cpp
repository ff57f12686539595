/*
 * Turns text into speech by running espeak-ng as a child process: the text goes in on standard
 * input, and the sound comes back on standard output. The result records success, cancellation or
 * the error, and how long the call took. CreateSpeechSynth hands out this synthesizer behind the
 * SpeechSynth interface. synthesize blocks its caller and polls every 10 ms, so the optional
 * cancel flag and the deadline taken from the options' timeout can end the child early.
 */
#include "SpeechSynth.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>

namespace {

const QString Program = QStringLiteral("espeak-ng");

class EspeakSynth final : public SpeechSynth {
public:
    explicit EspeakSynth(const SpeechOptions &o) : m_options(o) {}

    bool available() const override { return !programPath().isEmpty(); }
    // Searched on PATH at each call, so a program installed while the console runs is found; empty
    // when it is not found.
    QString programPath() const override { return QStandardPaths::findExecutable(Program); }

    SpeechResult synthesize(const QString &text, const std::atomic_bool *cancel) override
    {
        SpeechResult r;
        QElapsedTimer elapsed;
        elapsed.start();
        // One deadline, started here, covers both starting the program and its whole run.
        const QDeadlineTimer deadline(m_options.timeoutMs);
        // A null flag means the call can never be canceled.
        auto canceled = [cancel] { return cancel && cancel->load(); };
        auto done = [&r, &elapsed](const QString &error) {
            r.error = error;
            r.elapsedMs = elapsed.elapsed();
            return r;
        };
        // Checked before anything is started, so a canceled call costs no process.
        if (canceled()) {
            r.canceled = true;
            return done(QStringLiteral("canceled"));
        }
        const QString path = programPath();
        if (path.isEmpty())
            return done(Program + QStringLiteral(" is not installed (not found on PATH)"));

        QProcess p;
        p.setProgram(path);
        // -b 1: the text is UTF-8; --stdin: text that starts with "-" is never an option.
        p.setArguments({QStringLiteral("-v"), m_options.voice, QStringLiteral("-s"),
                        QString::number(m_options.rate), QStringLiteral("-b"), QStringLiteral("1"),
                        QStringLiteral("--stdin"), QStringLiteral("--stdout")});
        p.start();
        // An expired deadline gives 0 remaining time, which is raised to 1 ms so the start still
        // gets a brief wait.
        if (!p.waitForStarted(int(std::max<qint64>(deadline.remainingTime(), 1))))
            return done(Program + QStringLiteral(" did not start: ") + p.errorString());
        p.write(text.toUtf8());
        // Closing standard input lets the program see the end of the text.
        p.closeWriteChannel();

        QByteArray out;
        while (p.state() != QProcess::NotRunning) {
            if (canceled() || deadline.hasExpired()) {
                p.kill();
                // Gives the killed child up to a second to be reaped before returning.
                p.waitForFinished(1000);
                // When the flag is set, the call is reported as canceled even if the deadline has
                // also passed.
                if (canceled()) {
                    r.canceled = true;
                    return done(QStringLiteral("canceled"));
                }
                return done(Program +
                            QStringLiteral(" took longer than %1 ms").arg(m_options.timeoutMs));
            }
            // Short waits keep the cancel flag answered promptly; they also drain the pipes.
            p.waitForFinished(10);
            out += p.readAllStandardOutput();
        }
        // Collects output that arrived between the last read and the exit.
        out += p.readAllStandardOutput();
        const QString err = QString::fromLocal8Bit(p.readAllStandardError()).simplified();
        // A crash or any nonzero exit code fails the call, with standard error collapsed onto one
        // line.
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return done(Program +
                        QStringLiteral(" failed (exit %1): %2").arg(p.exitCode()).arg(err));
        QString why;
        if (!NormalizeSpeechWave(out, &why))
            return done(Program +
                        QStringLiteral(" gave no usable sound (%1)%2")
                            .arg(why, err.isEmpty() ? QString() : QStringLiteral(": ") + err));
        r.ok = true;
        r.wave = out;
        return done({});
    }

private:
    SpeechOptions m_options;
};

} // namespace

// Every option set gets the espeak-ng synthesizer.
std::unique_ptr<SpeechSynth> CreateSpeechSynth(const SpeechOptions &options)
{
    return std::make_unique<EspeakSynth>(options);
}
