#ifndef MODULEIMAGE_H
#define MODULEIMAGE_H

#include <QFile>
#include <QString>

// The error-fixing module as one run checks and starts it: the bytes the check reads are the
// bytes that run, whatever another process does to fix.exe in between. On Windows the file itself
// is held open from the check until the module's process exists, shared for reading only, so that
// nobody can write, rename or delete it meanwhile (CreateProcess, which only reads it, still
// opens it). On Linux it is copied once into a sealed file in memory, which is checked and
// started from there; a script with a "#!" line runs as well, its interpreter reading the same
// sealed copy.
class moduleImage
{
public:
    moduleImage() = default;
    ~moduleImage();

    // Takes hold of the regular file at path, refused unread when it is larger than any download
    // can be; on failure error says why.
    bool open(const QString &path, QString *error);
    // What the check reads, from its start.
    QIODevice *device() { return &image; }
    // What to start: the held bytes, until close().
    QString program() const;
    // Lets go once the module's process has been created.
    void close();

private:
    Q_DISABLE_COPY(moduleImage)

    QString path;
    QFile image;
    int startFd = -1; // Linux: a read-only descriptor of the sealed copy, kept across exec
};

#endif // MODULEIMAGE_H
