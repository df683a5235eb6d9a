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
    bench.serveModule(bench.moduleScript(1));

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
    // A coarse timer may fire up to 5% early.
    QVERIFY2(query - checking >= 1425, qPrintable(QString::number(query - checking)));
    QCOMPARE(result.statuses(), QStringList({QStringLiteral("Загрузка..."),
                                             QStringLiteral("Проверяю обновления...")}));
    QCOMPARE(result.boxes(), QStringList(serverErrorBox));
}

QTEST_GUILESS_MAIN(tst_LaunchReply)
#include "tst_launchreply.moc"
