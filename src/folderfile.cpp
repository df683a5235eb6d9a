#include "folderfile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <qt_windows.h>
#else
#include <cerrno>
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

} // namespace

bool openRegularFile(QFile *file, const QString &path, QString *error)
{
    const QString notRegular = QStringLiteral("%1 is not a regular file").arg(path);
#ifdef Q_OS_WIN
    const HANDLE handle
            = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                          GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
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
    const int fd = _open_osfhandle(intptr_t(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return fail(error, QStringLiteral("cannot open %1").arg(path));
    }
#else
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return fail(
                error,
                errno == ELOOP
                        ? notRegular
                        : QStringLiteral("cannot open %1: %2").arg(path, qt_error_string(errno)));
    }
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return fail(error, notRegular);
    }
#endif
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
#ifdef Q_OS_WIN
        _close(fd);
#else
        ::close(fd);
#endif
        return fail(error, QStringLiteral("cannot open %1: %2").arg(path, file->errorString()));
    }
    return true;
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

// Removes what stands at path, descending at most depth folders and removing at most *budget
// entries, so that nothing planted (a tree a thousand folders deep, a million files) can make it
// take long or overflow the stack. Links are removed as links: nothing outside is touched.
bool removeWithin(const QString &path, int depth, int *budget, QString *error)
{
    if (--*budget < 0)
        return fail(error, QStringLiteral("too many entries"));
    const QFileInfo entry(path);
    const bool link = entry.isSymbolicLink() || entry.isJunction();
    if (!link && !entry.exists())
        return true;
    if (!link && entry.isDir()) {
        if (depth == 0)
            return fail(error, QStringLiteral("too deep"));
        // A folder made read-only is still this user's to empty.
        QFile::setPermissions(path, entry.permissions() | QFile::ReadOwner | QFile::WriteOwner
                                            | QFile::ExeOwner);
        QDirIterator inside(path,
                            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (inside.hasNext()) {
            if (!removeWithin(inside.next(), depth - 1, budget, error))
                return false;
        }
        return QDir().rmdir(path) || fail(error, qt_error_string());
    }
    QFile file(path);
    if (file.remove())
        return true;
    // A link to a folder (on Windows) goes as a folder; a read-only file once it may be written.
    if ((link && QDir().rmdir(path))
        || (!link && QFile::setPermissions(path, entry.permissions() | QFile::WriteOwner)
            && file.remove()))
        return true;
    return fail(error, file.errorString());
}

} // namespace

bool removeEntry(const QString &path, QString *error)
{
    int budget = 1000;
    QString why;
    if (removeWithin(path, 16, &budget, &why))
        return true;
    // A folder that cannot be emptied still frees the name when it is moved aside.
    const QFileInfo entry(path);
    const QString aside = path + QStringLiteral(".removed-")
                          + QString::number(QRandomGenerator::global()->generate(), 16);
    if (entry.isDir() && !entry.isSymbolicLink() && !entry.isJunction()
        && QDir().rename(path, aside)) {
        fail(error, QStringLiteral("%1; moved aside as %2").arg(why, aside));
        return true;
    }
    return fail(error, why);
}
