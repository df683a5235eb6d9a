// Launchers that share one module folder (one account on every workstation of a room, a
// redirected AppData) take turns at its upkeep: none deletes or replaces what another has just
// fetched and not yet checked and run. A turn left behind by a launcher that crashed is taken
// over at once, one left by a workstation that was switched off once it is older than any turn
// can last, and a launcher waits for another's turn only a short while: a folder that stays busy
// past that is used as it is, unchanged, its module verified as always.

#include "launchtest.h"
#include "smalldisk.h"

#include <QDir>
#include <QLockFile>
#include <QScopeGuard>
#include <QTimer>

#include <signal.h>

using namespace launchtest;

namespace {

const QString updated = QStringLiteral("Модуль исправления ошибок успешно обновлен");
const QString nothingFound = QStringLiteral("Ошибок не обнаружено");
const QString waitedPrefix
        = QStringLiteral("Каталог модуля был занят другим запуском, дождался очереди за ");
const QString gaveUpPrefix = QStringLiteral("Каталог модуля занят другим запуском дольше ");
const QStringList start = {QStringLiteral("Загрузка..."), QStringLiteral("Проверяю обновления...")};

// A module that appends a line to the file at record each time it runs (and, given a version
// file, writes the server's version 7 there), padded to size.
QByteArray recordingModule(const QString &record, int size, const QString &versionFile = QString())
{
    QByteArray module = "#!/bin/sh\necho ran >> '" + record.toUtf8() + "'\n";
    if (!versionFile.isEmpty())
        module += "printf 7 > '" + versionFile.toUtf8() + "'\n";
    module += "exit 1\n";
    return module + QByteArray(qMax(0, size - module.size()), '#');
}

int linesIn(const QString &path)
{
    return readFile(path).count('\n');
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// The longest turn of a launcher with these bounds, as long as a lock may stay fresh.
qint64 longestTurn(int downloadMs, int moduleWaitMs, int pauseMs)
{
    return 2 * downloadMs + moduleWaitMs + 2 * pauseMs + 60000;
}

} // namespace

class tst_LaunchSharedFolder : public QObject
{
    Q_OBJECT

private slots:
    void twoLaunchers_data();
    void twoLaunchers();
    void crashedLauncher();
    void undeletableModule();
    void leftLock_data();
    void leftLock();
    void heldTurn_data();
    void heldTurn();
};

void tst_LaunchSharedFolder::twoLaunchers_data()
{
    // The second comes to the folder while the first one fetches the module (and so waits), or
    // once the first has fetched it.
    QTest::addColumn<bool>("secondWaits");
    QTest::addColumn<bool>("recordsVersion"); // the module writes the version file

    // The second finds the turn taken while the first one's module is still coming.
    QTest::newRow("the second while the first fetches") << true << false;
    // The second comes to the folder while the first has fetched the module and not yet
    // checked it (the pause between), or later.
    QTest::newRow("the second once the first has fetched") << false << false;
    // The second reads the version file in its turn, after the first one's module wrote it.
    QTest::newRow("the second while the first fetches, the module records its version")
            << true << true;
}

// Two launchers on one data location, with a second's pause between the module's download and
// its check: each fetches the server's module and runs it, the second only after the first one's
// module has run, and the folder ends whole. The moments are made, never raced for: the second
// starts once the first has taken the turn (its module asked for), and where it is to wait, the
// first one's module is held at the file server until the second has found the turn taken, at
// its own exclusive create of the lock (raceHook); otherwise it starts once the first has saved
// the module.
void tst_LaunchSharedFolder::twoLaunchers()
{
    QFETCH(bool, secondWaits);
    QFETCH(bool, recordsVersion);
    LaunchBench first;
    LaunchBench second;
    QVERIFY(first.isReady() && second.isReady());
    const QString record = first.launcher.home() + QStringLiteral("/runs");
    const QByteArray module
            = recordingModule(record, 64 * 1024, recordsVersion ? first.versionPath() : QString());
    const QByteArray signature = first.signer.sign(module);
    first.serveInfo(LaunchBench::infoReply());
    FixtureResponse held = FixtureResponse::ok(module);
    held.held = secondWaits;
    first.files.serve(LaunchBench::moduleTarget(), held);
    first.files.serve(LaunchBench::signatureTarget(), FixtureResponse::ok(signature));
    for (LaunchBench *bench : {&first, &second}) {
        bench->launcher.setEnv(QStringLiteral("MV_INFO_HOST"), first.info.hostAndPort());
        bench->launcher.setEnv(QStringLiteral("MV_FILE_HOST"), first.files.hostAndPort());
        bench->launcher.setEnv(QStringLiteral("MV_PUBLIC_KEY"), first.signer.publicKeyLine());
        bench->launcher.setEnv(QStringLiteral("MV_PAUSE_MS"), QStringLiteral("1000"));
        // The first one's module, held, is waited for past any start of the second.
        bench->launcher.setEnv(QStringLiteral("MV_IDLE_MS"), QStringLiteral("60000"));
        bench->launcher.setEnv(QStringLiteral("XDG_DATA_HOME"), first.launcher.dataHome());
    }
    // How many runs of the module there were when each transfer of it was asked for.
    QList<int> runsAtRequest;
    QObject::connect(&first.files, &FixtureServer::requestSeen, &first.files, [&](int index) {
        if (first.files.requests().at(index).target == LaunchBench::moduleTarget())
            runsAtRequest.append(linesIn(record));
    });

    const QString lock = first.moduleDir() + QStringLiteral("fix.exe.lock");
    first.launcher.start();
    // Its turn taken, the first asks for the module.
    QVERIFY(waitUntil([&] { return !runsAtRequest.isEmpty(); }, 30000));
    QVERIFY(QFileInfo::exists(lock));
    if (secondWaits) {
        second.launcher.swapAtCall(QStringLiteral("busy"), lock, QString());
        second.launcher.start();
        // The first one's module comes only once the second has found the turn taken.
        const bool seen
                = waitUntil([&] { return second.launcher.swapReport() == "seen\n"; }, 30000);
        QVERIFY2(seen, second.launcher.swapReport().constData());
        first.files.release();
    } else {
        QVERIFY(waitUntil([&] { return first.launcher.soFar().statuses().contains(updated); },
                          30000));
        second.launcher.start();
    }
    const LaunchResult results[] = {first.launcher.finish(30000), second.launcher.finish(30000)};

    for (const LaunchResult &result : results) {
        checkCleanExit(result);
        const QString upkeep = recordsVersion && &result == &results[1]
                                       ? QStringLiteral("Обновления не нужны")
                                       : updated;
        QCOMPARE(withoutProgress(result.statuses()),
                 start + QStringList({upkeep, nothingFound, welcome}));
        const QStringList lines = result.debugLines();
        QVERIFY2(linesFrom(lines, QStringLiteral("Модуль исправления ошибок отклонён")).isEmpty(),
                 qPrintable(lines.join(u'\n')));
        QVERIFY(linesStarting(lines, gaveUpPrefix).isEmpty());
    }
    QCOMPARE(linesIn(record), 2);
    // The second's turn began after the first one's module had run; with the version recorded,
    // it fetched nothing.
    QCOMPARE(runsAtRequest, recordsVersion ? QList<int>({0}) : QList<int>({0, 1}));
    QVERIFY(linesStarting(results[0].debugLines(), waitedPrefix).isEmpty());
    const QStringList waited = linesStarting(results[1].debugLines(), waitedPrefix);
    QVERIFY(waited.size() <= 1);
    if (secondWaits)
        QCOMPARE(waited.size(), 1);
    QStringList whole = {QStringLiteral("fix.exe"), QStringLiteral("fix.exe.minisig")};
    if (recordsVersion)
        whole.append(QStringLiteral("fixVersion"));
    QCOMPARE(entries(first.moduleDir()), whole);
    QCOMPARE(readFile(first.modulePath()), module);
    QCOMPARE(readFile(first.signaturePath()), signature);
}

// A launcher killed while its module runs leaves its lock behind; on the same workstation its
// process is gone, so the next launcher takes the turn at once.
void tst_LaunchSharedFolder::crashedLauncher()
{
    LaunchBench bench;
    QVERIFY(bench.isReady());
    const QString pidPath = bench.launcher.home() + QStringLiteral("/module.pid");
    bench.serveInfo(LaunchBench::infoReply());
    bench.serveModule("#!/bin/sh\necho $$ > '" + pidPath.toUtf8() + "'\nexec sleep 20\n");
    const auto reap = qScopeGuard([&] {
        const qint64 pid = readFile(pidPath).trimmed().toLongLong();
        if (pid > 1)
            ::kill(pid_t(pid), SIGKILL);
    });
    bench.launcher.start();
    QVERIFY(waitUntil([&] { return !readFile(pidPath).trimmed().isEmpty(); }, 20000));
    bench.launcher.finish(0); // killed in the module's wait, holding its turn
    QVERIFY(QFileInfo::exists(bench.moduleDir() + QStringLiteral("fix.exe.lock")));

    bench.serveModule(bench.moduleScript(1));
    const LaunchResult result = bench.run();
    checkCleanExit(result);
    QCOMPARE(withoutProgress(result.statuses()),
             start + QStringList({updated, nothingFound, welcome}));
    QVERIFY(linesStarting(result.debugLines(), waitedPrefix).isEmpty());
    QCOMPARE(readFile(bench.canaryPath()), QByteArray("0\n"));
    QCOMPARE(entries(bench.moduleDir()),
             QStringList({QStringLiteral("fix.exe"), QStringLiteral("fix.exe.minisig")}));
}

// A module that cannot be deleted, as a running fix.exe on Windows: the update fails and says
// why, and the signature and the version file beside it are left alone. What stands there is
// refused, so the answer's module is fetched and runs from memory.
// (Here fix.exe is a file mounted over itself, which no one can delete, root neither.)
void tst_LaunchSharedFolder::undeletableModule()
{
    LaunchBench bench;
    QVERIFY(bench.isReady());
    const auto unmount = qScopeGuard(&smallDisk::unmountAll);
    bench.serveInfo(LaunchBench::infoReply());
    bench.serveModule(bench.moduleScript(1));
    QVERIFY(writeScript(bench.modulePath(), "running"));
    QVERIFY(writeFile(bench.signaturePath(), "its signature"));
    QVERIFY(writeFile(bench.versionPath(), "6"));
    QString error;
    QVERIFY2(smallDisk::pin(bench.modulePath(), &error), qPrintable(error));

    const LaunchResult result = bench.run();
    checkCleanExit(result);
    QCOMPARE(withoutProgress(result.statuses()),
             start
                     + QStringList({QStringLiteral("Не удалось обновить модуль исправления ошибок"),
                                    nothingFound, welcome}));
    const QStringList lines = result.debugLines();
    QVERIFY2(!linesStarting(lines, QStringLiteral("Не удалось удалить ")
                                           + debugForm(bench.modulePath()) + u' ')
                      .isEmpty(),
             qPrintable(lines.join(u'\n')));
    QCOMPARE(
            linesStarting(lines, QStringLiteral("Запускаю вместо него модуль с сервера, из памяти"))
                    .size(),
            1);
    QCOMPARE(bench.files.requests().size(), 2);
    QCOMPARE(readFile(bench.modulePath()), QByteArray("running"));
    QCOMPARE(readFile(bench.signaturePath()), QByteArray("its signature"));
    QCOMPARE(readFile(bench.versionPath()), QByteArray("6"));
    QCOMPARE(readFile(bench.canaryPath()), QByteArray("0\n"));
}

void tst_LaunchSharedFolder::leftLock_data()
{
    QTest::addColumn<qint64>("ageMs"); // of the lock another workstation left
    QTest::addColumn<QString>("logged"); // the prefix of the line about the wait, or none
    QTest::addColumn<bool>("updates");
    QTest::addColumn<bool>("keptFresh"); // written again and again while the launcher waits

    const qint64 turn = longestTurn(1000, 1000, 20);
    QTest::newRow("switched off hours ago")
            << qint64(3 * 3600 * 1000) << QString() << true << false;
    QTest::newRow("switched off a turn ago, less 3 s")
            << turn - 3000 << waitedPrefix << true << false;
    // A clock far ahead of this one's: the lock's age counts either way.
    QTest::newRow("written by a clock an hour ahead")
            << qint64(-3600 * 1000) << QString() << true << false;
    // Busy past the wait: the folder is used as it is.
    QTest::newRow("kept busy past the wait") << qint64(0) << gaveUpPrefix << false << true;
}

// A lock another workstation left: taken over once it is older than any turn can last. Until
// then the launcher waits, at most its short bound; past that it runs the module it finds,
// verified, and changes nothing in the folder.
void tst_LaunchSharedFolder::leftLock()
{
    QFETCH(qint64, ageMs);
    QFETCH(QString, logged);
    QFETCH(bool, updates);
    QFETCH(bool, keptFresh);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.launcher.setEnv(QStringLiteral("MV_DOWNLOAD_MS"), QStringLiteral("1000"));
    bench.launcher.setEnv(QStringLiteral("MV_MODULE_WAIT_MS"), QStringLiteral("1000"));
    const int waitBound = 6000;
    bench.launcher.setEnv(QStringLiteral("MV_TURN_WAIT_MS"), QString::number(waitBound));
    bench.serveInfo(LaunchBench::infoReply());
    bench.serveModule(bench.moduleScript(1));
    // An older signed module that exits 0, so the status tells which one ran.
    QVERIFY(bench.installModule(bench.moduleScript(0)));
    const QString lock = bench.moduleDir() + QStringLiteral("fix.exe.lock");
    QVERIFY(writeForeignLock(lock, QDateTime::currentDateTime().addMSecs(-ageMs)));
    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, &refresh,
                     [&] { writeForeignLock(lock, QDateTime::currentDateTime()); });
    if (keptFresh)
        refresh.start(500);
    else // that old when the launcher reads it, however long it took to come (racehook.cpp)
        bench.launcher.swapAtCall(QStringLiteral("aged"), lock, QString::number(ageMs));

    const LaunchResult result = bench.run(30000);
    refresh.stop();
    checkCleanExit(result);
    if (!keptFresh)
        QCOMPARE(bench.launcher.swapReport(), QByteArray("swapped\n"));
    const QStringList lines = result.debugLines();
    const QStringList waitLines
            = linesStarting(lines, waitedPrefix) + linesStarting(lines, gaveUpPrefix);
    if (logged.isEmpty()) {
        QCOMPARE(waitLines, QStringList());
    } else {
        QCOMPARE(waitLines.size(), 1);
        QVERIFY2(waitLines.first().startsWith(logged), qPrintable(waitLines.first()));
        // However long the lock stays fresh, the wait ends at its bound.
        const qint64 waited = waitLines.first().mid(logged.size()).section(u' ', 0, 0).toLongLong();
        QVERIFY2(waited < waitBound + 1000, qPrintable(waitLines.first()));
        if (logged == gaveUpPrefix)
            QVERIFY2(waited >= waitBound, qPrintable(waitLines.first()));
    }
    if (updates) {
        QCOMPARE(withoutProgress(result.statuses()),
                 start + QStringList({updated, nothingFound, welcome}));
        QCOMPARE(entries(bench.moduleDir()),
                 QStringList({QStringLiteral("fix.exe"), QStringLiteral("fix.exe.minisig")}));
    } else {
        QCOMPARE(result.statuses(),
                 start + QStringList({QStringLiteral("Значения в реестре исправлены"), welcome}));
        QVERIFY(bench.files.requests().isEmpty());
        QCOMPARE(readFile(bench.modulePath()), bench.moduleScript(0));
        QVERIFY(QFileInfo::exists(lock)); // another's, left alone
    }
}

void tst_LaunchSharedFolder::heldTurn_data()
{
    QTest::addColumn<QString>("folderVersion"); // of the module the folder holds, or none
    QTest::addColumn<QString>("servedVersion"); // the signed version of the one offered
    QTest::addColumn<QStringList>("statuses");
    QTest::addColumn<int>("requests"); // of the file server

    const QStringList ran = {nothingFound, welcome};
    QTest::newRow("folder at 2, answer 3")
            << QStringLiteral("2") << QStringLiteral("3") << ran << 2;
    QTest::newRow("folder empty") << QString() << QStringLiteral("3") << ran << 2;
    QTest::newRow("folder at 3 already")
            << QStringLiteral("3") << QStringLiteral("3")
            << QStringList({QStringLiteral("Значения в реестре исправлены"), welcome}) << 0;
    // What is downloaded out of turn is checked as ever: an older module offered as the answer's.
    // It may be a release half copied, so it is asked for once more, then refused.
    QTest::newRow("folder at 2, an older module offered")
            << QStringLiteral("2") << QStringLiteral("2")
            << QStringList({QStringLiteral("Модуль исправления ошибок не запущен"), welcome}) << 4;
}

// A live process (here the test itself) holds the folder's turn for good. Past the short wait
// the launcher runs the folder's module when it is the answer's; when it is not, or there is
// none, it downloads the answer's module and runs it from memory, checked, and leaves the folder
// and the lock as they were.
void tst_LaunchSharedFolder::heldTurn()
{
    QFETCH(QString, folderVersion);
    QFETCH(QString, servedVersion);
    QFETCH(QStringList, statuses);
    QFETCH(int, requests);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.launcher.setEnv(QStringLiteral("MV_TURN_WAIT_MS"), QStringLiteral("1000"));
    bench.serveInfo(LaunchBench::infoReply(QStringLiteral("3")));
    // The folder's module exits 0 and the answer's 1, so the status tells which one ran.
    const QByteArray folderModule = bench.moduleScript(0);
    bench.serveModule(bench.moduleScript(1), servedVersion);
    QVERIFY(QDir().mkpath(bench.moduleDir()));
    if (!folderVersion.isEmpty()) {
        QVERIFY(bench.installModule(folderModule, folderVersion));
        QVERIFY(writeFile(bench.versionPath(), folderVersion.toUtf8()));
    }
    const QStringList before = entries(bench.moduleDir());
    const QByteArray signatureBefore = readFile(bench.signaturePath());
    const QString lock = bench.moduleDir() + QStringLiteral("fix.exe.lock");
    QLockFile held(lock);
    QVERIFY(held.tryLock(0));

    const LaunchResult result = bench.run(30000);
    checkCleanExit(result);
    const QStringList lines = result.debugLines();
    QCOMPARE(withoutProgress(result.statuses()), start + statuses);
    QCOMPARE(linesStarting(lines, gaveUpPrefix).size(), 1);
    QCOMPARE(bench.files.requests().size(), requests);
    const QString fromMemory = QStringLiteral("Каталог модуля занят, запускаю модуль из памяти");
    QCOMPARE(linesStarting(lines, fromMemory).size(), requests > 0 ? 1 : 0);
    const bool ran = statuses.first() != QStringLiteral("Модуль исправления ошибок не запущен");
    QCOMPARE(readFile(bench.canaryPath()), ran ? QByteArray("0\n") : QByteArray());
    // The folder as it was, the lock still the test's.
    QStringList withLock = before + QStringList(QStringLiteral("fix.exe.lock"));
    withLock.sort();
    QCOMPARE(entries(bench.moduleDir()), withLock);
    if (!folderVersion.isEmpty()) {
        QCOMPARE(readFile(bench.modulePath()), folderModule);
        QCOMPARE(readFile(bench.signaturePath()), signatureBefore);
        QCOMPARE(readFile(bench.versionPath()), folderVersion.toUtf8());
    }
    qint64 pid = 0;
    QString host, application;
    QVERIFY(held.getLockInfo(&pid, &host, &application));
    QCOMPARE(pid, QCoreApplication::applicationPid());
}

// The module that cannot be deleted is pinned by a mount in a mount namespace of the test's own.
SMALLDISK_TEST_MAIN(tst_LaunchSharedFolder)
#include "tst_launchsharedfolder.moc"
