/*
 * Replaces the running program's file on Linux for the updater. The new bytes are written to a
 * temporary file beside the program. That file gets the old file's owner and permission bits, is
 * synced, and is then renamed over the program. CanReplaceProgramFile makes the same checks
 * without writing. Both functions return false and put the system's error text in error on any
 * failure.
 */
#include "AutoUpgrader.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errorText(int error)
{
    // The return value is used, not buffer: this form of strerror_r may hand back a string of its
    // own without filling buffer.
    char buffer[256];
    return QString::fromLocal8Bit(strerror_r(error, buffer, sizeof buffer));
}

// The new file is made in the program's own folder so the final rename stays on one file
// system and is atomic.
QByteArray tempTemplate(const QString &path)
{
    const QFileInfo info(path);
    // For /opt/app/console this gives /opt/app/.console.upgrade-XXXXXX, a hidden name whose six
    // X's mkstemp replaces.
    return QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                             QStringLiteral(".upgrade-XXXXXX"));
}

bool statProgram(const QByteArray &path, struct stat *st, QString *error)
{
    if (::stat(path.constData(), st) != 0) {
        *error = errorText(errno);
        return false;
    }
    // A folder or any other file that is not regular is refused, reported with the text for
    // EISDIR.
    if (!S_ISREG(st->st_mode)) {
        *error = errorText(EISDIR);
        return false;
    }
    return true;
}

bool writeAll(int fd, const QByteArray &data)
{
    const char *p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        // A short write advances past what was written and loops; an interrupted write is retried,
        // and any other error fails.
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

bool CanReplaceProgramFile(const QString &path, QString *error)
{
    struct stat st;
    if (!statProgram(QFile::encodeName(path), &st, error))
        return false;
    // A probe file is created and removed at once, showing that the folder accepts new files.
    QByteArray temp = tempTemplate(path);
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        *error = errorText(errno);
        return false;
    }
    ::close(fd);
    ::unlink(temp.constData());
    return true;
}

bool ReplaceProgramFile(const QString &path, const QByteArray &data, QString *error)
{
    const QByteArray target = QFile::encodeName(path);
    struct stat st;
    if (!statProgram(target, &st, error))
        return false;
    QByteArray temp = tempTemplate(path);
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        *error = errorText(errno);
        return false;
    }
    // Same owner when allowed, and the old permission bits (the run bit above all), but never
    // set-id bits on a downloaded file.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // not the owner: the file stays ours
    }
    // The chain stops at the first call that fails, so errno still belongs to it. Masking with
    // 0777 drops the set-id and sticky bits.
    bool ok = ::fchmod(fd, st.st_mode & 0777) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    int failure = ok ? 0 : errno;
    // A close error counts only when everything before it succeeded, so the first failure's errno
    // is kept.
    if (::close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (ok && ::rename(temp.constData(), target.constData()) != 0) {
        ok = false;
        failure = errno;
    }
    // On any failure the temporary file is removed and the program file stays as it was.
    if (!ok) {
        ::unlink(temp.constData());
        *error = errorText(failure);
        return false;
    }
    // Syncing the folder makes the rename itself durable; errors here are ignored because the new
    // file is already in place.
    const int dir = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}
