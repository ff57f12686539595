#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>

// How speech is made: the voice and speed of the platform's synthesizer, and how long one
// phrase may take before it is given up.
struct SpeechOptions {
    QString voice = QStringLiteral("cmn-latn-pinyin");
    int rate = 175;        // words per minute, 80 to 450
    int timeoutMs = 10000; // the whole synthesis of one phrase
};

struct SpeechResult {
    bool ok = false;
    bool canceled = false; // stopped by the caller's flag: not a failure to report
    QByteArray wave;       // ok: a RIFF/WAVE PCM stream with its real sizes in the header
    QString error;         // not ok: why, for a log line
    qint64 elapsedMs = 0;
};

// Text to speech. On Linux, Debian's espeak-ng run as a separate program (it is GPL: never
// linked), the text on its standard input and the WAVE on its standard output.
//
// synthesize() blocks the calling thread (the audio thread, never the window's) and needs no
// event loop. Setting `cancel` from any thread stops it within a few milliseconds: the child is
// killed and the result says canceled. A flag per request lets an acknowledgement cancel what
// runs and what is still queued alike, with no race against a request about to start.
class SpeechSynth {
public:
    virtual ~SpeechSynth() = default;
    // The program is found on PATH now.
    virtual bool available() const = 0;
    // Where the program was found, for `qelvaro --check`; empty when it was not.
    virtual QString programPath() const = 0;
    virtual SpeechResult synthesize(const QString &text,
                                    const std::atomic_bool *cancel = nullptr) = 0;
};

// The platform's synthesizer with these options.
std::unique_ptr<SpeechSynth> CreateSpeechSynth(const SpeechOptions &options = {});

// Checks that bytes are a PCM RIFF/WAVE stream with samples and rewrites the RIFF and data sizes
// from the bytes there (a synthesizer writing to a pipe leaves placeholders), dropping a
// trailing part frame and anything after the samples. False, with `why`, when it is not one.
bool NormalizeSpeechWave(QByteArray &wave, QString *why = nullptr);

// Seconds of sound in a stream NormalizeSpeechWave accepted; 0 otherwise.
double SpeechWaveSeconds(const QByteArray &wave);
