// The real marbleVault, as built, on its happy path: it talks to servers on the loopback ports
// it was configured with, takes the answer signed by the key it was built with (or unsigned, if
// it was built to), shows no box (a box would hold it open until the bound), logs the run on
// stderr and exits 0.

#include "infosigner.h"
#include "launchtest.h"

#include <QDateTime>
#include <QDir>

using namespace launchtest;

class tst_LaunchProduct : public QObject
{
    Q_OBJECT

private slots:
    void happyPath();
};

namespace {

// The port of a host "127.0.0.1:port", or 0.
quint16 loopbackPort(const QString &host)
{
    const QString prefix = QStringLiteral("127.0.0.1:");
    return host.startsWith(prefix) ? host.mid(prefix.size()).toUShort() : 0;
}

} // namespace

void tst_LaunchProduct::happyPath()
{
    const QString infoHost = QStringLiteral(MV_PRODUCT_INFO_HOST);
    const QString fileHost = QStringLiteral(MV_PRODUCT_FILE_HOST);
    const QString id = QStringLiteral(MV_PRODUCT_STORAGE_ID);
    if (!loopbackPort(infoHost) || !loopbackPort(fileHost))
        QSKIP("marbleVault is built for servers that are not on 127.0.0.1:port");
    // The ports are built in: one that another run's test holds is waited for, a while.
    FixtureServer info;
    FixtureServer files;
    const std::pair<FixtureServer *, QString> servers[] = {{&info, infoHost}, {&files, fileHost}};
    for (const auto &server : servers) {
        FixtureServer *const listener = server.first;
        const quint16 port = loopbackPort(server.second);
        QVERIFY2(waitUntil([&] { return listener->listen(port); }, 60000),
                 qPrintable(QStringLiteral("port %1 on 127.0.0.1, for which marbleVault is built, "
                                           "has been taken for a minute: %2")
                                    .arg(port)
                                    .arg(listener->errorString())));
    }

    LauncherRun launcher(LauncherRun::productProgram());
    QVERIFY(launcher.isValid());
    const QString clientMark = launcher.home() + QStringLiteral("/client ran");
    const QString client = launcher.home() + QStringLiteral("/client.sh");
    QVERIFY(writeScript(client, "#!/bin/sh\necho ran > '" + clientMark.toUtf8() + "'\n"));
    const QByteArray body
            = QJsonDocument(QJsonObject({{QStringLiteral("mainVersion"),
                                          QStringLiteral(MV_PRODUCT_VERSION)},
                                         {QStringLiteral("fixVersion"), QStringLiteral("7")},
                                         {QStringLiteral("actionVersion"), u'"' + client + u'"'},
                                         {QStringLiteral("message"), QString()},
                                         {QStringLiteral("mainVersionText"),
                                          QStringLiteral("Текущая версия")}}))
                      .toJson(QJsonDocument::Compact);
    info.serve("/marbleVault/index.php", FixtureResponse::ok(body));
    // Signed as IT staff sign it, for this storage, with the secret half of the built-in key.
    const QString answerKey = QStringLiteral(MV_PRODUCT_INFO_PUBLIC_KEY);
    QByteArray signature;
    if (!answerKey.isEmpty()) {
        if (QByteArray(MV_PRODUCT_INFO_SECRET_KEY).isEmpty())
            QSKIP("marbleVault takes only signed answers: configure with TEST_INFO_SECRET_KEY, "
                  "the secret key of INFO_PUBLIC_KEY, so that this test can sign one");
        const InfoSigner signer(QStringLiteral(MV_PRODUCT_INFO_SECRET_KEY), answerKey);
        QVERIFY2(signer.isValid(), qPrintable(signer.errorString()));
        signature
                = signer.sign(body, {QStringLiteral("-t"),
                                     InfoSigner::trustedComment(QDateTime::currentSecsSinceEpoch(),
                                                                QStringLiteral("info.json"), id)});
        QVERIFY(!signature.isEmpty());
        info.serve(InfoSigner::signatureTarget(id), FixtureResponse::ok(signature));
    }
    // Signed by a key of the test's: whatever key marbleVault has, this module is refused.
    const QByteArray module = "#!/bin/sh\nexit 1\n";
    files.serve(LaunchBench::moduleTarget(id), FixtureResponse::ok(module));
    files.serve(LaunchBench::signatureTarget(id), FixtureResponse::ok(ModuleSigner().sign(module)));

    const LaunchResult result = launcher.run(30000);
    QVERIFY2(result.finished, "marbleVault did not end: a box may be waiting");
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QCOMPARE(result.exitCode, 0);
    QList<QByteArray> infoTargets = {LaunchBench::infoTarget(id)};
    if (!signature.isEmpty())
        infoTargets << InfoSigner::signatureTarget(id);
    QCOMPARE(info.targets(), infoTargets);
    QCOMPARE(files.targets(),
             QList<QByteArray>({LaunchBench::moduleTarget(id), LaunchBench::signatureTarget(id)}));
    QVERIFY2(waitUntil([&] { return QFile::exists(clientMark); }, 5000), "the client never ran");

    // The offscreen platform's notices aside, stderr is the run's log.
    QStringList lines;
    for (const QString &line : qAsConst(result.stderrLines)) {
        if (!line.startsWith(QStringLiteral("This plugin does not support ")))
            lines.append(line);
    }
    const QString moduleDir = launcher.moduleDir(id);
    const QString dir = QDir(moduleDir).path();
    QStringList expected = queryLines(infoUrl(infoHost, id), body);
    if (!signature.isEmpty()) {
        expected << QStringLiteral("Запрос ")
                            + debugForm(fileUrl(infoHost, InfoSigner::signatureTarget(id)))
                 << QStringLiteral("Ответ  ") + debugForm(signature)
                 << QStringLiteral("Подпись ответа сервера верна ")
                            + debugForm(InfoSigner::trustedCommentOf(signature));
    }
    expected += infoLines(body);
    expected << debugForm(moduleDir) << QStringLiteral("Каталог не существует")
             << debugForm(dir) + QStringLiteral(" Каталог найден, проверяю версии")
             << debugForm(dir)
                        + QStringLiteral(" Файл версии модуля првоерки не найден, удаляю и копирую "
                                         "все заново");
    for (const QByteArray &target :
         {LaunchBench::moduleTarget(id), LaunchBench::signatureTarget(id)}) {
        expected << QStringLiteral("Запрос ") + debugForm(fileUrl(fileHost, target))
                 << QStringLiteral("Файл загружен");
    }
    // Refused as it came, the module is never saved: there is none to start.
    const QString refused = QStringLiteral("Модуль исправления ошибок отклонён ");
    QCOMPARE(lines.mid(0, expected.size()), expected);
    QCOMPARE(lines.size(), expected.size() + 4);
    QVERIFY2(lines.at(expected.size()).startsWith(refused), qPrintable(lines.at(expected.size())));
    QCOMPARE(lines.at(expected.size() + 1),
             QStringLiteral("ЗАпускаю на исполнение fix ")
                     + debugForm(moduleDir + QStringLiteral("fix.exe")));
    QCOMPARE(lines.at(expected.size() + 2),
             refused + debugForm(moduleDir + QStringLiteral("fix.exe does not exist")));
    QCOMPARE(lines.constLast(), QStringLiteral("Проверка завершена:  0"));

    // The same lines, each after its time, follow the header in the launcher's own log file.
    QStringList logged = QString::fromUtf8(readFile(launcher.dataHome()
                                                    + QStringLiteral("/marbleVault/launcher.log")))
                                 .split(QLatin1Char('\n'));
    QCOMPARE(logged.takeLast(), QString());
    QVERIFY(!logged.isEmpty());
    QVERIFY2(logged.takeFirst().mid(24).startsWith(QStringLiteral("marbleVault ")
                                                   + QStringLiteral(MV_PRODUCT_VERSION)
                                                   + QStringLiteral(", storage ") + id),
             "no header");
    for (QString &line : logged)
        line.remove(0, 24);
    QCOMPARE(logged, result.stderrLines);
}

QTEST_GUILESS_MAIN(tst_LaunchProduct)
#include "tst_launchproduct.moc"
