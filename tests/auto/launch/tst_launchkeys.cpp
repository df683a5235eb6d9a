// A launcher that trusts several keys, as while a new key takes over from an old one: the module
// and the answer each pass when any key of their setting signed them, checked against the key
// whose id the signature names, and a signature by a key the setting does not hold is refused,
// naming that key's id as minisign.pub shows it. The keys are made and the signatures written by
// the stock minisign tool; the log file's header names every trusted key.

#include "infosigner.h"
#include "launchtest.h"

using namespace launchtest;

namespace {

const QString notRun = QStringLiteral("Модуль исправления ошибок не запущен");
const QString moduleRefused = QStringLiteral("Модуль исправления ошибок отклонён ");
const QString answerRefused = QStringLiteral("Ответ сервера отклонён ");

} // namespace

class tst_LaunchKeys : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signedBy_data();
    void signedBy();

private:
    QString setting(const QList<int> &trusted) const;
    QString ids(const QList<int> &trusted) const;

    // The old key, the new one and a stranger's.
    QList<QSharedPointer<InfoSigner>> keys;
};

void tst_LaunchKeys::initTestCase()
{
    for (int i = 0; i < 3; ++i) {
        keys.append(QSharedPointer<InfoSigner>::create());
        QVERIFY2(keys.constLast()->isValid(), qPrintable(keys.constLast()->errorString()));
    }
}

QString tst_LaunchKeys::setting(const QList<int> &trusted) const
{
    QStringList lines;
    for (int key : trusted)
        lines.append(keys.at(key)->publicKeyLine());
    return lines.join(u';');
}

QString tst_LaunchKeys::ids(const QList<int> &trusted) const
{
    QStringList names;
    for (int key : trusted)
        names.append(keys.at(key)->keyId());
    return names.join(QStringLiteral(", "));
}

void tst_LaunchKeys::signedBy_data()
{
    QTest::addColumn<QList<int>>("moduleKeys"); // the trusted keys: 0 old, 1 new, 2 a stranger's
    QTest::addColumn<int>("moduleSigner");
    QTest::addColumn<QList<int>>("answerKeys");
    QTest::addColumn<int>("answerSigner");

    const QList<int> old{0};
    const QList<int> both{0, 1};
    const QList<int> fresh{1};
    QTest::newRow("old key only, all by the old") << old << 0 << old << 0;
    QTest::newRow("old key only, module by the new") << old << 1 << old << 0;
    QTest::newRow("old key only, answer by the new") << old << 0 << old << 1;
    QTest::newRow("both, all by the old") << both << 0 << both << 0;
    QTest::newRow("both, all by the new") << both << 1 << both << 1;
    QTest::newRow("both, module by the new, answer by the old") << both << 1 << both << 0;
    QTest::newRow("both, module by a stranger") << both << 2 << both << 1;
    QTest::newRow("both, answer by a stranger") << both << 1 << both << 2;
    QTest::newRow("both in the other order, all by the new")
            << QList<int>{1, 0} << 1 << QList<int>{1, 0} << 1;
    QTest::newRow("new key only, all by the new") << fresh << 1 << fresh << 1;
    QTest::newRow("new key only, module by the old") << fresh << 0 << fresh << 1;
    QTest::newRow("new key only, answer by the old") << fresh << 1 << fresh << 0;
}

void tst_LaunchKeys::signedBy()
{
    QFETCH(QList<int>, moduleKeys);
    QFETCH(int, moduleSigner);
    QFETCH(QList<int>, answerKeys);
    QFETCH(int, answerSigner);
    const bool answerTaken = answerKeys.contains(answerSigner);
    const bool moduleTaken = moduleKeys.contains(moduleSigner);

    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.launcher.setEnv(QStringLiteral("MV_PUBLIC_KEY"), setting(moduleKeys));
    bench.launcher.setEnv(QStringLiteral("MV_INFO_PUBLIC_KEY"), setting(answerKeys));
    const QByteArray answer = QJsonDocument(LaunchBench::infoReply()).toJson();
    const QByteArray answerSignature = keys.at(answerSigner)->sign(answer);
    QVERIFY(!answerSignature.isEmpty());
    InfoSigner::serve(bench, answer, FixtureResponse::ok(answerSignature));
    const QByteArray module = bench.moduleScript(1);
    const QByteArray moduleSignature
            = keys.at(moduleSigner)
                      ->sign(module,
                             {QStringLiteral("-t"),
                              QString::fromUtf8(ModuleSigner::trustedCommentFor("fix.exe"))},
                             QStringLiteral("fix.exe"));
    QVERIFY(!moduleSignature.isEmpty());
    bench.files.serve(LaunchBench::moduleTarget(), FixtureResponse::ok(module));
    bench.files.serve(LaunchBench::signatureTarget(), FixtureResponse::ok(moduleSignature));

    const LaunchResult result = bench.run();
    const QString unknownKey = QStringLiteral("no trusted key has the id ");
    const QStringList answerRefusals = linesStarting(result.debugLines(), answerRefused);
    const QStringList moduleRefusals = linesStarting(result.debugLines(), moduleRefused);
    if (!answerTaken) {
        QCOMPARE(answerRefusals.size(), 1);
        QVERIFY2(answerRefusals.constFirst().contains(unknownKey + keys.at(answerSigner)->keyId()),
                 qPrintable(answerRefusals.constFirst()));
        QCOMPARE(result.boxes(), QStringList(serverErrorBox));
        QVERIFY(bench.files.requests().isEmpty());
        QCOMPARE(readFile(bench.canaryPath()), QByteArray());
    } else {
        checkCleanExit(result);
        QCOMPARE(answerRefusals, QStringList());
        QCOMPARE(result.boxes(), QStringList());
        if (moduleTaken) {
            QCOMPARE(moduleRefusals, QStringList());
            QCOMPARE(readFile(bench.canaryPath()), QByteArray("0\n"));
        } else {
            QVERIFY(!moduleRefusals.isEmpty());
            QVERIFY2(moduleRefusals.constFirst().contains(unknownKey
                                                          + keys.at(moduleSigner)->keyId()),
                     qPrintable(moduleRefusals.constFirst()));
            QCOMPARE(readFile(bench.canaryPath()), QByteArray());
            QCOMPARE(withoutProgress(result.statuses()).mid(3), QStringList({notRun, welcome}));
        }
    }

    // The log file opens with every key the run trusts, by the ids minisign gives them.
    const QByteArray log = readFile(bench.launcher.dataHome()
                                    + QStringLiteral("/marbleVaultDriver/launcher.log"));
    const QString header = QString::fromUtf8(log.left(log.indexOf('\n')));
    const auto named = [](const char *what, const QList<int> &trusted) {
        return QString::fromLatin1(what)
               + (trusted.size() > 1 ? QStringLiteral(" keys ") : QStringLiteral(" key "));
    };
    QVERIFY2(header.endsWith(named("module", moduleKeys) + ids(moduleKeys) + QStringLiteral(", ")
                             + named("answer", answerKeys) + ids(answerKeys)),
             qPrintable(header));
}

QTEST_GUILESS_MAIN(tst_LaunchKeys)
#include "tst_launchkeys.moc"
