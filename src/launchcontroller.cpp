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

// Where the launcher keeps the signing times of the newest information answers it accepted: its
// own data location, not the module folder.
QString infoTimestampPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
           + QStringLiteral("/infoTimestamp");
}

// The state file holds a line for each answer key that signed an accepted answer: the key's id as
// minisign shows it and the signing time of the newest answer it signed ("<id> <seconds>"). The
// launchers before kept one time alone, the file's only line, which stands for every key. A file
// that is missing, cannot be read or is not a regular file (a FIFO, a link) keeps no time, and
// neither does a line in any other form.
struct KeptTimes
{
    QMap<QString, qint64> byKey;
    qint64 unkeyed = -1;
    QByteArray text; // the file as read
};

// Far more than the few keys a launcher trusts take.
constexpr qint64 maxStateSize = 4096;

KeptTimes readInfoTimestamps()
{
    KeptTimes kept;
    QFile file;
    if (!openRegularFile(&file, infoTimestampPath()))
        return kept;
    kept.text = file.read(maxStateSize);
    const QList<QByteArray> lines = kept.text.split('\n');
    kept.unkeyed = parseSeconds(kept.text.trimmed());
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        const bool isId = fields.size() == 2 && fields.at(0).size() <= 16
                          && std::all_of(fields.at(0).cbegin(), fields.at(0).cend(), [](char c) {
                                 return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                             });
        const qint64 time = fields.size() == 2 ? parseSeconds(fields.at(1)) : -1;
        if (isId && !fields.at(0).isEmpty() && time >= 0)
            kept.byKey.insert(QString::fromLatin1(fields.at(0)), time);
    }
    return kept;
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
    QByteArray replyBody;
    qint64 signedAt = -1;
    QString keyId;
    if (!fetchInfo(&replyBody, &signedAt, &keyId, true))
        serverError();
    info = parseInfo(replyBody);
    if (!isUsable(replyBody, info))
        serverError();
    infoBody = replyBody;
    if (signedAt >= 0)
        recordInfoTimestamp(signedAt, keyId);
    logInfo();

    if (infoText(info, "mainVersion") != programVersion)
        warn(QStringLiteral("Информация"), infoText(info, "mainVersionText"));
    const QString message = infoText(info, "message");
    if (!message.isEmpty())
        warn(QStringLiteral("Системное сообщение"), message);
}

void launchController::logInfo() const
{
    qDebug() << "Версия программы на сервере" << infoText(info, "mainVersion");
    qDebug() << "Версия модуля проверки на ошибки на сервере" << infoText(info, "fixVersion");
    qDebug() << "Версия исполнителя на сервере" << infoText(info, "actionVersion");
    qDebug() << "Тех сообщение" << infoText(info, "message");
    qDebug() << "Инфо о новой версии" << infoText(info, "mainVersionText");
}

// Asks for the answer and, with a key built in, for its signature; returns whether the answer may
// be read (an empty one may, and is then unusable). With a key, nothing of the answer is read
// before its signature has passed; *signedAt and *keyId then say when and by which key it was
// signed. An answer and a signature that do not match may come from two releases, one being
// copied over the other just then: with mayRetry the pair is asked for once more before it is
// refused. Any other refusal is at once.
bool launchController::fetchInfo(QByteArray *replyBody, qint64 *signedAt, QString *keyId,
                                 bool mayRetry)
{
    *signedAt = -1;
    for (bool retry = mayRetry;; retry = false) {
        *replyBody = server->sendRequest(QStringLiteral("getInfo"));
        qDebug() << *replyBody;
        if (infoPublicKey.isEmpty() || replyBody->isEmpty())
            return true;
        const QByteArray signature = server->sendRequest(QStringLiteral("getInfoSignature"),
                                                         moduleVerifier::maxSignatureSize);
        QString reason;
        Refusal refusal = Refusal::Final;
        if (checkInfoSignature(*replyBody, signature, signedAt, keyId, &reason, &refusal))
            return true;
        if (!retry || refusal == Refusal::Final) {
            qDebug() << "Ответ сервера отклонён" << reason;
            return false;
        }
        awaitRelease(reason);
    }
}

// The answer counts only with the signature the same script serves for it: by a built-in key,
// for the file info.json of this storage (one key may sign the answers of several), signed no
// further ahead of this workstation's clock than maxSignedAhead, no earlier than the newest
// answer accepted before (so that a recorded old answer cannot be played back) and, with a
// maximum age, not too long ago.
bool launchController::checkInfoSignature(const QByteArray &replyBody, const QByteArray &signature,
                                          qint64 *signedAt, QString *keyId, QString *reason,
                                          Refusal *refusal)
{
    QByteArray trustedComment;
    moduleVerifier::Outcome outcome = moduleVerifier::Refused;
    if (signature.isEmpty()) {
        *reason = QStringLiteral("the server sent no signature");
        return false;
    }
    if (!moduleVerifier::verifyData(replyBody, signature, infoPublicKey, QStringLiteral("info.json"),
                                    reason, &trustedComment, &outcome)) {
        if (outcome == moduleVerifier::OtherData)
            *refusal = Refusal::OtherBytes;
        return false;
    }
    if (!moduleVerifier::signedFor(trustedComment, "storage", storageId, reason))
        return false;
    const qint64 at = signedTimestamp(trustedComment);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (at < 0) {
        *reason = QStringLiteral("the signature carries no timestamp");
        return false;
    }
    if (at > now + maxSignedAhead) {
        *reason = QStringLiteral("the answer was signed at %1, more than %2 hours ahead of this "
                                 "workstation's clock (%3): check this clock and the signing "
                                 "machine's")
                          .arg(at)
                          .arg(maxSignedAhead / 3600)
                          .arg(now);
        return false;
    }
    const qint64 last = boundInfoTimestamp(now);
    if (at < last) {
        *reason = QStringLiteral("the answer was signed at %1, before the last accepted one (%2)")
                          .arg(at)
                          .arg(last);
        return false;
    }
    if (infoMaxAgeDays > 0 && now - at > qint64(infoMaxAgeDays) * 24 * 60 * 60) {
        *reason = QStringLiteral("the answer was signed at %1, more than %2 days ago")
                          .arg(at)
                          .arg(infoMaxAgeDays);
        return false;
    }
    moduleVerifier::Signature parsed;
    moduleVerifier::parseSignature(signature, &parsed, nullptr);
    *keyId = moduleVerifier::keyIdText(parsed.keyId);
    *signedAt = at;
    qDebug() << "Подпись ответа сервера верна" << trustedComment;
    return true;
}

// The newest accepted time that binds an answer: that of any key the launcher trusts, and one
// kept without a key by the launchers before. A time kept for a key it no longer trusts binds
// nothing, so that whatever a leaked key signed goes with the key; and a time further ahead of
// the clock than maxSignedAhead binds nothing either, since no answer this launcher takes is
// signed so far ahead: only a wrong clock or a stolen key made it.
qint64 launchController::boundInfoTimestamp(qint64 now)
{
    const KeptTimes kept = readInfoTimestamps();
    acceptedTimesText = kept.text;
    acceptedTimes.clear();
    qint64 bound = -1;
    const auto binds = [&bound, now](qint64 time, const QString &what) {
        if (time > now + maxSignedAhead) {
            qDebug() << "Записанное время ответа сервера не учитываю"
                     << QStringLiteral("%1, %2, is more than %3 hours ahead of this "
                                       "workstation's clock (%4)")
                                .arg(time)
                                .arg(what)
                                .arg(maxSignedAhead / 3600)
                                .arg(now);
            return false;
        }
        bound = qMax(bound, time);
        return true;
    };
    if (kept.unkeyed >= 0)
        binds(kept.unkeyed, QStringLiteral("kept without a key"));
    QList<moduleVerifier::PublicKey> keys;
    moduleVerifier::parsePublicKeys(infoPublicKey, &keys, nullptr);
    for (const moduleVerifier::PublicKey &key : qAsConst(keys)) {
        const QString id = moduleVerifier::keyIdText(key.keyId);
        const auto time = kept.byKey.constFind(id);
        if (time != kept.byKey.cend() && binds(*time, QStringLiteral("of key %1").arg(id)))
            acceptedTimes.insert(id, *time);
    }
    return bound;
}

// Only an answer that has passed moves the state forward: its key's time becomes its signing
// time, the times that bind stay, and what binds nothing any more goes. A state that cannot be
// written leaves the run going on, with the old state (or none) for the next start.
void launchController::recordInfoTimestamp(qint64 signedAt, const QString &keyId)
{
    QMap<QString, qint64> times = acceptedTimes;
    times.insert(keyId, signedAt);
    QByteArray text;
    for (auto time = times.cbegin(); time != times.cend(); ++time)
        text += time.key().toLatin1() + ' ' + QByteArray::number(*time) + '\n';
    if (text == acceptedTimesText)
        return;
    const QString path = infoTimestampPath();
    QDir().mkpath(QFileInfo(path).path());
    QString reason;
    if (saveFile(path, text, &reason)) {
        acceptedTimes = times;
        acceptedTimesText = text;
    } else {
        qDebug() << "Не удалось сохранить время подписи ответа сервера" << path << reason;
    }
}

// The answer asked for again, for a module that names another version than the answer: while a
// release is copied, the module may already be the newer one's. A new answer that passes takes
// the old one's place for the rest of the run, and its values are logged; the boxes, shown
// already, are not shown again. One that is refused, unusable or the same changes nothing.
// Returns whether the answer changed.
bool launchController::refreshInfo()
{
    QByteArray replyBody;
    qint64 signedAt = -1;
    QString keyId;
    if (!fetchInfo(&replyBody, &signedAt, &keyId, false))
        return false;
    const QJsonObject fresh = parseInfo(replyBody);
    if (replyBody == infoBody || !isUsable(replyBody, fresh))
        return false;
    info = fresh;
    infoBody = replyBody;
    if (signedAt >= 0)
        recordInfoTimestamp(signedAt, keyId);
    logInfo();
    return true;
}

// What was fetched looks like two releases', as while a release is copied to the servers: the
// run asks once more, after a short wait, with its window painting meanwhile.
void launchController::awaitRelease(const QString &reason)
{
    qDebug() << "Похоже, на сервер копируется выпуск, спрашиваю ещё раз через" << releaseRetryDelay
             << "мс:" << reason;
    QEventLoop loop;
    QTimer::singleShot(releaseRetryDelay, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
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
// them, never takes the module's name. A module that cannot be saved does not run either.
void launchController::moduleUpdate()
{
    const bool updated = removeModule() && fetchModule() && saveFetched();
    if (!updated) {
        fetchedModule.clear();
        fetchedSignature.clear();
    }
    widget->setStatus(updated ? QStringLiteral("Модуль исправления ошибок успешно обновлен")
                              : QStringLiteral("Не удалось обновить модуль исправления ошибок"));
}

// The fetched module and its signature as the folder's, the module first: a module without its
// signature would not pass the next check, so it goes again when its signature cannot follow.
bool launchController::saveFetched()
{
    const auto save = [](const QString &url, const QString &path, const QByteArray &data) {
        QString reason;
        if (saveFile(path, data, &reason))
            return true;
        qDebug() << "Ошибка загрузки" << url << reason;
        return false;
    };
    if (!save(moduleUrl(), modulePath(), fetchedModule))
        return false;
    if (!save(moduleUrl() + QStringLiteral(".minisig"), signaturePath(), fetchedSignature)) {
        removeEntry(modulePath());
        return false;
    }
    return true;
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

// Fetches the answer's module and its signature into fetchedModule and fetchedSignature, once a
// run, and keeps them only when they pass the check. What a release being copied to the servers
// explains is asked for once more, each time after releaseRetryDelay: a module that does not
// match its signature, the two files again; a module of another version than the answer, first
// the answer again, which by then names the module's version when the module is the newer one,
// and then, if they still differ, the two files again. The files asked for again may be the next
// release's whole (the file servers switched between the module and its signature), so a
// version that then differs still gets its one more answer. Each is asked for again once at
// most; anything else refused is refused at once.
bool launchController::fetchModule()
{
    moduleFetched = true;
    QString reason;
    Refusal refusal = Refusal::Final;
    bool downloaded = downloadModule(&fetchedModule, &fetchedSignature);
    bool accepted = downloaded && acceptFetched(&reason, &refusal);
    bool answerAsked = false;
    bool filesAsked = false;
    while (downloaded && !accepted && refusal != Refusal::Final) {
        const bool askAnswer = refusal == Refusal::OtherVersion && !answerAsked;
        if (!askAnswer && filesAsked)
            break;
        awaitRelease(reason);
        if (askAnswer) {
            answerAsked = true;
            accepted = refreshInfo() && acceptFetched(&reason, &refusal);
        }
        if (!accepted && !filesAsked) {
            filesAsked = true;
            downloaded = downloadModule(&fetchedModule, &fetchedSignature);
            accepted = downloaded && acceptFetched(&reason, &refusal);
        }
    }
    if (downloaded && !accepted)
        qDebug() << "Модуль исправления ошибок отклонён" << reason;
    if (!accepted) {
        fetchedModule.clear();
        fetchedSignature.clear();
    }
    return accepted;
}

bool launchController::acceptFetched(QString *reason, Refusal *refusal)
{
    QBuffer module(&fetchedModule);
    module.open(QIODevice::ReadOnly);
    return acceptModule(&module, fetchedSignature, reason, refusal);
}

// A module in the folder that its check refuses (another version than the answer's, changed
// bytes, no fix.exe beside its signature, another launcher's half-made update) is replaced by
// the answer's, downloaded and checked, and run from memory, so that whatever is planted there
// costs a download and never the module's run. In its turn the launcher has removed the refused
// module and saves the new one in its place, as an update does, for the next start; out of its
// turn it leaves the folder as it is. A module this run has fetched already is not fetched again,
// and when that fetch failed (and said why), nothing runs.
bool launchController::moduleFromServer(moduleImage *image)
{
    if (moduleFetched && fetchedModule.isEmpty())
        return false;
    qDebug() << (upkeepTurn ? "Запускаю вместо него модуль с сервера, из памяти"
                            : "Каталог модуля занят, запускаю модуль из памяти");
    const bool replace = upkeepTurn && removeModule();
    if (!moduleFetched && !fetchModule())
        return false;
    if (replace)
        saveFetched();
    QString reason;
    if (!image->open(fetchedModule, &reason)
        || !acceptModule(image->device(), fetchedSignature, &reason)) {
        image->close();
        qDebug() << "Модуль исправления ошибок отклонён" << reason;
        return false;
    }
    return true;
}

// Whether the bytes that module reads are the genuine module, by its signature, and this run's:
// for this storage, at the answer's version. A genuine module of another storage, or of a
// version other than the one the answer names (an older one served in the current one's place),
// is not this run's module. The version is held against the answer's even when the answer is
// unsigned: it then protects nothing, but the rule stays one, and a module that does not match
// its answer shows in the log instead of running. *refusal, when given, says whether a refusal
// is one that a release in progress explains.
bool launchController::acceptModule(QIODevice *module, const QByteArray &signatureText,
                                    QString *reason, Refusal *refusal) const
{
    Refusal ignored;
    if (!refusal)
        refusal = &ignored;
    *refusal = Refusal::Final;
    QByteArray trustedComment;
    moduleVerifier::Outcome outcome = moduleVerifier::Refused;
    if (!moduleVerifier::verify(module, signatureText, modulePublicKey, QStringLiteral("fix.exe"),
                                reason, &trustedComment, &outcome)) {
        if (outcome == moduleVerifier::OtherData)
            *refusal = Refusal::OtherBytes;
        return false;
    }
    if (!moduleVerifier::signedFor(trustedComment, "storage", storageId, reason))
        return false;
    if (!moduleVerifier::signedFor(trustedComment, "version", infoText(info, "fixVersion"), reason,
                                   &outcome)) {
        if (outcome == moduleVerifier::OtherValue)
            *refusal = Refusal::OtherVersion;
        return false;
    }
    return true;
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
        accepted = moduleFromServer(&image);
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
