// The start of the run with a usable information reply: the query, the five log lines, the
// boxes the reply asks for, and the first pause.

#include "launchtest.h"

using namespace launchtest;

class tst_LaunchReply : public QObject
{
    Q_OBJECT

private slots:
    void usableReply_data();
    void usableReply();
    void firstPause();
    void everyPause();
    void connectionsClosed();
};

void tst_LaunchReply::usableReply_data()
{
    QTest::addColumn<FixtureResponse>("response");
    QTest::addColumn<QStringList>("boxes");

    const auto reply = [](const char *json) { return FixtureResponse::ok(QByteArray(json)); };
    QTest::newRow("current version, no message")
            << reply(R"({"mainVersion":"1.3.0","fixVersion":"7","actionVersion":"",)"
                     R"("message":"","mainVersionText":"Версия 1.3.0"})")
            << QStringList();
    QTest::newRow("new version and a message")
            << reply(R"({"mainVersion":"1.4.0","fixVersion":"7","actionVersion":"",)"
                     R"("message":"Сервер на обслуживании","mainVersionText":"Вышла 1.4.0"})")
            << QStringList({QStringLiteral("Информация|Вышла 1.4.0"),
                            QStringLiteral("Системное сообщение|Сервер на обслуживании")});
    QTest::newRow("only a message") << reply(R"({"message":"Привет"})")
                                    << QStringList({QStringLiteral("Информация|"),
                                                    QStringLiteral("Системное сообщение|Привет")});
    QTest::newRow("version with a trailing blank")
            << reply(R"({"mainVersion":"1.3.0 ","mainVersionText":"новая"})")
            << QStringList({QStringLiteral("Информация|новая")});
    QTest::newRow("version without its last part")
            << reply(R"({"mainVersion":"1.3","mainVersionText":"новая"})")
            << QStringList({QStringLiteral("Информация|новая")});
    QTest::newRow("message of one blank") << reply(R"({"mainVersion":"1.3.0","message":" "})")
                                          << QStringList({QStringLiteral("Системное сообщение| ")});
    QTest::newRow("key in another case") << reply(R"({"MainVersion":"1.3.0","fixVersion":"7"})")
                                         << QStringList({QStringLiteral("Информация|")});
    QTest::newRow("error status, usable body")
            << FixtureResponse::error(500, R"({"mainVersion":"1.3.0","fixVersion":"7"})")
            << QStringList();
}

void tst_LaunchReply::usableReply()
{
    QFETCH(FixtureResponse, response);
    QFETCH(QStringList, boxes);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.info.serve("/marbleVault/index.php", response);
    // The module the answer names, so that the answer is asked for once.
    bench.serveModule(bench.moduleScript(1), QJsonDocument::fromJson(response.body)
                                                     .object()
                                                     .value(QLatin1String("fixVersion"))
                                                     .toString());

    const LaunchResult result = bench.run();
    checkCleanExit(result);
    QCOMPARE(bench.info.targets(), QList<QByteArray>({LaunchBench::infoTarget()}));
    QCOMPARE(bench.info.requests().constFirst().method, QByteArray("GET"));
    QCOMPARE(bench.info.requests().constFirst().body, QByteArray());

    const QStringList lines = result.debugLines();
    const QStringList expected = queryLines(infoUrl(bench.info.hostAndPort()), response.body)
                                 + infoLines(response.body)
                                 + QStringList(debugForm(bench.moduleDir()));
    QCOMPARE(lines.mid(0, expected.size()), expected);
    if (QByteArray(QTest::currentDataTag()) == "current version, no message") {
        QCOMPARE(lines.at(4), QStringLiteral("Версия программы на сервере \"1.3.0\""));
        QCOMPARE(lines.at(8), QStringLiteral("Инфо о новой версии \"Версия 1.3.0\""));
    }

    QCOMPARE(result.boxes(), boxes);
    checkBoxes(result);
    // The boxes come before the module step.
    const int moduleStep = eventIndex(result, QStringLiteral("log"), debugForm(bench.moduleDir()));
    QVERIFY(moduleStep > 0);
    for (int i = moduleStep; i < result.events.size(); ++i)
        QVERIFY(result.events.at(i).value(QLatin1String("kind")).toString() != QLatin1String("box"));
    QCOMPARE(result.statuses().mid(0, 2), QStringList({QStringLiteral("Загрузка..."),
                                                       QStringLiteral("Проверяю обновления...")}));
    QCOMPARE(result.statuses().constLast(), welcome);
}

// The window fades in over 50 shown steps, then the run starts; the status line reads
// "Проверяю обновления..." for the whole first pause before the query goes out.
void tst_LaunchReply::firstPause()
{
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.launcher.unsetEnv(QStringLiteral("MV_PAUSE_MS"));
    bench.info.serve("/marbleVault/index.php", FixtureResponse::ok(QByteArray()));

    const LaunchResult result = bench.run();
    checkCleanExit(result);

    const QVector<QJsonObject> windows = result.eventsOf(QStringLiteral("window"));
    QCOMPARE(windows.size(), 1);
    QVERIFY(windows.constFirst().value(QLatin1String("frameless")).toBool());
    QVERIFY(windows.constFirst().value(QLatin1String("masked")).toBool());
    QCOMPARE(windows.constFirst().value(QLatin1String("opacity")).toDouble(), 0.0);
    const QVector<QJsonObject> opacities = result.eventsOf(QStringLiteral("opacity"));
    QCOMPARE(opacities.size(), 50);
    QCOMPARE(float(opacities.constFirst().value(QLatin1String("value")).toDouble()), 0.02f);
    QVERIFY(qAbs(opacities.constLast().value(QLatin1String("value")).toDouble() - 0.99999964)
            < 1e-7);

    qint64 lastOpacity = -1;
    qint64 checking = -1;
    qint64 query = -1;
    for (const QJsonObject &event : result.events) {
        const QString kind = event.value(QLatin1String("kind")).toString();
        const QString text = event.value(QLatin1String("text")).toString();
        const qint64 t = qint64(event.value(QLatin1String("t")).toDouble());
        if (kind == QLatin1String("opacity"))
            lastOpacity = t;
        else if (kind == QLatin1String("status") && text == QStringLiteral("Проверяю обновления..."))
            checking = t;
        else if (kind == QLatin1String("log") && text.startsWith(QStringLiteral("Запрос ")))
            query = t;
        else if (kind == QLatin1String("log") && text == QStringLiteral("Запуск"))
            QVERIFY2(lastOpacity >= 0, "the run started before the fade-in ended");
    }
    QVERIFY(checking >= lastOpacity && query > checking);
    // The status is recorded a moment after the pause began, in whole milliseconds.
    QVERIFY2(query - checking >= 1499, qPrintable(QString::number(query - checking)));
    QCOMPARE(result.statuses(), QStringList({QStringLiteral("Загрузка..."),
                                             QStringLiteral("Проверяю обновления...")}));
    QCOMPARE(result.boxes(), QStringList(serverErrorBox));
}

// Each of the four pauses of a run lasts at least its 1500 ms. Each is measured from the last
// thing the run records before it to the first it records after it, so load can only lengthen
// what is measured; but the welcome text before the last pause is recorded only once that pause
// has begun, in whole milliseconds, so the last one may read a millisecond short.
void tst_LaunchReply::everyPause()
{
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.launcher.unsetEnv(QStringLiteral("MV_PAUSE_MS"));
    bench.serveInfo(LaunchBench::infoReply());
    bench.serveModule(bench.moduleScript(1));

    const LaunchResult result = bench.run();
    checkCleanExit(result);
    QCOMPARE(withoutProgress(result.statuses()),
             QStringList({QStringLiteral("Загрузка..."), QStringLiteral("Проверяю обновления..."),
                          QStringLiteral("Модуль исправления ошибок успешно обновлен"),
                          QStringLiteral("Ошибок не обнаружено"), welcome}));

    // The index and time of the first event of that kind whose text starts with prefix, searched
    // from index from on, or backwards from it.
    const auto find = [&](const QString &kind, const QString &prefix, int from, int step) {
        for (int i = from; i >= 0 && i < result.events.size(); i += step) {
            const QJsonObject &event = result.events.at(i);
            if (event.value(QLatin1String("kind")).toString() == kind
                && event.value(QLatin1String("text")).toString().startsWith(prefix))
                return qMakePair(i, qint64(event.value(QLatin1String("t")).toDouble()));
        }
        return qMakePair(-1, qint64(-1));
    };
    const QString log = QStringLiteral("log");
    const auto started = find(log, QStringLiteral("Запуск"), 0, 1);
    const auto query = find(log, QStringLiteral("Запрос "), started.first, 1);
    const auto moduleStart = find(log, QStringLiteral("ЗАпускаю на исполнение fix"), 0, 1);
    const auto downloaded = find(log, QStringLiteral("Файл загружен"), moduleStart.first, -1);
    const auto verdict = find(log, QStringLiteral("Проверка завершена: "), moduleStart.first, 1);
    const auto welcomed = find(QStringLiteral("status"), welcome, verdict.first, 1);
    const auto exited = find(QStringLiteral("exit"), QString(), welcomed.first, 1);

    const QVector<QPair<qint64, qint64>> pauses = {{started.second, query.second},
                                                   {downloaded.second, moduleStart.second},
                                                   {verdict.second, welcomed.second},
                                                   {welcomed.second, exited.second}};
    for (int i = 0; i < pauses.size(); ++i) {
        const qint64 from = pauses.at(i).first;
        const qint64 to = pauses.at(i).second;
        QVERIFY2(from >= 0 && to >= 0, qPrintable(QStringLiteral("pause %1 not found").arg(i + 1)));
        QVERIFY2(to - from >= (i == 3 ? 1499 : 1500),
                 qPrintable(QStringLiteral("pause %1 lasted %2 ms").arg(i + 1).arg(to - from)));
    }
}

// Both servers keep their connections alive, as Apache and nginx do. The launcher closes the
// information server's once it has the answer, while its box still waits for OK, and the file
// server's once it has the module, while the module runs: a school's servers at 8:00 hold no
// connection for a launcher that has nothing more to ask.
void tst_LaunchReply::connectionsClosed()
{
    LaunchBench bench;
    QVERIFY(bench.isReady());
    QJsonObject reply = LaunchBench::infoReply();
    reply.insert(QStringLiteral("message"), QStringLiteral("Сервер на обслуживании"));
    bench.info.serve("/marbleVault/index.php",
                     FixtureResponse::keptAlive(QJsonDocument(reply).toJson()));
    const QByteArray module = "#!/bin/sh\nsleep 3\nexit 1\n";
    bench.files.serve(LaunchBench::moduleTarget(), FixtureResponse::keptAlive(module));
    bench.files.serve(LaunchBench::signatureTarget(),
                      FixtureResponse::keptAlive(bench.signer.sign(module)));
    bench.launcher.setEnv(QStringLiteral("MV_BOX_DELAY_MS"), QStringLiteral("3000"));

    // Whether the run has recorded an event of that kind whose text starts with prefix.
    const auto recorded = [&](const QString &kind, const QString &prefix) {
        const QList<QByteArray> lines = readFile(bench.launcher.eventsPath()).split('\n');
        for (const QByteArray &line : lines) {
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (event.value(QLatin1String("kind")).toString() == kind
                && event.value(QLatin1String("text")).toString().startsWith(prefix))
                return true;
        }
        return false;
    };
    const QString log = QStringLiteral("log");
    bench.launcher.start();
    QVERIFY(waitUntil([&] { return recorded(QStringLiteral("box"), QString()); }, 20000));
    QVERIFY2(waitUntil([&] { return bench.info.openConnections() == 0; }, 2000),
             "the information server's connection is still open");
    QVERIFY2(!recorded(QStringLiteral("boxClosed"), QString()), "the box closed first");

    QVERIFY(waitUntil([&] { return recorded(log, QStringLiteral("ЗАпускаю на исполнение")); },
                      20000));
    QVERIFY2(waitUntil([&] { return bench.files.openConnections() == 0; }, 2000),
             "the file server's connection is still open");
    QVERIFY2(!recorded(log, QStringLiteral("Проверка завершена")), "the module ended first");

    const LaunchResult result = bench.launcher.finish();
    checkCleanExit(result);
    QCOMPARE(withoutProgress(result.statuses()).mid(2, 2),
             QStringList({QStringLiteral("Модуль исправления ошибок успешно обновлен"),
                          QStringLiteral("Ошибок не обнаружено")}));
    QCOMPARE(bench.files.targets(),
             QList<QByteArray>({LaunchBench::moduleTarget(), LaunchBench::signatureTarget()}));
}

QTEST_GUILESS_MAIN(tst_LaunchReply)
#include "tst_launchreply.moc"
