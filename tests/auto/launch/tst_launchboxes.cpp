// The boxes show the server's texts as they are: whatever markup a message or a new-version text
// holds is shown as plain text, never laid out, never followed to a file, and a message of
// nearly the whole 1 MiB an answer may hold, or of thousands of lines, shows its start and
// closes, so the run goes on as always.

#include "launchtest.h"

#include <QDir>

#include <sys/inotify.h>
#include <unistd.h>

using namespace launchtest;

namespace {

const QByteArray imageToken = "<the image file>"; // replaced by the path of the row's image

// Whether anything opened the file since the watch began (inotify, which sees every process).
class OpenWatch
{
public:
    explicit OpenWatch(const QString &path)
        : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd >= 0)
            inotify_add_watch(fd, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool isValid() const { return fd >= 0; }
    bool opened() const
    {
        char buffer[4096];
        return ::read(fd, buffer, sizeof buffer) > 0;
    }

private:
    int fd;
};

QString nested(int depth)
{
    return QStringLiteral("<table><tr><td>").repeated(depth) + QStringLiteral("x");
}

} // namespace

class tst_LaunchBoxes : public QObject
{
    Q_OBJECT

private slots:
    void serverText_data();
    void serverText();
};

void tst_LaunchBoxes::serverText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("mainVersionText"); // with a mainVersion not the program's own
    QTest::addColumn<QString>("shown"); // what the message's box shows; null: the message

    QTest::newRow("20 nested tables") << nested(20) << QString() << QString();
    QTest::newRow("6000 nested tables")
            << nested(6000) << QString() << nested(6000).left(4096) + QStringLiteral("…");
    QTest::newRow("an image from a file")
            << QStringLiteral("<img src=\"%1\">").arg(QString::fromLatin1(imageToken)) << QString()
            << QString();
    QTest::newRow("markup and a link")
            << QStringLiteral("<b>Внимание</b> <a href=\"http://127.0.0.1:9/\">сюда</a> &amp; <br>")
            << QString() << QString();
    QTest::newRow("new-version text as markup")
            << QString()
            << nested(20) + QStringLiteral("<img src=\"%1\">").arg(QString::fromLatin1(imageToken))
            << QString();
    // The answer's bound is 1 MiB: these messages, in blanks and words or in one, nearly fill it.
    const QString words = QStringLiteral("слово и ещё одно ").repeated(1000 * 1024 / 31);
    QTest::newRow("a message of nearly 1 MiB")
            << words << QString() << words.left(4096) + QStringLiteral("…");
    const QString word(1000 * 1024, QLatin1Char('x'));
    QTest::newRow("a message of nearly 1 MiB in one word")
            << word << QString() << word.left(4096) + QStringLiteral("…");
    const QString lines = QStringLiteral("строка\n").repeated(3000);
    QTest::newRow("3000 lines") << lines << QString()
                                << QStringLiteral("строка\n").repeated(50).chopped(1)
                                           + QStringLiteral("…");
}

void tst_LaunchBoxes::serverText()
{
    QFETCH(QString, message);
    QFETCH(QString, mainVersionText);
    QFETCH(QString, shown);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    const QString image = bench.launcher.home() + QStringLiteral("/pupil.png");
    QVERIFY(writeFile(image, "\x89PNG\r\n\x1a\n"));
    message.replace(QString::fromLatin1(imageToken), image);
    mainVersionText.replace(QString::fromLatin1(imageToken), image);
    QJsonObject reply = LaunchBench::infoReply();
    reply.insert(QStringLiteral("message"), message);
    if (!mainVersionText.isEmpty()) {
        reply.insert(QStringLiteral("mainVersion"), QStringLiteral("1.4.0"));
        reply.insert(QStringLiteral("mainVersionText"), mainVersionText);
    }
    bench.serveInfo(reply);
    bench.serveModule(bench.moduleScript(1));
    const OpenWatch watch(image);
    QVERIFY(watch.isValid());

    const LaunchResult result = bench.run();
    checkCleanExit(result);
    QStringList boxes;
    if (!mainVersionText.isEmpty())
        boxes << QStringLiteral("Информация|") + mainVersionText;
    if (!message.isEmpty())
        boxes << QStringLiteral("Системное сообщение|") + (shown.isNull() ? message : shown);
    QCOMPARE(result.boxes(), boxes);
    checkBoxes(result);
    QVERIFY2(!watch.opened(), "the box opened the file the text names");
    QCOMPARE(result.statuses().constLast(), welcome);
    QVERIFY(QFile::exists(bench.canaryPath()));
}

QTEST_GUILESS_MAIN(tst_LaunchBoxes)
#include "tst_launchboxes.moc"
