#include "logfile.h"

#include "folderfile.h"
#include "moduleverifier.h"
#include "settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>
#include <QStringList>

namespace {

QFile *file = nullptr;
QString filePath; // a file opened from its handle no longer knows its name
QRecursiveMutex fileLock;
QtMessageHandler previousHandler = nullptr;

// The messages of the run before the file is open (Qt's own, while the application object is
// built), as the file will get them. Bounded: nothing logs much that early.
bool holding = false;
QByteArray held;
QDateTime heldSince; // the time of the first one, which becomes the run's start
QtMessageHandler previousHoldHandler = nullptr;
constexpr int maxHeld = 64 * 1024;

QByteArray stamped(const QString &text, const QDateTime &time = QDateTime::currentDateTime())
{
    const QString stamp = time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz "));
    QByteArray lines;
    for (const QString &line : text.split(QLatin1Char('\n')))
        lines += (stamp + line + QLatin1Char('\n')).toUtf8();
    return lines;
}

// The older file takes the place of the one before it. What stands as either is moved or
// removed as itself: nothing is opened, no link followed.
bool rotate(const QString &path)
{
    const QFileInfo info(path);
    const QString older = info.path() + QLatin1Char('/') + info.completeBaseName()
                          + QStringLiteral(".1.") + info.suffix();
    return removeEntry(older) && QDir().rename(path, older);
}

// The log is used only when it is a regular file, opened without blocking and without following
// a link: anything else planted under its name is a log that cannot be written.
bool openLog()
{
    return openRegularFileForAppend(file, filePath);
}

// Lines cut to at most size bytes, the last of them ending in a mark that says how many bytes
// were left out; none when not even the mark fits.
QByteArray cut(const QByteArray &lines, qint64 size)
{
    if (lines.size() <= size)
        return lines;
    const QByteArray body = lines.endsWith('\n') ? lines.left(lines.size() - 1) : lines;
    const auto mark = [](qint64 leftOut) {
        return QStringLiteral("… [обрезано %1 байт]\n").arg(leftOut).toUtf8();
    };
    // The mark for all of it is the longest one.
    qint64 kept = size - mark(body.size()).size();
    // Not inside a character.
    while (kept > 0 && (body.at(int(kept)) & 0xC0) == 0x80)
        --kept;
    return kept < 0 ? QByteArray() : body.left(int(kept)) + mark(body.size() - kept);
}

// At most what lines take in the file: in text mode Windows writes each line break as two bytes.
qint64 onDisk(const QByteArray &lines)
{
    return lines.size() + lines.count('\n');
}

void writeLines(QByteArray lines)
{
    lines = cut(lines, logFile::maxLineSize);
    if (file->size() + onDisk(lines) > logFile::maxSize && file->size() > 0) {
        file->close();
        rotate(filePath);
        // A file that stays full (another launcher holds it) takes what room it has left.
        if (!openLog())
            return;
    }
    const qint64 room = logFile::maxSize - file->size();
    if (onDisk(lines) > room)
        lines = cut(lines, room - lines.count('\n'));
    // Flushed line by line, so that a run ended from outside leaves what it logged. A failed
    // write is ignored: the log must never stand in the run's way.
    file->write(lines);
    file->flush();
}

// Holds each message until the file is open and passes it on at once, so that the output
// before the file keeps its order; from then on it only passes messages on.
void holdMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker locker(&fileLock);
        if (holding && held.size() < maxHeld) {
            if (held.isEmpty())
                heldSince = QDateTime::currentDateTime();
            held += stamped(qFormatLogMessage(type, context, message));
        }
    }
    previousHoldHandler(type, context, message);
}

// The file and the output before it get the lines of all threads in the same order.
void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QMutexLocker locker(&fileLock);
    if (file->isOpen())
        writeLines(stamped(qFormatLogMessage(type, context, message)));
    previousHandler(type, context, message);
}

// What the header says of a key setting: the ids of its keys, "none" when it holds none that the
// checks would take.
QString keyIds(const QString &what, const QString &publicKeys)
{
    QList<moduleVerifier::PublicKey> keys;
    if (!moduleVerifier::parsePublicKeys(publicKeys, &keys, nullptr))
        return what + QStringLiteral(" key none");
    QStringList ids;
    for (const moduleVerifier::PublicKey &key : qAsConst(keys))
        ids.append(moduleVerifier::keyIdText(key.keyId));
    return what + (ids.size() > 1 ? QStringLiteral(" keys ") : QStringLiteral(" key "))
           + ids.join(QStringLiteral(", "));
}

} // namespace

QString logFile::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
           + QStringLiteral("/launcher.log");
}

void logFile::holdEarlyMessages()
{
    QMutexLocker locker(&fileLock);
    holding = true;
    previousHoldHandler = qInstallMessageHandler(holdMessage);
}

void logFile::start(const QString &path, const QString &header)
{
    QMutexLocker locker(&fileLock);
    const QByteArray early = held;
    held.clear();
    holding = false;
    const QFileInfo info(path);
    if (info.size() > maxSize)
        rotate(path);
    QDir().mkpath(info.path());
    file = new QFile;
    filePath = path;
    if (!openLog()) {
        delete file;
        file = nullptr;
        return;
    }
    // The header opens the run, so it bears the time of the first message held.
    writeLines(stamped(header, early.isEmpty() ? QDateTime::currentDateTime() : heldSince));
    writeLines(early);
    previousHandler = qInstallMessageHandler(handleMessage);
    // Nothing came between: the held messages' handler is left out of the chain.
    if (previousHandler == holdMessage)
        previousHandler = previousHoldHandler;
}

QString logFile::runHeader()
{
    return QStringLiteral("marbleVault %1, storage %2, information server %3, file server %4, %5")
                   .arg(programVersion, storageId, infoServerHost, fileServerHost,
                        keyIds(QStringLiteral("module"), modulePublicKey))
           + (infoPublicKey.isEmpty()
                      ? QString()
                      : QStringLiteral(", ") + keyIds(QStringLiteral("answer"), infoPublicKey));
}
