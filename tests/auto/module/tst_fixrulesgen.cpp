#include "fixrule.h"
#include "regrules.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

std::u16string units(const wchar_t *text)
{
    std::u16string result;
    for (; *text; ++text)
        result += char16_t(*text);
    return result;
}

} // namespace

class tst_FixRulesGen : public QObject
{
    Q_OBJECT

private slots:
    void generatedRulesAreTheFile();
    void refused_data();
    void refused();
};

// roundtrip-rules.cpp was written by fixrulesgen at build time and compiled into this test.
void tst_FixRulesGen::generatedRulesAreTheFile()
{
    QFile file(QStringLiteral(ROUNDTRIP_REG));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const regRules read = regRules::parse(file.readAll().toStdString());
    QVERIFY(read.ok());
    QCOMPARE(units(fixVersion), std::u16string(u"2.1-test"));
    QCOMPARE(units(fixRulesFile), std::u16string(u"roundtrip.reg"));
    QCOMPARE(fixRuleCount, 12u);
    QCOMPARE(size_t(fixRuleCount), read.rules.size());
    for (unsigned i = 0; i < fixRuleCount; ++i) {
        const fixRule &built = fixRules[i];
        const regRule &rule = read.rules[i];
        const QByteArray where
                = "rule " + QByteArray::number(i) + " of line " + QByteArray::number(rule.line);
        QVERIFY2(int(built.kind) == int(rule.kind), where);
        QVERIFY2(units(built.key) == rule.key, where);
        QVERIFY2(units(built.name) == rule.name, where);
        QVERIFY2(built.type == rule.type, where);
        QVERIFY2(built.line == rule.line, where);
        QVERIFY2(std::vector<uint8_t>(built.data, built.data + built.size) == rule.data, where);
    }
    // The reader's view of the tricky names, so that both sides are not wrong alike.
    QCOMPARE(QString::fromStdU16String(read.rules[1].name), QStringLiteral("Жabc"));
    QCOMPARE(QString::fromStdU16String(read.rules[2].name), QStringLiteral("quote\"back\\"));
    QCOMPARE(QString::fromStdU16String(read.rules[3].name), QStringLiteral("🏫f"));
    QCOMPARE(QString::fromStdU16String(read.rules[8].name), QStringLiteral("lines"));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(read.rules[8].data.data()),
                        int(read.rules[8].data.size())),
             QByteArray("a\0\n\0b\0\r\0\0\0c\0\0\0", 14));
    QCOMPARE(read.rules[9].kind, regRule::createKey);
    QCOMPARE(QString::fromStdU16String(read.rules[9].key),
             QStringLiteral("Software\\DERA\\Пусто a"));
}

void tst_FixRulesGen::refused_data()
{
    QTest::addColumn<QByteArray>("rules");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("error");

    const QByteArray header("Windows Registry Editor Version 5.00\r\n\r\n");
    const QByteArray good = header + "[HKEY_CURRENT_USER\\Software\\DERA]\r\n\"a\"=dword:1\r\n";
    QTest::newRow("outside HKEY_CURRENT_USER")
            << header + "[HKEY_CURRENT_USER\\Software\\DERA]\r\n\r\n[HKEY_LOCAL_MACHINE\\Software]\r\n"
            << "2"
            << "rules.reg:5: \"HKEY_LOCAL_MACHINE\" is outside HKEY_CURRENT_USER";
    QTest::newRow("Policies") << header + "[HKEY_CURRENT_USER\\Software\\Policies\\DERA]\r\n"
                              << "2"
                              << "rules.reg:3: HKEY_CURRENT_USER\\Software\\Policies belongs to";
    QTest::newRow("malformed") << header + "[HKEY_CURRENT_USER\\Software\\DERA]\r\n\"a\"=dword:\r\n"
                               << "2"
                               << "rules.reg:4: a dword takes 1 to 8 hex digits";
    QTest::newRow("empty version") << good << ""
                                   << "the module version is empty";
    QTest::newRow("version with a line break") << good << "2\n"
                                               << "printable ASCII only";
    QTest::newRow("version with a quote") << good << "2\""
                                          << "printable ASCII only";
    QTest::newRow("version beyond ASCII") << good << "2ж"
                                          << "printable ASCII only";
}

void tst_FixRulesGen::refused()
{
    QFETCH(QByteArray, rules);
    QFETCH(QString, version);
    QFETCH(QString, error);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QFile file(folder.filePath(QStringLiteral("rules.reg")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(rules);
    file.close();
    QProcess generator;
    generator.setWorkingDirectory(folder.path());
    generator.start(QStringLiteral(FIXRULESGEN),
                    {QStringLiteral("rules.reg"), version, QStringLiteral("rules.cpp"),
                     QStringLiteral("version.rc")});
    QVERIFY(generator.waitForFinished(30000));
    QCOMPARE(generator.exitStatus(), QProcess::NormalExit);
    QCOMPARE(generator.exitCode(), 1);
    const QString stderrText = QString::fromUtf8(generator.readAllStandardError());
    QVERIFY2(stderrText.contains(error), qPrintable(stderrText));
    // Nothing is written that a build could go on with.
    QVERIFY(!QFile::exists(folder.filePath(QStringLiteral("rules.cpp"))));
    QVERIFY(!QFile::exists(folder.filePath(QStringLiteral("version.rc"))));
}

QTEST_APPLESS_MAIN(tst_FixRulesGen)
#include "tst_fixrulesgen.moc"
