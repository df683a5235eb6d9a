#include "moduleimage.h"

#include "folderfile.h"
#include "servercontroller.h"

#include <QDir>
#include <QProcess>

#ifdef Q_OS_WIN
#include <QTemporaryDir>

#include <io.h>
#include <qt_windows.h>
#else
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

#ifdef Q_OS_WIN
// The file an open handle stands for, whatever its names: its volume and its index there.
bool identify(HANDLE handle, quint64 *volume, quint64 *index)
{
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information))
        return false;
    *volume = information.dwVolumeSerialNumber;
    *index = (quint64(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

// The process's first debug event, which stops it before any code of its image has run, and
// holds the file it maps as that image: whether that is the file held. The debugger lets go of
// the process either way; one that is not the held image is terminated first.
bool isHeldImage(QProcess *process, HANDLE held, QString *error)
{
    quint64 heldVolume = 0, heldIndex = 0, volume = 0, index = 1;
    bool same = false;
    DEBUG_EVENT event;
    if (!WaitForDebugEvent(&event, 10000) || event.dwDebugEventCode != CREATE_PROCESS_DEBUG_EVENT) {
        *error = QStringLiteral("the module's process did not report its image");
        process->kill();
    } else {
        const HANDLE mapped = event.u.CreateProcessInfo.hFile;
        same = mapped && identify(held, &heldVolume, &heldIndex)
               && identify(mapped, &volume, &index) && volume == heldVolume && index == heldIndex;
        if (mapped)
            CloseHandle(mapped);
        if (!same) {
            *error = QStringLiteral("the module's process maps another file than the one checked");
            TerminateProcess(event.u.CreateProcessInfo.hProcess, 1);
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
    }
    DebugSetProcessKillOnExit(FALSE);
    DebugActiveProcessStop(DWORD(process->processId()));
    if (!same)
        process->waitForFinished(5000);
    return same;
}
#else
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

int newCopy()
{
    const int copy = memfd_create("fix.exe", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (copy < 0 && errno == EINVAL)
        return memfd_create("fix.exe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    return copy;
}
#endif

QString tooLarge(const QString &path)
{
    return QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(serverController::maxFileSize);
}

} // namespace

moduleImage::~moduleImage()
{
    close();
#ifdef Q_OS_WIN
    // Gone once the module has ended; one that still runs keeps its file, in the temporary
    // folder.
    if (!ownFolder.isEmpty())
        removeEntry(ownFolder);
#endif
}

bool moduleImage::open(const QString &path, QString *error)
{
    close();
    this->path = path;
    if (!entryExists(path))
        return fail(error, QStringLiteral("%1 does not exist").arg(path));
#ifdef Q_OS_WIN
    // From the first folder below the root down to the module's own.
    QStringList chain;
    for (QDir dir = QFileInfo(path).absoluteDir(); !dir.isRoot();) {
        chain.prepend(QDir::toNativeSeparators(dir.absolutePath()));
        if (!dir.cdUp())
            break;
    }
    for (const QString &folder : qAsConst(chain)) {
        const HANDLE handle = CreateFileW(
                reinterpret_cast<const wchar_t *>(folder.utf16()), FILE_LIST_DIRECTORY,
                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const QString why = qt_error_string(int(GetLastError()));
            close();
            return fail(error, QStringLiteral("cannot hold %1: %2").arg(folder, why));
        }
        folders.append(handle);
        // A junction or a link (a name surrogate) would name another folder than the one held;
        // other reparse points (a file server's deduplication, cloud files) do not.
        FILE_ATTRIBUTE_TAG_INFO information;
        if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &information,
                                          sizeof information)
            || (information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0
            || ((information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                && IsReparseTagNameSurrogate(information.ReparseTag))) {
            close();
            return fail(error, QStringLiteral("%1 is a link, not a folder").arg(folder));
        }
    }
    if (!openRegularFile(&image, path, error)) {
        close();
        return false;
    }
    if (image.size() > serverController::maxFileSize) {
        close();
        return fail(error, tooLarge(path));
    }
    return true;
#else
    QFile module;
    if (!openRegularFile(&module, path, error))
        return false;
    if (module.size() > serverController::maxFileSize)
        return fail(error, tooLarge(path));
    const int copy = newCopy();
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
            return fail(error, tooLarge(path));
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
    return seal(copy, error);
#endif
}

bool moduleImage::open(const QByteArray &module, QString *error)
{
    close();
    path = QStringLiteral("the downloaded module");
    if (module.size() > serverController::maxFileSize)
        return fail(error, tooLarge(path));
#ifdef Q_OS_WIN
    // In a folder made anew under a name of its own, where the module also writes its version
    // file. What anyone might do to the file before it is held again shows in the check, which
    // reads it through the held handle.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/marbleVault-XXXXXX"));
    folder.setAutoRemove(false);
    if (!folder.isValid())
        return fail(
                error,
                QStringLiteral("cannot make a folder for the module: %1").arg(folder.errorString()));
    ownFolder = folder.path();
    QFile file(folder.filePath(QStringLiteral("fix.exe")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(module) != module.size()
        || !file.flush())
        return fail(error,
                    QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
    file.close();
    return open(file.fileName(), error);
#else
    const int copy = newCopy();
    if (copy < 0)
        return fail(error,
                    QStringLiteral("cannot make a copy in memory: %1").arg(qt_error_string()));
    if (!writeAll(copy, module.constData(), module.size())) {
        const QString why = qt_error_string();
        ::close(copy);
        return fail(error, QStringLiteral("cannot copy %1 into memory: %2").arg(path, why));
    }
    return seal(copy, error);
#endif
}

#ifndef Q_OS_WIN
bool moduleImage::seal(int copy, QString *error)
{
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
}
#endif

bool moduleImage::start(QProcess *process, QString *error)
{
#ifdef Q_OS_WIN
    process->setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *arguments) {
        arguments->flags |= DEBUG_ONLY_THIS_PROCESS;
    });
    process->start(path, QStringList(), QIODevice::ReadWrite);
    if (process->state() == QProcess::NotRunning)
        return true;
    return isHeldImage(process, HANDLE(_get_osfhandle(image.handle())), error);
#else
    Q_UNUSED(error);
    process->start(QStringLiteral("/proc/self/fd/%1").arg(startFd), QStringList(),
                   QIODevice::ReadWrite);
    return true;
#endif
}

void moduleImage::close()
{
    image.close();
#ifdef Q_OS_WIN
    for (void *folder : qAsConst(folders))
        CloseHandle(folder);
    folders.clear();
#else
    if (startFd >= 0)
        ::close(startFd);
    startFd = -1;
#endif
}
