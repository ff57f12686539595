#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <array>
#include <functional>
#include <memory>
#include <optional>

// The dialogs of an upgrade. The window hands over its widget dialogs (console/UpgradeDialogs.h);
// tests answer through their own so nothing modal ever blocks them. All calls come on the
// upgrader's thread.
class UpgradeUi {
public:
    virtual ~UpgradeUi() = default;
    // True when the user wants published installed in place of current.
    virtual bool askUpgrade(const QString &current, const QString &published) = 0;
    // Shows the download; onCancel is called when the user gives up.
    virtual void beginProgress(std::function<void()> onCancel) = 0;
    // total is -1 while the size is unknown.
    virtual void setProgress(qint64 received, qint64 total) = 0;
    virtual void endProgress() = 0;
    virtual void showMessage(const QString &text) = 0;
};

// How one check ended; only for observers, the window ignores it.
enum class UpgradeOutcome {
    NoUpdate,        // nothing newer, or the check could not be made (silent)
    Declined,        // the user said no
    Cancelled,       // the download was cancelled
    DownloadFailed,  // the release file could not be fetched
    Rejected,        // signature missing, wrong or no key to check it with
    NotReplaceable,  // the program file could not be written
    Installed,       // replaced; the restart was requested
    UpdateByPackage, // newer, but this build leaves its file to the package manager: told so
};

// Version text as four decimal numbers joined by "."; nullopt for anything else.
std::optional<std::array<quint16, 4>> ParseVersionText(const QString &text);

// What the information file publishes.
struct UpgradeInfo {
    QString version;
    QUrl file;            // resolved against the information file's address
    QByteArray signature; // 64 bytes, Ed25519 detached
};

// Reads the [Qelvaro] section of an information file; nullopt when it is malformed.
std::optional<UpgradeInfo> ParseUpgradeInfo(const QByteArray &text, const QUrl &base);

// True when signature is the Ed25519 signature of data under the base64 public key.
bool VerifyUpgradeSignature(const QByteArray &data, const QByteArray &signature,
                            const QString &publicKeyBase64);

// Platform layer: a new program file written piece by piece beside path and put in its place
// atomically by commit(), which gives it path's permission bits. Without a commit it is
// removed again; path is untouched on every failure.
class ProgramFileReplacement {
public:
    explicit ProgramFileReplacement(const QString &path);
    ~ProgramFileReplacement();
    ProgramFileReplacement(const ProgramFileReplacement &) = delete;
    ProgramFileReplacement &operator=(const ProgramFileReplacement &) = delete;

    // Fails when path is no regular file or nothing can be created beside it.
    bool open(QString *error);
    bool write(const char *data, qint64 size);
    // What was written, mapped rather than read into memory; empty when it cannot be mapped.
    // Valid until commit() or destruction.
    QByteArray contents();
    bool commit(QString *error);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Checks for a newer version of the program in the background, asks, downloads, verifies the
// signature, replaces the program file and restarts it. Silent unless a newer version exists.
// No widgets: the questions go through UpgradeUi.
class TauAutoUpgrader : public QObject {
    Q_OBJECT
public:
    enum TVersionControl { byNumber, byDate };

    explicit TauAutoUpgrader(QObject *parent = nullptr);
    ~TauAutoUpgrader() override;

    TVersionControl VersionControl = byNumber;
    QString VersionNumber;
    QString InfoFileURL;

    // Starts a check on a worker thread and returns at once; does nothing while one runs.
    void CheckUpdate();

    bool isBusy() const;

    // Whether programs of this build replace their own file; set once by the program block
    // before any upgrader exists (off for the packaged program, whose file dpkg owns). When
    // off, a newer version is announced with the advice to update the package.
    static void setSelfUpdateAllowed(bool allowed);

    // Seams. Defaults: no dialogs (nothing is asked, so nothing installed), the key from
    // qelvaro.ini, this program's file, self-update as the build allows, and a detached start
    // of the new program followed by quitting this one.
    using RestartAction = std::function<bool(const QString &program, const QStringList &args)>;
    void setUi(std::unique_ptr<UpgradeUi> ui);
    void setPublicKey(const QString &base64);
    void setProgramFile(const QString &path);
    void setSelfUpdate(bool on);
    void setRestartAction(RestartAction action);
    // Bounds of the information file's fetch and of the download, in milliseconds.
    void setTimeouts(int infoConnectMs, int infoTotalMs, int downloadConnectMs,
                     int downloadStallMs);

signals:
    void checkFinished(UpgradeOutcome outcome);

private:
    // Runs on the window's thread what the worker handed over.
    Q_INVOKABLE void runDelivered();

    struct Private;
    std::unique_ptr<Private> d;
};
