// The module transfer: live progress on the status line, and a failed transfer is no success:
// the old module is gone, nothing takes its place, the status line says the update failed,
// nothing is run as the module, and the run goes on to its end. A transfer that comes whole
// but brings what fails the check is never saved, not even for a moment.

#include "launchtest.h"

#include <QDir>
#include <QRegularExpression>

using namespace launchtest;

class tst_LaunchTransfer : public QObject
{
    Q_OBJECT

private slots:
    void progress_data();
    void progress();
    void failedTransfer_data();
    void failedTransfer();
    void refusedDownload_data();
    void refusedDownload();
};

void tst_LaunchTransfer::progress_data()
{
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<qint64>("total");

    QTest::newRow("with Content-Length") << false << qint64(3 * 1024 * 1024);
    QTest::newRow("chunked, no length") << true << qint64(-1);
}

// A module of some MiB, paced over some 500 ms (the network layer reports progress at most every
// 100 ms): the status line counts up before the update's status.
void tst_LaunchTransfer::progress()
{
    QFETCH(bool, chunked);
    QFETCH(qint64, total);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.serveInfo(LaunchBench::infoReply());
    QByteArray module = bench.moduleScript(1);
    module += QByteArray(3 * 1024 * 1024 - module.size(), '#');
    bench.files.serve(LaunchBench::moduleTarget(),
                      FixtureResponse::drip(module, 64 * 1024, 10, chunked));
    bench.files.serve(LaunchBench::signatureTarget(),
                      FixtureResponse::ok(bench.signer.sign(module)));

    const LaunchResult result = bench.run();
    checkCleanExit(result);
    QCOMPARE(readFile(bench.modulePath()), module);

    const QRegularExpression form(QStringLiteral("^Загружаю (\\d+) из (-?\\d+) байт$"));
    const QStringList statuses = result.statuses();
    const int updated
            = statuses.indexOf(QStringLiteral("Модуль исправления ошибок успешно обновлен"));
    QVERIFY(updated > 0);
    qint64 received = 0;
    int seen = 0;
    for (const QString &status : statuses.mid(0, updated)) {
        const QRegularExpressionMatch match = form.match(status);
        if (!match.hasMatch() || match.captured(2).toLongLong() != total)
            continue;
        QVERIFY2(match.captured(1).toLongLong() > received, qPrintable(status));
        received = match.captured(1).toLongLong();
        ++seen;
    }
    QVERIFY2(seen >= 2, qPrintable(statuses.join(QLatin1Char(','))));
}

void tst_LaunchTransfer::failedTransfer_data()
{
    QTest::addColumn<FixtureResponse>("module"); // an empty 200 stands for the good module
    QTest::addColumn<bool>("signatureMissing");
    QTest::addColumn<bool>("refused");

    const FixtureResponse none;
    QTest::newRow("connection refused") << none << false << true;
    QTest::newRow("404 with a body")
            << FixtureResponse::error(404, "<html>нет</html>") << false << false;
    QTest::newRow("redirect") << FixtureResponse::redirect("/elsewhere/fix.exe", 302, "moved")
                              << false << false;
    QTest::newRow("short of Content-Length")
            << FixtureResponse::closeEarly(QByteArray(4096, '#')) << false << false;
    QTest::newRow("announced over 256 MiB")
            << FixtureResponse::stall(256 * 1024 * 1024 + 1) << false << false;
    QTest::newRow("stalled") << FixtureResponse::stall() << false << false;
    QTest::newRow("signature missing") << FixtureResponse() << true << false;
}

void tst_LaunchTransfer::failedTransfer()
{
    QFETCH(FixtureResponse, module);
    QFETCH(bool, signatureMissing);
    QFETCH(bool, refused);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.serveInfo(LaunchBench::infoReply(QStringLiteral("new")));
    const QByteArray newModule = bench.moduleScript(1);
    bench.serveModule(newModule, QStringLiteral("new"));
    if (module.mode != FixtureResponse::Normal || module.status != 200 || !module.body.isEmpty())
        bench.files.serve(LaunchBench::moduleTarget(), module);
    bench.files.serve("/elsewhere/fix.exe", FixtureResponse::ok(newModule));
    if (signatureMissing)
        bench.files.serve(LaunchBench::signatureTarget(), FixtureResponse::error(404, "нет"));
    const QString host = bench.files.hostAndPort();
    if (refused)
        bench.files.close();
    // An earlier module that would run if it were left in place.
    QVERIFY(bench.installModule(bench.moduleScript(1), QStringLiteral("new")));
    QVERIFY(writeFile(bench.versionPath(), "old"));

    const LaunchResult result = bench.run();
    checkCleanExit(result);

    const QString failedUrl = fileUrl(host, signatureMissing ? LaunchBench::signatureTarget()
                                                             : LaunchBench::moduleTarget());
    const QStringList lines = result.debugLines();
    const QStringList failures
            = linesFrom(lines, QStringLiteral("Ошибка загрузки ") + debugForm(failedUrl) + u' ');
    QVERIFY2(!failures.isEmpty(), qPrintable(lines.join(u'\n')));
    QVERIFY(!linesFrom(lines, QStringLiteral("Модуль исправления ошибок отклонён ")).isEmpty());
    QVERIFY(lines.contains(QStringLiteral("Проверка завершена:  0")));

    QCOMPARE(withoutProgress(result.statuses()),
             QStringList({QStringLiteral("Загрузка..."), QStringLiteral("Проверяю обновления..."),
                          QStringLiteral("Не удалось обновить модуль исправления ошибок"),
                          QStringLiteral("Модуль исправления ошибок не запущен"), welcome}));
    QVERIFY(!QFile::exists(bench.canaryPath()));
    QCOMPARE(QDir(bench.moduleDir())
                     .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             QStringList());
    if (!refused)
        QVERIFY(!bench.files.targets().contains("/elsewhere/fix.exe"));
}

void tst_LaunchTransfer::refusedDownload_data()
{
    QTest::addColumn<int>("keep"); // how much of the genuine module comes, whole, with status 200
    QTest::addColumn<bool>("chunked"); // without a length: a cut body looks whole
    QTest::addColumn<bool>("changed");

    QTest::newRow("empty") << 0 << false << false;
    QTest::newRow("cut, no length") << 20 << true << false;
    QTest::newRow("changed") << -1 << false << true;
}

// The genuine module's signature comes with a body that is not the genuine module: the check
// refuses it before it is saved, so fix.exe never exists during the whole run.
void tst_LaunchTransfer::refusedDownload()
{
    QFETCH(int, keep);
    QFETCH(bool, chunked);
    QFETCH(bool, changed);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    // A longer pause after the update, in which a saved module would be seen.
    bench.launcher.setEnv(QStringLiteral("MV_PAUSE_MS"), QStringLiteral("300"));
    bench.serveInfo(LaunchBench::infoReply());
    const QByteArray genuine = bench.moduleScript(1);
    bench.serveModule(genuine);
    QByteArray body = keep < 0 ? genuine : genuine.left(keep);
    if (changed)
        body.replace("exit 1", "exit 2");
    bench.files.serve(LaunchBench::moduleTarget(), FixtureResponse::ok(body, chunked));

    bench.launcher.start();
    bool seen = false;
    waitUntil(
            [&] {
                seen = seen || QFileInfo::exists(bench.modulePath());
                return readFile(bench.launcher.eventsPath()).contains("{\"kind\":\"exit\"");
            },
            20000);
    const LaunchResult result = bench.launcher.finish(5000);
    checkCleanExit(result);
    QVERIFY2(!seen, "fix.exe was saved before its check refused it");
    QCOMPARE(withoutProgress(result.statuses()),
             QStringList({QStringLiteral("Загрузка..."), QStringLiteral("Проверяю обновления..."),
                          QStringLiteral("Не удалось обновить модуль исправления ошибок"),
                          QStringLiteral("Модуль исправления ошибок не запущен"), welcome}));
    const QStringList lines = result.debugLines();
    const QStringList refusal
            = linesFrom(lines, QStringLiteral("Модуль исправления ошибок отклонён "));
    QVERIFY2(refusal.size() > 1
                     && refusal.at(1).startsWith(QStringLiteral("ЗАпускаю на исполнение fix ")),
             qPrintable(lines.join(u'\n')));
    QVERIFY(!QFile::exists(bench.canaryPath()));
    QCOMPARE(QDir(bench.moduleDir())
                     .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             QStringList());
}

QTEST_GUILESS_MAIN(tst_LaunchTransfer)
#include "tst_launchtransfer.moc"
