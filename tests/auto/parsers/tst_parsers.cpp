#include "launchcontroller.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The bytes of a literal, embedded NULs included.
template<int N>
QByteArray bytes(const char (&text)[N])
{
    return QByteArray(text, N - 1);
}

// The five values the run reads from the information reply, in the order it logs them.
QStringList infoValues(const QJsonObject &info)
{
    QStringList values;
    for (const char *key :
         {"mainVersion", "fixVersion", "actionVersion", "message", "mainVersionText"})
        values << info.value(QLatin1String(key)).toString();
    return values;
}

} // namespace

class tst_Parsers : public QObject
{
    Q_OBJECT

private slots:
    void moduleDirFor_data();
    void moduleDirFor();
    void readVersionLine_data();
    void readVersionLine();
    void readVersionLineBounded();
    void info_data();
    void info();
    void boxText_data();
    void boxText();
};

void tst_Parsers::moduleDirFor_data()
{
    QTest::addColumn<QString>("dataLocation");
    QTest::addColumn<QString>("moduleDir");

    QTest::newRow("roaming") << QStringLiteral("C:/Users/student/AppData/Roaming/launcher")
                             << QStringLiteral("C:/Users/student/AppData/Roaming/marblVault/"
                                               "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fz/");
    QTest::newRow("user named as the program")
            << QStringLiteral("C:/Users/launcher/AppData/Roaming/launcher")
            << QStringLiteral("C:/Users/launcher/AppData/Roaming/marblVault/"
                              "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fz/");
    QTest::newRow("linux") << QStringLiteral("/home/student/.local/share/marbleVault")
                           << QStringLiteral("/home/student/.local/share/marblVault/"
                                             "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fz/");
    QTest::newRow("empty") << QString()
                           << QStringLiteral("/marblVault/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fz/");
    QTest::newRow("no slash")
            << QStringLiteral("launcher")
            << QStringLiteral("launcher/marblVault/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fz/");
}

void tst_Parsers::moduleDirFor()
{
    QFETCH(QString, dataLocation);
    QFETCH(QString, moduleDir);

    QCOMPARE(launchController::moduleDirFor(dataLocation), moduleDir);
}

void tst_Parsers::readVersionLine_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("equal");

    QTest::newRow("equal") << bytes("2.1") << QStringLiteral("2.1") << true;
    QTest::newRow("LF") << bytes("2.1\n") << QStringLiteral("2.1") << false;
    QTest::newRow("CRLF") << bytes("2.1\r\n") << QStringLiteral("2.1") << false;
    QTest::newRow("CR") << bytes("2.1\r") << QStringLiteral("2.1") << false;
    QTest::newRow("server's trailing blank") << bytes("2.1") << QStringLiteral("2.1 ") << false;
    QTest::newRow("file's leading blank") << bytes(" 2.1") << QStringLiteral("2.1") << false;
    QTest::newRow("case") << bytes("2.1b") << QStringLiteral("2.1B") << false;
    QTest::newRow("NUL and more") << bytes("2.1\0junk\n3.0\n") << QStringLiteral("2.1") << true;
    QTest::newRow("NUL first") << bytes("\0"
                                        "2.1")
                               << QString() << true;
    QTest::newRow("BOM") << bytes("\xEF\xBB\xBF"
                                  "2.1")
                         << QStringLiteral("2.1") << true;
    QTest::newRow("several lines") << bytes("2.1\n2.2\n") << QStringLiteral("2.1\n") << true;
    QTest::newRow("several lines, whole file")
            << bytes("2.1\n2.2\n") << QStringLiteral("2.1\n2.2\n") << false;
    QTest::newRow("both empty") << QByteArray() << QString() << true;
    QTest::newRow("empty file") << QByteArray() << QStringLiteral("2.1") << false;
    QTest::newRow("UTF-8") << bytes("2.1-\xD0\xB1\xD0\xB5\xD1\x82\xD0\xB0")
                           << QStringLiteral("2.1-бета") << true;
    QTest::newRow("invalid UTF-8") << bytes("2.\xFF"
                                            "1")
                                   << QStringLiteral("2.\uFFFD1") << true;
    QTest::newRow("invalid UTF-8, plain server text") << bytes("2.\xFF"
                                                               "1")
                                                      << QStringLiteral("2.1") << false;
    // A version is a short text: a first line longer than any real one records no version.
    QTest::newRow("long line") << QByteArray(100000, 'x') << QString(100000, QLatin1Char('x'))
                               << false;
    QTest::newRow("long line, empty server text") << QByteArray(100000, 'x') << QString() << true;
    QTest::newRow("long line, NUL early")
            << QByteArray("2.1") + QByteArray(1, '\0') + QByteArray(100000, 'x')
            << QStringLiteral("2.1") << true;
    QTest::newRow("1 KiB line") << QByteArray(1024, 'x') << QString(1024, QLatin1Char('x')) << true;
    QTest::newRow("1 KiB line and its line feed")
            << QByteArray(1024, 'x') + '\n'
            << QString(1024, QLatin1Char('x')) + u'\n' << true;
    QTest::newRow("a byte over 1 KiB") << QByteArray(1025, 'x') + '\n'
                                       << QString(1025, QLatin1Char('x')) + u'\n' << false;
}

namespace {

// A version file of 64 MiB without a line break, which counts what is read of it.
class HugeFile : public QIODevice
{
public:
    static constexpr qint64 size = 64 * 1024 * 1024;
    qint64 served = 0;

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return size - served + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = qMin(maxSize, size - served);
        memset(data, 'x', size_t(count));
        served += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }
};

} // namespace

// However long the file, only a bounded start of it is read (a file of gigabytes would need as
// much memory).
void tst_Parsers::readVersionLineBounded()
{
    HugeFile file;
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(launchController::readVersionLine(&file), QString());
    QVERIFY2(file.served <= 64 * 1024, qPrintable(QString::number(file.served)));
}

// The version file is read as the run reads it: a real file, opened read-only, not as text.
void tst_Parsers::readVersionLine()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, server);
    QFETCH(bool, equal);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile versionFile(dir.filePath(QStringLiteral("fixVersion")));
    QVERIFY(versionFile.open(QIODevice::WriteOnly));
    QCOMPARE(versionFile.write(file), qint64(file.size()));
    versionFile.close();

    QVERIFY(versionFile.open(QIODevice::ReadOnly));
    const QString local = launchController::readVersionLine(&versionFile);
    QVERIFY2((local == server) == equal, qPrintable(QStringLiteral("read \"%1\"").arg(local)));
}

void tst_Parsers::info_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<QStringList>("values");

    const QStringList none{QString(), QString(), QString(), QString(), QString()};
    QTest::newRow("empty") << QByteArray() << false << none;
    QTest::newRow("blank") << bytes(" \n") << false << none;
    QTest::newRow("null") << bytes("null") << false << none;
    QTest::newRow("array") << bytes(R"(["1.3.0", "2.1", "client.exe", "m", "t"])") << false << none;
    QTest::newRow("number") << bytes("42") << false << none;
    QTest::newRow("string") << bytes(R"("1.3.0")") << false << none;
    QTest::newRow("HTML") << bytes("<html><body><h1>502 Bad Gateway</h1></body></html>") << false
                          << none;
    QTest::newRow("empty object") << bytes("{}") << false << none;
    QTest::newRow("all five empty")
            << bytes(R"({"mainVersion": "", "fixVersion": "", "actionVersion": "",)"
                     R"( "message": "", "mainVersionText": ""})")
            << false << none;
    QTest::newRow("numeric values")
            << bytes(R"({"mainVersion": 1.3, "fixVersion": 2, "actionVersion": 0,)"
                     R"( "message": 1, "mainVersionText": 13})")
            << false << none;
    QTest::newRow("other types") << bytes(
            R"({"mainVersion": true, "fixVersion": null, "actionVersion": [],)"
            R"( "message": {"text": "x"}, "mainVersionText": ["1.3.0"]})")
                                 << false << none;
    QTest::newRow("keys differing in case")
            << bytes(R"({"MainVersion": "1.3.0", "fixversion": "2.1", "ActionVersion": "c",)"
                     R"( "MESSAGE": "m", "mainVersiontext": "t"})")
            << false << none;
    QTest::newRow("other keys") << bytes(R"({"version": "1.3.0", "fix": "2.1"})") << false << none;
    QTest::newRow("invalid UTF-8 in a string")
            << bytes("{\"message\": \"\xFF\xFE\"}") << false << none;
    QTest::newRow("garbage after the object") << bytes(R"({"message": "m"} x)") << false << none;

    QTest::newRow("whole reply")
            << bytes(R"({"mainVersion": "1.4.0", "fixVersion": "2.1",)"
                     R"( "actionVersion": "\"C:/Program Files/DERA/client.exe\" -s",)"
                     R"( "message": "Сервер будет выключен в 18:00",)"
                     R"( "mainVersionText": "Доступна версия 1.4.0", "extra": 5})")
            << true
            << QStringList{QStringLiteral("1.4.0"), QStringLiteral("2.1"),
                           QStringLiteral("\"C:/Program Files/DERA/client.exe\" -s"),
                           QStringLiteral("Сервер будет выключен в 18:00"),
                           QStringLiteral("Доступна версия 1.4.0")};
    QTest::newRow("escapes") << bytes(R"({"message": "\u0414\u0415\u0420\u0410\t\n"})") << true
                             << QStringList{QString(), QString(), QString(),
                                            QStringLiteral("ДЕРА\t\n"), QString()};
    QTest::newRow("blank message")
            << bytes(R"({"message": " "})") << true
            << QStringList{QString(), QString(), QString(), QStringLiteral(" "), QString()};
    // Each of the five makes the reply usable alone.
    const char *const keys[]
            = {"mainVersion", "fixVersion", "actionVersion", "message", "mainVersionText"};
    for (int i = 0; i < 5; ++i) {
        QStringList values = none;
        values[i] = QStringLiteral("v");
        QTest::addRow("only %s", keys[i])
                << QByteArray("{\"" + QByteArray(keys[i]) + "\": \"v\", \"other\": \"w\"}") << true
                << values;
    }
}

void tst_Parsers::info()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, usable);
    QFETCH(QStringList, values);

    const QJsonObject info = launchController::parseInfo(body);
    QCOMPARE(infoValues(info), values);
    QCOMPARE(launchController::isUsable(body, info), usable);
}

void tst_Parsers::boxText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    const QString x(4096, QLatin1Char('x'));
    const QString line = QStringLiteral("строка\n");
    const QString ellipsis = QStringLiteral("…");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("markup, as it is")
            << QStringLiteral("<b>x</b>&amp;") << QStringLiteral("<b>x</b>&amp;");
    QTest::newRow("4096 characters") << x << x;
    QTest::newRow("4097 characters") << x + u'y' << x + ellipsis;
    QTest::newRow("1 MiB") << QString(1024 * 1024, QLatin1Char('x')) << x + ellipsis;
    QTest::newRow("an emoji across the bound")
            << x.left(4095) + QStringLiteral("😀y") << x.left(4095) + ellipsis;
    QTest::newRow("50 lines") << line.repeated(49) + u'z' << line.repeated(49) + u'z';
    QTest::newRow("50 lines and a line break") << line.repeated(50) << line.repeated(50);
    QTest::newRow("51 lines") << line.repeated(50) + u'z'
                              << line.repeated(50).chopped(1) + ellipsis;
    QTest::newRow("5000 empty lines")
            << QString(5000, QLatin1Char('\n')) << QString(49, QLatin1Char('\n')) + ellipsis;
}

void tst_Parsers::boxText()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);

    QCOMPARE(launchController::boxText(text), shown);
}

QTEST_GUILESS_MAIN(tst_Parsers)

#include "tst_parsers.moc"
