// serverController in the test process against fixture servers on loopback: the exact query and
// its log lines, reply bodies, the cap and the bounds, and downloads with their progress on a real
// window's status line. The controller lives for the whole test, as it does for the whole run.

#include "fixtureserver.h"
#include "launchbench.h"
#include "launcherrun.h"
#include "logcapture.h"
#include "servercontroller.h"
#include "settings.h"
#include "statuswatcher.h"
#include "widget.h"

#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QtTest>

namespace {

const QByteArray infoPath = "/marbleVault/index.php";

QByteArray infoTarget()
{
    return infoPath + "?id=" + storageId.toLatin1() + "&action=getInfo";
}

QString infoUrl()
{
    return QStringLiteral("http://") + infoServerHost + QString::fromLatin1(infoTarget());
}

QByteArray pattern(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 251) & 0xff);
    return data;
}

// The window starts the launcher's run once it has faded in. These tests want only its status
// line: its fade timer is stopped the first time it fires, before the window hears of it.
class FadeStopper : public QObject
{
public:
    explicit FadeStopper(Widget *widget)
        : widget(widget)
    {
        qApp->installEventFilter(this);
    }
    bool stopped = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *timer = qobject_cast<QTimer *>(watched);
        if (event->type() == QEvent::Timer && timer
            && QObject::disconnect(timer, SIGNAL(timeout()), widget, SLOT(updateTime()))) {
            timer->stop();
            stopped = true;
            qApp->removeEventFilter(this);
            return true;
        }
        return false;
    }

private:
    Widget *widget;
};

} // namespace

class tst_ServerController : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void query();
    void replyBody_data();
    void replyBody();
    void unreachable();
    void abandoned_data();
    void abandoned();

    void progress_data();
    void progress();
    void replacesLongerFile();
    void failedDownload_data();
    void failedDownload();

    void letsGoOfConnection_data();
    void letsGoOfConnection();

private:
    QLabel *statusLabel() const { return widget->findChild<QLabel *>(QStringLiteral("label_2")); }

    FixtureServer infoServer;
    FixtureServer fileServer;
    Widget *widget = nullptr;
    serverController *controller = nullptr;
};

void tst_ServerController::initTestCase()
{
    QVERIFY2(infoServer.adoptSocket(inheritedInfoSocket()), "no information server socket");
    QCOMPARE(infoServer.hostAndPort(), infoServerHost);
    QVERIFY(fileServer.listen());

    widget = new Widget;
    FadeStopper fade(widget);
    QVERIFY(waitUntil([&] { return fade.stopped; }, 5000));
    QVERIFY(statusLabel());
    controller = new serverController(widget);
}

void tst_ServerController::init()
{
    infoServer.clearResponses();
    infoServer.clearRequests();
    fileServer.clearResponses();
    fileServer.clearRequests();
}

// One GET of the exact target, with no body and no header but the network layer's defaults,
// and the two log lines.
void tst_ServerController::query()
{
    infoServer.serve(infoPath, FixtureResponse::ok("{}"));
    LogCapture log;
    QCOMPARE(controller->sendRequest(QStringLiteral("getInfo")), QByteArray("{}"));

    QCOMPARE(infoServer.requests().size(), 1);
    const FixtureRequest request = infoServer.requests().constFirst();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, infoTarget());
    QCOMPARE(request.body, QByteArray());
    const QSet<QByteArray> qtDefaults
            = {"host", "connection", "accept-encoding", "accept-language", "user-agent"};
    for (const auto &field : request.headers)
        QVERIFY2(qtDefaults.contains(field.first.toLower()), field.first);
    QCOMPARE(request.header("Host"), infoServerHost.toLatin1());
    QCOMPARE(request.header("User-Agent"), QByteArray("Mozilla/5.0"));

    QCOMPARE(log.debugLines(),
             QStringList({QStringLiteral("Запрос \"") + infoUrl() + QLatin1Char('"'),
                          QStringLiteral("Ответ  \"{}\"")}));
}

void tst_ServerController::replyBody_data()
{
    QTest::addColumn<FixtureResponse>("response");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray bytes = "{\"m\":\"\xd0\x94\xd0\xbe\xd0\xbc\"}\n\\\"\x01"
                             "A";
    QTest::newRow("bytes returned as sent") << FixtureResponse::ok(bytes) << bytes;
    QTest::newRow("error status") << FixtureResponse::error(500, "oops") << QByteArray("oops");
    QTest::newRow("empty error") << FixtureResponse::error(404) << QByteArray();
    QTest::newRow("redirect not followed")
            << FixtureResponse::redirect("/followed", 302, "moved") << QByteArray("moved");
    const QByteArray large = pattern(300 * 1024);
    QTest::newRow("chunked, over the read buffer") << FixtureResponse::ok(large, true) << large;
    const QByteArray mebibyte = pattern(int(serverController::maxReplySize));
    QTest::newRow("exactly 1 MiB") << FixtureResponse::ok(mebibyte) << mebibyte;
}

void tst_ServerController::replyBody()
{
    QFETCH(FixtureResponse, response);
    QFETCH(QByteArray, expected);
    infoServer.serve(infoPath, response);
    infoServer.serve("/followed", FixtureResponse::ok("followed"));

    LogCapture log;
    QCOMPARE(controller->sendRequest(QStringLiteral("getInfo")), expected);
    QCOMPARE(infoServer.targets(), QList<QByteArray>({infoTarget()}));
    QCOMPARE(log.debugLines().size(), 2);
    QCOMPARE(log.debugLines().at(1), QStringLiteral("Ответ  ") + debugForm(expected));
    if (QByteArray(QTest::currentDataTag()) == "bytes returned as sent") {
        // The body is logged as bytes: every byte outside printable ASCII escaped.
        QCOMPARE(log.debugLines().at(1),
                 QStringLiteral(R"(Ответ  "{\"m\":\"\xD0\x94\xD0\xBE\xD0\xBC\"}\n\\\"\x01""A")"));
    }
}

void tst_ServerController::unreachable()
{
    const quint16 port = infoServer.port();
    infoServer.close();
    LogCapture log;
    const QByteArray body = controller->sendRequest(QStringLiteral("getInfo"));
    QVERIFY2(infoServer.listen(port), qPrintable(infoServer.errorString()));
    QCOMPARE(body, QByteArray());
    QCOMPARE(log.debugLines(),
             QStringList({QStringLiteral("Запрос \"") + infoUrl() + QLatin1Char('"'),
                          QStringLiteral("Ответ  \"\"")}));
}

// A reply that passes the 1 MiB cap or a bound is dropped whole, with a line that says why.
void tst_ServerController::abandoned_data()
{
    QTest::addColumn<FixtureResponse>("response");

    QTest::newRow("1 MiB and a byte")
            << FixtureResponse::ok(pattern(int(serverController::maxReplySize) + 1));
    QTest::newRow("endless chunked") << FixtureResponse::endless();
    QTest::newRow("announced over 1 MiB")
            << FixtureResponse::stall(serverController::maxReplySize + 1);
    QTest::newRow("stalled after part of the body") << FixtureResponse::stall();
    QTest::newRow("never answers") << FixtureResponse::silent();
    // A byte every 200 ms keeps inside the idle bound; the whole takes 20 s.
    QTest::newRow("drip past the overall bound")
            << FixtureResponse::drip(QByteArray(100, 'x'), 1, 200);
}

void tst_ServerController::abandoned()
{
    QFETCH(FixtureResponse, response);
    infoServer.serve(infoPath, response);

    LogCapture log;
    QCOMPARE(controller->sendRequest(QStringLiteral("getInfo")), QByteArray());
    const QStringList lines = log.debugLines();
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(0), QStringLiteral("Запрос \"") + infoUrl() + QLatin1Char('"'));
    QVERIFY2(lines.at(1).startsWith(QStringLiteral("Ответ сервера отброшен: \"")),
             qPrintable(lines.at(1)));
    QCOMPARE(lines.at(2), QStringLiteral("Ответ  \"\""));
}

void tst_ServerController::progress_data()
{
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<qint64>("total");

    QTest::newRow("with Content-Length") << false << qint64(4 * 1024 * 1024);
    QTest::newRow("chunked, no length") << true << qint64(-1);
}

// The status line shows "Загружаю N из M байт" as the transfer goes on, and the body is whole
// once it has ended. The network layer reports progress at most every 100 ms, so the body
// is paced over some 600 ms.
void tst_ServerController::progress()
{
    QFETCH(bool, chunked);
    QFETCH(qint64, total);
    const QByteArray body = pattern(4 * 1024 * 1024);
    fileServer.serve("/big", FixtureResponse::drip(body, 64 * 1024, 10, chunked));

    widget->setStatus(QString());
    StatusWatcher watcher([this] { return statusLabel(); });
    QStringList texts;
    connect(&watcher, &StatusWatcher::changed, this, [&](const QString &text) {
        if (!text.isEmpty())
            texts.append(text);
    });
    LogCapture log;
    QByteArray received;
    QVERIFY(controller->downloadFile(fileServer.url("/big"), &received));
    watcher.poll();

    QCOMPARE(received, body);
    QCOMPARE(log.debugLines(),
             QStringList({QStringLiteral("Запрос ") + debugForm(fileServer.url("/big")),
                          QStringLiteral("Файл загружен")}));
    // Once the transfer has ended, the network layer reports an unknown total as the count.
    const QString last = QStringLiteral("Загружаю %1 из %1 байт").arg(body.size());
    QCOMPARE(statusLabel()->text(), last);
    QVERIFY(!texts.isEmpty());
    QCOMPARE(texts.takeLast(), last);

    const QRegularExpression form(QStringLiteral("^Загружаю (\\d+) из (-?\\d+) байт$"));
    qint64 shown = 0;
    for (const QString &text : qAsConst(texts)) {
        const QRegularExpressionMatch match = form.match(text);
        QVERIFY2(match.hasMatch(), qPrintable(text));
        QCOMPARE(match.captured(2).toLongLong(), total);
        QVERIFY2(match.captured(1).toLongLong() > shown, qPrintable(text));
        shown = match.captured(1).toLongLong();
    }
    QVERIFY2(texts.size() >= 2, qPrintable(texts.join(QLatin1Char(','))));
    QVERIFY(shown <= body.size());
}

// A body is the file's alone: nothing of what the buffer held before, a longer earlier file.
void tst_ServerController::replacesLongerFile()
{
    QByteArray body(10000, 'o');
    fileServer.serve("/fix.exe", FixtureResponse::ok("new module"));
    QVERIFY(controller->downloadFile(fileServer.url("/fix.exe"), &body));
    QCOMPARE(body, QByteArray("new module"));
}

void tst_ServerController::failedDownload_data()
{
    QTest::addColumn<FixtureResponse>("response");
    QTest::addColumn<bool>("refused");

    QTest::newRow("connection refused") << FixtureResponse() << true;
    QTest::newRow("404 with a body") << FixtureResponse::error(404, "no such module") << false;
    QTest::newRow("redirect") << FixtureResponse::redirect("/followed", 302, "moved") << false;
    QTest::newRow("short of Content-Length")
            << FixtureResponse::closeEarly(QByteArray(1000, 'x')) << false;
    QTest::newRow("announced over 256 MiB")
            << FixtureResponse::stall(serverController::maxFileSize + 1) << false;
    QTest::newRow("stalled") << FixtureResponse::stall() << false;
    QTest::newRow("drip past the overall bound")
            << FixtureResponse::drip(QByteArray(100, 'x'), 1, 200) << false;
}

// A failed transfer returns false and leaves no body, not even a partial one.
void tst_ServerController::failedDownload()
{
    QFETCH(FixtureResponse, response);
    QFETCH(bool, refused);
    fileServer.serve("/fix.exe", response);
    fileServer.serve("/followed", FixtureResponse::ok("followed"));
    QString url = fileServer.url("/fix.exe");
    FixtureServer closed;
    if (refused) {
        QVERIFY(closed.listen());
        closed.close();
        url = closed.url("/fix.exe");
    }
    LogCapture log;
    QByteArray body = "left from before";
    QVERIFY(!controller->downloadFile(url, &body));
    QCOMPARE(body, QByteArray());
    const QStringList lines = log.debugLines();
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0), QStringLiteral("Запрос ") + debugForm(url));
    QVERIFY2(lines.at(1).startsWith(QStringLiteral("Ошибка загрузки ") + debugForm(url)
                                    + QLatin1Char(' ')),
             qPrintable(lines.at(1)));
    if (!refused)
        QCOMPARE(fileServer.targets(), QList<QByteArray>({"/fix.exe"}));
}

void tst_ServerController::letsGoOfConnection_data()
{
    QTest::addColumn<bool>("download");
    QTest::addColumn<FixtureResponse>("response");

    QTest::newRow("answer") << false << FixtureResponse::keptAlive("{}");
    QTest::newRow("module") << true << FixtureResponse::keptAlive("module");
    FixtureResponse missing = FixtureResponse::error(404, "no such module");
    missing.keepAlive = true;
    QTest::newRow("module not found") << true << missing;
}

// A server keeps the connection open for the next request, as Apache and nginx do. At 8:00 a
// thousand launchers reading their boxes would each hold one, and a worker with it, so the
// controller closes it as soon as it has the answer or the file, not at the next request or
// when the process ends.
void tst_ServerController::letsGoOfConnection()
{
    QFETCH(bool, download);
    QFETCH(FixtureResponse, response);
    FixtureServer &server = download ? fileServer : infoServer;
    if (download) {
        server.serve("/fix.exe", response);
        QByteArray body;
        controller->downloadFile(server.url("/fix.exe"), &body);
    } else {
        server.serve(infoPath, response);
        QCOMPARE(controller->sendRequest(QStringLiteral("getInfo")), response.body);
    }
    QCOMPARE(server.requests().size(), 1);
    QVERIFY2(waitUntil([&] { return server.openConnections() == 0; }, 2000),
             "the connection is still open");
}

int main(int argc, char *argv[])
{
    // Short bounds, and the information server's socket bound before the settings are read.
    qputenv("MV_IDLE_MS", "1000");
    qputenv("MV_QUERY_MS", "3000");
    qputenv("MV_DOWNLOAD_MS", "3000");
    restartWithInfoSocket(argv);
    QApplication app(argc, argv);
    tst_ServerController test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_servercontroller.moc"
