// The module folder as the run keeps it: created when missing, the recorded version compared
// with the server's, and the module fetched afresh when they differ, or when what the folder
// holds under a current version file is refused.

#include "launchtest.h"

#include <QDir>

using namespace launchtest;

class tst_LaunchModuleFolder : public QObject
{
    Q_OBJECT

private slots:
    void versionFile_data();
    void versionFile();
    void refusedInTurn_data();
    void refusedInTurn();
};

void tst_LaunchModuleFolder::versionFile_data()
{
    QTest::addColumn<bool>("folder"); // the folder holds a signed module
    QTest::addColumn<bool>("recorded"); // and a version file
    QTest::addColumn<QByteArray>("fileText");
    QTest::addColumn<QString>("localVersion"); // as the run reads it
    QTest::addColumn<QString>("serverVersion");
    QTest::addColumn<bool>("updates");
    QTest::addColumn<qint64>("fileSize"); // the version file's, past its text: the rest unwritten
    QTest::addColumn<bool>("runs"); // the module, signed for the server's version, runs

    const auto row
            = [](const char *name, const QByteArray &text, const QString &local,
                 const QString &server, bool updates, qint64 fileSize = 0, bool runs = true) {
                  QTest::newRow(name)
                          << true << true << text << local << server << updates << fileSize << runs;
              };
    QTest::newRow("no folder") << false << false << QByteArray() << QString()
                               << QStringLiteral("2.1") << true << qint64(0) << true;
    QTest::newRow("module, no version file") << true << false << QByteArray() << QString()
                                             << QStringLiteral("2.1") << true << qint64(0) << true;
    const QString v = QStringLiteral("2.1");
    row("equal", "2.1", v, v, false);
    row("line feed", "2.1\n", QStringLiteral("2.1\n"), v, true);
    row("carriage return, line feed", "2.1\r\n", QStringLiteral("2.1\r\n"), v, true);
    row("server value with a trailing blank", "2.1", v, QStringLiteral("2.1 "), true);
    row("case of a letter", "2.1a", QStringLiteral("2.1a"), QStringLiteral("2.1A"), true);
    row("NUL and more", QByteArray("2.1\0junk\n", 9), v, v, false);
    row("byte-order mark",
        "\xef\xbb\xbf"
        "2.1",
        v, v, false);
    // No signature can name a version with a line break: the module never runs.
    row("several lines", "2.1\nsecond\nthird\n", QStringLiteral("2.1\n"), QStringLiteral("2.1\n"),
        false, 0, false);
    row("both empty", "", QString(), QString(), false);
    // Only the start of the file is read: a first line longer than any version records none.
    row("3 GB without a line break", QByteArray(4096, 'x'), QString(), v, true,
        3LL * 1024 * 1024 * 1024);
}

void tst_LaunchModuleFolder::versionFile()
{
    QFETCH(bool, folder);
    QFETCH(bool, recorded);
    QFETCH(QByteArray, fileText);
    QFETCH(QString, localVersion);
    QFETCH(QString, serverVersion);
    QFETCH(bool, updates);
    QFETCH(qint64, fileSize);
    QFETCH(bool, runs);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    QJsonObject reply = LaunchBench::infoReply(serverVersion);
    bench.serveInfo(reply);
    // Signed for the server's version, as far as a signature can name it.
    const QString signedVersion = QString(serverVersion).remove(u'\n');
    const QByteArray newModule = bench.moduleScript(1);
    bench.serveModule(newModule, signedVersion);
    if (folder) {
        QVERIFY(bench.installModule(bench.moduleScript(1) + "# old\n", signedVersion));
        if (recorded)
            QVERIFY(writeFile(bench.versionPath(), fileText));
        if (fileSize > 0)
            QVERIFY(QFile::resize(bench.versionPath(), fileSize));
    }
    const QByteArray moduleBefore = readFile(bench.modulePath());

    const LaunchResult result = bench.run();
    checkCleanExit(result);

    // The folder's lines, from its path to the module start.
    const QString dir = QDir(bench.moduleDir()).path();
    QStringList expected = {debugForm(bench.moduleDir())};
    if (!folder)
        expected << QStringLiteral("Каталог не существует");
    expected << debugForm(dir) + QStringLiteral(" Каталог найден, проверяю версии");
    if (recorded) {
        expected << QStringLiteral("Версия модуля исправления ошибок ") + debugForm(localVersion);
        if (updates)
            expected << QStringLiteral("Версия модуля отличается, обновляю");
    } else {
        expected << debugForm(dir)
                            + QStringLiteral(" Файл версии модуля првоерки не найден, удаляю и "
                                             "копирую все заново");
    }
    if (updates) {
        for (const QByteArray &target :
             {LaunchBench::moduleTarget(), LaunchBench::signatureTarget()}) {
            expected << QStringLiteral("Запрос ")
                                + debugForm(fileUrl(bench.files.hostAndPort(), target))
                     << QStringLiteral("Файл загружен");
        }
    }
    expected << QStringLiteral("ЗАпускаю на исполнение fix ") + debugForm(bench.modulePath());
    const QStringList lines = linesFrom(result.debugLines(), debugForm(bench.moduleDir()));
    QCOMPARE(lines.mid(0, expected.size()), expected);

    QCOMPARE(withoutProgress(result.statuses()),
             QStringList({QStringLiteral("Загрузка..."), QStringLiteral("Проверяю обновления..."),
                          updates ? QStringLiteral("Модуль исправления ошибок успешно обновлен")
                                  : QStringLiteral("Обновления не нужны"),
                          runs ? QStringLiteral("Ошибок не обнаружено")
                               : QStringLiteral("Модуль исправления ошибок не запущен"),
                          welcome}));
    QCOMPARE(QFile::exists(bench.canaryPath()), runs);
    if (!runs) {
        // Refused, and gone with its signature and version file.
        QCOMPARE(QDir(bench.moduleDir()).entryList(QDir::Files | QDir::Hidden), QStringList());
    } else if (updates) {
        QCOMPARE(bench.files.targets(),
                 QList<QByteArray>({LaunchBench::moduleTarget(), LaunchBench::signatureTarget()}));
        QCOMPARE(readFile(bench.modulePath()), newModule);
        QCOMPARE(readFile(bench.signaturePath()), bench.signer.sign(newModule, signedVersion));
        QVERIFY(!QFile::exists(bench.versionPath()));
        QCOMPARE(QDir(bench.moduleDir()).entryList(QDir::Files | QDir::Hidden).size(), 2);
    } else {
        QVERIFY(bench.files.requests().isEmpty());
        QCOMPARE(readFile(bench.modulePath()), moduleBefore);
        QCOMPARE(readFile(bench.versionPath()), fileText);
        QCOMPARE(QDir(bench.moduleDir()).entryList(QDir::Files | QDir::Hidden).size(), 3);
    }
}

// The version file names the answer's version, but what stands beside it is refused: the run
// fetches the answer's module, checks it, runs it and leaves it in the folder for the next start,
// so that whatever a pupil plants costs a download and never the module's run. The log says what
// was refused and what ran instead, once each.
void tst_LaunchModuleFolder::refusedInTurn_data()
{
    QTest::addColumn<QByteArray>("planted"); // the folder's fix.exe; null: none
    QTest::addColumn<QString>("plantedVersion"); // what its signature names
    QTest::addColumn<QString>("reason"); // part of the refusal

    const QByteArray genuine = "#!/bin/sh\nexit 1\n";
    QTest::newRow("a genuine module of another version")
            << genuine << QStringLiteral("6") << QStringLiteral("names version \\\"6\\\", not");
    QTest::newRow("bytes appended") << genuine + "echo planted\n"
                                    << QStringLiteral("7") << QStringLiteral("does not match");
    QTest::newRow("no fix.exe beside its signature")
            << QByteArray() << QStringLiteral("7") << QStringLiteral("does not exist");
}

void tst_LaunchModuleFolder::refusedInTurn()
{
    QFETCH(QByteArray, planted);
    QFETCH(QString, plantedVersion);
    QFETCH(QString, reason);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.serveInfo(LaunchBench::infoReply());
    const QByteArray module = bench.moduleScript(1);
    bench.serveModule(module);
    const QByteArray genuine = "#!/bin/sh\nexit 1\n";
    QVERIFY(bench.installModule(genuine, plantedVersion));
    if (planted.isNull())
        QVERIFY(QFile::remove(bench.modulePath()));
    else
        QVERIFY(writeScript(bench.modulePath(), planted));
    QVERIFY(writeFile(bench.versionPath(), ModuleSigner::defaultVersion().toUtf8()));

    const LaunchResult result = bench.run();
    checkCleanExit(result);
    const QStringList lines = linesFrom(result.debugLines(), QStringLiteral("ЗАпускаю"));
    const QStringList refusals
            = linesStarting(lines, QStringLiteral("Модуль исправления ошибок отклонён "));
    QCOMPARE(refusals.size(), 1);
    QVERIFY2(refusals.first().contains(reason), qPrintable(refusals.first()));
    QCOMPARE(linesStarting(lines,
                           QStringLiteral("Запускаю вместо него модуль с сервера, из памяти")),
             QStringList(QStringLiteral("Запускаю вместо него модуль с сервера, из памяти")));
    QCOMPARE(bench.files.targets(),
             QList<QByteArray>({LaunchBench::moduleTarget(), LaunchBench::signatureTarget()}));
    QCOMPARE(readFile(bench.canaryPath()), QByteArray("0\n"));
    QCOMPARE(withoutProgress(result.statuses()).mid(2),
             QStringList({QStringLiteral("Обновления не нужны"),
                          QStringLiteral("Ошибок не обнаружено"), welcome}));
    // Saved in the refused one's place, as an update saves it; the module writes no version.
    QCOMPARE(readFile(bench.modulePath()), module);
    QCOMPARE(readFile(bench.signaturePath()), bench.signer.sign(module));
    QVERIFY(!QFile::exists(bench.versionPath()));
}

QTEST_GUILESS_MAIN(tst_LaunchModuleFolder)
#include "tst_launchmodulefolder.moc"
