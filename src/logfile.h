#ifndef LOGFILE_H
#define LOGFILE_H

#include <QString>

// The launcher's log kept in a file as well, for IT staff on workstations where the debug output
// goes nowhere they can read. Every message still goes where it went before, whole; the file gets
// the same line with the local time in front.
class logFile
{
public:
    // The file never grows past this size: a line that would take it further first makes it
    // <name>.1.log (replacing the older one), and a new file begins.
    static constexpr qint64 maxSize = 1024 * 1024;
    // A longer line is cut in the file, with a mark that says how many bytes were left out:
    // nothing the launcher logs is that long unless a server sent it.
    static constexpr qint64 maxLineSize = 64 * 1024;

    // launcher.log in the launcher's own data location. Needs the application object.
    static QString defaultPath();
    // Holds the messages logged from now until start(), which writes them first; call it before
    // the application object is built.
    static void holdEarlyMessages();
    // Starts the file at path with header as its first line for this run, and appends every
    // message from then on. A file that cannot be written is left out silently.
    static void start(const QString &path, const QString &header);
    // What the header says of this build: version, storage, servers, the module keys' ids and,
    // when any are built in, the answer keys'.
    static QString runHeader();
};

#endif // LOGFILE_H
