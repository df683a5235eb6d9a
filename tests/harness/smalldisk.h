#ifndef SMALLDISK_H
#define SMALLDISK_H

#include <QString>

// A full profile, played by a real small filesystem: a tmpfs mounted over a folder. A test
// program that uses it calls restartInMountNamespace() first in main(): it then runs in a mount
// namespace of its own (as root, or as the root of a user namespace of its own where it is not),
// so that its mounts are seen only by it and the launchers it starts, and end with it even when
// it crashes; each test also unmounts its disks when it ends (unmountSmallDisks).
namespace smallDisk {

constexpr qint64 pageSize = 4096; // tmpfs counts its space in pages

// Mounts a tmpfs of sizeBytes over path, which is made when missing.
bool mount(const QString &path, qint64 sizeBytes, QString *errorString);
// Fills the filesystem of folder with the file "filler" in it until at most leaveBytes are free.
bool fill(const QString &folder, qint64 leaveBytes = 0);
qint64 freeBytes(const QString &folder);
// Makes the file at path impossible to delete, rename over or replace, for root too, as a running
// program is on Windows: it is bind-mounted over itself.
bool pin(const QString &path, QString *errorString);
// Unmounts every disk mount() made, and every file pin() pinned, that is still mounted.
void unmountAll();

} // namespace smallDisk

// Returns at once in a program started this way; else starts the program again, in the same
// process, in a mount namespace of its own, and never returns.
void restartInMountNamespace(char *argv[]);

// QTEST_GUILESS_MAIN for a test program that uses smallDisk.
#define SMALLDISK_TEST_MAIN(TestObject)         \
    int main(int argc, char *argv[])            \
    {                                           \
        restartInMountNamespace(argv);          \
        QCoreApplication app(argc, argv);       \
        TestObject test;                        \
        QTEST_SET_MAIN_SOURCE_PATH              \
        return QTest::qExec(&test, argc, argv); \
    }

#endif // SMALLDISK_H
