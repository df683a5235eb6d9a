#include "savefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#include <vector>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// The new bytes go into a file of their own, made for them alone under a new random name beside
// the final one (never one that stood there before, nor a link), and written, flushed to the disk
// and checked through the handle. Only then does that file take the final name, by a rename,
// which replaces whatever stands there as itself: a link planted under the name is replaced,
// never written through.

namespace {

QString temporaryName(const QString &fileName)
{
    return QLatin1Char('.') + fileName + QStringLiteral(".new-")
           + QString::number(QRandomGenerator::global()->generate64(), 16);
}

bool fail(QString *errorString, const QString &why)
{
    if (errorString)
        *errorString = why.isEmpty() ? QStringLiteral("the file could not be written") : why;
    return false;
}

} // namespace

#ifdef Q_OS_WIN
bool saveFile(const QString &path, const QByteArray &data, QString *errorString)
{
    const QFileInfo info(path);
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (int attempt = 0; handle == INVALID_HANDLE_VALUE && attempt < 8; ++attempt) {
        const QString temporary
                = QDir::toNativeSeparators(info.path() + u'/' + temporaryName(info.fileName()));
        // Made here and now, shared with nobody while it is held.
        handle = CreateFileW(reinterpret_cast<const wchar_t *>(temporary.utf16()),
                             GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            return fail(errorString, qt_error_string(int(GetLastError())));
    }
    if (handle == INVALID_HANDLE_VALUE)
        return fail(errorString, qt_error_string(int(GetLastError())));
    bool saved = true;
    for (qint64 written = 0; saved && written < data.size();) {
        DWORD count = 0;
        saved = WriteFile(handle, data.constData() + written,
                          DWORD(qMin<qint64>(data.size() - written, 1 << 20)), &count, nullptr)
                && count > 0;
        written += count;
    }
    saved = saved && FlushFileBuffers(handle);
    if (saved) {
        // Renamed through the handle, so that what takes the name is the file written.
        const std::wstring target
                = QDir::toNativeSeparators(info.absoluteFilePath()).toStdWString();
        std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
        auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
        rename->ReplaceIfExists = TRUE;
        rename->RootDirectory = nullptr;
        rename->FileNameLength = DWORD(target.size() * sizeof(wchar_t));
        memcpy(rename->FileName, target.data(), target.size() * sizeof(wchar_t));
        saved = SetFileInformationByHandle(handle, FileRenameInfo, rename, DWORD(buffer.size()));
    }
    const DWORD code = GetLastError();
    if (!saved) {
        FILE_DISPOSITION_INFO disposition = {TRUE};
        SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
    }
    CloseHandle(handle);
    return saved || fail(errorString, qt_error_string(int(code)));
}
#else
bool saveFile(const QString &path, const QByteArray &data, QString *errorString)
{
    const QFileInfo info(path);
    const int folder = ::open(QFile::encodeName(info.path()).constData(),
                              O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (folder < 0)
        return fail(errorString, qt_error_string(errno));
    const QByteArray name = QFile::encodeName(info.fileName());
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        temporary = QFile::encodeName(temporaryName(info.fileName()));
        fd = ::openat(folder, temporary.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const QString why = qt_error_string(errno);
        ::close(folder);
        return fail(errorString, why);
    }
    // A file replaced keeps its mode; a new one has the umask's, as the open made it.
    struct stat old;
    int code = 0;
    const auto check = [&code](bool done) {
        if (!done && code == 0)
            code = errno ? errno : EIO;
        return done && code == 0;
    };
    check(::fstatat(folder, name.constData(), &old, AT_SYMLINK_NOFOLLOW) != 0
          || !S_ISREG(old.st_mode) || ::fchmod(fd, old.st_mode & 0777) == 0);
    // A write that fills the disk returns what it wrote without a reason; the next one gives it.
    for (qint64 written = 0; code == 0 && written < data.size();) {
        const ssize_t count
                = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (count < 0 && errno == EINTR)
            continue;
        if (check(count > 0))
            written += count;
    }
    check(code == 0 && ::fsync(fd) == 0);
    check(::close(fd) == 0);
    if (check(code == 0 && ::renameat(folder, temporary.constData(), folder, name.constData()) == 0))
        ::fsync(folder); // the new name on the disk too
    else
        ::unlinkat(folder, temporary.constData(), 0);
    ::close(folder);
    return code == 0 || fail(errorString, qt_error_string(code));
}
#endif
