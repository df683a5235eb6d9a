// The storage client: the server's command line split by Qt's rules into a program and its
// arguments, started and left running; it outlives the launcher even when it prints after the
// launcher has gone.

#include "launchtest.h"

#include <QDir>

using namespace launchtest;

class tst_LaunchClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void commandLine_data();
    void commandLine();
    void clientOutlivesLauncher();
    void clientThatCannotStart_data();
    void clientThatCannotStart();

private:
    QString argsPath() const { return clientDir.filePath(QStringLiteral("args")); }

    QTemporaryDir clientDir;
    QString client; // a path without blanks
    QString spacedClient; // a path with blanks
};

void tst_LaunchClient::initTestCase()
{
    QVERIFY(clientDir.isValid());
    // Records the program name and each argument, NUL-terminated; the record appears whole.
    const QByteArray args = argsPath().toUtf8();
    const QByteArray script = "#!/bin/sh\nfor word in \"$0\" \"$@\"; do printf '%s\\0' \"$word\"; "
                              "done > '"
                              + args + ".part' && mv '" + args + ".part' '" + args + "'\n";
    client = clientDir.filePath(QStringLiteral("client.sh"));
    spacedClient = clientDir.filePath(QStringLiteral("storage client/run client.sh"));
    QVERIFY(writeScript(client, script));
    QVERIFY(writeScript(spacedClient, script));
}

void tst_LaunchClient::init()
{
    QFile::remove(argsPath());
}

void tst_LaunchClient::commandLine_data()
{
    // %1 is a client whose path has no blank, %2 one whose path has blanks.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("words"); // the program, then its arguments; none: no start

    QTest::newRow("quoted program path with blanks")
            << QStringLiteral("\"%2\" one two")
            << QStringList({QStringLiteral("%2"), QStringLiteral("one"), QStringLiteral("two")});
    QTest::newRow("quoted argument with a blank")
            << QStringLiteral("%1 \"a b\" c")
            << QStringList({QStringLiteral("%1"), QStringLiteral("a b"), QStringLiteral("c")});
    QTest::newRow("three quotes") << QStringLiteral("%1 a\"\"\"b")
                                  << QStringList({QStringLiteral("%1"), QStringLiteral("a\"b")});
    QTest::newRow("two quotes") << QStringLiteral("%1 a\"\"b \"c\"\"d e\"")
                                << QStringList({QStringLiteral("%1"), QStringLiteral("ab"),
                                                QStringLiteral("cd e")});
    QTest::newRow("runs of white space")
            << QStringLiteral(" \t%1  x\t\ty \n")
            << QStringList({QStringLiteral("%1"), QStringLiteral("x"), QStringLiteral("y")});
    QTest::newRow("program found on the PATH")
            << QStringLiteral("env %1 z")
            << QStringList({QStringLiteral("%1"), QStringLiteral("z")});
    QTest::newRow("empty text") << QString() << QStringList();
    QTest::newRow("only white space") << QStringLiteral(" \t ") << QStringList();
}

void tst_LaunchClient::commandLine()
{
    QFETCH(QString, command);
    QFETCH(QStringList, words);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.serveInfo(LaunchBench::infoReply(QStringLiteral("7"),
                                           QString(command)
                                                   .replace(QStringLiteral("%1"), client)
                                                   .replace(QStringLiteral("%2"), spacedClient)));
    bench.serveModule(bench.moduleScript(1));

    const LaunchResult result = bench.run();
    checkCleanExit(result);
    QCOMPARE(result.statuses().constLast(), welcome);

    if (words.isEmpty()) {
        QVERIFY(!waitUntil([&] { return QFile::exists(argsPath()); }, 300));
        return;
    }
    QVERIFY2(waitUntil([&] { return QFile::exists(argsPath()); }, 5000), "the client never ran");
    QByteArray recorded = readFile(argsPath());
    QVERIFY(recorded.endsWith('\0'));
    recorded.chop(1);
    QStringList received;
    for (const QByteArray &word : recorded.split('\0'))
        received << QString::fromUtf8(word);
    QStringList expected;
    for (const QString &word : qAsConst(words))
        expected << QString(word)
                            .replace(QStringLiteral("%1"), client)
                            .replace(QStringLiteral("%2"), spacedClient);
    QCOMPARE(received, expected);
}

// The client prints to its standard output and error once the launcher is gone (a pipe without
// a reader would kill it there), then leaves a mark.
void tst_LaunchClient::clientOutlivesLauncher()
{
    LaunchBench bench;
    QVERIFY(bench.isReady());
    const QString mark = clientDir.filePath(QStringLiteral("alive"));
    const QString lingering = clientDir.filePath(QStringLiteral("lingering.sh"));
    QVERIFY(writeScript(lingering,
                        "#!/bin/sh\ni=0\n"
                        "while kill -0 $PPID 2>/dev/null && [ $i -lt 200 ]; do sleep 0.05; "
                        "i=$((i+1)); done\n"
                        "echo to stdout\necho to stderr >&2\necho alive > '"
                                + mark.toUtf8() + "'\n"));
    bench.serveInfo(LaunchBench::infoReply(QStringLiteral("7"), lingering));
    bench.serveModule(bench.moduleScript(1));

    const LaunchResult result = bench.run();
    checkCleanExit(result);
    QVERIFY2(waitUntil([&] { return QFile::exists(mark); }, 15000),
             "the client died with the launcher");
}

void tst_LaunchClient::clientThatCannotStart_data()
{
    QTest::addColumn<QString>("program"); // %1 is the client folder
    QTest::addColumn<bool>("starts");

    QTest::newRow("no such file") << QStringLiteral("%1/missing client") << false;
    QTest::newRow("not executable") << QStringLiteral("%1/plain file") << false;
    QTest::newRow("not on the PATH") << QStringLiteral("marblevault-no-such-client") << false;
    QTest::newRow("starts: nothing logged") << QStringLiteral("%1/client.sh") << true;
}

// A client that cannot be started leaves one line in the log, with the program and the reason;
// the statuses and the end of the run are those of a run whose client started.
void tst_LaunchClient::clientThatCannotStart()
{
    QFETCH(QString, program);
    QFETCH(bool, starts);
    program.replace(QStringLiteral("%1"), clientDir.path());
    QVERIFY(writeFile(clientDir.filePath(QStringLiteral("plain file")), "#!/bin/sh\nexit 0\n"));
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.serveInfo(LaunchBench::infoReply(QStringLiteral("7"),
                                           QLatin1Char('"') + program + QStringLiteral("\" a")));
    bench.serveModule(bench.moduleScript(1));

    const LaunchResult result = bench.run();
    checkCleanExit(result);
    QCOMPARE(withoutProgress(result.statuses()),
             QStringList({QStringLiteral("Загрузка..."), QStringLiteral("Проверяю обновления..."),
                          QStringLiteral("Модуль исправления ошибок успешно обновлен"),
                          QStringLiteral("Ошибок не обнаружено"), welcome}));
    const QString prefix = QStringLiteral("Клиент хранилища не запущен: ") + debugForm(program)
                           + QLatin1Char(' ');
    const QStringList lines = result.debugLines();
    QStringList failures;
    for (const QString &line : lines) {
        if (line.startsWith(QStringLiteral("Клиент хранилища")))
            failures.append(line);
    }
    if (starts) {
        QCOMPARE(failures, QStringList());
        QVERIFY(waitUntil([&] { return QFile::exists(argsPath()); }, 5000));
        return;
    }
    QCOMPARE(failures.size(), 1);
    QVERIFY2(failures.constFirst().startsWith(prefix), qPrintable(failures.constFirst()));
    // The reason is the system's, in quotes after the program.
    QVERIFY2(failures.constFirst().size() > prefix.size() + 2, qPrintable(failures.constFirst()));
    // Logged while the run still went on: before the end of the run, after the verdict.
    QVERIFY(lines.indexOf(failures.constFirst())
            > lines.indexOf(QStringLiteral("Проверка завершена:  1")));
}

QTEST_GUILESS_MAIN(tst_LaunchClient)
#include "tst_launchclient.moc"
