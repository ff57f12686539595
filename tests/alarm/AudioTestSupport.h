#pragma once

// Helpers for the alarm tests that use real sound services: a child server process that never
// outlives the test, a private ALSA configuration and the committed recordings.

#include "funVolume.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QThread>

#include <csignal>
#include <functional>
#include <sys/prctl.h>

// A server started for one test. Stopped when the object goes; the kernel stops it too if the
// test process dies first (politely, so the server can clear its shared memory).
class ChildServer {
public:
    ChildServer() = default;
    ChildServer(const ChildServer &) = delete;
    ChildServer &operator=(const ChildServer &) = delete;
    ~ChildServer() { stop(); }

    bool start(const QString &Program, const QStringList &Args, const QProcessEnvironment &Env)
    {
        m_proc.setProgram(Program);
        m_proc.setArguments(Args);
        m_proc.setProcessEnvironment(Env);
        m_proc.setProcessChannelMode(QProcess::MergedChannels);
        m_proc.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_proc.start();
        return m_proc.waitForStarted(5000);
    }

    bool running() const { return m_proc.state() == QProcess::Running; }

    // Polls Ready until it holds, the server dies or TimeoutMs passes.
    bool waitReady(const std::function<bool()> &Ready, int TimeoutMs)
    {
        QDeadlineTimer deadline(TimeoutMs);
        while (!deadline.hasExpired()) {
            if (!running())
                return false;
            if (Ready())
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    QString output()
    {
        m_log += m_proc.readAll();
        return QString::fromLocal8Bit(m_log);
    }

    void stop()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        m_proc.terminate();
        if (!m_proc.waitForFinished(5000)) {
            m_proc.kill();
            m_proc.waitForFinished(5000);
        }
        m_log += m_proc.readAll();
    }

private:
    QProcess m_proc;
    QByteArray m_log;
};

// Runs a helper program with a bound; true when it exits with 0.
inline bool RunTool(const QString &Program, const QStringList &Args, const QProcessEnvironment &Env,
                    QByteArray *Out = nullptr, int TimeoutMs = 5000)
{
    QProcess p;
    p.setProcessEnvironment(Env);
    p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    p.start(Program, Args);
    if (!p.waitForFinished(TimeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        return false;
    }
    if (Out)
        *Out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Makes alsa-lib read only Text as its whole configuration from now on.
inline bool UseAlsaConfig(const QString &Path, const QByteArray &Text)
{
    QFile f(Path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(Text) != Text.size())
        return false;
    f.close();
    return qputenv("ALSA_CONFIG_PATH", QFile::encodeName(Path));
}

// A committed recording, read from the source tree.
inline QByteArray RecordingFile(const QString &Name)
{
    QFile f(QStringLiteral(QELVARO_SOURCE_DIR "/src/alarm/sounds/") + Name +
            QStringLiteral(".wav"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The real sound service with a look at the world just before and after each playback.
class ObservingBackend : public AudioBackend {
public:
    explicit ObservingBackend(AudioBackend *Real) : m_real(Real) {}

    std::function<void()> beforePlay;
    std::function<void()> afterPlay;

    bool MixerOpen() override { return m_real->MixerOpen(); }
    bool MixerSelectLine(TMixerLineKind Kind) override { return m_real->MixerSelectLine(Kind); }
    bool MixerHasVolume() override { return m_real->MixerHasVolume(); }
    bool MixerReadVolume(quint16 &Value) override { return m_real->MixerReadVolume(Value); }
    bool MixerWriteVolume(quint16 Value) override { return m_real->MixerWriteVolume(Value); }
    void MixerClose() override { m_real->MixerClose(); }
    void StopPlayback() override { m_real->StopPlayback(); }
    bool PlayWave(const QString &Name, const QByteArray &Wave) override
    {
        if (beforePlay)
            beforePlay();
        const bool ok = m_real->PlayWave(Name, Wave);
        if (afterPlay)
            afterPlay();
        return ok;
    }
    bool PlayDefaultSound() override { return m_real->PlayDefaultSound(); }

private:
    AudioBackend *m_real;
};
