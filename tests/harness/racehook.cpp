// A pupil's swap made at the very call of the launcher it races, so that it happens at that
// moment on any machine, however loaded: loaded into the launcher with LD_PRELOAD, this library
// sits between the launcher and the C library's calls that delete a file, close one or open one,
// and when the call it waits for has been made, performs the swap before the launcher's next
// step.
//
//   MV_RACE_MODE MV_RACE_PATH MV_RACE_PROGRAM MV_RACE_REPORT
//
// PATH is what the swap is about, as it stands when the launcher starts (taken by its device and
// inode, so that another file of the same name does not count); PROGRAM is what takes its place.
// Once PATH has been closed after a read (the check has read it):
//   rename    write PROGRAM's bytes beside PATH and rename them over PATH
//   inplace   write PROGRAM's bytes into PATH itself, truncating it (same file, new bytes)
//   recreate  delete PATH and make it anew with PROGRAM's bytes
//   link      rename a symbolic link to PROGRAM over PATH
//   aged      set PATH's modification time to PROGRAM milliseconds ago: a lock another
//             workstation wrote that long before the launcher looks at it, however long the
//             launcher took to come to it
// Racing the upkeep, PROGRAM being where a link points (the user's own files):
//   folderlink  PATH is a planted folder: once the launcher has deleted an entry in it,
//               exchange it, in one step, for a link to PROGRAM (the folder moves to
//               PROGRAM.swap)
//   savelink    once PATH is deleted, put a link to PROGRAM in its place, before the launcher
//               saves its download there
// Watching, with nothing swapped (PROGRAM unused):
//   busy        PATH is the lock of a turn another launcher holds: once this launcher's
//               exclusive create of it (O_CREAT | O_EXCL) has failed because it stands there,
//               REPORT says "seen", so that the test knows this launcher has found the turn taken
// The swap is made once. REPORT then holds "swapped" ("seen" for busy), or why the swap failed;
// without the call it waits for, REPORT is left as it was. The variables and LD_PRELOAD are
// taken out of the environment when the library loads, so the programs the launcher starts run
// without it.

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

enum class Trigger { None, ClosedAfterRead, EntryDeletedInside, Deleted, CreateRefused };

// Plain data only: the C library may call in before any constructor of this library has run.
const char *mode = "";
const char *path = "";
const char *program = "";
const char *report = "";
Trigger trigger = Trigger::None;
dev_t device = 0;
ino_t inode = 0;
std::atomic<bool> armed{false};

int (*realClose)(int) = nullptr;
int (*realOpen)(const char *, int, ...) = nullptr;
int (*realOpen64)(const char *, int, ...) = nullptr;
int (*realUnlink)(const char *) = nullptr;
int (*realUnlinkat)(int, const char *, int) = nullptr;
int (*realRmdir)(const char *) = nullptr;

template<typename Function>
Function *next(Function *&function, const char *name)
{
    if (!function)
        function = reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
    return function;
}

const char *take(const char *name)
{
    const char *value = getenv(name);
    const char *taken = strdup(value ? value : "");
    unsetenv(name);
    return taken;
}

bool isPath(const struct stat &status)
{
    return status.st_dev == device && status.st_ino == inode;
}

std::string readAll(const std::string &file)
{
    std::string data;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return data;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        data.append(buffer, size_t(got));
    next(realClose, "close")(fd);
    return data;
}

bool writeFile(const std::string &file, const std::string &data, int flags)
{
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC | flags, 0755);
    if (fd < 0)
        return false;
    bool written = true;
    for (size_t done = 0; written && done < data.size();) {
        const ssize_t wrote = write(fd, data.data() + done, data.size() - done);
        written = wrote > 0;
        done += written ? size_t(wrote) : 0;
    }
    return next(realClose, "close")(fd) == 0 && written;
}

bool swap()
{
    const std::string aside = path + std::string(".swap");
    const std::string mode = ::mode;
    if (mode == "rename")
        return writeFile(aside, readAll(program), O_CREAT | O_TRUNC)
               && rename(aside.c_str(), path) == 0;
    if (mode == "inplace")
        return writeFile(path, readAll(program), O_TRUNC);
    if (mode == "recreate")
        return next(realUnlink, "unlink")(path) == 0
               && writeFile(path, readAll(program), O_CREAT | O_EXCL);
    if (mode == "link")
        return symlink(program, aside.c_str()) == 0 && rename(aside.c_str(), path) == 0;
    if (mode == "folderlink") {
        const std::string link = program + std::string(".swap");
        return symlink(program, link.c_str()) == 0
               && renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, path, RENAME_EXCHANGE) == 0;
    }
    if (mode == "savelink")
        return symlink(program, path) == 0;
    if (mode == "busy")
        return true;
    if (mode == "aged") {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const long long at = now.tv_sec * 1000LL + now.tv_nsec / 1000000 - atoll(program);
        const timespec times[2] = {{time_t(at / 1000), long(at % 1000) * 1000000},
                                   {time_t(at / 1000), long(at % 1000) * 1000000}};
        return utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0;
    }
    errno = EINVAL;
    return false;
}

// Called when the awaited call has returned: swaps once, keeping the call's errno.
void fire()
{
    if (!armed.exchange(false))
        return;
    const int code = errno;
    const bool swapped = swap();
    const std::string outcome = !swapped ? "failed: " + std::string(strerror(errno)) + '\n'
                                : trigger == Trigger::CreateRefused ? "seen\n"
                                                                    : "swapped\n";
    writeFile(report, outcome, O_CREAT | O_TRUNC);
    errno = code;
}

// What a deletion of name in folder is about, looked at before it is made.
struct Deletion
{
    bool inside = false; // an entry of PATH (a folder)
    bool itself = false; // PATH itself
};

Deletion lookAt(int folder, const char *name)
{
    Deletion deletion;
    if (!armed.load() || !name)
        return deletion;
    struct stat status;
    if (trigger == Trigger::Deleted)
        deletion.itself
                = fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && isPath(status);
    if (trigger == Trigger::EntryDeletedInside) {
        const char *slash = strrchr(name, '/');
        const std::string parent = slash ? std::string(name, size_t(slash - name) + 1) : ".";
        deletion.inside = fstatat(folder, parent.c_str(), &status, 0) == 0 && isPath(status);
    }
    return deletion;
}

int deleted(const Deletion &deletion, int result)
{
    if (result == 0 && (deletion.inside || deletion.itself))
        fire();
    return result;
}

__attribute__((constructor)) void arm()
{
    mode = take("MV_RACE_MODE");
    path = take("MV_RACE_PATH");
    program = take("MV_RACE_PROGRAM");
    report = take("MV_RACE_REPORT");
    unsetenv("LD_PRELOAD");
    if (!*mode || !*report)
        return;
    if (strcmp(mode, "folderlink") == 0)
        trigger = Trigger::EntryDeletedInside;
    else if (strcmp(mode, "savelink") == 0)
        trigger = Trigger::Deleted;
    else if (strcmp(mode, "busy") == 0)
        trigger = Trigger::CreateRefused;
    else
        trigger = Trigger::ClosedAfterRead;
    struct stat status;
    if (lstat(path, &status) != 0) {
        writeFile(report, "not armed: " + std::string(strerror(errno)) + '\n', O_CREAT | O_TRUNC);
        return;
    }
    device = status.st_dev;
    inode = status.st_ino;
    armed = true;
}

// An exclusive create of PATH refused because PATH stands there.
int opened(const char *name, int flags, int result)
{
    if (result < 0 && errno == EEXIST && armed.load() && trigger == Trigger::CreateRefused
        && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && name) {
        const int code = errno;
        struct stat status;
        const bool itself = lstat(name, &status) == 0 && isPath(status);
        errno = code;
        if (itself)
            fire();
    }
    return result;
}

mode_t modeOf(int flags, va_list arguments)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(arguments, int))
                                                                 : 0;
}

} // namespace

extern "C" {

int close(int fd)
{
    bool read = false;
    if (armed.load() && trigger == Trigger::ClosedAfterRead) {
        struct stat status;
        const int flags = fcntl(fd, F_GETFL);
        read = flags >= 0 && (flags & O_PATH) == 0 && (flags & O_ACCMODE) == O_RDONLY
               && fstat(fd, &status) == 0 && isPath(status) && lseek(fd, 0, SEEK_CUR) > 0;
    }
    const int result = next(realClose, "close")(fd);
    if (read)
        fire();
    return result;
}

int open(const char *name, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t permissions = modeOf(flags, arguments);
    va_end(arguments);
    return opened(name, flags, next(realOpen, "open")(name, flags, permissions));
}

int open64(const char *name, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t permissions = modeOf(flags, arguments);
    va_end(arguments);
    return opened(name, flags, next(realOpen64, "open64")(name, flags, permissions));
}

int unlinkat(int folder, const char *name, int flags)
{
    const Deletion deletion = lookAt(folder, name);
    return deleted(deletion, next(realUnlinkat, "unlinkat")(folder, name, flags));
}

int unlink(const char *name)
{
    const Deletion deletion = lookAt(AT_FDCWD, name);
    return deleted(deletion, next(realUnlink, "unlink")(name));
}

int rmdir(const char *name)
{
    const Deletion deletion = lookAt(AT_FDCWD, name);
    return deleted(deletion, next(realRmdir, "rmdir")(name));
}

} // extern "C"
