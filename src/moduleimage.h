#ifndef MODULEIMAGE_H
#define MODULEIMAGE_H

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QVector>

QT_BEGIN_NAMESPACE
class QProcess;
QT_END_NAMESPACE

// The error-fixing module as one run checks and starts it: the bytes the check reads are the
// bytes that run, whatever another process does to fix.exe in between.
//
// On Linux they are copied once into a sealed file in memory, which is checked and started from
// there; a script with a "#!" line runs as well, its interpreter reading the same sealed copy.
//
// On Windows the file itself is held open from the check until the module's process exists,
// shared for reading only, so that nobody can write, rename or delete it meanwhile (CreateProcess,
// which only reads it, still opens it), and so is every folder on its path, shared for reading
// and writing but not for deleting, so that none of them can be renamed; a reparse point (a
// junction, a link) on the path is refused. The process is started under the launcher as its
// debugger, which stops it at its first event, before any of its code has run, with a handle to
// the file it maps as its image: it goes on only when that is the very file held since the
// check (the same volume and file index), and is terminated otherwise.
class moduleImage
{
public:
    moduleImage() = default;
    ~moduleImage();

    // Takes hold of the regular file at path, refused unread when it is larger than any download
    // can be; on failure error says why.
    bool open(const QString &path, QString *error);
    // Takes hold of a module downloaded into memory, without a file anyone else shares: on Linux
    // the sealed copy alone; on Windows fix.exe in a folder of this run's own, made anew in the
    // temporary folder, written, then held and started as above, and removed with the image.
    bool open(const QByteArray &module, QString *error);
    // What the check reads, from its start.
    QIODevice *device() { return &image; }
    // Starts process from the held bytes, with no arguments. False, with error saying why, when
    // the process was made but is not the held image; it has then been terminated. A process that
    // fails to start is left for the caller to see (QProcess::FailedToStart).
    bool start(QProcess *process, QString *error);
    // Lets go once the module's process has been created.
    void close();

private:
    Q_DISABLE_COPY(moduleImage)

    QString path;
    QFile image;
#ifdef Q_OS_WIN
    QVector<void *> folders; // the folders on path, held
    QString ownFolder; // the run's own, for a module from memory
#else
    bool seal(int copy, QString *error);

    int startFd = -1; // a read-only descriptor of the sealed copy, kept across exec
#endif
};

#endif // MODULEIMAGE_H
