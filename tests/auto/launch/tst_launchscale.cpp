// The launcher at the display scales of school workstations, 100 % to 200 %, on a real X server
// of the test's own whose scale is set as a desktop sets it (Xft.dpi): the window on the server
// is its designed size times the scale, the logo is drawn for that scale, and every text the run
// shows fits its label. At 100 % the window is, pixel for pixel, the one Qt draws with its
// scaling switched off.

#include "launchtest.h"

#include <QApplication>
#include <QRegularExpression>
#include <QScopedValueRollback>
#include <QScreen>

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace launchtest;

namespace {

const QSize designedSize(453, 450);
const QSize logoSize(450, 453);

// An Xvfb of this test alone: the display's scale is shared by all its clients, so the tests
// that run beside this one must not see it change. -displayfd picks a free display number
// without races; -noreset keeps the scale when a client disconnects.
class PrivateDisplay
{
public:
    bool start()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            const QByteArray fd = QByteArray::number(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.constData(), "-noreset", "-nolisten", "tcp",
                   "-screen", "0", "1600x1200x24", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        QByteArray number;
        pollfd readable = {fds[0], POLLIN, 0};
        char c = 0;
        while (pid > 0 && !number.endsWith('\n') && poll(&readable, 1, 10000) == 1
               && read(fds[0], &c, 1) == 1)
            number.append(c);
        close(fds[0]);
        name = ':' + number.trimmed();
        return number.endsWith('\n');
    }

    ~PrivateDisplay()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    QByteArray name;

private:
    pid_t pid = -1;
};

// Runs a program of the X utilities on the test's display; its output, or empty after 10 s.
QByteArray xTool(const QString &program, const QStringList &arguments,
                 const QByteArray &input = QByteArray())
{
    QProcess process;
    process.start(program, arguments);
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(10000) || process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(1000);
        return QByteArray();
    }
    return process.readAllStandardOutput();
}

// The display scale as a user's desktop sets it: the X resource Xft.dpi, 96 at 100 %.
bool setDisplayScale(int percent)
{
    const QByteArray resources = "Xft.dpi: " + QByteArray::number(96 * percent / 100) + '\n';
    xTool(QStringLiteral("xrdb"), {QStringLiteral("-nocpp"), QStringLiteral("-load")}, resources);
    return xTool(QStringLiteral("xrdb"), {QStringLiteral("-query")})
           == "Xft.dpi:\t" + QByteArray::number(96 * percent / 100) + '\n';
}

// Where the X server has the window, and the size of the window's shape, in the server's own
// pixels, as xwininfo reports them.
struct ServerWindow
{
    QRect geometry;
    QSize shape;
};

ServerWindow serverWindow(const QString &winId)
{
    const QString info = QString::fromLocal8Bit(xTool(
            QStringLiteral("xwininfo"), {QStringLiteral("-shape"), QStringLiteral("-id"), winId}));
    const auto value = [&](const char *name) {
        const QRegularExpression pattern(QLatin1String(name) + QStringLiteral(":\\s+(-?\\d+)"));
        const QRegularExpressionMatch match = pattern.match(info);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };
    const QRegularExpressionMatch shape
            = QRegularExpression(QStringLiteral("Window shape extents:\\s+(\\d+)x(\\d+)"))
                      .match(info);
    return {QRect(value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"),
                  value("Height")),
            shape.hasMatch() ? QSize(shape.captured(1).toInt(), shape.captured(2).toInt())
                             : QSize()};
}

QVector<QJsonObject> readEvents(const QString &path)
{
    QVector<QJsonObject> events;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray &line : lines) {
            if (!line.isEmpty())
                events.append(QJsonDocument::fromJson(line).object());
        }
    }
    return events;
}

// Watches a run while it happens: once the window is shown, where the X server has it; once
// the status line reads grabAt (if given), what the screen shows there.
class RunWatch : public QObject
{
public:
    RunWatch(const QString &eventsPath, const QString &grabAt = QString())
        : eventsPath(eventsPath)
        , grabAt(grabAt)
    {
        connect(&timer, &QTimer::timeout, this, &RunWatch::look);
        timer.start(20);
    }

    QRect geometry;
    QSize shape;
    QImage screen;

private:
    void look()
    {
        if (busy)
            return;
        const QScopedValueRollback<bool> guard(busy, true);
        const QVector<QJsonObject> events = readEvents(eventsPath);
        for (const QJsonObject &event : events) {
            const QString kind = event.value(QLatin1String("kind")).toString();
            if (kind == QLatin1String("window") && geometry.isNull()) {
                const ServerWindow window
                        = serverWindow(event.value(QLatin1String("winId")).toString());
                geometry = window.geometry;
                shape = window.shape;
            }
            if (kind == QLatin1String("status") && !grabAt.isEmpty() && screen.isNull()
                && geometry.isValid() && event.value(QLatin1String("text")).toString() == grabAt)
                screen = steadyGrab();
        }
    }

    // The window once it has stopped changing: two grabs 200 ms apart that agree.
    QImage steadyGrab()
    {
        QImage last;
        for (int i = 0; i < 20; ++i) {
            QTest::qWait(200);
            const QImage now = QGuiApplication::primaryScreen()
                                       ->grabWindow(0, geometry.x(), geometry.y(), geometry.width(),
                                                    geometry.height())
                                       .toImage()
                                       .convertToFormat(QImage::Format_RGB32);
            if (!now.isNull() && now == last)
                return now;
            last = now;
        }
        return QImage();
    }

    QString eventsPath;
    QString grabAt;
    QTimer timer;
    bool busy = false; // the grab waits in the event loop, where the timer fires again
};

QString describeFit(const QJsonObject &fit)
{
    const QJsonArray needed = fit.value(QLatin1String("needed")).toArray();
    const QJsonArray room = fit.value(QLatin1String("room")).toArray();
    return QStringLiteral("%1 \"%2\" needs %3x%4 at %5,%6 of %7x%8")
            .arg(fit.value(QLatin1String("label")).toString(),
                 fit.value(QLatin1String("text")).toString())
            .arg(needed.at(2).toInt())
            .arg(needed.at(3).toInt())
            .arg(needed.at(0).toInt())
            .arg(needed.at(1).toInt())
            .arg(room.at(2).toInt())
            .arg(room.at(3).toInt());
}

enum class Scenario { ModuleHangs, UpdateFails, ModuleCrashes };

} // namespace
Q_DECLARE_METATYPE(Scenario)

class tst_LaunchScale : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void scaled_data();
    void scaled();
    void unchangedAt100();
};

void tst_LaunchScale::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
}

void tst_LaunchScale::scaled_data()
{
    QTest::addColumn<int>("percent");
    QTest::addColumn<Scenario>("scenario");
    // The status texts of the run that must have been shown, and measured in their label: the
    // longest of the status line are in these.
    QTest::addColumn<QStringList>("statuses");

    const QStringList hangs
            = {QStringLiteral("Модуль исправления ошибок успешно обновлен"),
               QStringLiteral("Модуль исправления ошибок не завершился за 30 секунд"), welcome};
    const QStringList fails = {QStringLiteral("Не удалось обновить модуль исправления ошибок"),
                               QStringLiteral("Модуль исправления ошибок не запущен"), welcome};
    const QStringList crashes
            = {QStringLiteral("Модуль исправления ошибок завершился аварийно"), welcome};
    for (int percent : {100, 125, 150, 175, 200}) {
        const QByteArray tag = QByteArray::number(percent) + " % ";
        QTest::newRow(tag + "module hangs") << percent << Scenario::ModuleHangs << hangs;
        QTest::newRow(tag + "update fails") << percent << Scenario::UpdateFails << fails;
        QTest::newRow(tag + "module crashes") << percent << Scenario::ModuleCrashes << crashes;
    }
}

void tst_LaunchScale::scaled()
{
    QFETCH(int, percent);
    QFETCH(Scenario, scenario);
    QFETCH(QStringList, statuses);
    const qreal scale = percent / 100.0;
    QVERIFY2(setDisplayScale(percent), "xrdb (x11-xserver-utils) did not set Xft.dpi");

    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.serveInfo(LaunchBench::infoReply());
    switch (scenario) {
    case Scenario::ModuleHangs:
        bench.launcher.setEnv(QStringLiteral("MV_MODULE_WAIT_MS"), QStringLiteral("300"));
        bench.serveModule(bench.moduleScript(1).replace("exit 1", "sleep 2\nexit 1"));
        break;
    case Scenario::UpdateFails:
        break; // the file server knows no module
    case Scenario::ModuleCrashes:
        bench.serveModule(bench.moduleScript(1).replace("exit 1", "kill -SEGV $$"));
        break;
    }

    RunWatch watch(bench.launcher.eventsPath());
    const LaunchResult result = bench.run();
    checkCleanExit(result);
    for (const QString &status : statuses)
        QVERIFY2(result.statuses().contains(status), qPrintable(status));

    // Every text fits its label, the version's too, in DejaVu Sans, the only font of the suite,
    // which sets it wider than Windows' own font.
    QStringList measured;
    for (const QJsonObject &fit : result.eventsOf(QStringLiteral("fit"))) {
        measured.append(fit.value(QLatin1String("label")).toString() + u'|'
                        + fit.value(QLatin1String("text")).toString());
        QVERIFY2(fit.value(QLatin1String("fits")).toBool(), qPrintable(describeFit(fit)));
    }
    for (const QString &status : statuses)
        QVERIFY2(measured.contains(QStringLiteral("label_2|") + status), qPrintable(status));
    QVERIFY(measured.contains(QStringLiteral("label_3|Версия: 1.3.0")));
    QVERIFY(measured.contains(QStringLiteral("label_4|Гимназия")));

    // The window, its shape and its logo are the scale times their designed size.
    const QVector<QJsonObject> windows = result.eventsOf(QStringLiteral("window"));
    QCOMPARE(windows.size(), 1);
    const QJsonObject window = windows.constFirst();
    QVERIFY2(qAbs(watch.geometry.width() - designedSize.width() * scale) < 1
                     && qAbs(watch.geometry.height() - designedSize.height() * scale) < 1,
             qPrintable(QStringLiteral("%1x%2 on the X server")
                                .arg(watch.geometry.width())
                                .arg(watch.geometry.height())));
    // The shape is the logo's outline, which the real logo makes its whole rectangle.
    QVERIFY2(qAbs(watch.shape.width() - logoSize.width() * scale) < 1
                     && qAbs(watch.shape.height() - logoSize.height() * scale) < 1,
             qPrintable(QStringLiteral("the shape is %1x%2 on the X server")
                                .arg(watch.shape.width())
                                .arg(watch.shape.height())));
    // Drawn for the scale: from logotip@2x.png above 100 %, never the small picture enlarged.
    const QJsonObject logo = window.value(QLatin1String("logo")).toObject();
    const int logoWidth = logo.value(QLatin1String("width")).toInt();
    const int logoHeight = logo.value(QLatin1String("height")).toInt();
    QVERIFY2(qAbs(logoWidth - logoSize.width() * scale) <= 1
                     && qAbs(logoHeight - logoSize.height() * scale) <= 1,
             qPrintable(QStringLiteral("the logo has %1x%2 pixels").arg(logoWidth).arg(logoHeight)));

    QCOMPARE(window.value(QLatin1String("devicePixelRatio")).toDouble(), scale);
}

// At 100 % nothing changes: the screen shows the window exactly as with Qt's scaling switched
// off (QT_ENABLE_HIGHDPI_SCALING=0 overrides the application's attribute).
void tst_LaunchScale::unchangedAt100()
{
    QVERIFY2(setDisplayScale(100), "xrdb (x11-xserver-utils) did not set Xft.dpi");
    const QString checking = QStringLiteral("Проверяю обновления...");
    QImage grabs[2];
    for (int off = 0; off < 2; ++off) {
        LaunchBench bench;
        QVERIFY(bench.isReady());
        // The status line holds "Проверяю обновления..." until the answer comes.
        FixtureResponse late = FixtureResponse::ok(QByteArray());
        late.delayMs = 3000;
        bench.info.serve(LaunchBench::infoTarget(), late);
        if (off)
            bench.launcher.setEnv(QStringLiteral("QT_ENABLE_HIGHDPI_SCALING"), QStringLiteral("0"));
        RunWatch watch(bench.launcher.eventsPath(), checking);
        const LaunchResult result = bench.run();
        checkCleanExit(result);
        QCOMPARE(watch.geometry.size(), designedSize);
        QVERIFY2(!watch.screen.isNull(), "the window never held still");
        grabs[off] = watch.screen;
    }
    int differing = 0;
    for (int y = 0; y < designedSize.height(); ++y) {
        for (int x = 0; x < designedSize.width(); ++x)
            differing += grabs[0].pixel(x, y) != grabs[1].pixel(x, y);
    }
    QCOMPARE(differing, 0);
}

int main(int argc, char *argv[])
{
    PrivateDisplay display;
    if (!display.start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    qputenv("DISPLAY", display.name);
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    tst_LaunchScale test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_launchscale.moc"
