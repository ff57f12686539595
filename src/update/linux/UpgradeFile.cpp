/*
 * Implements ProgramFileReplacement on POSIX. open() creates a hidden temporary file with mkstemp
 * in the program's folder, and write() appends to it in full. contents() maps the written bytes
 * read-only for signature checking. commit() copies the owner and the permission bits minus
 * set-id, syncs, and renames over the program. Every failure and the destructor close and unlink
 * the temporary file, so the program file is left as it was.
 */
#include "AutoUpgrader.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

QString errorText(int error)
{
    char buffer[256];
    return QString::fromLocal8Bit(strerror_r(error, buffer, sizeof buffer));
}

// The new file is made in the program's own folder so the final rename stays on one file
// system and is atomic.
QByteArray tempTemplate(const QString &path)
{
    const QFileInfo info(path);
    // For "/opt/app/prog" the template is "/opt/app/.prog.upgrade-XXXXXX", and mkstemp replaces
    // the X's in place within temp's own buffer.
    return QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                             QStringLiteral(".upgrade-XXXXXX"));
}

bool statProgram(const QByteArray &path, struct stat *st, QString *error)
{
    if (::stat(path.constData(), st) != 0) {
        *error = errorText(errno);
        return false;
    }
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
        // write() may store fewer bytes than asked; the loop moves past what was written and
        // retries after a signal interrupts it.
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

struct ProgramFileReplacement::Private {
    QString path;
    QByteArray temp; // the file's name once open
    int fd = -1;
    qint64 size = 0;
    bool failed = false;
    void *map = nullptr;
    size_t mapped = 0;

    void unmap()
    {
        if (map)
            ::munmap(map, mapped);
        map = nullptr;
        mapped = 0;
    }
    void discard()
    {
        unmap();
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temp.constData());
        }
        fd = -1;
    }
};

ProgramFileReplacement::ProgramFileReplacement(const QString &path) : d(std::make_unique<Private>())
{
    d->path = path;
}

ProgramFileReplacement::~ProgramFileReplacement()
{
    d->discard();
}

bool ProgramFileReplacement::open(QString *error)
{
    d->discard();
    struct stat st;
    if (!statProgram(QFile::encodeName(d->path), &st, error))
        return false;
    d->temp = tempTemplate(d->path);
    d->fd = ::mkstemp(d->temp.data());
    if (d->fd < 0) {
        *error = errorText(errno);
        return false;
    }
    d->size = 0;
    d->failed = false;
    return true;
}

bool ProgramFileReplacement::write(const char *data, qint64 size)
{
    // Once mapped, further writes are refused, so the mapping always covers the whole file; after
    // one failed write every later write fails too.
    if (d->fd < 0 || d->failed || d->map)
        return false;
    d->failed = !writeAll(d->fd, QByteArray::fromRawData(data, qsizetype(size)));
    if (!d->failed)
        d->size += size;
    return !d->failed;
}

QByteArray ProgramFileReplacement::contents()
{
    // A zero-size file returns empty here, because mmap of length zero would fail.
    if (d->fd < 0 || d->failed || d->size == 0)
        return {};
    if (!d->map) {
        // Nothing is copied: the returned array points into the mapping and is valid until unmap()
        // runs in commit() or discard().
        void *m = ::mmap(nullptr, size_t(d->size), PROT_READ, MAP_SHARED, d->fd, 0);
        if (m == MAP_FAILED)
            return {};
        d->map = m;
        d->mapped = size_t(d->size);
    }
    return QByteArray::fromRawData(static_cast<const char *>(d->map), qsizetype(d->mapped));
}

bool ProgramFileReplacement::commit(QString *error)
{
    d->unmap();
    if (d->fd < 0 || d->failed) {
        *error = errorText(d->fd < 0 ? EBADF : EIO);
        d->discard();
        return false;
    }
    const QByteArray target = QFile::encodeName(d->path);
    struct stat st;
    // The target is checked again at commit time, because it may have changed since open().
    if (!statProgram(target, &st, error)) {
        d->discard();
        return false;
    }
    // Same owner when allowed, and the old permission bits (the run bit above all), but never
    // set-id bits on a downloaded file.
    if (::fchown(d->fd, st.st_uid, st.st_gid) != 0) {
        // not the owner: the file stays ours
    }
    // Masking with 0777 keeps the run bits but drops the setuid, setgid and sticky bits; fsync
    // makes the data durable before the rename can expose it.
    bool ok = ::fchmod(d->fd, st.st_mode & 0777) == 0 && ::fsync(d->fd) == 0;
    int failure = ok ? 0 : errno;
    // fd is taken out of d first, so the destructor's discard() neither closes it again nor
    // unlinks the temporary file after the code below has dealt with it.
    const int fd = std::exchange(d->fd, -1);
    if (::close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (ok && ::rename(d->temp.constData(), target.constData()) != 0) {
        ok = false;
        failure = errno;
    }
    if (!ok) {
        ::unlink(d->temp.constData());
        *error = errorText(failure);
        return false;
    }
    // Syncing the folder makes the rename itself durable; failing to open it does not undo an
    // install that already succeeded.
    const int dir = ::open(QFile::encodeName(QFileInfo(d->path).absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}
