// The fault matrix: the whole run against information and file servers that fail in every way
// the launcher must survive, a module that is forged, broken or misbehaves, a module folder that
// cannot be used and a client that is not there. In every row the launcher ends by itself with
// exit status 0, its status line tells what happened, and nothing runs as the module unless it
// passed the signature check: the module offered is a script that leaves a canary file, and the
// bodies of failed transfers are its very bytes, for which a good signature is served, so that a
// launcher that kept such a body would run it. Rows built with an information key have the
// answer's signature fail too: nothing of a refused answer may reach the module or the client.
// The rows of a full disk leave nothing in the module folder but the disk's filler: no file under
// its own name, no partial one. The rows of the folder have things planted under the module's
// names, another workstation holding its turn, or a process swapping fix.exe for an unsigned
// program between its check and its start (that program would leave "unsigned" as the canary).
//
// The table is built three times, each build with one group of its rows (FAULTS_GROUP), so that
// ctest runs the parts side by side.

#include "../launch/launchtest.h"
#include "infosigner.h"
#include "smalldisk.h"

#include <QDateTime>
#include <QDir>
#include <QScopeGuard>
#include <QTimer>

#include <functional>

#include <signal.h>
#include <sys/stat.h>

using namespace launchtest;

// Sets up one row: the bench already serves a usable reply and the genuine module.
using Setup = std::function<void(LaunchBench &)>;
Q_DECLARE_METATYPE(Setup)

namespace {

const QByteArray infoPath = "/marbleVault/index.php";
const QString otherStorage = QStringLiteral("5e0c8a2f-1d7b-4c93-a6e4-2b9f0d3c7a1m");
const QByteArray htmlPage = "<html><body><h1>Something went wrong</h1></body></html>";

const QString updated = QStringLiteral("Модуль исправления ошибок успешно обновлен");
const QString updateFailed = QStringLiteral("Не удалось обновить модуль исправления ошибок");
const QString notRun = QStringLiteral("Модуль исправления ошибок не запущен");
const QString nothingFound = QStringLiteral("Ошибок не обнаружено");
const QString crashed = QStringLiteral("Модуль исправления ошибок завершился аварийно");
const QString hung = QStringLiteral("Модуль исправления ошибок не завершился за 30 секунд");

// The module the file server offers, signed by the built-in key: it leaves the canary, exits 1.
QByteArray genuine(const LaunchBench &bench)
{
    return bench.moduleScript(1);
}

QByteArray usableReply()
{
    return QJsonDocument(LaunchBench::infoReply()).toJson(QJsonDocument::Compact);
}

// Where a module that hangs writes its process id, so that the row can end it.
QString pidPath(const LaunchBench &bench)
{
    return bench.launcher.home() + QStringLiteral("/module.pid");
}

qint64 modulePid(const LaunchBench &bench)
{
    return readFile(pidPath(bench)).trimmed().toLongLong();
}

} // namespace

class tst_Faults : public QObject
{
    Q_OBJECT

private slots:
    void matrix_data();
    void matrix();
};

void tst_Faults::matrix_data()
{
    // The statuses after "Проверяю обновления...", progress left out; none: the server-error exit.
    QTest::addColumn<QStringList>("statuses");
    QTest::addColumn<bool>("runs"); // the genuine module runs and leaves the canary
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<bool>("signedInfo"); // built with INFO_PUBLIC_KEY: the answer is signed
    // How often the answer is asked for: twice when what came may be a release half copied.
    QTest::addColumn<int>("infoRounds");

    const char *group = "";
    const auto row = [&group](const char *name, const QStringList &statuses, bool runs,
                              const Setup &setup, bool signedInfo = false, int infoRounds = 1) {
        if (qstrcmp(group, FAULTS_GROUP) == 0)
            QTest::newRow(name) << statuses << runs << setup << signedInfo << infoRounds;
    };
    // A launcher with an information key, offered the usable answer and this for its signature.
    using MakeSignature = std::function<FixtureResponse(const InfoSigner &, const QByteArray &)>;
    const auto signedRow = [&row](const char *name, const QStringList &statuses, bool runs,
                                  const MakeSignature &signature, const Setup &more = Setup(),
                                  int infoRounds = 1) {
        row(
                name, statuses, runs,
                [signature, more](LaunchBench &bench) {
                    const InfoSigner signer;
                    QVERIFY2(signer.isValid(), qPrintable(signer.errorString()));
                    signer.use(bench);
                    InfoSigner::serve(bench, usableReply(), signature(signer, usableReply()));
                    if (more)
                        more(bench);
                },
                true, infoRounds);
    };
    using MakeResponse = std::function<FixtureResponse(const QByteArray &module)>;
    const auto serveInfo = [](const FixtureResponse &response) -> Setup {
        return [response](LaunchBench &bench) { bench.info.serve(infoPath, response); };
    };
    const auto serveModule = [](const MakeResponse &make) -> Setup {
        return [make](LaunchBench &bench) {
            bench.files.serve(LaunchBench::moduleTarget(), make(genuine(bench)));
        };
    };
    const QStringList serverError;
    const QStringList failed = {updateFailed, notRun, welcome};
    // A download the check refuses is never saved: the update fails.
    const QStringList refused = failed;

    group = "query";
    row("information server down", serverError, false,
        [](LaunchBench &bench) { bench.info.close(); });
    row("accepts and never answers", serverError, false, serveInfo(FixtureResponse::silent()));
    row("one byte a second", serverError, false, [](LaunchBench &bench) {
        // Each byte comes well within the idle bound: only the bound on the whole query ends a
        // usable reply that would take minutes.
        bench.launcher.setEnv(QStringLiteral("MV_IDLE_MS"), QStringLiteral("5000"));
        bench.info.serve(infoPath, FixtureResponse::drip(usableReply(), 1, 1000));
    });
    row("404 with an HTML body", serverError, false,
        serveInfo(FixtureResponse::error(404, htmlPage)));
    row("500 with an HTML body", serverError, false,
        serveInfo(FixtureResponse::error(500, htmlPage)));
    QJsonObject padded = LaunchBench::infoReply();
    padded.insert(QStringLiteral("padding"), QString(1024 * 1024, u'x'));
    row("usable reply over the 1 MiB cap", serverError, false,
        serveInfo(FixtureResponse::ok(QJsonDocument(padded).toJson(QJsonDocument::Compact))));
    row("chunked endless body", serverError, false, serveInfo(FixtureResponse::endless()));
    row("redirect to a usable reply", serverError, false, [](LaunchBench &bench) {
        bench.info.serve(infoPath,
                         FixtureResponse::redirect("/marbleVault/moved.php", 302, htmlPage));
        bench.info.serve("/marbleVault/moved.php", FixtureResponse::ok(usableReply()));
    });
    row("invalid UTF-8 inside JSON strings", serverError, false,
        serveInfo(FixtureResponse::ok("{\"mainVersion\":\"1.3.0\",\"fixVersion\":\"7\xff\","
                                      "\"actionVersion\":\"\",\"message\":\"\xc3(\","
                                      "\"mainVersionText\":\"\xed\xa0\x80\"}")));
    signedRow("signed answer", {updated, nothingFound, welcome}, true,
              [](const InfoSigner &signer, const QByteArray &answer) {
                  return FixtureResponse::ok(signer.sign(answer));
              });
    signedRow("answer's signature 404", serverError, false,
              [](const InfoSigner &, const QByteArray &) {
                  return FixtureResponse::error(404, htmlPage);
              });
    signedRow("answer's signature stalls", serverError, false,
              [](const InfoSigner &, const QByteArray &) { return FixtureResponse::stall(); });
    signedRow("answer's signature endless", serverError, false,
              [](const InfoSigner &, const QByteArray &) { return FixtureResponse::endless(); });
    row(
            "answer's signature redirected", serverError, false,
            [](LaunchBench &bench) {
                // The genuine signature is where the redirect points, and is never fetched.
                const InfoSigner signer;
                QVERIFY2(signer.isValid(), qPrintable(signer.errorString()));
                signer.use(bench);
                InfoSigner::serve(
                        bench, usableReply(),
                        FixtureResponse::redirect("/marbleVault/info.json.minisig", 302, htmlPage));
                bench.info.serve("/marbleVault/info.json.minisig",
                                 FixtureResponse::ok(signer.sign(usableReply())));
            },
            true);
    signedRow("answer signed by another key", serverError, false,
              [](const InfoSigner &, const QByteArray &answer) {
                  return FixtureResponse::ok(InfoSigner().sign(answer));
              });
    signedRow("answer signed as fix.exe", serverError, false,
              [](const InfoSigner &signer, const QByteArray &answer) {
                  return FixtureResponse::ok(
                          signer.sign(answer, QStringList(), QStringLiteral("fix.exe")));
              });
    signedRow("answer signed for another storage", serverError, false,
              [](const InfoSigner &signer, const QByteArray &answer) {
                  return FixtureResponse::ok(signer.sign(
                          answer,
                          {QStringLiteral("-t"),
                           InfoSigner::trustedComment(QDateTime::currentSecsSinceEpoch(),
                                                      QStringLiteral("info.json"), otherStorage)}));
              });
    signedRow("answer signed the old way", serverError, false,
              [](const InfoSigner &signer, const QByteArray &answer) {
                  return FixtureResponse::ok(signer.sign(
                          answer, {QStringLiteral("-t"),
                                   QStringLiteral("timestamp:%1\tfile:info.json\thashed")
                                           .arg(QDateTime::currentSecsSinceEpoch())}));
              });
    row("1 MiB of control bytes", serverError, false,
        serveInfo(FixtureResponse::ok(QByteArray(1024 * 1024, '\x01'))));
    signedRow(
            "answer changed after signing", serverError, false,
            [](const InfoSigner &signer, const QByteArray &answer) {
                return FixtureResponse::ok(signer.sign(QByteArray(answer).replace("7", "8")));
            },
            Setup(), 2);
    row(
            "answer older than the last accepted", serverError, false,
            [](LaunchBench &bench) {
                const InfoSigner signer;
                QVERIFY2(signer.isValid(), qPrintable(signer.errorString()));
                signer.use(bench);
                const QByteArray signature = signer.sign(usableReply());
                InfoSigner::serve(bench, usableReply(), FixtureResponse::ok(signature));
                const QString state = InfoSigner::statePath(bench.launcher);
                QVERIFY(QDir().mkpath(QFileInfo(state).path()));
                QVERIFY(writeFile(state,
                                  QByteArray::number(InfoSigner::timestampOf(signature) + 1)));
            },
            true);

    group = "module";
    row("file server down", failed, false, [](LaunchBench &bench) { bench.files.close(); });
    row("stall mid-transfer", failed, false, serveModule([](const QByteArray &module) {
            FixtureResponse response = FixtureResponse::ok(module);
            response.mode = FixtureResponse::Stall;
            return response;
        }));
    row("closed short of Content-Length", failed, false,
        serveModule([](const QByteArray &module) { return FixtureResponse::closeEarly(module); }));
    row("announced length over the 256 MiB cap", failed, false, serveModule([](const QByteArray &) {
            return FixtureResponse::endless(256 * 1024 * 1024 + 1);
        }));
    row("404 whose body is the signed module", failed, false,
        serveModule([](const QByteArray &module) { return FixtureResponse::error(404, module); }));
    row("redirect whose body is the signed module", failed, false, [](LaunchBench &bench) {
        bench.files.serve(LaunchBench::moduleTarget(),
                          FixtureResponse::redirect("/elsewhere/fix.exe", 302, genuine(bench)));
        bench.files.serve("/elsewhere/fix.exe", FixtureResponse::ok(genuine(bench)));
    });
    row("tampered module", refused, false, serveModule([](const QByteArray &module) {
            return FixtureResponse::ok(QByteArray(module).replace("exit 1", "exit 2"));
        }));
    // The recorded version is the server's, but the forged file is refused: the answer's module
    // is fetched, and runs.
    row("module tampered with in the folder",
        {QStringLiteral("Обновления не нужны"), nothingFound, welcome}, true,
        [](LaunchBench &bench) {
            QVERIFY(bench.installModule(genuine(bench)));
            QVERIFY(writeFile(bench.versionPath(), "7"));
            QVERIFY(writeScript(bench.modulePath(), genuine(bench) + "# changed\n"));
        });
    row("missing signature", failed, false, [](LaunchBench &bench) {
        bench.files.serve(LaunchBench::signatureTarget(), FixtureResponse::error(404, htmlPage));
    });
    row("signature by another key", refused, false, [](LaunchBench &bench) {
        bench.files.serve(LaunchBench::signatureTarget(),
                          FixtureResponse::ok(ModuleSigner().sign(genuine(bench))));
    });
    row("signed, but for another file", refused, false, [](LaunchBench &bench) {
        const QByteArray comment = ModuleSigner::trustedCommentFor("other.exe");
        bench.files.serve(LaunchBench::signatureTarget(),
                          FixtureResponse::ok(bench.signer.sign(genuine(bench), comment)));
    });
    row("module signed for another storage", refused, false, [](LaunchBench &bench) {
        const QByteArray comment = ModuleSigner::trustedCommentFor(
                "fix.exe", ModuleSigner::defaultVersion(), otherStorage);
        bench.files.serve(LaunchBench::signatureTarget(),
                          FixtureResponse::ok(bench.signer.sign(genuine(bench), comment)));
    });
    row("module signed the old way", refused, false, [](LaunchBench &bench) {
        bench.files.serve(
                LaunchBench::signatureTarget(),
                FixtureResponse::ok(bench.signer.sign(
                        genuine(bench), QByteArray("timestamp:1700000000\tfile:fix.exe\thashed"))));
    });
    row(
            "module of an older version", refused, false,
            [](LaunchBench &bench) { bench.serveModule(genuine(bench), QStringLiteral("6")); },
            false, 2);
    signedRow(
            "module of an older version, answer signed", refused, false,
            [](const InfoSigner &signer, const QByteArray &answer) {
                return FixtureResponse::ok(signer.sign(answer));
            },
            [](LaunchBench &bench) { bench.serveModule(genuine(bench), QStringLiteral("6")); }, 2);
    row("module crashes", {updated, crashed, welcome}, true, [](LaunchBench &bench) {
        bench.serveModule(genuine(bench).replace("exit 1", "ulimit -c 0\nkill -SEGV $$"));
    });
    row("module hangs", {updated, hung, welcome}, true, [](LaunchBench &bench) {
        const QByteArray recordPid = "echo $$ > '" + pidPath(bench).toUtf8() + "'\n";
        bench.serveModule(genuine(bench).replace("exit 1", recordPid + "exec sleep 20"));
    });
    // Nothing can be saved, so the answer's module runs from memory.
    row("module folder cannot be made", {updateFailed, nothingFound, welcome}, true,
        [](LaunchBench &bench) {
            // Holds for root too: a file stands where a folder above the module's must be.
            QVERIFY(QDir().mkpath(bench.launcher.dataHome()));
            QVERIFY(writeFile(bench.launcher.dataHome() + QStringLiteral("/marblVault"),
                              "not a folder"));
        });
    // A full profile: the module folder on a small disk that is full, or fills up as the file
    // comes (the response is held back until it has). Each write fails with the system's reason.
    const auto fullDisk = [](int moduleSize, const QByteArray &fillOn) -> Setup {
        return [moduleSize, fillOn](LaunchBench &bench) {
            const QString folder = bench.moduleDir();
            QString error;
            QVERIFY2(smallDisk::mount(folder, 1024 * 1024, &error), qPrintable(error));
            QByteArray module = genuine(bench);
            module += QByteArray(qMax(0, moduleSize - module.size()), '#');
            bench.serveModule(module);
            if (fillOn.isEmpty()) {
                QVERIFY(smallDisk::fill(folder));
                return;
            }
            FixtureResponse response
                    = FixtureResponse::ok(fillOn == "fix.exe" ? module : bench.signer.sign(module));
            response.delayMs = 300;
            bench.files.serve(LaunchBench::moduleTarget() + (fillOn == "fix.exe" ? "" : ".minisig"),
                              response);
            QObject::connect(&bench.files, &FixtureServer::requestSeen, &bench.files,
                             [&bench, folder, fillOn](int index) {
                                 if (bench.files.requests().at(index).target.endsWith('/' + fillOn))
                                     QVERIFY(smallDisk::fill(folder));
                             });
        };
    };
    row("disk full, small module", failed, false, fullDisk(0, QByteArray()));
    row("disk full, large module", failed, false, fullDisk(512 * 1024, QByteArray()));
    row("disk fills up during the module's transfer", failed, false,
        fullDisk(512 * 1024, "fix.exe"));
    row("disk fills up during the signature's transfer", failed, false,
        fullDisk(0, "fix.exe.minisig"));
    row("version file unreadable", {updated, nothingFound, welcome}, true, [](LaunchBench &bench) {
        // Holds for root too: the version file is a folder. An older signed module is there that
        // exits 0, so the status would tell if it ran instead of the new one.
        QVERIFY(bench.installModule(bench.moduleScript(0)));
        QVERIFY(QDir().mkpath(bench.versionPath()));
    });
    row("client program missing", {updated, nothingFound, welcome}, true, [](LaunchBench &bench) {
        const QString command
                = u'"' + bench.launcher.home() + QStringLiteral("/no such client\" --start");
        bench.serveInfo(LaunchBench::infoReply(QStringLiteral("7"), command));
    });
    group = "folder";
    // The folder as an earlier start left it, the module up to date, and then something under
    // one of its names that is not a file.
    using Plant = std::function<bool(const QString &path)>;
    const auto planted = [](const char *name, const Plant &plant) -> Setup {
        return [name, plant](LaunchBench &bench) {
            QVERIFY(bench.installModule(genuine(bench)));
            QVERIFY(writeFile(bench.versionPath(), "7"));
            const QString path = bench.moduleDir() + QLatin1String(name);
            QFile::remove(path);
            QVERIFY(plant(path));
        };
    };
    const Plant folder = [](const QString &path) {
        return QDir().mkpath(path) && writeFile(path + QStringLiteral("/inside"), "x");
    };
    const Plant fifo = [](const QString &path) {
        return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
    };
    const Plant linkToZero
            = [](const QString &path) { return QFile::link(QStringLiteral("/dev/zero"), path); };
    const QStringList refetched = {updated, nothingFound, welcome};
    const QStringList upToDate = {QStringLiteral("Обновления не нужны"), nothingFound, welcome};
    row("fix.exe a folder", refetched, true, planted("fix.exe", folder));
    row("fix.exe a FIFO", refetched, true, planted("fix.exe", fifo));
    row("fix.exe a link to /dev/zero", refetched, true, planted("fix.exe", linkToZero));
    row("fix.exe.minisig a FIFO", refetched, true, planted("fix.exe.minisig", fifo));
    row("fixVersion a FIFO", refetched, true, planted("fixVersion", fifo));
    row("fix.exe.lock a folder", upToDate, true, planted("fix.exe.lock", folder));
    // The launcher's own data folder: a FIFO as its log or its state file is no log, no state.
    const QStringList fetched = {updated, nothingFound, welcome};
    row("launcher.log a FIFO", fetched, true, [fifo](LaunchBench &bench) {
        const QString folder = bench.launcher.dataHome() + QStringLiteral("/marbleVaultDriver");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(fifo(folder + QStringLiteral("/launcher.log")));
    });
    signedRow(
            "infoTimestamp a FIFO", fetched, true,
            [](const InfoSigner &signer, const QByteArray &answer) {
                return FixtureResponse::ok(signer.sign(answer));
            },
            [fifo](LaunchBench &bench) {
                const QString state = InfoSigner::statePath(bench.launcher);
                QVERIFY(QDir().mkpath(QFileInfo(state).path()));
                QVERIFY(fifo(state));
            });
    row("another workstation keeps the turn", {nothingFound, welcome}, true, [](LaunchBench &bench) {
        // Past the short wait, the module the folder holds is checked and run as it is.
        bench.launcher.setEnv(QStringLiteral("MV_TURN_WAIT_MS"), QStringLiteral("1000"));
        QVERIFY(bench.installModule(genuine(bench)));
        const QString lock = bench.moduleDir() + QStringLiteral("fix.exe.lock");
        const auto write = [lock] { return writeForeignLock(lock, QDateTime::currentDateTime()); };
        QVERIFY(write());
        auto *refresh = new QTimer(&bench.files);
        QObject::connect(refresh, &QTimer::timeout, refresh, write);
        refresh->start(300);
    });
    row("fix.exe swapped after its check", upToDate, true, [](LaunchBench &bench) {
        QVERIFY(bench.installModule(genuine(bench)));
        QVERIFY(writeFile(bench.versionPath(), "7"));
        const QString program = bench.launcher.home() + QStringLiteral("/unsigned.sh");
        QVERIFY(writeScript(program, "#!/bin/sh\necho unsigned > '" + bench.canaryPath().toUtf8()
                                             + "'\nexit 1\n"));
        // Renamed over it at the close that ends the check's read (racehook.cpp).
        bench.launcher.swapAtCall(QStringLiteral("rename"), bench.modulePath(), program);
    });
}

void tst_Faults::matrix()
{
    QFETCH(QStringList, statuses);
    QFETCH(bool, runs);
    QFETCH(Setup, setup);
    QFETCH(bool, signedInfo);
    QFETCH(int, infoRounds);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    const auto unmount = qScopeGuard(&smallDisk::unmountAll);
    bench.launcher.setEnv(QStringLiteral("MV_IDLE_MS"), QStringLiteral("1000"));
    bench.launcher.setEnv(QStringLiteral("MV_QUERY_MS"), QStringLiteral("2000"));
    bench.launcher.setEnv(QStringLiteral("MV_MODULE_WAIT_MS"), QStringLiteral("1500"));
    bench.serveInfo(LaunchBench::infoReply());
    bench.serveModule(genuine(bench));
    setup(bench);
    if (QTest::currentTestFailed())
        return;
    const bool infoListens = bench.info.isListening();
    // A module left running is ended with the row, whatever its outcome.
    const auto reap = qScopeGuard([&bench] {
        const qint64 pid = modulePid(bench);
        if (pid > 1)
            ::kill(pid_t(pid), SIGKILL);
    });

    const LaunchResult result = bench.run(20000);
    checkCleanExit(result);
    if (QTest::currentTestFailed())
        return;
    // A row's swap, if it has one, was made.
    const QByteArray swap = bench.launcher.swapReport();
    QVERIFY2(swap.isEmpty() || swap == "swapped\n", swap.constData());

    // Only the query (and, with a key, its signature) reaches the information server, and only
    // the module and its signature are asked of the file server: redirects are not followed.
    QList<QByteArray> infoTargets;
    for (int round = 0; round < infoRounds; ++round) {
        if (infoListens)
            infoTargets << LaunchBench::infoTarget();
        if (signedInfo)
            infoTargets << InfoSigner::signatureTarget();
    }
    QCOMPARE(bench.info.targets(), infoTargets);
    for (const QByteArray &target : bench.files.targets()) {
        QVERIFY2(target == LaunchBench::moduleTarget() || target == LaunchBench::signatureTarget(),
                 target.constData());
    }
    QCOMPARE(readFile(bench.canaryPath()), runs ? QByteArray("0\n") : QByteArray());
    // Whatever the servers sent, the log file keeps within its bound.
    const QString logPath
            = bench.launcher.dataHome() + QStringLiteral("/marbleVaultDriver/launcher.log");
    QVERIFY2(QFileInfo(logPath).size() <= 1024 * 1024,
             qPrintable(QString::number(QFileInfo(logPath).size())));

    const QStringList lines = result.debugLines();
    const QStringList start
            = {QStringLiteral("Загрузка..."), QStringLiteral("Проверяю обновления...")};
    if (statuses.isEmpty()) {
        // The server-error exit: its box, none of the five lines of a usable reply, and nothing
        // of the module folder.
        QCOMPARE(result.boxes(), QStringList(serverErrorBox));
        checkBoxes(result);
        QCOMPARE(result.statuses(), start);
        for (const char *phrase :
             {"Версия программы на сервере", "Версия модуля проверки на ошибки на сервере",
              "Версия исполнителя на сервере", "Тех сообщение", "Инфо о новой версии"}) {
            const QStringList logged = linesFrom(lines, QString::fromUtf8(phrase) + u' ');
            QVERIFY2(logged.isEmpty(), qPrintable(logged.value(0)));
        }
        QVERIFY(bench.files.requests().isEmpty());
        if (signedInfo) {
            // Refused for a reason the log gives.
            QVERIFY2(!linesFrom(lines, QStringLiteral("Ответ сервера отклонён \"")).isEmpty(),
                     qPrintable(lines.join(u'\n')));
        }
        QVERIFY(!QFileInfo::exists(bench.launcher.dataHome() + QStringLiteral("/marblVault")));
        return;
    }

    QCOMPARE(result.boxes(), QStringList());
    QCOMPARE(withoutProgress(result.statuses()), start + statuses);
    if (statuses.contains(notRun)) {
        // Whatever was refused is gone, so that the next run fetches the module afresh.
        QVERIFY2(!linesFrom(lines, QStringLiteral("Модуль исправления ошибок отклонён ")).isEmpty(),
                 qPrintable(lines.join(u'\n')));
        for (const QString &path : {bench.modulePath(), bench.signaturePath(), bench.versionPath()})
            QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
    }
    if (QFileInfo::exists(bench.moduleDir() + QStringLiteral("filler"))) {
        // A full disk: the write failed for the system's reason, and left nothing behind.
        const QStringList failure = linesFrom(lines, QStringLiteral("Ошибка загрузки "));
        QVERIFY2(!failure.isEmpty()
                         && failure.first().endsWith(
                                 debugForm(QStringLiteral("No space left on device"))),
                 qPrintable(lines.join(u'\n')));
        QCOMPARE(QDir(bench.moduleDir())
                         .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList(QStringLiteral("filler")));
    }
    if (statuses.contains(hung)) {
        const qint64 pid = modulePid(bench);
        QVERIFY(pid > 1);
        QVERIFY2(::kill(pid_t(pid), 0) == 0, "the module ended with the launcher");
    }
}

// The full-disk rows mount their disks in a mount namespace of the test's own.
SMALLDISK_TEST_MAIN(tst_Faults)
#include "tst_faults.moc"
