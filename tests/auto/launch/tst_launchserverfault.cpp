// An information server that fails, stalls or floods the launcher gives it an empty reply, in
// bounded time: the run takes the server-error exit.

#include "launchtest.h"

#include <QTcpServer>

using namespace launchtest;

class tst_LaunchServerFault : public QObject
{
    Q_OBJECT

private slots:
    void serverFault_data();
    void serverFault();
};

void tst_LaunchServerFault::serverFault_data()
{
    QTest::addColumn<FixtureResponse>("response");
    QTest::addColumn<bool>("dropped"); // a bound or the cap dropped the reply
    QTest::addColumn<bool>("refused"); // no server listens

    QTest::newRow("404, empty") << FixtureResponse::error(404) << false << false;
    QTest::newRow("stalled") << FixtureResponse::stall() << true << false;
    QTest::newRow("never answers") << FixtureResponse::silent() << true << false;
    QTest::newRow("endless") << FixtureResponse::endless() << true << false;
    QTest::newRow("refused") << FixtureResponse() << false << true;
}

void tst_LaunchServerFault::serverFault()
{
    QFETCH(FixtureResponse, response);
    QFETCH(bool, dropped);
    QFETCH(bool, refused);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.info.serve("/marbleVault/index.php", response);
    const QString url = infoUrl(bench.info.hostAndPort());
    if (refused) {
        bench.info.close();
        // The port stays taken while the row runs: no server of a test beside this one is
        // given it, nor can a plain server bind it.
        QCOMPARE(bench.info.hostAndPort(), QUrl(url).authority());
        QTcpServer other;
        QVERIFY(!other.listen(QHostAddress::LocalHost, bench.info.port()));
    }

    // The bounds are short here (LaunchBench), so that a run that ends by itself ends in time.
    const LaunchResult result = bench.run();
    QCOMPARE(bench.info.targets(),
             refused ? QList<QByteArray>() : QList<QByteArray>({LaunchBench::infoTarget()}));
    checkServerErrorExit(bench, result, url, QByteArray(), dropped);
}

QTEST_GUILESS_MAIN(tst_LaunchServerFault)
#include "tst_launchserverfault.moc"
