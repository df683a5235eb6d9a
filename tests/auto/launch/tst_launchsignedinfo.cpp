// A launcher built with INFO_PUBLIC_KEY: after the answer to getInfo, the same script is asked for
// its signature, which the stock minisign tool made (InfoSigner). Only an answer that passes is
// parsed, logged as values, shown and acted on, and only then does its signing time become the
// newest accepted one for the key that signed it; every refusal ends in the server-error box. An
// answer signed far ahead of the clock is refused, and a kept time binds nothing once it is far
// ahead of the clock or its key is no longer trusted. Built without the key, the
// launcher asks nothing more than before.
//
// ctest runs the functions in two entries side by side (CMakeLists.txt names them): a new
// function must be named there too.

#include "infosigner.h"
#include "launchtest.h"

#include <QDateTime>
#include <QDir>

#include <functional>

using namespace launchtest;

namespace {

// What the servers offer in one row: the answer to getInfo and the response to
// getInfoSignature.
struct Offer
{
    QByteArray answer;
    FixtureResponse signature;
};

// Makes a row's offer from the genuine answer and the built-in key's signer.
using MakeOffer = std::function<Offer(const InfoSigner &signer, const QByteArray &answer)>;

const QByteArray folderToken = "<a folder>"; // the state file's place holds a folder
const QByteArray signedToken = "<signed>"; // the served signature's own time
const QByteArray keptToken = "<kept>"; // the state file as it was before
const QByteArray keyToken = "<key>"; // the id of the built-in key, in a state file before
const QString timeIgnored = QStringLiteral("Записанное время ответа сервера не учитываю ");
const QString stateNotSaved = QStringLiteral("Не удалось сохранить время подписи ответа сервера");

QString clientMark(const LaunchBench &bench)
{
    return bench.launcher.home() + QStringLiteral("/client ran");
}

// A usable answer that asks for both boxes, the module and a client that leaves a mark.
QByteArray answerFor(const LaunchBench &bench)
{
    const QString client = bench.launcher.home() + QStringLiteral("/client.sh");
    writeScript(client, "#!/bin/sh\necho ran > '" + clientMark(bench).toUtf8() + "'\n");
    QJsonObject reply = LaunchBench::infoReply(QStringLiteral("7"), u'"' + client + u'"');
    reply.insert(QStringLiteral("mainVersion"), QStringLiteral("1.4.0"));
    reply.insert(QStringLiteral("mainVersionText"), QStringLiteral("Вышла 1.4.0"));
    reply.insert(QStringLiteral("message"), QStringLiteral("Сегодня хранилище на обслуживании"));
    return QJsonDocument(reply).toJson(QJsonDocument::Indented);
}

QStringList withComment(qint64 timestamp)
{
    return {QStringLiteral("-t"), InfoSigner::trustedComment(timestamp)};
}

void writeState(const LaunchBench &bench, const QByteArray &state)
{
    const QString path = InfoSigner::statePath(bench.launcher);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    if (state == folderToken)
        QVERIFY(QDir().mkpath(path));
    else
        QVERIFY(writeFile(path, state));
}

QByteArray readState(const LaunchBench &bench)
{
    const QString path = InfoSigner::statePath(bench.launcher);
    if (QFileInfo(path).isDir())
        return folderToken;
    return QFileInfo::exists(path) ? readFile(path) : QByteArray();
}

// The signature request's two lines, with the line of a reply that was dropped.
QStringList signatureLines(const LaunchBench &bench, const QByteArray &logged, bool dropped)
{
    QStringList lines
            = {QStringLiteral("Запрос ")
               + debugForm(fileUrl(bench.info.hostAndPort(), InfoSigner::signatureTarget()))};
    if (dropped)
        lines << QStringLiteral("Ответ сервера отброшен: ");
    lines << QStringLiteral("Ответ  ") + debugForm(logged);
    return lines;
}

} // namespace

Q_DECLARE_METATYPE(MakeOffer)

class tst_LaunchSignedInfo : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void acceptedAnswer_data();
    void acceptedAnswer();
    void refusedAnswer_data();
    void refusedAnswer();
    void emptyAnswer();
    void signedButUnusable();
    void stateMovesForward();
    void noKeyBuiltIn();

private:
    static void addRows(bool accepted);
    void checkRow();
    LaunchResult runSigned(LaunchBench &bench, const InfoSigner &signer, const Offer &offer);
    void checkRefused(const LaunchBench &bench, const LaunchResult &result, const Offer &offer,
                      const QString &reason, bool retried = false);
    void checkAccepted(const LaunchBench &bench, const LaunchResult &result, const Offer &offer);
};

void tst_LaunchSignedInfo::initTestCase()
{
    const InfoSigner signer;
    QVERIFY2(signer.isValid(), qPrintable(signer.errorString()));
}

// The rows of one table, split in two so that ctest runs the halves side by side.
void tst_LaunchSignedInfo::addRows(bool accepted)
{
    QTest::addColumn<MakeOffer>("makeOffer");
    QTest::addColumn<QByteArray>("stateBefore"); // null: no state file
    QTest::addColumn<int>("maxAgeDays");
    QTest::addColumn<QString>("refusal"); // part of the reason; empty: accepted
    QTest::addColumn<QByteArray>("stateAfter"); // null: no state file; a time: the key's
    QTest::addColumn<int>("ignored"); // kept times logged as binding nothing

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 day = 24 * 60 * 60;
    const qint64 then = now - 10 * day;
    const QByteArray thenState = QByteArray::number(then) + '\n';
    const QByteArray future = QByteArray::number(now + 10 * 365 * day); // a leaked key's
    const QByteArray otherKey = "0123456789ABCDEF "; // a key no longer trusted
    const auto ok = [](const QByteArray &body) { return FixtureResponse::ok(body); };
    const auto signedWith = [ok](const QStringList &arguments) -> MakeOffer {
        return [=](const InfoSigner &signer, const QByteArray &answer) {
            return Offer{answer, ok(signer.sign(answer, arguments))};
        };
    };
    const auto served = [](const FixtureResponse &signature) -> MakeOffer {
        return [=](const InfoSigner &, const QByteArray &answer) {
            return Offer{answer, signature};
        };
    };
    const MakeOffer stock = signedWith(QStringList());
    const auto row
            = [accepted](const char *name, const MakeOffer &makeOffer,
                         const QByteArray &stateBefore, int maxAgeDays, const QString &refusal,
                         const QByteArray &stateAfter, int ignored = 0) {
                  if (refusal.isEmpty() == accepted)
                      QTest::newRow(name) << makeOffer << stateBefore << maxAgeDays << refusal
                                          << stateAfter << ignored;
              };

    // Accepted.
    row("made by minisign -Sm with the storage", stock, QByteArray(), 0, QString(), signedToken);
    row("at the time of the last accepted", signedWith(withComment(then)), thenState, 0, QString(),
        thenState);
    row("newer than the last accepted", signedWith(withComment(then)), QByteArray::number(then - 1),
        0, QString(), thenState);
    row("within the maximum age", signedWith(withComment(now - 2 * day + 600)), QByteArray(), 2,
        QString(), QByteArray::number(now - 2 * day + 600) + '\n');
    row("file: with a comment of one's own",
        signedWith({QStringLiteral("-t"),
                    QStringLiteral("release 12\tstorage:%1\tfile:info.json\ttimestamp:%2")
                            .arg(LaunchBench::storageId())
                            .arg(then)}),
        QByteArray(), 0, QString(), thenState);
    row("state file not a number", signedWith(withComment(then)), QByteArray("yesterday\n"), 0,
        QString(), thenState);
    row("state file cannot be read or written", signedWith(withComment(then)), folderToken, 0,
        QString(), folderToken);
    row("the key's time kept, and another key's", signedWith(withComment(then)),
        keyToken + ' ' + QByteArray::number(then - 1) + '\n' + "ABCDEF " + QByteArray::number(then)
                + '\n',
        0, QString(), thenState);
    row("signed ahead of the clock, within the margin", signedWith(withComment(now + day - 600)),
        QByteArray(), 0, QString(), QByteArray::number(now + day - 600) + '\n');
    // A leaked key's time binds nothing once the package no longer trusts the key, nor does a
    // time far ahead that a launcher before kept without a key; a clock gone wrong cannot shut
    // the workstation out either.
    row("a key no longer trusted kept a time far ahead", signedWith(withComment(then)),
        otherKey + future + '\n', 0, QString(), thenState);
    row("kept without a key, far ahead", signedWith(withComment(then)), future + '\n', 0, QString(),
        thenState, 1);
    row("the key's own time far ahead", signedWith(withComment(then)),
        keyToken + ' ' + future + '\n', 0, QString(), thenState, 1);

    // Refused.
    row("missing", served(ok(QByteArray())), QByteArray(), 0, QStringLiteral("no signature"),
        QByteArray());
    row("404", served(FixtureResponse::error(404)), thenState, 0, QStringLiteral("no signature"),
        keptToken);
    row("404 with a page",
        served(FixtureResponse::error(404, "<html><body>Not Found</body></html>")), QByteArray(), 0,
        QStringLiteral("four lines"), QByteArray());
    row("malformed", MakeOffer([](const InfoSigner &signer, const QByteArray &answer) {
            QList<QByteArray> lines = signer.sign(answer).split('\n');
            lines[1][12] = '*';
            return Offer{answer, FixtureResponse::ok(lines.join('\n'))};
        }),
        QByteArray(), 0, QStringLiteral("signature line"), QByteArray());
    row("over the 16 KiB cap", MakeOffer([](const InfoSigner &signer, const QByteArray &answer) {
            return Offer{answer,
                         FixtureResponse::ok(signer.sign(answer) + QByteArray(16 * 1024, '\n'))};
        }),
        QByteArray(), 0, QStringLiteral("no signature"), QByteArray());
    row("by another key", MakeOffer([](const InfoSigner &, const QByteArray &answer) {
            return Offer{answer, FixtureResponse::ok(InfoSigner().sign(answer))};
        }),
        QByteArray(), 0, QStringLiteral("another key"), QByteArray());
    row("for another file", MakeOffer([](const InfoSigner &signer, const QByteArray &answer) {
            return Offer{answer, FixtureResponse::ok(signer.sign(answer, QStringList(),
                                                                 QStringLiteral("fix.exe")))};
        }),
        QByteArray(), 0, QStringLiteral("another file"), QByteArray());
    row("tampered answer", MakeOffer([](const InfoSigner &signer, const QByteArray &answer) {
            QByteArray forged = answer;
            forged.replace("client.sh", "client.sh --then-something-else");
            return Offer{forged, FixtureResponse::ok(signer.sign(answer))};
        }),
        QByteArray(), 0, QStringLiteral("does not match"), QByteArray());
    row("timestamp edited", MakeOffer([now](const InfoSigner &signer, const QByteArray &answer) {
            // The old answer's signature, made to look new.
            const QByteArray old = signer.sign(answer, withComment(now - 400 * 24 * 60 * 60));
            QList<QByteArray> lines = old.split('\n');
            lines[2] = "trusted comment: " + InfoSigner::trustedComment(now).toUtf8();
            return Offer{answer, FixtureResponse::ok(lines.join('\n'))};
        }),
        QByteArray(), 0, QStringLiteral("not signed"), QByteArray());
    row("legacy signature", signedWith({QStringLiteral("-l")}), QByteArray(), 0,
        QStringLiteral("prehashed"), QByteArray());
    const QString storageField = QStringLiteral("\tstorage:") + LaunchBench::storageId();
    row("no timestamp",
        signedWith({QStringLiteral("-t"), QStringLiteral("file:info.json") + storageField}),
        QByteArray(), 0, QStringLiteral("no timestamp"), QByteArray());
    row("timestamp not a number",
        signedWith({QStringLiteral("-t"),
                    QStringLiteral("timestamp:soon\tfile:info.json") + storageField}),
        QByteArray(), 0, QStringLiteral("no timestamp"), QByteArray());
    row("two timestamps",
        signedWith({QStringLiteral("-t"),
                    InfoSigner::trustedComment(then) + QStringLiteral("\ttimestamp:%1").arg(now)}),
        QByteArray(), 0, QStringLiteral("no timestamp"), QByteArray());
    // An answer key may sign for several storages: one for another, however new, is not this
    // storage's answer, and leaves the newest accepted time alone.
    const QString otherStorage = QStringLiteral("5e0c8a2f-1d7b-4c93-a6e4-2b9f0d3c7a1m");
    row("for another storage",
        signedWith({QStringLiteral("-t"),
                    InfoSigner::trustedComment(now, QStringLiteral("info.json"), otherStorage)}),
        thenState, 0, QStringLiteral("names storage \\\"") + otherStorage, keptToken);
    row("for this storage and another",
        signedWith({QStringLiteral("-t"),
                    InfoSigner::trustedComment(now) + QStringLiteral("\tstorage:") + otherStorage}),
        thenState, 0, QStringLiteral("names more than one storage"), keptToken);
    row("storage field empty",
        signedWith({QStringLiteral("-t"),
                    InfoSigner::trustedComment(now, QStringLiteral("info.json"), QString())}),
        QByteArray(), 0, QStringLiteral("names storage \\\"\\\""), QByteArray());
    // What minisign -Sm writes on its own, as answers were signed before they named a storage.
    row("signed the old way, without a storage",
        signedWith({QStringLiteral("-t"),
                    QStringLiteral("timestamp:%1\tfile:info.json\thashed").arg(now)}),
        thenState, 0, QStringLiteral("names no storage"), keptToken);
    row("older than the last accepted", signedWith(withComment(then - 1)), thenState, 0,
        QStringLiteral("before the last accepted"), keptToken);
    row("older than the key's kept time", signedWith(withComment(then - 1)),
        keyToken + ' ' + QByteArray::number(then) + '\n', 0,
        QStringLiteral("before the last accepted"), keptToken);
    row("older than a time kept without a key, ahead within the margin",
        signedWith(withComment(now)), QByteArray::number(now + 600) + '\n', 0,
        QStringLiteral("before the last accepted"), keptToken);
    row("signed further ahead of the clock than the margin",
        signedWith(withComment(now + day + 600)), QByteArray(), 0,
        QStringLiteral("more than 24 hours ahead of this workstation's clock"), QByteArray());
    row("signed ten years ahead", signedWith(withComment(now + 10 * 365 * day)), thenState, 0,
        QStringLiteral("ahead of this workstation's clock"), keptToken);
    row("too old", signedWith(withComment(now - 2 * day - 600)), QByteArray(), 2,
        QStringLiteral("more than 2 days ago"), QByteArray());
}

LaunchResult tst_LaunchSignedInfo::runSigned(LaunchBench &bench, const InfoSigner &signer,
                                             const Offer &offer)
{
    signer.use(bench);
    InfoSigner::serve(bench, offer.answer, offer.signature);
    bench.serveModule(bench.moduleScript(1));
    return bench.run();
}

// The answer and its signature were asked for and logged, then the refusal, then the box:
// nothing of the answer was logged as values, shown, compared or started. An answer that does
// not match its signature is asked for once more, with its signature, before it is refused.
void tst_LaunchSignedInfo::checkRefused(const LaunchBench &bench, const LaunchResult &result,
                                        const Offer &offer, const QString &reason, bool retried)
{
    checkCleanExit(result);
    const bool dropped = offer.signature.body.size() > 16 * 1024;
    const QByteArray logged = dropped ? QByteArray() : offer.signature.body;
    QStringList lines = result.debugLines();
    QStringList expected = queryLines(infoUrl(bench.info.hostAndPort()), offer.answer)
                           + signatureLines(bench, logged, dropped);
    if (retried) {
        const QString retry = lines.value(expected.size());
        QVERIFY2(retry.startsWith(QStringLiteral("Похоже, на сервер копируется выпуск, спрашиваю "
                                                 "ещё раз через 2000 мс: "))
                         && retry.contains(reason),
                 qPrintable(retry));
        expected << retry << queryLines(infoUrl(bench.info.hostAndPort()), offer.answer).mid(1)
                 << signatureLines(bench, logged, dropped);
    }
    QCOMPARE(lines.size(), expected.size() + 1);
    if (dropped) {
        const int at = expected.indexOf(QStringLiteral("Ответ сервера отброшен: "));
        QVERIFY2(lines.at(at).startsWith(expected.at(at)), qPrintable(lines.at(at)));
        lines[at] = expected.at(at);
    }
    const QString refusal = lines.takeLast();
    QCOMPARE(lines, expected);
    QVERIFY2(refusal.startsWith(QStringLiteral("Ответ сервера отклонён \"")), qPrintable(refusal));
    QVERIFY2(refusal.contains(reason), qPrintable(refusal));

    QCOMPARE(result.boxes(), QStringList(serverErrorBox));
    checkBoxes(result);
    QCOMPARE(result.statuses(), QStringList({QStringLiteral("Загрузка..."),
                                             QStringLiteral("Проверяю обновления...")}));
    QVERIFY(bench.files.requests().isEmpty());
    QVERIFY(!waitUntil([&] { return QFileInfo::exists(clientMark(bench)); }, 300));
}

// The whole run on the answer: its values logged after the signature's line, both boxes, the
// module and the client.
void tst_LaunchSignedInfo::checkAccepted(const LaunchBench &bench, const LaunchResult &result,
                                         const Offer &offer)
{
    checkCleanExit(result);
    const QStringList expected
            = queryLines(infoUrl(bench.info.hostAndPort()), offer.answer)
              + signatureLines(bench, offer.signature.body, false)
              + QStringList(QStringLiteral("Подпись ответа сервера верна ")
                            + debugForm(InfoSigner::trustedCommentOf(offer.signature.body)))
              + infoLines(offer.answer);
    // A state that cannot be saved is said right after the signature's line; the row checks it.
    QStringList lines = result.debugLines();
    if (lines.value(expected.size() - 5).startsWith(stateNotSaved))
        lines.removeAt(expected.size() - 5);
    // So is a kept time that binds nothing, before it.
    while (lines.value(expected.size() - 6).startsWith(timeIgnored))
        lines.removeAt(expected.size() - 6);
    QCOMPARE(lines.mid(0, expected.size()), expected);
    QCOMPARE(lines.value(expected.size()), debugForm(bench.moduleDir()));
    QCOMPARE(
            result.boxes(),
            QStringList({QStringLiteral("Информация|Вышла 1.4.0"),
                         QStringLiteral("Системное сообщение|Сегодня хранилище на обслуживании")}));
    QCOMPARE(result.statuses().constLast(), welcome);
    QVERIFY(!bench.files.requests().isEmpty());
    QVERIFY2(waitUntil([&] { return QFileInfo::exists(clientMark(bench)); }, 5000),
             "the client never ran");
}

void tst_LaunchSignedInfo::acceptedAnswer_data()
{
    addRows(true);
}

void tst_LaunchSignedInfo::acceptedAnswer()
{
    checkRow();
}

void tst_LaunchSignedInfo::refusedAnswer_data()
{
    addRows(false);
}

void tst_LaunchSignedInfo::refusedAnswer()
{
    checkRow();
}

void tst_LaunchSignedInfo::checkRow()
{
    QFETCH(MakeOffer, makeOffer);
    QFETCH(QByteArray, stateBefore);
    QFETCH(int, maxAgeDays);
    QFETCH(QString, refusal);
    QFETCH(QByteArray, stateAfter);
    QFETCH(int, ignored);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    const InfoSigner signer;
    QVERIFY2(signer.isValid(), qPrintable(signer.errorString()));
    const Offer offer = makeOffer(signer, answerFor(bench));
    QVERIFY(!offer.answer.isEmpty());
    stateBefore.replace(keyToken, signer.keyId().toLatin1());
    if (!stateBefore.isNull())
        writeState(bench, stateBefore);
    if (maxAgeDays > 0)
        bench.launcher.setEnv(QStringLiteral("MV_INFO_MAX_AGE_DAYS"), QString::number(maxAgeDays));

    const LaunchResult result = runSigned(bench, signer, offer);
    // Only a signature that does not match its answer may be a release half copied.
    const bool retried = refusal == QStringLiteral("does not match");
    QList<QByteArray> targets = {LaunchBench::infoTarget(), InfoSigner::signatureTarget()};
    QCOMPARE(bench.info.targets(), retried ? targets + targets : targets);
    if (refusal.isEmpty())
        checkAccepted(bench, result, offer);
    else
        checkRefused(bench, result, offer, refusal, retried);
    if (QTest::currentTestFailed())
        return;

    if (stateAfter == signedToken)
        stateAfter = QByteArray::number(InfoSigner::timestampOf(offer.signature.body)) + '\n';
    if (stateAfter == keptToken)
        stateAfter = stateBefore;
    else if (!stateAfter.isNull() && stateAfter != folderToken)
        stateAfter = signer.keyId().toLatin1() + ' ' + stateAfter;
    QCOMPARE(readState(bench), stateAfter);
    QCOMPARE(linesStarting(result.debugLines(), timeIgnored).size(), ignored);
    const QString notSaved
            = stateNotSaved + u' ' + debugForm(InfoSigner::statePath(bench.launcher));
    QCOMPARE(!linesFrom(result.debugLines(), notSaved).isEmpty(), stateBefore == folderToken);
}

// An empty answer takes the server-error exit as before: there is nothing to ask a signature for.
void tst_LaunchSignedInfo::emptyAnswer()
{
    LaunchBench bench;
    QVERIFY(bench.isReady());
    const InfoSigner signer;
    QVERIFY2(signer.isValid(), qPrintable(signer.errorString()));
    signer.use(bench);
    InfoSigner::serve(bench, QByteArray(), FixtureResponse::ok(signer.sign(QByteArray())));

    const LaunchResult result = bench.run();
    QCOMPARE(bench.info.targets(), QList<QByteArray>({LaunchBench::infoTarget()}));
    checkServerErrorExit(bench, result, infoUrl(bench.info.hostAndPort()), QByteArray(), false);
}

// A genuine signature does not make an unusable answer usable, nor does such an answer become the
// newest accepted one.
void tst_LaunchSignedInfo::signedButUnusable()
{
    LaunchBench bench;
    QVERIFY(bench.isReady());
    const InfoSigner signer;
    QVERIFY2(signer.isValid(), qPrintable(signer.errorString()));
    const QByteArray answer = R"({"mainVersion":"","fixVersion":"","actionVersion":""})";
    const QByteArray signature = signer.sign(answer);
    writeState(bench, "1000\n");

    const LaunchResult result
            = runSigned(bench, signer, Offer{answer, FixtureResponse::ok(signature)});
    checkCleanExit(result);
    QCOMPARE(result.debugLines(),
             queryLines(infoUrl(bench.info.hostAndPort()), answer)
                     + signatureLines(bench, signature, false)
                     + QStringList(QStringLiteral("Подпись ответа сервера верна ")
                                   + debugForm(InfoSigner::trustedCommentOf(signature))));
    QCOMPARE(result.boxes(), QStringList(serverErrorBox));
    QVERIFY(bench.files.requests().isEmpty());
    QCOMPARE(readState(bench), QByteArray("1000\n"));
}

// One workstation over several starts: the newest accepted time only ever moves forward, and an
// answer signed before it is refused however genuine.
void tst_LaunchSignedInfo::stateMovesForward()
{
    LaunchBench bench;
    QVERIFY(bench.isReady());
    const InfoSigner signer;
    QVERIFY2(signer.isValid(), qPrintable(signer.errorString()));
    const QByteArray answer = answerFor(bench);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QByteArray older = signer.sign(answer, withComment(now - 7200));
    const QByteArray newer = signer.sign(answer, withComment(now - 3600));
    const QByteArray current = signer.sign(answer);

    const struct
    {
        QByteArray signature;
        bool accepted;
        qint64 state;
    } starts[] = {{newer, true, now - 3600},
                  {older, false, now - 3600},
                  {newer, true, now - 3600},
                  {current, true, InfoSigner::timestampOf(current)},
                  {newer, false, InfoSigner::timestampOf(current)}};
    for (const auto &start : starts) {
        bench.info.clearRequests();
        bench.files.clearRequests();
        QFile::remove(clientMark(bench));
        const Offer offer{answer, FixtureResponse::ok(start.signature)};
        const LaunchResult result = runSigned(bench, signer, offer);
        if (start.accepted)
            checkAccepted(bench, result, offer);
        else
            checkRefused(bench, result, offer, QStringLiteral("before the last accepted"));
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readState(bench),
                 signer.keyId().toLatin1() + ' ' + QByteArray::number(start.state) + '\n');
    }
}

// Built without the key: the one query, as before, whatever the server would offer; no state.
void tst_LaunchSignedInfo::noKeyBuiltIn()
{
    LaunchBench bench;
    QVERIFY(bench.isReady());
    const InfoSigner signer;
    QVERIFY2(signer.isValid(), qPrintable(signer.errorString()));
    const QByteArray answer = answerFor(bench);
    // A genuine signature on offer changes nothing, and neither does a missing one.
    for (const FixtureResponse &signature :
         {FixtureResponse::ok(signer.sign(answer)), FixtureResponse::error(404)}) {
        bench.info.clearRequests();
        InfoSigner::serve(bench, answer, signature);
        bench.serveModule(bench.moduleScript(1));
        const LaunchResult result = bench.run();
        checkCleanExit(result);
        QCOMPARE(bench.info.targets(), QList<QByteArray>({LaunchBench::infoTarget()}));
        const QStringList expected
                = queryLines(infoUrl(bench.info.hostAndPort()), answer) + infoLines(answer);
        QCOMPARE(result.debugLines().mid(0, expected.size() + 1),
                 expected + QStringList(debugForm(bench.moduleDir())));
        QCOMPARE(result.statuses().constLast(), welcome);
        QVERIFY(!QFileInfo::exists(InfoSigner::statePath(bench.launcher)));
    }
}

QTEST_GUILESS_MAIN(tst_LaunchSignedInfo)
#include "tst_launchsignedinfo.moc"
