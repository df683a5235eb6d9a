// The module run: only a module signed by the built-in key for fix.exe, for this storage and at
// the version the answer names, starts, with no arguments; its exit decides the status line; the
// run goes on to the client and exits 0 in every case, leaving a module that is still running
// alive. What starts is exactly what was checked, whatever a process racing the launcher does to
// fix.exe in between.

#include "launchtest.h"

#include <QDir>

using namespace launchtest;

namespace {

enum class Offer { Signed, Tampered, OtherFile, NoKey, OtherStorage, OtherVersion, OldForm };

const QString otherStorage = QStringLiteral("5e0c8a2f-1d7b-4c93-a6e4-2b9f0d3c7a1m");

// What the log's reason says of an offer that is refused, as qDebug() quotes it.
QString refusalOf(Offer offer)
{
    switch (offer) {
    case Offer::Tampered:
        return QStringLiteral("does not match");
    case Offer::OtherFile:
        return QStringLiteral("another file");
    case Offer::NoKey:
        return QStringLiteral("no public key");
    case Offer::OtherStorage:
        return QStringLiteral("names storage \\\"%1\\\"").arg(otherStorage);
    case Offer::OtherVersion:
        return QStringLiteral("names version \\\"6\\\", not \\\"7\\\"");
    case Offer::OldForm:
        return QStringLiteral("names no storage");
    case Offer::Signed:
        break;
    }
    return QString();
}

} // namespace
Q_DECLARE_METATYPE(Offer)

class tst_LaunchModuleRun : public QObject
{
    Q_OBJECT

private slots:
    void verdict_data();
    void verdict();
    void moduleOutlivesWait();
    void swappedAfterCheck_data();
    void swappedAfterCheck();

private:
    QTemporaryDir clientDir;
};

void tst_LaunchModuleRun::verdict_data()
{
    QTest::addColumn<QByteArray>("exit"); // how the module script ends
    QTest::addColumn<Offer>("offer");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("code"); // in the log line; -1: anything but 1
    QTest::addColumn<bool>("runs");

    const QString none = QStringLiteral("Ошибок не обнаружено");
    const QString corrected = QStringLiteral("Значения в реестре исправлены");
    const QString notRun = QStringLiteral("Модуль исправления ошибок не запущен");
    QTest::newRow("exit 1") << QByteArray("exit 1") << Offer::Signed << none << 1 << true;
    QTest::newRow("exit 0") << QByteArray("exit 0") << Offer::Signed << corrected << 0 << true;
    QTest::newRow("exit 2") << QByteArray("exit 2") << Offer::Signed << corrected << 2 << true;
    QTest::newRow("crash") << QByteArray("kill -SEGV $$") << Offer::Signed
                           << QStringLiteral("Модуль исправления ошибок завершился аварийно") << -1
                           << true;
    QTest::newRow("tampered") << QByteArray("exit 1") << Offer::Tampered << notRun << 0 << false;
    QTest::newRow("signed for another file")
            << QByteArray("exit 1") << Offer::OtherFile << notRun << 0 << false;
    QTest::newRow("no key built in")
            << QByteArray("exit 1") << Offer::NoKey << notRun << 0 << false;
    QTest::newRow("signed for another storage")
            << QByteArray("exit 1") << Offer::OtherStorage << notRun << 0 << false;
    QTest::newRow("signed as another version")
            << QByteArray("exit 1") << Offer::OtherVersion << notRun << 0 << false;
    QTest::newRow("signed the old way, for no storage or version")
            << QByteArray("exit 1") << Offer::OldForm << notRun << 0 << false;
    QTest::newRow("not a program") << QByteArray() << Offer::Signed << notRun << 0 << false;
}

void tst_LaunchModuleRun::verdict()
{
    QFETCH(QByteArray, exit);
    QFETCH(Offer, offer);
    QFETCH(QString, status);
    QFETCH(int, code);
    QFETCH(bool, runs);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    const QString clientMark = clientDir.filePath(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(writeScript(clientMark + QStringLiteral(".sh"),
                        "#!/bin/sh\necho ran > '" + clientMark.toUtf8() + "'\n"));
    bench.serveInfo(LaunchBench::infoReply(QStringLiteral("7"),
                                           u'"' + clientMark + QStringLiteral(".sh\"")));

    // The module records its arguments in the canary file, then ends as the row says; a file
    // that is not a program has no "#!" line.
    QByteArray module
            = exit.isEmpty() ? QByteArray("echo \"$#\" > '" + bench.canaryPath().toUtf8() + "'\n")
                             : bench.moduleScript(0).replace("exit 0", exit);
    QByteArray signature = bench.signer.sign(module);
    if (offer == Offer::OtherFile)
        signature = bench.signer.sign(module, ModuleSigner::trustedCommentFor("other.exe"));
    if (offer == Offer::OtherStorage)
        signature = bench.signer.sign(
                module, ModuleSigner::trustedCommentFor("fix.exe", ModuleSigner::defaultVersion(),
                                                        otherStorage));
    if (offer == Offer::OtherVersion)
        signature = bench.signer.sign(module, QStringLiteral("6"));
    if (offer == Offer::OldForm)
        signature = bench.signer.sign(module,
                                      QByteArray("timestamp:1700000000\tfile:fix.exe\thashed"));
    if (offer == Offer::Tampered)
        module.replace("echo", "Echo");
    if (offer == Offer::NoKey)
        bench.launcher.setEnv(QStringLiteral("MV_PUBLIC_KEY"), QString());
    bench.files.serve(LaunchBench::moduleTarget(), FixtureResponse::ok(module));
    bench.files.serve(LaunchBench::signatureTarget(), FixtureResponse::ok(signature));

    const LaunchResult result = bench.run();
    checkCleanExit(result);

    const QStringList lines
            = linesFrom(result.debugLines(), QStringLiteral("ЗАпускаю на исполнение fix "));
    QVERIFY(lines.size() >= 2);
    QCOMPARE(lines.at(0),
             QStringLiteral("ЗАпускаю на исполнение fix ") + debugForm(bench.modulePath()));
    const bool refused = !runs && !exit.isEmpty();
    QCOMPARE(lines.at(1).startsWith(QStringLiteral("Модуль исправления ошибок отклонён ")), refused);
    if (refused) {
        // Refused as it came, the module was never saved: the update's refusal says why.
        const QStringList refusals = linesStarting(
                result.debugLines(), QStringLiteral("Модуль исправления ошибок отклонён "));
        QVERIFY2(!refusals.isEmpty() && refusals.first().contains(refusalOf(offer)),
                 qPrintable(refusals.join(u'\n')));
    }
    // A module that passed its check but could not start has a line of its own, with the
    // system's reason in quotes.
    const bool failedToStart = !runs && exit.isEmpty();
    if (failedToStart) {
        const QString prefix = QStringLiteral("Модуль исправления ошибок не запущен: \"");
        QVERIFY(lines.size() >= 3);
        QVERIFY2(lines.at(1).startsWith(prefix) && lines.at(1).size() > prefix.size() + 1,
                 qPrintable(lines.at(1)));
    } else {
        QCOMPARE(linesStarting(lines, QStringLiteral("Модуль исправления ошибок не запущен:")),
                 QStringList());
    }
    const QString verdict = lines.at(refused || failedToStart ? 2 : 1);
    if (code >= 0)
        QCOMPARE(verdict, QStringLiteral("Проверка завершена:  ") + QString::number(code));
    else
        QVERIFY2(verdict.startsWith(QStringLiteral("Проверка завершена:  "))
                         && verdict != QStringLiteral("Проверка завершена:  1"),
                 qPrintable(verdict));

    QCOMPARE(withoutProgress(result.statuses()).mid(3), QStringList({status, welcome}));
    QCOMPARE(readFile(bench.canaryPath()), runs ? QByteArray("0\n") : QByteArray());
    if (refused)
        QCOMPARE(QDir(bench.moduleDir()).entryList(QDir::Files | QDir::Hidden), QStringList());
    QVERIFY2(waitUntil([&] { return QFile::exists(clientMark); }, 5000),
             "the client never started");
}

// A module still running when the wait ends keeps running after the launcher has gone, and the
// client starts all the same.
void tst_LaunchModuleRun::moduleOutlivesWait()
{
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.launcher.setEnv(QStringLiteral("MV_MODULE_WAIT_MS"), QStringLiteral("300"));
    const QString clientMark = clientDir.filePath(QStringLiteral("outlives"));
    QVERIFY(writeScript(clientMark + QStringLiteral(".sh"),
                        "#!/bin/sh\necho ran > '" + clientMark.toUtf8() + "'\n"));
    bench.serveInfo(LaunchBench::infoReply(QStringLiteral("7"), clientMark + QStringLiteral(".sh")));
    const QString done = bench.canaryPath() + QStringLiteral(".done");
    bench.serveModule(bench.moduleScript(1).replace(
            "exit 1", "sleep 3\necho done > '" + done.toUtf8() + "'\nexit 1"));

    const LaunchResult result = bench.run();
    checkCleanExit(result);
    QVERIFY(QFile::exists(bench.canaryPath()));
    QVERIFY2(!QFile::exists(done), "the module ended before the launcher");
    QVERIFY(result.debugLines().contains(QStringLiteral("Проверка завершена:  0")));
    QCOMPARE(withoutProgress(result.statuses()).mid(3),
             QStringList({QStringLiteral("Модуль исправления ошибок не завершился за 30 секунд"),
                          welcome}));
    QVERIFY2(waitUntil([&] { return QFile::exists(clientMark); }, 5000),
             "the client never started");
    QVERIFY2(waitUntil([&] { return QFile::exists(done); }, 10000),
             "the module did not go on after the launcher had ended");
}

void tst_LaunchModuleRun::swappedAfterCheck_data()
{
    QTest::addColumn<QString>("mode"); // tests/harness/racehook.cpp's, or moduleSwapper's blind one
    QTest::addColumn<int>("starts");
    QTest::addColumn<bool>("genuineRuns"); // the genuine module runs every time

    // Each the moment the check has read fix.exe.
    QTest::newRow("renamed over") << QStringLiteral("rename") << 6 << true;
    QTest::newRow("written in place") << QStringLiteral("inplace") << 6 << true;
    QTest::newRow("deleted and made anew") << QStringLiteral("recreate") << 6 << true;
    QTest::newRow("replaced by a link") << QStringLiteral("link") << 6 << true;
    // Again and again, with no regard for the launcher: the genuine module, or nothing, runs.
    QTest::newRow("swapped blindly") << QStringLiteral("blind") << 16 << false;
}

// A process that puts an unsigned program in fix.exe's place between the check and the start,
// start after start: the unsigned program never runs.
void tst_LaunchModuleRun::swappedAfterCheck()
{
    QFETCH(QString, mode);
    QFETCH(int, starts);
    QFETCH(bool, genuineRuns);
    const bool blind = mode == QLatin1String("blind");
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.serveInfo(LaunchBench::infoReply(QStringLiteral("7")));
    const QByteArray genuine = bench.moduleScript(1);
    bench.serveModule(genuine);
    const QString unsignedProgram = bench.launcher.home() + QStringLiteral("/unsigned.sh");
    QVERIFY(writeScript(unsignedProgram, "#!/bin/sh\necho unsigned > '"
                                                 + bench.canaryPath().toUtf8() + "'\nexit 1\n"));

    int unsignedRan = 0;
    int genuineRan = 0;
    for (int start = 0; start < starts; ++start) {
        // The folder as an earlier start left it: the genuine module, up to date.
        QFile::remove(bench.modulePath());
        QFile::remove(bench.canaryPath());
        QVERIFY(bench.installModule(genuine));
        QVERIFY(writeFile(bench.versionPath(), "7"));

        // Blindly by a process of its own; else at the launcher's own call, the close of
        // fix.exe once it has been read (racehook.cpp).
        QProcess swapper;
        if (blind) {
            swapper.start(QStringLiteral(MV_SWAPPER_PROGRAM),
                          {mode, bench.modulePath(), unsignedProgram});
            QVERIFY2(waitUntil([&] { return swapper.canReadLine(); }, 5000),
                     qPrintable(QString::fromLocal8Bit(swapper.readAllStandardError())));
            QCOMPARE(swapper.readLine(), QByteArray("ready\n"));
        } else {
            bench.launcher.swapAtCall(mode, bench.modulePath(), unsignedProgram);
        }
        const LaunchResult result = bench.run();
        swapper.kill();
        swapper.waitForFinished(5000);

        checkCleanExit(result);
        if (!blind)
            QCOMPARE(bench.launcher.swapReport(), QByteArray("swapped\n"));
        const QByteArray ran = readFile(bench.canaryPath());
        unsignedRan += ran == "unsigned\n";
        genuineRan += ran == "0\n";
        if (genuineRuns && ran == "0\n") {
            QCOMPARE(withoutProgress(result.statuses()).mid(2),
                     QStringList({QStringLiteral("Обновления не нужны"),
                                  QStringLiteral("Ошибок не обнаружено"), welcome}));
        }
    }
    qInfo("the genuine module ran at %d of %d starts", genuineRan, starts);
    QVERIFY2(unsignedRan == 0,
             qPrintable(QStringLiteral("the unsigned program ran at %1 of %2 starts")
                                .arg(unsignedRan)
                                .arg(starts)));
    if (genuineRuns)
        QCOMPARE(genuineRan, starts);
}

QTEST_GUILESS_MAIN(tst_LaunchModuleRun)
#include "tst_launchmodulerun.moc"
