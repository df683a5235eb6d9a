#include "smalldisk.h"

#include <QDir>
#include <QProcess>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

QStringList &mounted()
{
    static QStringList paths;
    return paths;
}

// mount(8) and umount(8) with a bound; their message when they fail.
bool runTool(const QString &program, const QStringList &arguments, QString *errorString)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    const bool done = tool.waitForFinished(10000);
    if (done && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0)
        return true;
    if (errorString) {
        *errorString = program + u' ' + arguments.join(u' ') + QStringLiteral(": ")
                       + (done ? QString::fromLocal8Bit(tool.readAll()) : tool.errorString());
    }
    if (!done)
        tool.kill();
    return false;
}

} // namespace

bool smallDisk::mount(const QString &path, qint64 sizeBytes, QString *errorString)
{
    if (!QDir().mkpath(path)) {
        *errorString = QStringLiteral("cannot make ") + path;
        return false;
    }
    if (!runTool(QStringLiteral("mount"),
                 {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                  QStringLiteral("size=%1").arg(sizeBytes), QStringLiteral("smalldisk"), path},
                 errorString))
        return false;
    mounted().append(path);
    return true;
}

bool smallDisk::pin(const QString &path, QString *errorString)
{
    if (!runTool(QStringLiteral("mount"), {QStringLiteral("--bind"), path, path}, errorString))
        return false;
    mounted().append(path);
    return true;
}

bool smallDisk::fill(const QString &folder, qint64 leaveBytes)
{
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/filler"));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return false;
    const std::vector<char> block(64 * 1024, 'f');
    for (;;) {
        const ssize_t written = ::write(fd, block.data(), block.size());
        if (written < 0 && errno == ENOSPC)
            break;
        if (written < 0 && errno != EINTR) {
            ::close(fd);
            return false;
        }
    }
    // Give back whole pages until leaveBytes are free.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const off_t pages = (leaveBytes + pageSize - 1) / pageSize;
    const off_t kept = size / pageSize > pages ? (size / pageSize - pages) * pageSize : 0;
    const bool ok = (leaveBytes == 0 || ::ftruncate(fd, kept) == 0) && ::close(fd) == 0;
    return ok && freeBytes(folder) <= qMax(leaveBytes, qint64(0)) + pageSize;
}

qint64 smallDisk::freeBytes(const QString &folder)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return -1;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

void smallDisk::unmountAll()
{
    while (!mounted().isEmpty()) {
        const QString path = mounted().takeLast();
        QString error;
        if (!runTool(QStringLiteral("umount"), {path}, &error))
            runTool(QStringLiteral("umount"), {QStringLiteral("-l"), path}, nullptr);
    }
}

void restartInMountNamespace(char *argv[])
{
    static const char marker[] = "MV_MOUNT_NAMESPACE";
    if (qEnvironmentVariableIsSet(marker))
        return;
    ::setenv(marker, "1", 1);
    std::vector<char *> command;
    char unshare[] = "unshare";
    char mountNamespace[] = "--mount";
    char userNamespace[] = "--user";
    char mapRoot[] = "--map-root-user";
    char end[] = "--";
    command.push_back(unshare);
    command.push_back(mountNamespace);
    if (::geteuid() != 0) {
        command.push_back(userNamespace);
        command.push_back(mapRoot);
    }
    command.push_back(end);
    for (char **arg = argv; *arg; ++arg)
        command.push_back(*arg);
    command.push_back(nullptr);
    ::execvp(command.front(), command.data());
    std::fprintf(stderr, "cannot start unshare for a mount namespace of its own: %s\n",
                 std::strerror(errno));
    std::exit(1);
}
