#include "moduleimage.h"

#include "folderfile.h"
#include "servercontroller.h"

#ifndef Q_OS_WIN
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// Linux 6.3 asks memfd_create whether the file may be executed; older kernels refuse the flag.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif
#endif

namespace {

bool fail(QString *error, const QString &why)
{
    *error = why;
    return false;
}

#ifndef Q_OS_WIN
bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}
#endif

} // namespace

moduleImage::~moduleImage()
{
    close();
}

bool moduleImage::open(const QString &path, QString *error)
{
    close();
    this->path = path;
    if (!entryExists(path))
        return fail(error, QStringLiteral("%1 does not exist").arg(path));
    const QString tooLarge = QStringLiteral("%1 is larger than %2 bytes")
                                     .arg(path)
                                     .arg(serverController::maxFileSize);
#ifdef Q_OS_WIN
    if (!openRegularFile(&image, path, error))
        return false;
    if (image.size() > serverController::maxFileSize) {
        image.close();
        return fail(error, tooLarge);
    }
    return true;
#else
    QFile module;
    if (!openRegularFile(&module, path, error))
        return false;
    if (module.size() > serverController::maxFileSize)
        return fail(error, tooLarge);
    int copy = memfd_create("fix.exe", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (copy < 0 && errno == EINVAL)
        copy = memfd_create("fix.exe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy < 0)
        return fail(error,
                    QStringLiteral("cannot make a copy in memory: %1").arg(qt_error_string()));
    // The file may grow while it is read: what is copied is bounded as well.
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    qint64 copied = 0;
    qint64 got;
    while ((got = module.read(chunk.data(), chunk.size())) > 0) {
        copied += got;
        if (copied > serverController::maxFileSize) {
            ::close(copy);
            return fail(error, tooLarge);
        }
        if (!writeAll(copy, chunk.constData(), got)) {
            const QString why = qt_error_string();
            ::close(copy);
            return fail(error, QStringLiteral("cannot copy %1 into memory: %2").arg(path, why));
        }
    }
    if (got < 0) {
        ::close(copy);
        return fail(error, QStringLiteral("cannot read %1: %2").arg(path, module.errorString()));
    }
    // Sealed, the copy can change no more, not even through another descriptor of it.
    if (::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0
        || ::lseek(copy, 0, SEEK_SET) != 0) {
        const QString why = qt_error_string();
        ::close(copy);
        return fail(error, QStringLiteral("cannot seal the copy of %1: %2").arg(path, why));
    }
    // The process starts from a read-only descriptor that it inherits: its interpreter, for a
    // script, opens the copy again through it.
    startFd = ::open(QStringLiteral("/proc/self/fd/%1").arg(copy).toLatin1().constData(), O_RDONLY);
    if (startFd < 0 || !image.open(copy, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        const QString why = qt_error_string();
        ::close(copy);
        close();
        return fail(error, QStringLiteral("cannot open the copy of %1: %2").arg(path, why));
    }
    return true;
#endif
}

QString moduleImage::program() const
{
#ifdef Q_OS_WIN
    return path;
#else
    return QStringLiteral("/proc/self/fd/%1").arg(startFd);
#endif
}

void moduleImage::close()
{
    image.close();
#ifndef Q_OS_WIN
    if (startFd >= 0)
        ::close(startFd);
    startFd = -1;
#endif
}
