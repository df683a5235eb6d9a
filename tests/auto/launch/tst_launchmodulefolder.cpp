// The module folder as the run keeps it: created when missing, the recorded version compared
// with the server's, and the module fetched afresh when they differ.

#include "launchtest.h"

#include <QDir>

using namespace launchtest;

class tst_LaunchModuleFolder : public QObject
{
    Q_OBJECT

private slots:
    void versionFile_data();
    void versionFile();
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

QTEST_GUILESS_MAIN(tst_LaunchModuleFolder)
#include "tst_launchmodulefolder.moc"
