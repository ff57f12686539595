#pragma once

// What the updater tests share: dialogs that answer from a log, a signing key, the information
// file, and the program file the updater replaces.
#include "AutoUpgrader.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <sodium.h>

#include <functional>
#include <memory>

Q_DECLARE_METATYPE(UpgradeOutcome)

struct UiLog {
    bool answer = false;
    bool cancelOnProgress = false;
    int asked = 0;
    QString current, published;
    QStringList messages;
    int progressBegun = 0, progressEnded = 0, progressSteps = 0;
    std::function<void()> cancel;
    std::function<void()> duringAsk; // runs while the question is open
};

// Answers the question from the log and records everything shown.
class TestUi : public UpgradeUi {
public:
    explicit TestUi(std::shared_ptr<UiLog> log) : m_log(std::move(log)) {}
    bool askUpgrade(const QString &current, const QString &published) override
    {
        // The upgrader, and this object with it, may be gone when the question returns.
        const std::shared_ptr<UiLog> log = m_log;
        ++log->asked;
        log->current = current;
        log->published = published;
        if (log->duringAsk)
            log->duringAsk();
        return log->answer;
    }
    void beginProgress(std::function<void()> onCancel) override
    {
        ++m_log->progressBegun;
        m_log->cancel = std::move(onCancel);
    }
    void setProgress(qint64, qint64) override
    {
        ++m_log->progressSteps;
        if (m_log->cancelOnProgress && m_log->cancel)
            m_log->cancel();
    }
    void endProgress() override { ++m_log->progressEnded; }
    void showMessage(const QString &text) override { m_log->messages << text; }

private:
    std::shared_ptr<UiLog> m_log;
};

struct Keys {
    QByteArray publicKey, secretKey;
    QString publicBase64() const { return QString::fromLatin1(publicKey.toBase64()); }
};

inline Keys makeKeys()
{
    Keys k;
    k.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
    k.secretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(k.publicKey.data()),
                        reinterpret_cast<unsigned char *>(k.secretKey.data()));
    return k;
}

inline QByteArray sign(const QByteArray &data, const Keys &keys)
{
    QByteArray sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char *>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(data.constData()),
                         size_t(data.size()),
                         reinterpret_cast<const unsigned char *>(keys.secretKey.constData()));
    return sig;
}

inline QByteArray infoText(const QString &version, const QString &file, const QByteArray &signature)
{
    return "[Qelvaro]\r\nVersion=" + version.toUtf8() + "\r\nFile=" + file.toUtf8() +
           "\r\nSignature=" + signature.toBase64() + "\r\n";
}

// A program file with the given contents and permission bits.
inline bool writeProgram(const QString &path, const QByteArray &bytes,
                         QFileDevice::Permissions permissions)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    return f.setPermissions(permissions);
}

inline QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Everything in a folder, hidden files included: what an update may have left behind.
inline QStringList folderEntries(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}
