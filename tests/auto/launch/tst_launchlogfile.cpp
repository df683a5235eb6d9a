// The log file beside the debug output: every line of a run, as stderr gets it, with its local
// time, after one line that names the build; bounded at every moment, by rotation and by cutting
// a line too long for it; and never in the run's way.

#include "launchtest.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QTimer>
#include <QtEndian>

using namespace launchtest;

class tst_LaunchLogFile : public QObject
{
    Q_OBJECT

private slots:
    void sameLinesAsStderr();
    void rotation_data();
    void rotation();
    void hugeAnswer();
    void unwritableLocation();
    void answerKeyInHeader();
    void messagesBeforeTheFile();
};

namespace {

// The driver's own data location: the application name is its executable's.
QString logPath(const LaunchBench &bench)
{
    return bench.launcher.dataHome() + QStringLiteral("/marbleVaultDriver/launcher.log");
}

struct LogLine
{
    QDateTime time;
    QString text;
};

// The file's lines, each split into its time stamp and the line it stamps.
QVector<LogLine> readLog(const QString &path)
{
    static const QRegularExpression stamped(
            QStringLiteral("^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}) (.*)$"));
    QVector<LogLine> lines;
    QString text = QString::fromUtf8(readFile(path));
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = stamped.match(line);
        if (!match.hasMatch()) {
            lines.append({QDateTime(), line});
            continue;
        }
        lines.append({QDateTime::fromString(match.captured(1),
                                            QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
                      match.captured(2)});
    }
    return lines;
}

QStringList textsOf(const QVector<LogLine> &lines)
{
    QStringList texts;
    for (const LogLine &line : lines)
        texts.append(line.text);
    return texts;
}

QString headerFor(const LaunchBench &bench, const QString &keyId)
{
    return QStringLiteral("marbleVault %1, storage %2, information server %3, file server %4, "
                          "module key %5")
            .arg(QStringLiteral(MV_PRODUCT_VERSION), LaunchBench::storageId(),
                 bench.info.hostAndPort(), bench.files.hostAndPort(), keyId);
}

void serveHappyRun(LaunchBench &bench)
{
    bench.serveInfo(LaunchBench::infoReply());
    bench.serveModule(bench.moduleScript(1));
}

} // namespace

void tst_LaunchLogFile::sameLinesAsStderr()
{
    LaunchBench bench;
    QVERIFY(bench.isReady());
    serveHappyRun(bench);
    // A key made by minisign itself, so that the header shows its id as minisign does; one whose
    // id minisign writes without a leading zero, which the header must drop as well.
    QTemporaryDir keys;
    const QByteArray comment = "untrusted comment: minisign public key ";
    QList<QByteArray> publicKey;
    for (int attempt = 0; attempt < 400; ++attempt) {
        const QString pub = keys.filePath(QStringLiteral("key.pub"));
        QFile::remove(pub);
        QProcess minisign;
        minisign.start(QStringLiteral("minisign"),
                       {QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-f"),
                        QStringLiteral("-p"), pub, QStringLiteral("-s"),
                        keys.filePath(QStringLiteral("key.sec"))});
        QVERIFY(minisign.waitForFinished(10000));
        QCOMPARE(minisign.exitCode(), 0);
        publicKey = readFile(pub).split('\n');
        QVERIFY(publicKey.value(0).startsWith(comment));
        if (publicKey.value(0).size() - comment.size() < 16)
            break;
    }
    bench.launcher.setEnv(QStringLiteral("MV_PUBLIC_KEY"), QString::fromLatin1(publicKey.value(1)));

    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    const LaunchResult result = bench.run();
    const QDateTime after = QDateTime::currentDateTime().addMSecs(1);
    checkCleanExit(result);

    const QVector<LogLine> lines = readLog(logPath(bench));
    QVERIFY(lines.size() > 10);
    QCOMPARE(lines.constFirst().text,
             headerFor(bench, QString::fromLatin1(publicKey.value(0).mid(comment.size()))));
    QCOMPARE(textsOf(lines).mid(1), result.stderrLines);
    QDateTime previous = before;
    for (const LogLine &line : lines) {
        QVERIFY2(line.time.isValid(), qPrintable(line.text));
        QVERIFY(line.time >= previous);
        previous = line.time;
    }
    QVERIFY(previous <= after);
}

void tst_LaunchLogFile::rotation_data()
{
    QTest::addColumn<qint64>("oldSize");
    QTest::addColumn<bool>("rotated");

    QTest::newRow("room for the run: appended") << qint64(1024 * 1024 - 64 * 1024) << false;
    // Full: the run's first line has no room left and begins a new file.
    QTest::newRow("at the bound: rotated") << qint64(1024 * 1024) << true;
    QTest::newRow("over the bound: rotated") << qint64(1024 * 1024 + 1) << true;
}

void tst_LaunchLogFile::rotation()
{
    QFETCH(qint64, oldSize);
    QFETCH(bool, rotated);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    serveHappyRun(bench);
    const QString path = logPath(bench);
    const QString olderPath = QFileInfo(path).path() + QStringLiteral("/launcher.1.log");
    QByteArray old(int(oldSize) - 1, 'o');
    old += '\n';
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QVERIFY(writeFile(path, old));
    QVERIFY(writeFile(olderPath, "the run before the last one\n"));

    const LaunchResult result = bench.run();
    checkCleanExit(result);

    const QVector<LogLine> lines = readLog(path);
    const int headerLine = rotated ? 0 : 1;
    QVERIFY(lines.size() > headerLine);
    QVERIFY2(lines.at(headerLine).text.startsWith(headerFor(bench, QString())),
             qPrintable(lines.at(headerLine).text));
    if (rotated) {
        QCOMPARE(readFile(olderPath), old);
    } else {
        QCOMPARE(readFile(olderPath), QByteArray("the run before the last one\n"));
        QVERIFY(readFile(path).startsWith(old));
    }
    QCOMPARE(textsOf(lines).mid(headerLine + 1), result.stderrLines);
}

// An answer of 1 MiB of control bytes, logged twice as escapes (8 MiB): stderr gets every byte,
// the file its lines cut to their bound, each with a mark that says how much was left out, and
// neither file is ever over its bound.
void tst_LaunchLogFile::hugeAnswer()
{
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.info.serve("/marbleVault/index.php", FixtureResponse::ok(QByteArray(1024 * 1024, '\x01')));
    const QString path = logPath(bench);
    const QString olderPath = QFileInfo(path).path() + QStringLiteral("/launcher.1.log");

    bench.launcher.start();
    qint64 largest = 0;
    LaunchResult result;
    QTimer sample;
    connect(&sample, &QTimer::timeout, this, [&] {
        largest = qMax(largest, qMax(QFileInfo(path).size(), QFileInfo(olderPath).size()));
    });
    sample.start(1);
    result = bench.launcher.finish();
    sample.stop();
    checkCleanExit(result);
    QCOMPARE(result.boxes(), QStringList(serverErrorBox));

    const qint64 bound = 1024 * 1024;
    QVERIFY2(largest <= bound, qPrintable(QString::number(largest)));
    QVERIFY2(QFileInfo(path).size() <= bound, qPrintable(QString::number(QFileInfo(path).size())));
    QVERIFY(!QFileInfo::exists(olderPath));
    const QStringList logged = textsOf(readLog(path)).mid(1);
    QCOMPARE(logged.size(), result.stderrLines.size());
    static const QRegularExpression mark(QStringLiteral("… \\[обрезано (\\d+) байт\\]$"));
    int cut = 0;
    for (int i = 0; i < logged.size(); ++i) {
        const QString &line = logged.at(i);
        const QString &whole = result.stderrLines.at(i);
        const QRegularExpressionMatch match = mark.match(line);
        if (!match.hasMatch()) {
            QCOMPARE(line, whole);
            continue;
        }
        ++cut;
        const QString kept = line.left(match.capturedStart());
        QVERIFY2(whole.startsWith(kept), qPrintable(line.left(80)));
        QCOMPARE(match.captured(1).toLongLong(),
                 qint64(whole.toUtf8().size() - kept.toUtf8().size()));
    }
    // Both logs of the body: the query's line and the run's.
    QCOMPARE(cut, 2);
    QVERIFY(result.stderrLines.contains(QStringLiteral("Ответ  ")
                                        + debugForm(QByteArray(1024 * 1024, '\x01'))));
}

// A file where the folder of the log should be: the run, its log and its exit are those of a run
// with a log file.
void tst_LaunchLogFile::unwritableLocation()
{
    QStringList runs[2];
    for (int blocked = 0; blocked < 2; ++blocked) {
        LaunchBench bench;
        QVERIFY(bench.isReady());
        serveHappyRun(bench);
        const QString folder = QFileInfo(logPath(bench)).path();
        if (blocked) {
            QVERIFY(QDir().mkpath(bench.launcher.dataHome()));
            QVERIFY(writeFile(folder, "not a folder"));
        }

        const LaunchResult result = bench.run();
        checkCleanExit(result);
        QCOMPARE(result.statuses().constLast(), welcome);
        QVERIFY(QFile::exists(bench.canaryPath()));
        if (blocked)
            QCOMPARE(readFile(folder), QByteArray("not a folder"));
        else
            QVERIFY(QFile::exists(logPath(bench)));
        runs[blocked] = result.stderrLines;
        runs[blocked].replaceInStrings(bench.launcher.home(), QStringLiteral("HOME"));
        runs[blocked].replaceInStrings(bench.info.hostAndPort(), QStringLiteral("INFO"));
        runs[blocked].replaceInStrings(bench.files.hostAndPort(), QStringLiteral("FILES"));
    }
    QCOMPARE(runs[1], runs[0]);
}

// A launcher with an answer key names it in the header, after the module key, by the same id.
void tst_LaunchLogFile::answerKeyInHeader()
{
    LaunchBench bench;
    QVERIFY(bench.isReady());
    serveHappyRun(bench);
    const QByteArray key = QByteArray::fromBase64(bench.signer.publicKeyLine().toLatin1());
    // Another key pair's RW... line: its id differs from the module key's.
    const QByteArray answerKey = QByteArray::fromHex(
            "4564456487a1b2c3d4e5000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    bench.launcher.setEnv(QStringLiteral("MV_INFO_PUBLIC_KEY"),
                          QString::fromLatin1(answerKey.toBase64()));

    const LaunchResult result = bench.run();
    checkCleanExit(result);
    const QVector<LogLine> lines = readLog(logPath(bench));
    QVERIFY(!lines.isEmpty());
    const auto idOf = [](const QByteArray &publicKey) {
        return QString::number(qFromLittleEndian<quint64>(publicKey.constData() + 2), 16).toUpper();
    };
    QCOMPARE(lines.constFirst().text,
             headerFor(bench, idOf(key)) + QStringLiteral(", answer key E5D4C3B2A1876445"));
    QCOMPARE(idOf(answerKey), QStringLiteral("E5D4C3B2A1876445"));
}

// Qt warns about a runtime folder that others may read while the application object is built,
// before the file can be opened: the file still holds that line first, as stderr does.
void tst_LaunchLogFile::messagesBeforeTheFile()
{
    LaunchBench bench;
    QVERIFY(bench.isReady());
    serveHappyRun(bench);
    const QString runtime = bench.launcher.home() + QStringLiteral("/runtime");
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                   | QFile::ReadGroup | QFile::ExeGroup
                                                   | QFile::ReadOther | QFile::ExeOther));
    bench.launcher.setEnv(QStringLiteral("XDG_RUNTIME_DIR"), runtime);

    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    const LaunchResult result = bench.run();
    QVERIFY(result.exitedCleanly());
    QVERIFY(!result.stderrLines.isEmpty());
    QVERIFY2(result.stderrLines.constFirst().startsWith(
                     QStringLiteral("QStandardPaths: wrong permissions on runtime directory ")
                     + runtime),
             qPrintable(result.stderrLines.constFirst()));

    const QVector<LogLine> lines = readLog(logPath(bench));
    QVERIFY(lines.size() > 10);
    QVERIFY(lines.constFirst().text.startsWith(QStringLiteral("marbleVault ")));
    QCOMPARE(textsOf(lines).mid(1), result.stderrLines);
    QDateTime previous = before;
    for (const LogLine &line : lines) {
        QVERIFY(line.time >= previous);
        previous = line.time;
    }
}

QTEST_GUILESS_MAIN(tst_LaunchLogFile)
#include "tst_launchlogfile.moc"
