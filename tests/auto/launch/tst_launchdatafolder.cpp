// The launcher's own data folder is the user's as well: a FIFO, a link or a folder may stand as
// its log, the log's older file or the state file of signed answers. None of them stalls a
// start or makes the launcher write through a link: such a log is left out, such a state file
// counts as none and is replaced when the answer's time is recorded, and the start goes on in
// its usual time to the client.

#include "infosigner.h"
#include "launchtest.h"

#include <QDir>

#include <sys/stat.h>

using namespace launchtest;

namespace {

enum class Planted { Fifo, LinkToThesis, Folder };

// The driver's own data location: the application name is its executable's.
QString dataFolder(const LaunchBench &bench)
{
    return bench.launcher.dataHome() + QStringLiteral("/marbleVaultDriver/");
}

QString thesis(const LaunchBench &bench)
{
    return bench.launcher.home() + QStringLiteral("/Documents/thesis.odt");
}

bool plant(const LaunchBench &bench, const QString &path, Planted kind)
{
    switch (kind) {
    case Planted::Fifo:
        return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
    case Planted::LinkToThesis:
        return QFile::link(thesis(bench), path);
    case Planted::Folder:
        return QDir().mkpath(path) && writeFile(path + QStringLiteral("/inside"), "x");
    }
    return false;
}

// What stands at path, as itself.
mode_t kindAt(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & S_IFMT : 0;
}

mode_t kindOf(Planted kind)
{
    return kind == Planted::Fifo ? S_IFIFO : kind == Planted::LinkToThesis ? S_IFLNK : S_IFDIR;
}

} // namespace
Q_DECLARE_METATYPE(Planted)

class tst_LaunchDataFolder : public QObject
{
    Q_OBJECT

private slots:
    void planted_data();
    void planted();
};

void tst_LaunchDataFolder::planted_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Planted>("kind");
    QTest::addColumn<bool>("fullLog"); // launcher.log at its bound: the run rotates it
    QTest::addColumn<bool>("stays"); // what was planted is still there after the run

    QTest::newRow("launcher.log a FIFO")
            << QStringLiteral("launcher.log") << Planted::Fifo << false << true;
    QTest::newRow("launcher.log a link to the thesis")
            << QStringLiteral("launcher.log") << Planted::LinkToThesis << false << true;
    QTest::newRow("launcher.log a folder")
            << QStringLiteral("launcher.log") << Planted::Folder << false << true;
    // The rotation replaces the older file, whatever stands there, as itself.
    QTest::newRow("launcher.1.log a FIFO, the log full")
            << QStringLiteral("launcher.1.log") << Planted::Fifo << true << false;
    QTest::newRow("launcher.1.log a link to the thesis, the log full")
            << QStringLiteral("launcher.1.log") << Planted::LinkToThesis << true << false;
    QTest::newRow("launcher.1.log a folder, the log full")
            << QStringLiteral("launcher.1.log") << Planted::Folder << true << false;
    // Read as no answer seen yet; the accepted answer's time replaces it.
    QTest::newRow("infoTimestamp a FIFO")
            << QStringLiteral("infoTimestamp") << Planted::Fifo << false << false;
    QTest::newRow("infoTimestamp a link to the thesis")
            << QStringLiteral("infoTimestamp") << Planted::LinkToThesis << false << false;
    // Cannot be replaced by a file: the time is not recorded, and the log says so.
    QTest::newRow("infoTimestamp a folder")
            << QStringLiteral("infoTimestamp") << Planted::Folder << false << true;
}

void tst_LaunchDataFolder::planted()
{
    QFETCH(QString, name);
    QFETCH(Planted, kind);
    QFETCH(bool, fullLog);
    QFETCH(bool, stays);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    const InfoSigner signer;
    QVERIFY2(signer.isValid(), qPrintable(signer.errorString()));
    signer.use(bench);
    const QByteArray answer
            = QJsonDocument(LaunchBench::infoReply()).toJson(QJsonDocument::Compact);
    const QByteArray signature = signer.sign(answer);
    InfoSigner::serve(bench, answer, FixtureResponse::ok(signature));
    bench.serveModule(bench.moduleScript(1));
    QVERIFY(QDir().mkpath(QFileInfo(thesis(bench)).path()));
    QVERIFY(writeFile(thesis(bench), "the thesis"));
    const QString path = dataFolder(bench) + name;
    QVERIFY(QDir().mkpath(dataFolder(bench)));
    QVERIFY(plant(bench, path, kind));
    const QString log = dataFolder(bench) + QStringLiteral("launcher.log");
    const QByteArray oldLog = QByteArray(1024 * 1024 - 1, 'o') + '\n';
    if (fullLog)
        QVERIFY(writeFile(log, oldLog));

    // A run takes a few seconds; one that hangs on what was planted is killed at the bound.
    const LaunchResult result = bench.run(15000);
    checkCleanExit(result);
    QCOMPARE(withoutProgress(result.statuses()),
             QStringList({QStringLiteral("Загрузка..."), QStringLiteral("Проверяю обновления..."),
                          QStringLiteral("Модуль исправления ошибок успешно обновлен"),
                          QStringLiteral("Ошибок не обнаружено"), welcome}));
    QCOMPARE(readFile(bench.canaryPath()), QByteArray("0\n"));
    // Nothing was written through a link.
    QCOMPARE(readFile(thesis(bench)), QByteArray("the thesis"));
    if (stays)
        QCOMPARE(kindAt(path), kindOf(kind));

    const QStringList lines = result.debugLines();
    const QString notRecorded
            = QStringLiteral("Не удалось сохранить время подписи ответа сервера ");
    const QString state = InfoSigner::statePath(bench.launcher);
    if (name == QLatin1String("infoTimestamp") && kind == Planted::Folder) {
        QCOMPARE(linesStarting(lines, notRecorded).size(), 1);
    } else {
        QCOMPARE(linesStarting(lines, notRecorded), QStringList());
        QCOMPARE(kindAt(state), mode_t(S_IFREG));
        QCOMPARE(readFile(state), signer.keyId().toLatin1() + ' '
                                          + QByteArray::number(InfoSigner::timestampOf(signature))
                                          + '\n');
    }
    // The log is the run's, in a file of its own, unless its own name was planted.
    if (name == QLatin1String("launcher.log"))
        return;
    QCOMPARE(kindAt(log), mode_t(S_IFREG));
    QVERIFY(readFile(log).contains("Запуск\n"));
    if (fullLog) {
        const QString older = dataFolder(bench) + QStringLiteral("launcher.1.log");
        QCOMPARE(kindAt(older), mode_t(S_IFREG));
        QCOMPARE(readFile(older), oldLog);
    }
}

QTEST_GUILESS_MAIN(tst_LaunchDataFolder)
#include "tst_launchdatafolder.moc"
