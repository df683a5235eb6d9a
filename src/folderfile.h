#ifndef FOLDERFILE_H
#define FOLDERFILE_H

#include <QString>

QT_BEGIN_NAMESPACE
class QFile;
QT_END_NAMESPACE

// Files in a folder that others can write to: the module folder is the user's, and may be shared
// by every workstation of a class. Whatever stands under a name there may have been planted, so
// it is opened in the one way that nothing planted can stall or redirect, and what was opened is
// checked, not what the name showed a moment before.

// Opens path read-only into file when it is a regular file. The open never blocks (a FIFO) and
// never follows a link (on Windows: a reparse point). On Windows the file is shared for reading
// only while it is open: nobody can write, rename or delete it until it is closed. On failure
// error (when given) says why.
bool openRegularFile(QFile *file, const QString &path, QString *error = nullptr);

// Opens path for appending into file, making it when it is missing, only when it is a regular
// file: the open never blocks (a FIFO) and never follows a link (on Windows: a reparse point).
bool openRegularFileForAppend(QFile *file, const QString &path, QString *error = nullptr);

// Whether anything stands at path, and whether it is a regular file (not a link to one).
bool entryExists(const QString &path);
bool isRegularFile(const QString &path);

// Removes whatever stands at path: a file, a FIFO or a link itself (never what a link points
// to), a folder with everything in it, within bounds (16 levels, 1000 entries) that nothing
// planted can stretch. It works through the folders it holds open, never through names: a
// folder swapped for a link while it is being emptied leaves the link's target untouched. A folder
// that cannot be emptied so is moved aside beside it, which frees path all the same; error (when
// given) then says so. Returns whether path is free (nothing there counts as free); on failure
// error has the system's reason.
bool removeEntry(const QString &path, QString *error = nullptr);

#endif // FOLDERFILE_H
