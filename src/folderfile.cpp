#include "folderfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <qt_windows.h>
#else
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

bool fail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return false;
}

// Opens path into file with mode, read-only or for appending (making the file when it is
// missing), only when it is a regular file: the open never blocks (a FIFO) and never follows a
// link (on Windows: a reparse point), and what was opened is checked, not what the name showed.
bool openRegular(QFile *file, const QString &path, QIODevice::OpenMode mode, QString *error)
{
    const bool append = mode.testFlag(QIODevice::Append);
    const QString notRegular = QStringLiteral("%1 is not a regular file").arg(path);
#ifdef Q_OS_WIN
    // Read, it is shared for reading only; appended to, for reading and writing, as QFile shares
    // it: another launcher may log at once.
    const HANDLE handle
            = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                          append ? FILE_APPEND_DATA | FILE_READ_ATTRIBUTES : GENERIC_READ,
                          append ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ, nullptr,
                          append ? OPEN_ALWAYS : OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // A folder cannot be opened as a file at all.
        const DWORD code = GetLastError();
        return fail(error, code == ERROR_ACCESS_DENIED && QFileInfo(path).isDir()
                                   ? notRegular
                                   : QStringLiteral("cannot open %1: %2")
                                             .arg(path, qt_error_string(int(code))));
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information)
        || (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
                   != 0) {
        CloseHandle(handle);
        return fail(error, notRegular);
    }
    const int fd = _open_osfhandle(intptr_t(handle),
                                   (append ? _O_WRONLY | _O_APPEND : _O_RDONLY) | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return fail(error, QStringLiteral("cannot open %1").arg(path));
    }
#else
    // A FIFO opened for writing without a reader fails at once (ENXIO) instead of blocking.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          (append ? O_WRONLY | O_APPEND | O_CREAT : O_RDONLY) | O_NOFOLLOW
                                  | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          0666);
    if (fd < 0) {
        return fail(
                error,
                errno == ELOOP || errno == ENXIO
                        ? notRegular
                        : QStringLiteral("cannot open %1: %2").arg(path, qt_error_string(errno)));
    }
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return fail(error, notRegular);
    }
#endif
    if (!file->open(fd, mode, QFileDevice::AutoCloseHandle)) {
#ifdef Q_OS_WIN
        _close(fd);
#else
        ::close(fd);
#endif
        return fail(error, QStringLiteral("cannot open %1: %2").arg(path, file->errorString()));
    }
    return true;
}

} // namespace

bool openRegularFile(QFile *file, const QString &path, QString *error)
{
    return openRegular(file, path, QIODevice::ReadOnly, error);
}

bool openRegularFileForAppend(QFile *file, const QString &path, QString *error)
{
    return openRegular(file, path, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                       error);
}

bool entryExists(const QString &path)
{
    const QFileInfo entry(path);
    return entry.exists() || entry.isSymbolicLink();
}

bool isRegularFile(const QString &path)
{
    const QFileInfo entry(path);
    return entry.isFile() && !entry.isSymbolicLink() && !entry.isJunction();
}

namespace {

// Removal goes entry by entry through what it holds, never through a name that another process
// could point elsewhere meanwhile: each folder is opened as itself (never through a link) and
// held while it is emptied, and what stands in it is removed as what it is, a link as a link. It
// descends at most depth folders and removes at most *budget entries, so that nothing planted (a
// tree a thousand folders deep, a million files) can make it take long or overflow the stack.
#ifdef Q_OS_WIN
const wchar_t *nativePath(const QString &path)
{
    return reinterpret_cast<const wchar_t *>(path.utf16());
}

// The names in the folder held by handle, read through that handle: at most limit + 1 of them.
bool listFolder(HANDLE folder, int limit, QStringList *names, QString *error)
{
    alignas(8) char buffer[16 * 1024];
    FILE_INFO_BY_HANDLE_CLASS which = FileIdBothDirectoryRestartInfo;
    while (names->size() <= limit) {
        if (!GetFileInformationByHandleEx(folder, which, buffer, sizeof buffer)) {
            const DWORD code = GetLastError();
            return code == ERROR_NO_MORE_FILES || fail(error, qt_error_string(int(code)));
        }
        which = FileIdBothDirectoryInfo;
        for (const char *at = buffer;;) {
            const auto *entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(at);
            const QString name = QString::fromWCharArray(
                    entry->FileName, int(entry->FileNameLength / sizeof(WCHAR)));
            if (name != QLatin1String(".") && name != QLatin1String(".."))
                names->append(name);
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
    return true;
}

bool removeWithin(const QString &path, int depth, int *budget, QString *error)
{
    if (--*budget < 0)
        return fail(error, QStringLiteral("too many entries"));
    // Held without sharing its deletion: nobody renames or deletes it, nor the folders above it,
    // while it is held. A reparse point is opened as itself. A folder's entries are read through
    // the handle.
    const HANDLE handle = CreateFileW(
            nativePath(QDir::toNativeSeparators(path)),
            DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
               || fail(error, qt_error_string(int(code)));
    }
    FILE_BASIC_INFO basic = {};
    bool removed = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic);
    DWORD code = removed ? ERROR_SUCCESS : GetLastError();
    const DWORD kind
            = basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    if (removed && kind == FILE_ATTRIBUTE_DIRECTORY) {
        QStringList names;
        removed = depth > 0 || fail(error, QStringLiteral("too deep"));
        removed = removed && listFolder(handle, *budget, &names, error);
        removed = removed
                  && (names.size() <= *budget || fail(error, QStringLiteral("too many entries")));
        for (int i = 0; removed && i < names.size(); ++i)
            removed = removeWithin(path + u'/' + names.at(i), depth - 1, budget, error);
        if (!removed) {
            CloseHandle(handle);
            return false;
        }
    }
    // A read-only file or folder is still this user's to delete.
    if (removed && (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        basic.FileAttributes &= ~DWORD(FILE_ATTRIBUTE_READONLY);
        if (basic.FileAttributes == 0)
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition = {TRUE};
    removed = removed
              && SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                            sizeof disposition);
    if (!removed && code == ERROR_SUCCESS)
        code = GetLastError();
    CloseHandle(handle);
    return removed || fail(error, qt_error_string(int(code)));
}
#else
QString systemError()
{
    return qt_error_string(errno);
}

// Opens the folder name in parent as itself, never through a link. One its owner made
// unreadable is held by a path handle first and made readable on that handle (through its
// /proc name, which is the held folder itself), then opened through it.
int openFolderAt(int parent, const char *name)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
    const int fd = ::openat(parent, name, flags | O_NOFOLLOW);
    if (fd >= 0 || errno != EACCES)
        return fd;
    const int held = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0)
        return -1;
    struct stat status;
    int opened = -1;
    if (::fstat(held, &status) == 0
        && ::chmod(("/proc/self/fd/" + QByteArray::number(held)).constData(),
                   (status.st_mode & 07777) | S_IRWXU)
                   == 0)
        opened = ::openat(held, ".", flags);
    const int code = errno;
    ::close(held);
    errno = code;
    return opened;
}

bool removeAt(int parent, const char *name, int depth, int *budget, QString *error);

// Removes everything in the folder name of parent, round after round until a listing finds it
// empty: what another process adds meanwhile goes too, within the budget.
bool emptyFolderAt(int parent, const char *name, int depth, int *budget, QString *error)
{
    if (depth == 0)
        return fail(error, QStringLiteral("too deep"));
    const int fd = openFolderAt(parent, name);
    if (fd < 0) {
        // No folder there any more: what stands there now goes as what it is.
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP || fail(error, systemError());
    }
    struct stat status;
    // A folder made read-only is still this user's to empty.
    if (::fstat(fd, &status) != 0
        || ((status.st_mode & S_IRWXU) != S_IRWXU
            && ::fchmod(fd, (status.st_mode & 07777) | S_IRWXU) != 0)) {
        const QString why = systemError();
        ::close(fd);
        return fail(error, why);
    }
    DIR *folder = ::fdopendir(fd);
    if (!folder) {
        const QString why = systemError();
        ::close(fd);
        return fail(error, why);
    }
    bool emptied = true;
    for (;;) {
        QByteArrayList names;
        ::rewinddir(folder);
        while (const dirent *entry = ::readdir(folder)) {
            if (qstrcmp(entry->d_name, ".") != 0 && qstrcmp(entry->d_name, "..") != 0)
                names.append(entry->d_name);
            if (names.size() > *budget)
                break;
        }
        if (names.isEmpty())
            break;
        emptied = names.size() <= *budget || fail(error, QStringLiteral("too many entries"));
        for (int i = 0; emptied && i < names.size(); ++i)
            emptied = removeAt(::dirfd(folder), names.at(i).constData(), depth - 1, budget, error);
        if (!emptied)
            break;
    }
    ::closedir(folder);
    return emptied;
}

bool removeAt(int parent, const char *name, int depth, int *budget, QString *error)
{
    if (--*budget < 0)
        return fail(error, QStringLiteral("too many entries"));
    struct stat status;
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || fail(error, systemError());
    const bool folder = S_ISDIR(status.st_mode);
    if (folder && !emptyFolderAt(parent, name, depth, budget, error))
        return false;
    if (::unlinkat(parent, name, folder ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT)
        return true;
    // Something else was put in its place meanwhile (a link for the folder, a folder for the
    // file, a folder that is not empty): it goes as what it is.
    if (errno == (folder ? ENOTDIR : EISDIR) || (folder && (errno == ENOTEMPTY || errno == EEXIST)))
        return removeAt(parent, name, depth, budget, error);
    return fail(error, systemError());
}
#endif

} // namespace

bool removeEntry(const QString &path, QString *error)
{
    int budget = 1000;
    QString why;
    const QString aside = path + QStringLiteral(".removed-")
                          + QString::number(QRandomGenerator::global()->generate(), 16);
#ifdef Q_OS_WIN
    if (removeWithin(path, 16, &budget, &why))
        return true;
    // A folder that cannot be emptied still frees the name when it is moved aside.
    const QFileInfo entry(path);
    const bool movedAside = entry.isDir() && !entry.isSymbolicLink() && !entry.isJunction()
                            && QDir().rename(path, aside);
#else
    // The folder that holds path is the launcher's own (the module folder, its data folder).
    const QFileInfo entry(path);
    const int parent = ::open(QFile::encodeName(entry.path()).constData(),
                              O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (parent < 0)
        return errno == ENOENT || fail(error, systemError());
    const QByteArray name = QFile::encodeName(entry.fileName());
    if (removeAt(parent, name.constData(), 16, &budget, &why)) {
        ::close(parent);
        return true;
    }
    // A folder that cannot be emptied still frees the name when it is moved aside; the move
    // takes the entry itself, whatever stands there by then.
    struct stat status;
    const bool movedAside
            = ::fstatat(parent, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0
              && S_ISDIR(status.st_mode)
              && ::renameat(parent, name.constData(), parent,
                            QFile::encodeName(QFileInfo(aside).fileName()).constData())
                         == 0;
    ::close(parent);
#endif
    if (movedAside) {
        fail(error, QStringLiteral("%1; moved aside as %2").arg(why, aside));
        return true;
    }
    return fail(error, why);
}
