#include "launchcontroller.h"

#include "folderfile.h"
#include "moduleimage.h"
#include "moduleverifier.h"
#include "savefile.h"
#include "servercontroller.h"
#include "settings.h"
#include "widget.h"

#include <QBuffer>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

namespace {

const char *const infoKeys[]
        = {"mainVersion", "fixVersion", "actionVersion", "message", "mainVersionText"};

QString infoText(const QJsonObject &info, const char *key)
{
    return info.value(QLatin1String(key)).toString();
}

// Far more than QLockFile writes into a lock file: its process id and the names of the program
// and the host.
constexpr qint64 maxLockFileSize = 4096;

// Whether what stands at path was planted: anything but a regular file (a folder, a FIFO, a
// link), or one larger than maxSize bytes when that is given.
bool isPlanted(const QString &path, qint64 maxSize = -1)
{
    return entryExists(path)
           && (!isRegularFile(path) || (maxSize >= 0 && QFileInfo(path).size() > maxSize));
}

// Seconds since 1970 written as plain decimal digits, or -1.
qint64 parseSeconds(const QByteArray &digits)
{
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    const bool plain = !digits.isEmpty() && std::all_of(digits.cbegin(), digits.cend(), [](char c) {
        return c >= '0' && c <= '9';
    });
    return ok && plain ? value : -1;
}

// Where the launcher keeps the signing time of the newest information answer it accepted: its own
// data location, not the module folder.
QString infoTimestampPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
           + QStringLiteral("/infoTimestamp");
}

// A state file that is missing, cannot be read, is not a regular file (a FIFO, a link) or holds
// anything but the digits of one time counts as no answer seen yet.
qint64 readInfoTimestamp()
{
    QFile file;
    if (!openRegularFile(&file, infoTimestampPath()))
        return -1;
    return parseSeconds(file.read(64).trimmed());
}

// The launcher never talks to the programs it starts, and they outlive it: pipes would outlive
// their reader, so the programs get the null device instead.
void detachFromPipes(QProcess *process)
{
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
}

} // namespace

launchController::launchController(Widget *widget)
    : widget(widget)
{ }

void launchController::run()
{
    qDebug() << "Запуск";
    server = new serverController(widget);
    widget->setStatus(QStringLiteral("Проверяю обновления..."));
    pauseLoop = new QEventLoop;
    pauseTimer = new QTimer;
    pauseTimer->setTimerType(Qt::PreciseTimer);
    pause();

    checkInfo();
    checkModule();
    runModule();
    startClient();

    std::exit(0);
}

void launchController::checkInfo()
{
    const QByteArray replyBody = server->sendRequest(QStringLiteral("getInfo"));
    qDebug() << replyBody;
    // With a key built in, nothing of the answer is read before its signature has passed.
    qint64 signedAt = -1;
    if (!infoPublicKey.isEmpty() && !replyBody.isEmpty()
        && !checkInfoSignature(replyBody, &signedAt))
        serverError();
    info = parseInfo(replyBody);
    if (!isUsable(replyBody, info))
        serverError();
    if (signedAt >= 0)
        recordInfoTimestamp(signedAt);

    qDebug() << "Версия программы на сервере" << infoText(info, "mainVersion");
    qDebug() << "Версия модуля проверки на ошибки на сервере" << infoText(info, "fixVersion");
    qDebug() << "Версия исполнителя на сервере" << infoText(info, "actionVersion");
    qDebug() << "Тех сообщение" << infoText(info, "message");
    qDebug() << "Инфо о новой версии" << infoText(info, "mainVersionText");

    if (infoText(info, "mainVersion") != programVersion)
        warn(QStringLiteral("Информация"), infoText(info, "mainVersionText"));
    const QString message = infoText(info, "message");
    if (!message.isEmpty())
        warn(QStringLiteral("Системное сообщение"), message);
}

// The answer counts only with the signature the same script serves for it: by a built-in key,
// for the file info.json of this storage (one key may sign the answers of several), and signed
// no earlier than the newest answer accepted before (so that a recorded old answer cannot be
// played back) and, with a maximum age, not too long ago.
bool launchController::checkInfoSignature(const QByteArray &replyBody, qint64 *signedAt)
{
    const QByteArray signature = server->sendRequest(QStringLiteral("getInfoSignature"),
                                                     moduleVerifier::maxSignatureSize);
    lastInfoTimestamp = readInfoTimestamp();
    QString reason;
    QByteArray trustedComment;
    if (signature.isEmpty()) {
        reason = QStringLiteral("the server sent no signature");
    } else if (moduleVerifier::verifyData(replyBody, signature, infoPublicKey,
                                          QStringLiteral("info.json"), &reason, &trustedComment)
               && moduleVerifier::signedFor(trustedComment, "storage", storageId, &reason)) {
        *signedAt = signedTimestamp(trustedComment);
        const qint64 age = QDateTime::currentSecsSinceEpoch() - *signedAt;
        if (*signedAt < 0)
            reason = QStringLiteral("the signature carries no timestamp");
        else if (*signedAt < lastInfoTimestamp)
            reason = QStringLiteral("the answer was signed at %1, before the last accepted one "
                                    "(%2)")
                             .arg(*signedAt)
                             .arg(lastInfoTimestamp);
        else if (infoMaxAgeDays > 0 && age > qint64(infoMaxAgeDays) * 24 * 60 * 60)
            reason = QStringLiteral("the answer was signed at %1, more than %2 days ago")
                             .arg(*signedAt)
                             .arg(infoMaxAgeDays);
    }
    if (!reason.isEmpty()) {
        qDebug() << "Ответ сервера отклонён" << reason;
        return false;
    }
    qDebug() << "Подпись ответа сервера верна" << trustedComment;
    return true;
}

// Only an answer that has passed moves the state forward; a state that cannot be written leaves
// the run going on, with the old state (or none) for the next start.
void launchController::recordInfoTimestamp(qint64 signedAt)
{
    if (signedAt == lastInfoTimestamp)
        return;
    const QString path = infoTimestampPath();
    QDir().mkpath(QFileInfo(path).path());
    QString reason;
    if (!saveFile(path, QByteArray::number(signedAt) + '\n', &reason))
        qDebug() << "Не удалось сохранить время подписи ответа сервера" << path << reason;
}

void launchController::serverError()
{
    warn(QStringLiteral("Ошибка сервера"),
         QStringLiteral("Произошла ошибка сервера, приложение будет закрыто"));
    std::exit(0);
}

// Keeps the module folder: when the version recorded there differs from the server's, or none is
// recorded, the module is fetched afresh.
void launchController::checkModule()
{
    moduleDir = moduleDirFor(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    qDebug() << moduleDir;
    QDir dir(moduleDir);
    if (!dir.exists()) {
        qDebug() << "Каталог не существует";
        dir.mkpath(moduleDir);
    }
    qDebug() << dir.path() << "Каталог найден, проверяю версии";
    upkeepTurn = takeTurn();
    if (!upkeepTurn) {
        pause();
        return;
    }

    // What stands under the module's names and is not a file was planted, as is a module larger
    // than any download: it goes, and a module whose file or signature it stood for is fetched
    // afresh.
    const QString versionPath = moduleDir + QStringLiteral("fixVersion");
    bool refetch = removePlanted(modulePath(), serverController::maxFileSize);
    refetch = removePlanted(signaturePath()) || refetch;
    if (refetch)
        removeEntry(versionPath);
    removePlanted(versionPath);

    // Read in this launcher's turn: another one may just have updated the module.
    if (entryExists(versionPath)) {
        QFile versionFile;
        // A version file that cannot be read records no version.
        const QString localFixVersion = openRegularFile(&versionFile, versionPath)
                                                ? readVersionLine(&versionFile)
                                                : QString();
        versionFile.close();
        qDebug() << "Версия модуля исправления ошибок" << localFixVersion;
        if (localFixVersion == infoText(info, "fixVersion")) {
            widget->setStatus(QStringLiteral("Обновления не нужны"));
        } else {
            qDebug() << "Версия модуля отличается, обновляю";
            moduleUpdate();
        }
    } else {
        qDebug() << dir.path()
                 << "Файл версии модуля првоерки не найден, удаляю и копирую все заново";
        moduleUpdate();
    }
    pause();
}

// Launchers that share the module folder (one account on many workstations, a redirected
// AppData on a file server) take turns at its upkeep, from the deletion of the old module to the
// end of the new one's run, so that none deletes or replaces what another has just fetched and
// not yet checked. The turn is a lock file beside the module. A lock left by a launcher that
// crashed on this workstation is taken over at once, since its process is gone; one left by a
// workstation that was switched off, once it is older than a turn can last. A launcher that
// finds the folder busy waits for its turn, painting its window, but only a short while: past
// that it goes on with what the folder holds, its module checked as always, and changes nothing;
// a module there that is not the answer's is then downloaded and run from memory (runModule()),
// so that no turn held for good keeps the current module away.
// There is no rule for a lock that stays the same start after start: a process that holds the
// turn on purpose can rewrite its lock at will (another process id, a fresh time), so sameness
// proves nothing, and the lock's own times are whatever its writer set. The start from memory
// is what keeps the module running; a held turn costs a download per start, nothing more.
// Returns whether it may change the folder.
bool launchController::takeTurn()
{
    // The longest turn: both transfers to their bounds, the module's wait and the pauses between,
    // and a minute for writing, checking and the clocks of different workstations.
    const int longestTurn = 2 * downloadTimeout + moduleWaitTimeout + 2 * pauseInterval + 60000;
    const QString lockPath = moduleDir + QStringLiteral("fix.exe.lock");
    moduleLock = new QLockFile(lockPath);
    moduleLock->setStaleLockTime(longestTurn);
    // QLockFile reads the lock it finds, and the one that guards taking it over: under their
    // names nothing but a lock file may stand, or the read would block or never end. What cannot
    // be removed keeps every launcher from its turn, so none waits for it.
    const QStringList lockNames = {lockPath, lockPath + QStringLiteral(".rmlock")};
    const auto lockable = [this, lockNames] {
        for (const QString &path : lockNames)
            removePlanted(path, maxLockFileSize);
        return std::none_of(lockNames.cbegin(), lockNames.cend(),
                            [](const QString &path) { return isPlanted(path, maxLockFileSize); });
    };
    // A folder that takes no lock file takes no module either; the upkeep fails on its own.
    const auto turnTaken = [this] {
        return moduleLock->tryLock(0) || moduleLock->error() != QLockFile::LockFailedError;
    };
    if (!lockable()) {
        qDebug() << "Каталог модуля не даёт очереди, модуль не обновляю";
        return false;
    }
    if (turnTaken())
        return true;

    const QDeadlineTimer deadline(turnWaitTimeout);
    bool taken = false;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        taken = lockable() && turnTaken();
        if (taken || deadline.hasExpired())
            loop.quit();
    });
    poll.start(500); // gently: the folder may be on a file server that thirty launchers ask
    loop.exec();
    const qint64 waited = turnWaitTimeout - deadline.remainingTime();
    if (taken) {
        qDebug() << "Каталог модуля был занят другим запуском, дождался очереди за" << waited
                 << "мс";
        return true;
    }
    qDebug() << "Каталог модуля занят другим запуском дольше" << waited << "мс, модуль не обновляю";
    return false;
}

// Removes what isPlanted() finds at path; returns whether there was such a thing. The log says
// what became of it.
bool launchController::removePlanted(const QString &path, qint64 maxSize)
{
    if (!isPlanted(path, maxSize))
        return false;
    qDebug() << "Посторонний файл, удаляю" << path;
    QString reason;
    if (!removeEntry(path, &reason) || !reason.isEmpty())
        qDebug() << "Не удалось удалить" << path << reason;
    return true;
}

// The module, its signature and the version file go together: without them the next run
// fetches the module afresh. A module that cannot be deleted (on Windows, while one started
// earlier still runs) is left whole, with its signature and version file.
bool launchController::removeModule()
{
    QString reason;
    if (!removeEntry(modulePath(), &reason)) {
        qDebug() << "Не удалось удалить" << modulePath() << reason;
        return false;
    }
    removeEntry(signaturePath());
    removeEntry(moduleDir + QStringLiteral("fixVersion"));
    return true;
}

// Fetches the module and its signature. Only a module that passes its check against that
// signature is saved, and its signature with it: what is refused, an empty or cut body among
// them, never takes the module's name.
void launchController::moduleUpdate()
{
    if (!removeModule()) {
        widget->setStatus(QStringLiteral("Не удалось обновить модуль исправления ошибок"));
        return;
    }
    const QString url = moduleUrl();
    const QString signatureUrl = url + QStringLiteral(".minisig");
    QByteArray module;
    QByteArray signature;
    bool updated = downloadModule(&module, &signature);
    if (updated) {
        QBuffer moduleBytes(&module);
        moduleBytes.open(QIODevice::ReadOnly);
        QString reason;
        updated = acceptModule(&moduleBytes, signature, &reason);
        if (!updated)
            qDebug() << "Модуль исправления ошибок отклонён" << reason;
    }
    const auto save = [](const QString &url, const QString &path, const QByteArray &data) {
        QString reason;
        if (saveFile(path, data, &reason))
            return true;
        qDebug() << "Ошибка загрузки" << url << reason;
        return false;
    };
    updated = updated && save(url, modulePath(), module);
    // A module without its signature would not pass the next check either.
    if (updated && !save(signatureUrl, signaturePath(), signature)) {
        removeEntry(modulePath());
        updated = false;
    }
    widget->setStatus(updated ? QStringLiteral("Модуль исправления ошибок успешно обновлен")
                              : QStringLiteral("Не удалось обновить модуль исправления ошибок"));
}

QString launchController::moduleUrl() const
{
    return QStringLiteral("http://") + fileServerHost + QStringLiteral("/marbleVault/") + storageId
           + QStringLiteral("/fix.exe");
}

// The module and its signature from the file server, each whole or not at all.
bool launchController::downloadModule(QByteArray *module, QByteArray *signature)
{
    return server->downloadFile(moduleUrl(), module)
           && server->downloadFile(moduleUrl() + QStringLiteral(".minisig"), signature);
}

// Out of turn the folder may hold another version than the answer's, or nothing usable, and
// cannot be put right: the answer's module is downloaded, checked and held in image, and the
// folder is left as it is.
bool launchController::moduleFromMemory(moduleImage *image)
{
    qDebug() << "Каталог модуля занят, запускаю модуль из памяти";
    QByteArray module;
    QByteArray signature;
    QString reason;
    if (!downloadModule(&module, &signature))
        return false;
    if (!image->open(module, &reason) || !acceptModule(image->device(), signature, &reason)) {
        image->close();
        qDebug() << "Модуль исправления ошибок отклонён" << reason;
        return false;
    }
    return true;
}

// Whether the bytes that module reads are the genuine module, by its signature, and this run's:
// for this storage, at the answer's version.
bool launchController::acceptModule(QIODevice *module, const QByteArray &signatureText,
                                    QString *reason) const
{
    QByteArray trustedComment;
    return moduleVerifier::verify(module, signatureText, modulePublicKey, QStringLiteral("fix.exe"),
                                  reason, &trustedComment)
           && isModuleForThisRun(trustedComment, reason);
}

// Runs the module once it has passed the signature check and shows its verdict: exit code 1
// means it found nothing to correct.
void launchController::runModule()
{
    const QString modulePath = this->modulePath();
    qDebug() << "ЗАпускаю на исполнение fix" << modulePath;

    int exitCode = 0;
    QString status;
    QString reason;
    // The image holds the module's bytes from the check to the start, so that what starts is
    // what was checked.
    moduleImage image;
    QByteArray signature;
    bool accepted = image.open(modulePath, &reason)
                    && moduleVerifier::readSignatureFile(signaturePath(), &signature, &reason)
                    && acceptModule(image.device(), signature, &reason);
    if (!accepted) {
        image.close();
        qDebug() << "Модуль исправления ошибок отклонён" << reason;
        // Out of turn, what is refused may be another launcher's half-made update.
        if (upkeepTurn)
            removeModule();
        else
            accepted = moduleFromMemory(&image);
    }
    if (accepted) {
        moduleProcess = new QProcess;
        detachFromPipes(moduleProcess);
        accepted = image.start(moduleProcess, &reason);
        image.close();
        if (!accepted)
            qDebug() << "Модуль исправления ошибок отклонён" << reason;
    }
    if (!accepted) {
        status = QStringLiteral("Модуль исправления ошибок не запущен");
    } else {
        moduleProcess->waitForFinished(moduleWaitTimeout);
        if (moduleProcess->state() != QProcess::NotRunning) {
            status = QStringLiteral("Модуль исправления ошибок не завершился за 30 секунд");
        } else if (moduleProcess->error() == QProcess::FailedToStart) {
            // The system's reason: not a program, or a policy such as AppLocker refusing it.
            qDebug() << "Модуль исправления ошибок не запущен:" << moduleProcess->errorString();
            status = QStringLiteral("Модуль исправления ошибок не запущен");
        } else {
            exitCode = moduleProcess->exitCode();
            if (moduleProcess->exitStatus() == QProcess::CrashExit)
                status = QStringLiteral("Модуль исправления ошибок завершился аварийно");
            else if (exitCode == 1)
                status = QStringLiteral("Ошибок не обнаружено");
            else
                status = QStringLiteral("Значения в реестре исправлены");
        }
    }
    // The turn ends with the module's run; the client is no part of the folder's upkeep.
    if (moduleLock)
        moduleLock->unlock();
    qDebug() << "Проверка завершена: " << exitCode;
    widget->setStatus(status);
    pause();
}

// A genuine module of another storage, or of a version other than the one the answer names (an
// older one served in the current one's place), is not this run's module. The version is held
// against the answer's even when the answer is unsigned: it then protects nothing, but the rule
// stays one, and a module that does not match its answer shows in the log instead of running.
bool launchController::isModuleForThisRun(const QByteArray &trustedComment, QString *reason) const
{
    return moduleVerifier::signedFor(trustedComment, "storage", storageId, reason)
           && moduleVerifier::signedFor(trustedComment, "version", infoText(info, "fixVersion"),
                                        reason);
}

// Starts the storage client whose command line the server named, and leaves it running.
void launchController::startClient()
{
    QStringList words = QProcess::splitCommand(infoText(info, "actionVersion"));
    clientProcess = new QProcess;
    if (!words.isEmpty()) {
        const QString program = words.takeFirst();
        // The run goes on as it would; only the log tells IT staff that the client never ran.
        // A start that fails is reported at once or, on Unix, during the pause that follows.
        QProcess *process = clientProcess;
        QObject::connect(process, &QProcess::errorOccurred, process,
                         [process, program](QProcess::ProcessError error) {
                             if (error == QProcess::FailedToStart)
                                 qDebug() << "Клиент хранилища не запущен:" << program
                                          << process->errorString();
                         });
        detachFromPipes(clientProcess);
        clientProcess->start(program, words, QIODevice::ReadWrite);
    }
    widget->setStatus(
            QStringLiteral("Добро пожаловать в хранилище, данное окно закроется автоматический"));
    pause();
}

// The run's pause: every pause connects the timer to the loop once more, and the restart gives
// each pause its full interval. The timer is a precise one, and should it still come early (the
// system's timer ticks are coarse on Windows), the pause waits out the rest of its interval.
void launchController::pause()
{
    const QDeadlineTimer end(pauseInterval, Qt::PreciseTimer);
    pauseTimer->setInterval(pauseInterval);
    QObject::connect(pauseTimer, SIGNAL(timeout()), pauseLoop, SLOT(quit()));
    pauseTimer->start();
    pauseLoop->exec();
    if (!end.hasExpired()) {
        do {
            pauseTimer->start(int(qMax<qint64>(1, end.remainingTime())));
            pauseLoop->exec();
        } while (!end.hasExpired());
        pauseTimer->start(pauseInterval);
    }
}

QString launchController::modulePath() const
{
    return moduleDir + QStringLiteral("fix.exe");
}

QString launchController::signaturePath() const
{
    return modulePath() + QStringLiteral(".minisig");
}

// The box QMessageBox::warning makes, but the server's text is shown as plain text: as markup it
// would be laid out (deep tables take minutes or crash) and its images fetched (on Windows from
// any host a UNC path names). The log has the whole text.
void launchController::warn(const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Warning, title, boxText(text), QMessageBox::Ok, widget);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString launchController::boxText(const QString &text)
{
    int end = qMin(text.size(), maxBoxText);
    // At most maxBoxLines lines: cut at the line break that ends the last of them, if more follows.
    int lineBreak = -1;
    for (int line = 0; line < maxBoxLines; ++line) {
        lineBreak = text.indexOf(QLatin1Char('\n'), lineBreak + 1);
        if (lineBreak < 0 || lineBreak >= end)
            break;
    }
    if (lineBreak >= 0 && lineBreak < end && lineBreak + 1 < text.size())
        end = lineBreak;
    if (end == text.size())
        return text;
    // Not between the halves of a character.
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end) + QStringLiteral("…");
}

QJsonObject launchController::parseInfo(const QByteArray &replyBody)
{
    return QJsonDocument::fromJson(replyBody).object();
}

bool launchController::isUsable(const QByteArray &replyBody, const QJsonObject &info)
{
    if (replyBody.isEmpty())
        return false;
    for (const char *key : infoKeys) {
        if (!infoText(info, key).isEmpty())
            return true;
    }
    return false;
}

// The module folder lies beside the launcher's own data location, not inside it.
QString launchController::moduleDirFor(const QString &dataLocation)
{
    const int slash = dataLocation.lastIndexOf(QLatin1Char('/'));
    return (slash < 0 ? dataLocation : dataLocation.left(slash)) + QStringLiteral("/marblVault/")
           + storageId + QLatin1Char('/');
}

qint64 launchController::signedTimestamp(const QByteArray &trustedComment)
{
    // Two times: none of them is the one.
    const QList<QByteArray> times = moduleVerifier::commentFields(trustedComment, "timestamp");
    return times.size() == 1 ? parseSeconds(times.constFirst()) : -1;
}

// Only the first line of the version file counts, with its line break, up to any NUL byte. No
// more than a version can hold is read: a longer line records no version.
QString launchController::readVersionLine(QIODevice *file)
{
    QByteArray line = file->readLine(maxVersionSize + 2);
    const int nul = line.indexOf('\0');
    if (nul >= 0)
        line.truncate(nul);
    else if (line.size() > maxVersionSize + (line.endsWith('\n') ? 1 : 0))
        return QString();
    return QString::fromUtf8(line);
}
