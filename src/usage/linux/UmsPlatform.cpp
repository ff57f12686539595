// Linux readings behind the usage reports' machine values.

#include "UnUmsAgent.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>

#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstring>
#include <memory>

std::optional<QString> UmsPlatform::CpuBrandString()
{
#if defined(__x86_64__) || defined(__i386__)
    // Leaves 0x80000002 to 0x80000004 each fill four registers, giving 48 bytes of brand text in
    // order.
    unsigned int regs[12] = {};
    for (unsigned int i = 0; i < 3; ++i) {
        // A processor without the brand leaves records none.
        if (!__get_cpuid(0x80000002u + i, &regs[i * 4], &regs[i * 4 + 1], &regs[i * 4 + 2],
                         &regs[i * 4 + 3]))
            return QString();
    }
    // One byte more than the registers and zeroed, so strlen stops even when all 48 bytes are
    // text; it also drops the padding NULs.
    char text[sizeof regs + 1] = {};
    std::memcpy(text, regs, sizeof regs);
    return QString::fromLatin1(text, qsizetype(std::strlen(text)));
#else
    // Other architectures give no value at all, while an x86 processor without the leaves gives an
    // empty string.
    return std::nullopt;
#endif
}

QString UmsPlatform::LocaleName()
{
    // glibc's order for the language of messages.
    for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // A variable set to an empty string counts as unset, so the next one is tried.
        const QString v = qEnvironmentVariable(var);
        if (!v.isEmpty())
            return v;
    }
    return {};
}

qint64 UmsPlatform::ProcessId()
{
    return qint64(::getpid());
}

qint64 UmsPlatform::ThreadId()
{
    return qint64(::gettid());
}

QString UmsPlatform::ProgramFilePath()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    // Before a QCoreApplication exists, the path comes from the kernel's link to the running
    // executable.
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

namespace {

// Guards storeFile and serializes every open of the store below.
QMutex storeLock;
QString storeFile; // empty: the default per-user file

std::unique_ptr<QSettings> openStore()
{
    if (!storeFile.isEmpty())
        return std::make_unique<QSettings>(storeFile, QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QStringLiteral("Qelvaro"), QStringLiteral("usage"));
}

const QString idKey = QStringLiteral("dskMetrics/ID");

} // namespace

void UmsPlatform::SetUserStoreFile(const QString &path)
{
    QMutexLocker lock(&storeLock);
    storeFile = path;
}

QString UmsPlatform::UserStoreFile()
{
    QMutexLocker lock(&storeLock);
    // Opens the store only to report which file it resolves to.
    return openStore()->fileName();
}

QString UmsPlatform::ReadUserId()
{
    QMutexLocker lock(&storeLock);
    // An empty string when no id has been stored.
    return openStore()->value(idKey).toString();
}

bool UmsPlatform::WriteUserId(const QString &id)
{
    QMutexLocker lock(&storeLock);
    auto s = openStore();
    s->setValue(idKey, id);
    // Writes now, so status() reports a failed write instead of leaving it for later.
    s->sync();
    return s->status() == QSettings::NoError;
}
