// Every reply body that carries none of the five values ends the run with the server-error box
// and exit status 0, after the body has been logged and before anything else happens.

#include "launchtest.h"

using namespace launchtest;

class tst_LaunchServerError : public QObject
{
    Q_OBJECT

private slots:
    void unusableReply_data();
    void unusableReply();
};

void tst_LaunchServerError::unusableReply_data()
{
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("null") << QByteArray("null");
    QTest::newRow("array") << QByteArray(R"([{"mainVersion":"1.3.0","fixVersion":"7"}])");
    QTest::newRow("number") << QByteArray("42");
    QTest::newRow("HTML") << QByteArray("<html><body>Ошибка 502</body></html>");
    QTest::newRow("five empty") << QByteArray(
            R"({"mainVersion":"","fixVersion":"",)"
            R"("actionVersion":"","message":"","mainVersionText":""})");
    QTest::newRow("five numbers") << QByteArray(
            R"({"mainVersion":1.3,"fixVersion":7,"actionVersion":0,"message":1,)"
            R"("mainVersionText":2})");
    QTest::newRow("keys in another case")
            << QByteArray(R"({"MainVersion":"1.3.0","Message":"x","fixversion":"7"})");
}

void tst_LaunchServerError::unusableReply()
{
    QFETCH(QByteArray, body);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.info.serve("/marbleVault/index.php", FixtureResponse::ok(body));

    const LaunchResult result = bench.run();
    QCOMPARE(bench.info.targets(), QList<QByteArray>({LaunchBench::infoTarget()}));
    checkServerErrorExit(bench, result, infoUrl(bench.info.hostAndPort()), body, false);
}

QTEST_GUILESS_MAIN(tst_LaunchServerError)
#include "tst_launchservererror.moc"
