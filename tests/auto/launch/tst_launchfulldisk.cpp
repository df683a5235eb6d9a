// A full profile: the module folder, or the launcher's own data location, on a real filesystem
// that is full from the start or fills up while a file is on its way (a small tmpfs, see
// smalldisk.h). Nothing is saved under its own name unless it is whole, a failed write is a
// failed update with the system's reason in the log, "успешно обновлен" is never shown, nothing
// runs as the module, and the state file of signed answers keeps its old time.

#include "infosigner.h"
#include "launchtest.h"
#include "smalldisk.h"

#include <QDir>
#include <QScopeGuard>

using namespace launchtest;

namespace {

const qint64 diskSize = 1024 * 1024;
const QString noSpace = debugForm(QStringLiteral("No space left on device"));
const QString updated = QStringLiteral("Модуль исправления ошибок успешно обновлен");

// Fills the disk at folder as soon as a request for a target ending in trigger arrives; the
// response is held back a moment, so the disk is full before the file's last byte is sent.
void fillOnRequest(FixtureServer &server, const QString &folder, const QByteArray &trigger)
{
    QObject::connect(&server, &FixtureServer::requestSeen, &server,
                     [&server, folder, trigger](int i) {
                         if (server.requests().at(i).target.endsWith(trigger))
                             QVERIFY(smallDisk::fill(folder));
                     });
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

} // namespace

class tst_LaunchFullDisk : public QObject
{
    Q_OBJECT

private slots:
    void moduleFolder_data();
    void moduleFolder();
    void stateFile_data();
    void stateFile();
};

void tst_LaunchFullDisk::moduleFolder_data()
{
    QTest::addColumn<int>("moduleSize"); // 0: the bare module script
    QTest::addColumn<qint64>("freeAtStart"); // -1: the disk is not filled before the run
    QTest::addColumn<QByteArray>("fillOn"); // the request that fills the disk, or none
    QTest::addColumn<QByteArray>("failing"); // the file whose write fails

    const qint64 none = -1;
    QTest::newRow("small module, full from the start")
            << 0 << qint64(0) << QByteArray() << QByteArray("fix.exe");
    QTest::newRow("large module, full from the start")
            << 512 * 1024 << qint64(0) << QByteArray() << QByteArray("fix.exe");
    QTest::newRow("large module, room for half of it")
            << 512 * 1024 << qint64(256 * 1024) << QByteArray() << QByteArray("fix.exe");
    QTest::newRow("small module, fills up during its transfer")
            << 0 << none << QByteArray("/fix.exe") << QByteArray("fix.exe");
    QTest::newRow("large module, fills up during its transfer")
            << 512 * 1024 << none << QByteArray("/fix.exe") << QByteArray("fix.exe");
    // Both files are saved once both have come and the module has passed its check. Two pages
    // free: one for the lock file, one for the module.
    QTest::newRow("signature, fills up during its transfer")
            << 0 << none << QByteArray("/fix.exe.minisig") << QByteArray("fix.exe");
    QTest::newRow("room for the module, not for its signature")
            << 0 << 2 * smallDisk::pageSize << QByteArray() << QByteArray("fix.exe.minisig");
}

void tst_LaunchFullDisk::moduleFolder()
{
    QFETCH(int, moduleSize);
    QFETCH(qint64, freeAtStart);
    QFETCH(QByteArray, fillOn);
    QFETCH(QByteArray, failing);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    const auto unmount = qScopeGuard(&smallDisk::unmountAll);
    const QString folder = bench.moduleDir();
    QString error;
    QVERIFY2(smallDisk::mount(folder, diskSize, &error), qPrintable(error));

    bench.serveInfo(LaunchBench::infoReply());
    QByteArray module = bench.moduleScript(1);
    if (moduleSize > module.size())
        module += QByteArray(moduleSize - module.size(), '#');
    bench.serveModule(module);
    if (!fillOn.isEmpty()) {
        for (const QByteArray &target :
             {LaunchBench::moduleTarget(), LaunchBench::signatureTarget()}) {
            FixtureResponse response = FixtureResponse::ok(
                    target == LaunchBench::moduleTarget() ? module : bench.signer.sign(module));
            response.delayMs = 300;
            bench.files.serve(target, response);
        }
        fillOnRequest(bench.files, folder, fillOn);
    }
    if (freeAtStart >= 0)
        QVERIFY(smallDisk::fill(folder, freeAtStart));

    const LaunchResult result = bench.run();
    checkCleanExit(result);
    QCOMPARE(withoutProgress(result.statuses()),
             QStringList({QStringLiteral("Загрузка..."), QStringLiteral("Проверяю обновления..."),
                          QStringLiteral("Не удалось обновить модуль исправления ошибок"),
                          QStringLiteral("Модуль исправления ошибок не запущен"), welcome}));
    const QStringList lines = result.debugLines();
    const QString url
            = fileUrl(bench.files.hostAndPort(),
                      "/marbleVault/" + LaunchBench::storageId().toLatin1() + '/' + failing);
    QVERIFY2(lines.contains(QStringLiteral("Ошибка загрузки ") + debugForm(url) + u' ' + noSpace),
             qPrintable(lines.join(u'\n')));
    // The transfers themselves came whole; the module that was saved goes when its signature
    // cannot follow.
    QCOMPARE(lines.count(QStringLiteral("Файл загружен")), 2);
    QVERIFY(!QFileInfo::exists(bench.canaryPath()));
    // Nothing under its own name, no temporary file, no lock: only the filler.
    QCOMPARE(entries(folder), QStringList(QStringLiteral("filler")));
}

void tst_LaunchFullDisk::stateFile_data()
{
    QTest::addColumn<bool>("fullAtStart");

    QTest::newRow("full from the start") << true;
    QTest::newRow("fills up while the signature comes") << false;
}

// The launcher's own data location is full: the signed answer is used, the module (elsewhere)
// is updated and run, the failed save is logged with the system's reason, and the state file
// still holds the time it held, whole.
void tst_LaunchFullDisk::stateFile()
{
    QFETCH(bool, fullAtStart);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    const auto unmount = qScopeGuard(&smallDisk::unmountAll);
    const InfoSigner signer;
    QVERIFY2(signer.isValid(), qPrintable(signer.errorString()));
    signer.use(bench);
    const QByteArray answer
            = QJsonDocument(LaunchBench::infoReply()).toJson(QJsonDocument::Compact);
    const QByteArray signature = signer.sign(answer);
    QVERIFY(!signature.isEmpty());
    const QString state = InfoSigner::statePath(bench.launcher);
    const QString folder = QFileInfo(state).path();
    QString error;
    QVERIFY2(smallDisk::mount(folder, diskSize, &error), qPrintable(error));
    const QByteArray oldState = QByteArray::number(InfoSigner::timestampOf(signature) - 60) + '\n';
    QVERIFY(writeFile(state, oldState));
    bench.serveModule(bench.moduleScript(1));
    FixtureResponse signatureResponse = FixtureResponse::ok(signature);
    signatureResponse.delayMs = 300;
    InfoSigner::serve(bench, answer, signatureResponse);
    if (fullAtStart)
        QVERIFY(smallDisk::fill(folder));
    else
        fillOnRequest(bench.info, folder, "action=getInfoSignature");

    const LaunchResult result = bench.run();
    checkCleanExit(result);
    QCOMPARE(withoutProgress(result.statuses()),
             QStringList({QStringLiteral("Загрузка..."), QStringLiteral("Проверяю обновления..."),
                          updated, QStringLiteral("Ошибок не обнаружено"), welcome}));
    const QStringList lines = result.debugLines();
    QVERIFY2(lines.contains(QStringLiteral("Не удалось сохранить время подписи ответа сервера ")
                            + debugForm(state) + u' ' + noSpace),
             qPrintable(lines.join(u'\n')));
    QCOMPARE(readFile(state), oldState);
    for (const QString &name : entries(folder)) {
        QVERIFY2(name == QLatin1String("infoTimestamp") || name == QLatin1String("filler")
                         || name == QLatin1String("launcher.log"),
                 qPrintable(name));
    }
}

SMALLDISK_TEST_MAIN(tst_LaunchFullDisk)

#include "tst_launchfulldisk.moc"
