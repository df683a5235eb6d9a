// A release copied to the servers while a launcher starts: the launcher may fetch the answer,
// its signature and the module from two releases. What a release in progress explains (an
// answer and a signature that do not match, a module of another version than the answer either
// way round, a module that does not match its signature) is asked for once more after a short
// wait, and the run goes on with the release it then has; only a second failure is reported. The
// sites here switch from release A to release B at the very request a row names, so no timing
// decides the outcome. What a release does not explain (another key, another storage) is refused
// at once, and a mismatch that stays costs the servers one more round of requests, no more.

#include "infosigner.h"
#include "launchtest.h"

#include <functional>

using namespace launchtest;

namespace {

const QString retryLine = QStringLiteral("Похоже, на сервер копируется выпуск, спрашиваю ещё раз "
                                         "через");
const QString otherStorage = QStringLiteral("5e0c8a2f-1d7b-4c93-a6e4-2b9f0d3c7a1m");

// One release: the answer naming its module's version, its signature, the module and its
// signature. The module writes the release's name into the canary file.
struct Release
{
    QByteArray answer;
    QByteArray answerSignature;
    QByteArray module;
    QByteArray moduleSignature;
};

struct Site
{
    LaunchBench &bench;
    const InfoSigner &signer;
    Release a; // the release on the servers before
    Release b; // the one being copied

    void serveInfo(const Release &release, const QByteArray &signature = QByteArray()) const
    {
        InfoSigner::serve(
                bench, release.answer,
                FixtureResponse::ok(signature.isNull() ? release.answerSignature : signature));
    }
    void serveFiles(const Release &release, const QByteArray &signature = QByteArray()) const
    {
        bench.files.serve(LaunchBench::moduleTarget(), FixtureResponse::ok(release.module));
        bench.files.serve(
                LaunchBench::signatureTarget(),
                FixtureResponse::ok(signature.isNull() ? release.moduleSignature : signature));
    }
    // Runs then() once, right after server has answered the first request for target.
    void switchAfter(FixtureServer &server, const QByteArray &target,
                     const std::function<void()> &then) const
    {
        auto done = std::make_shared<bool>(false);
        QObject::connect(&server, &FixtureServer::requestSeen, &server,
                         [&server, target, then, done](int index) {
                             if (!*done && server.requests().at(index).target == target) {
                                 *done = true;
                                 then();
                             }
                         });
    }
};

using SetUp = std::function<void(const Site &site)>;

Release makeRelease(const LaunchBench &bench, const InfoSigner &signer, const char *name,
                    const QString &version, qint64 signedAt)
{
    Release release;
    release.answer = QJsonDocument(LaunchBench::infoReply(version)).toJson(QJsonDocument::Compact);
    release.answerSignature = signer.sign(
            release.answer, {QStringLiteral("-t"), InfoSigner::trustedComment(signedAt)});
    release.module = "#!/bin/sh\necho " + QByteArray(name) + " > '" + bench.canaryPath().toUtf8()
                     + "'\nexit 1\n";
    release.moduleSignature = bench.signer.sign(release.module, version);
    return release;
}

} // namespace

Q_DECLARE_METATYPE(SetUp)

class tst_LaunchRelease : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void duringRelease_data();
    void duringRelease();
};

void tst_LaunchRelease::initTestCase()
{
    const InfoSigner signer;
    QVERIFY2(signer.isValid(), qPrintable(signer.errorString()));
}

void tst_LaunchRelease::duringRelease_data()
{
    QTest::addColumn<SetUp>("setUp");
    QTest::addColumn<QByteArray>("ran"); // the release whose module ran; empty: none
    QTest::addColumn<bool>("serverError");
    QTest::addColumn<int>("retries");
    QTest::addColumn<int>("infoRequests");
    QTest::addColumn<int>("fileRequests");
    QTest::addColumn<QString>("refusal"); // part of the one refusal logged; empty: none

    // Copied while the launcher starts: the run ends on release B.
    QTest::newRow("the answer's signature switches after the answer") << SetUp([](const Site &site) {
        site.serveInfo(site.a);
        site.serveFiles(site.b);
        site.switchAfter(site.bench.info, LaunchBench::infoTarget(),
                         [site] { site.serveInfo(site.b); });
    }) << QByteArray("B\n") << false << 1 << 4 << 2 << QString();
    QTest::newRow("the answer is new, the module still old") << SetUp([](const Site &site) {
        site.serveInfo(site.b);
        site.serveFiles(site.a);
        site.switchAfter(site.bench.files, LaunchBench::signatureTarget(),
                         [site] { site.serveFiles(site.b); });
    }) << QByteArray("B\n") << false << 1 << 4 << 4 << QString();
    QTest::newRow("the module is new, the answer still old") << SetUp([](const Site &site) {
        site.serveInfo(site.a);
        site.serveFiles(site.b);
        site.switchAfter(site.bench.files, LaunchBench::signatureTarget(),
                         [site] { site.serveInfo(site.b); });
    }) << QByteArray("B\n") << false << 1 << 4 << 2 << QString();
    QTest::newRow("the module's signature switches after the module") << SetUp([](const Site &site) {
        site.serveInfo(site.b);
        site.serveFiles(site.b, site.a.moduleSignature);
        site.switchAfter(site.bench.files, LaunchBench::signatureTarget(),
                         [site] { site.serveFiles(site.b); });
    }) << QByteArray("B\n") << false << 1 << 2 << 4 << QString();

    // The file servers switch between the module and its signature, and the information
    // servers after them: the files again are the new release's whole, whose version the answer
    // again names.
    QTest::newRow("the files switch between the module and its signature, the answer after")
            << SetUp([](const Site &site) {
                   site.serveInfo(site.a);
                   site.serveFiles(site.a, site.b.moduleSignature);
                   site.switchAfter(site.bench.files, LaunchBench::signatureTarget(), [site] {
                       site.serveFiles(site.b);
                       site.serveInfo(site.b);
                   });
               })
            << QByteArray("B\n") << false << 2 << 4 << 4 << QString();

    // A mismatch that stays: refused after one more round.
    QTest::newRow("an answer that never matches its signature") << SetUp([](const Site &site) {
        site.serveInfo(site.b, site.a.answerSignature);
        site.serveFiles(site.b);
    }) << QByteArray() << true << 1 << 4 << 0 << QStringLiteral("does not match");
    QTest::newRow("a genuine module of another version, for good")
            << SetUp([](const Site &site) {
                   site.serveInfo(site.b);
                   site.serveFiles(site.a);
               })
            << QByteArray() << false << 1 << 4 << 4
            << QStringLiteral("names version \\\"1\\\", not \\\"2\\\"");
    QTest::newRow("a module that never matches its signature") << SetUp([](const Site &site) {
        site.serveInfo(site.b);
        site.serveFiles(site.b, site.bench.signer.sign(site.a.module, QStringLiteral("2")));
    }) << QByteArray() << false << 1 << 2 << 4 << QStringLiteral("does not match");

    // No release explains these: refused at once.
    QTest::newRow("an answer by another key") << SetUp([](const Site &site) {
        site.serveInfo(site.b, InfoSigner().sign(site.b.answer));
        site.serveFiles(site.b);
    }) << QByteArray() << true << 0 << 2 << 0 << QStringLiteral("another key");
    QTest::newRow("an answer for another storage") << SetUp([](const Site &site) {
        site.serveInfo(site.b,
                       site.signer.sign(site.b.answer,
                                        {QStringLiteral("-t"),
                                         InfoSigner::trustedComment(
                                                 QDateTime::currentSecsSinceEpoch(),
                                                 QStringLiteral("info.json"), otherStorage)}));
        site.serveFiles(site.b);
    }) << QByteArray() << true << 0 << 2 << 0 << QStringLiteral("names storage");
    QTest::newRow("a module by another key") << SetUp([](const Site &site) {
        site.serveInfo(site.b);
        site.serveFiles(site.b, ModuleSigner().sign(site.b.module, QStringLiteral("2")));
    }) << QByteArray() << false << 0 << 2 << 2
                                             << QStringLiteral("another key");
    QTest::newRow("a module for another storage") << SetUp([](const Site &site) {
        site.serveInfo(site.b);
        site.serveFiles(site.b, site.bench.signer.sign(
                                        site.b.module,
                                        ModuleSigner::trustedCommentFor(
                                                "fix.exe", QStringLiteral("2"), otherStorage)));
    }) << QByteArray() << false << 0 << 2 << 2 << QStringLiteral("names storage");
}

void tst_LaunchRelease::duringRelease()
{
    QFETCH(SetUp, setUp);
    QFETCH(QByteArray, ran);
    QFETCH(bool, serverError);
    QFETCH(int, retries);
    QFETCH(int, infoRequests);
    QFETCH(int, fileRequests);
    QFETCH(QString, refusal);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    const InfoSigner signer;
    QVERIFY2(signer.isValid(), qPrintable(signer.errorString()));
    signer.use(bench);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const Site site{bench, signer, makeRelease(bench, signer, "A", QStringLiteral("1"), now - 60),
                    makeRelease(bench, signer, "B", QStringLiteral("2"), now)};
    setUp(site);

    const LaunchResult result = bench.run();
    checkCleanExit(result);
    const QStringList lines = result.debugLines();
    QCOMPARE(linesStarting(lines, retryLine).size(), retries);
    QCOMPARE(bench.info.requests().size(), infoRequests);
    QCOMPARE(bench.files.requests().size(), fileRequests);
    // The refusal, once; a module refused as it came is then missing from the folder, as always.
    const QStringList refusals
            = linesStarting(lines, QStringLiteral("Ответ сервера отклонён "))
              + linesStarting(lines, QStringLiteral("Модуль исправления ошибок отклонён "));
    QCOMPARE(refusals.size(), refusal.isEmpty() ? 0 : serverError ? 1 : 2);
    if (!refusal.isEmpty()) {
        QVERIFY2(refusals.first().contains(refusal), qPrintable(refusals.first()));
        if (!serverError)
            QVERIFY2(refusals.last().endsWith(QStringLiteral("fix.exe does not exist\"")),
                     qPrintable(refusals.last()));
    }
    QCOMPARE(result.boxes(), serverError ? QStringList(serverErrorBox) : QStringList());
    QCOMPARE(readFile(bench.canaryPath()), ran);
    if (!serverError) {
        QCOMPARE(withoutProgress(result.statuses()).mid(2),
                 ran.isEmpty() ? QStringList({QStringLiteral("Не удалось обновить модуль "
                                                             "исправления ошибок"),
                                              QStringLiteral("Модуль исправления ошибок не "
                                                             "запущен"),
                                              welcome})
                               : QStringList({QStringLiteral("Модуль исправления ошибок успешно "
                                                             "обновлен"),
                                              QStringLiteral("Ошибок не обнаружено"), welcome}));
    }
    // The run ends on release B: its time is the newest accepted one.
    if (!ran.isEmpty())
        QCOMPARE(readFile(InfoSigner::statePath(bench.launcher)),
                 signer.keyId().toLatin1() + ' ' + QByteArray::number(now) + '\n');
}

QTEST_GUILESS_MAIN(tst_LaunchRelease)
#include "tst_launchrelease.moc"
