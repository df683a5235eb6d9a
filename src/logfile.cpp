#include "logfile.h"

#include "moduleverifier.h"
#include "settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>
#include <QtEndian>

namespace {

QFile *file = nullptr;
QRecursiveMutex fileLock;
QtMessageHandler previousHandler = nullptr;

void writeLines(const QString &text)
{
    const QString stamp
            = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz "));
    QByteArray lines;
    for (const QString &line : text.split(QLatin1Char('\n')))
        lines += (stamp + line + QLatin1Char('\n')).toUtf8();
    // Flushed line by line, so that a run ended from outside leaves what it logged. A failed
    // write is ignored: the log must never stand in the run's way.
    file->write(lines);
    file->flush();
}

// The file and the output before it get the lines of all threads in the same order.
void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QMutexLocker locker(&fileLock);
    writeLines(qFormatLogMessage(type, context, message));
    previousHandler(type, context, message);
}

} // namespace

QString logFile::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
           + QStringLiteral("/launcher.log");
}

void logFile::start(const QString &path, const QString &header)
{
    const QFileInfo info(path);
    if (info.size() > maxSize) {
        const QString older = info.path() + QLatin1Char('/') + info.completeBaseName()
                              + QStringLiteral(".1.") + info.suffix();
        QFile::remove(older);
        QFile::rename(path, older);
    }
    QDir().mkpath(info.path());
    file = new QFile(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        delete file;
        file = nullptr;
        return;
    }
    writeLines(header);
    previousHandler = qInstallMessageHandler(handleMessage);
}

QString logFile::runHeader()
{
    // The key id as minisign shows it in minisign.pub: its eight bytes read as a little-endian
    // number, in upper-case hex without leading zeros.
    QString keyId = QStringLiteral("none");
    QByteArray id;
    QByteArray key;
    if (moduleVerifier::parsePublicKey(modulePublicKey, &id, &key, nullptr))
        keyId = QString::number(qFromLittleEndian<quint64>(id.constData()), 16).toUpper();
    return QStringLiteral("marbleVault %1, storage %2, information server %3, file server %4, "
                          "module key %5")
            .arg(programVersion, storageId, infoServerHost, fileServerHost, keyId);
}
