#include "regrules.h"

#include <QtTest>

namespace {

const QByteArray header = QByteArrayLiteral("Windows Registry Editor Version 5.00\r\n\r\n");

// A rules file in UTF-8 whose lines are joined by CR LF, as the registry editor ends them.
QByteArray reg(const QStringList &lines)
{
    return header + lines.join(QStringLiteral("\r\n")).toUtf8() + "\r\n";
}

// The same text as the registry editor writes it: UTF-16 LE after its byte order mark.
QByteArray utf16(const QByteArray &utf8)
{
    const QString text = QString::fromUtf8(utf8);
    QByteArray bytes("\xFF\xFE", 2);
    for (QChar c : text) {
        bytes += char(c.unicode() & 0xFF);
        bytes += char(c.unicode() >> 8);
    }
    return bytes;
}

// One rule as "set KEY | NAME | TYPE | DATA", "delete KEY | NAME", "delete key KEY" or
// "create key KEY".
QString describe(const regRule &rule)
{
    const QString key = QString::fromStdU16String(rule.key);
    const QString name = QString::fromStdU16String(rule.name);
    switch (rule.kind) {
    case regRule::setValue:
        return QStringLiteral("set %1 | %2 | %3 | %4")
                .arg(key, name, QString::number(rule.type),
                     QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(rule.data.data()),
                                                    int(rule.data.size()))
                                                 .toHex()));
    case regRule::deleteValue:
        return QStringLiteral("delete %1 | %2").arg(key, name);
    case regRule::deleteKey:
        return QStringLiteral("delete key %1").arg(key);
    case regRule::createKey:
        return QStringLiteral("create key %1").arg(key);
    }
    return {};
}

QStringList describe(const regRules &rules)
{
    QStringList lines;
    for (const regRule &rule : rules.rules)
        lines << describe(rule) + QStringLiteral(" @%1").arg(rule.line);
    return lines;
}

const QString client = QStringLiteral("[HKEY_CURRENT_USER\\Software\\DERA]");

} // namespace

class tst_RegRules : public QObject
{
    Q_OBJECT

private slots:
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
};

void tst_RegRules::accepted_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("rules");

    const QString key = QStringLiteral("Software\\DERA");
    QTest::newRow("text") << reg({client, QStringLiteral("\"Server\"=\"files\"")})
                          << QStringList{"set " + key
                                         + " | Server | 1 | 660069006c0065007300"
                                           "0000 @4"};
    QTest::newRow("escapes in text and name")
            << reg({client, QStringLiteral(R"("a\"b\\"="C:\\x\"y\\")")})
            << QStringList{"set " + key
                           + R"( | a"b\ | 1 | 43003a005c0078002200790)"
                             "05c000000 @4"};
    // As Wine's regedit writes a line break, a carriage return and a NUL in a text or a name.
    QTest::newRow("escapes \\n, \\r and \\0")
            << reg({client, QStringLiteral(R"("NL"="line1\nline2")"),
                    QStringLiteral(R"("CR\r\n"="a\r\nb\0")"), QStringLiteral(R"("z"="\0")")})
            << QStringList{"set " + key
                                   + " | NL | 1 | 6c0069006e00650031000a006c0069006e0065003200"
                                     "0000 @4",
                           "set " + key + " | CR\r\n | 1 | 61000d000a00620000000000 @5",
                           "set " + key + " | z | 1 | 00000000 @6"};
    QTest::newRow("empty text") << reg({client, QStringLiteral("\"e\"=\"\"")})
                                << QStringList{"set " + key + " | e | 1 | 0000 @4"};
    QTest::newRow("default value") << reg({client, QStringLiteral("@=\"d\"")})
                                   << QStringList{"set " + key + " |  | 1 | 64000000 @4"};
    QTest::newRow("dword") << reg({client, QStringLiteral("\"n\"=dword:0000002a")})
                           << QStringList{"set " + key + " | n | 4 | 2a000000 @4"};
    QTest::newRow("dword short, upper case")
            << reg({client, QStringLiteral("\"n\"=DWORD:FfFfFfF")})
            << QStringList{"set " + key + " | n | 4 | ffffff0f @4"};
    QTest::newRow("hex") << reg({client, QStringLiteral("\"b\"=hex:de,ad,0,7f")})
                         << QStringList{"set " + key + " | b | 3 | dead007f @4"};
    QTest::newRow("hex empty") << reg({client, QStringLiteral("\"b\"=hex:")})
                               << QStringList{"set " + key + " | b | 3 |  @4"};
    QTest::newRow("hex(2) expandable")
            << reg({client, QStringLiteral("\"p\"=hex(2):25,00,41,00,25,00,00,00")})
            << QStringList{"set " + key + " | p | 2 | 2500410025000000 @4"};
    QTest::newRow("hex(7) multi-string")
            << reg({client, QStringLiteral("\"m\"=hex(7):61,00,00,00,62,00,00,00,00,00")})
            << QStringList{"set " + key + " | m | 7 | 61000000620000000000 @4"};
    QTest::newRow("hex(b) qword") << reg(
            {client, QStringLiteral("\"q\"=hex(b):01,00,00,00,00,00,00,80")})
                                  << QStringList{"set " + key + " | q | 11 | 0100000000000080 @4"};
    QTest::newRow("hex(0) and hex(ffff0000)")
            << reg({client, QStringLiteral("\"z\"=hex(0):"),
                    QStringLiteral("\"y\"=hex(ffff0000):01")})
            << QStringList{"set " + key + " | z | 0 |  @4",
                           "set " + key + " | y | 4294901760 | 01 @5"};
    QTest::newRow("continuation lines")
            << reg({client, QStringLiteral("\"c\"=hex:01,02,\\"), QStringLiteral("  03,04,\\"),
                    QStringLiteral("\t05"), QStringLiteral("\"after\"=dword:1")})
            << QStringList{"set " + key + " | c | 3 | 0102030405 @4",
                           "set " + key + " | after | 4 | 01000000 @7"};
    QTest::newRow("deletions") << reg(
            {client, QStringLiteral("\"old\"=-"), QString(),
             QStringLiteral("[-HKEY_CURRENT_USER\\Software\\DERA\\Legacy]")})
                               << QStringList{"create key " + key + " @3",
                                              "delete " + key + " | old @4",
                                              "delete key " + key + "\\Legacy @6"};
    QTest::newRow("comments, blanks, spaces around =")
            << reg({QStringLiteral("; a comment"), client, QStringLiteral("  ; indented"),
                    QStringLiteral("  \"n\" = dword:2   "), QString()})
            << QStringList{"set " + key + " | n | 4 | 02000000 @6"};
    QTest::newRow("root in lower case, the root itself")
            << reg({QStringLiteral("[hkey_current_user]"), QStringLiteral("\"n\"=dword:3")})
            << QStringList{QStringLiteral("set  | n | 4 | 03000000 @4")};
    QTest::newRow("key named like Policies but not it")
            << reg({QStringLiteral("[HKEY_CURRENT_USER\\Software\\PoliciesOld]"),
                    QStringLiteral("\"n\"=-"),
                    QStringLiteral("[-HKEY_CURRENT_USER\\Software\\Microsoft\\Policies]")})
            << QStringList{"create key Software\\PoliciesOld @3",
                           "delete Software\\PoliciesOld | n @4",
                           "delete key Software\\Microsoft\\Policies @5"};
    // The registry editor creates a key without values: the module keeps it, once, unless a
    // value of it is set anyway.
    QTest::newRow("keys without values")
            << reg({QStringLiteral("[HKEY_CURRENT_USER\\Software\\DERA\\Empty]"), QString(),
                    QStringLiteral("[HKEY_CURRENT_USER\\Software\\DERA\\Set]"),
                    QStringLiteral("[HKEY_CURRENT_USER\\software\\dera\\EMPTY]"),
                    QStringLiteral("[HKEY_CURRENT_USER\\Software\\DERA\\set]"),
                    QStringLiteral("\"v\"=dword:1"), QStringLiteral("[HKEY_CURRENT_USER]")})
            << QStringList{"create key " + key + "\\Empty @3",
                           "set Software\\DERA\\set | v | 4 | 01000000 @8"};
    QTest::newRow("a key named twice") << reg(
            {client, QStringLiteral("\"a\"=dword:1"), client, QStringLiteral("\"b\"=dword:2")})
                                       << QStringList{"set " + key + " | a | 4 | 01000000 @4",
                                                      "set " + key + " | b | 4 | 02000000 @6"};

    // Cyrillic and a character beyond the BMP (a surrogate pair), in both encodings.
    const QByteArray letters = reg({QStringLiteral("[HKEY_CURRENT_USER\\Software\\Гимназия]"),
                                    QStringLiteral("\"Школа\"=\"Сольвейнская 🏫\"")});
    const QStringList lettersRules{
            QStringLiteral("set Software\\Гимназия | Школа | 1 | 21043e043b044c0432043504390"
                           "43d0441043a0430044f0420003cd8ebdf0000 @4")};
    QTest::newRow("UTF-8") << letters << lettersRules;
    QTest::newRow("UTF-8 with BOM") << "\xEF\xBB\xBF" + letters << lettersRules;
    QTest::newRow("UTF-16 LE with BOM") << utf16(letters) << lettersRules;
    QTest::newRow("UTF-16 LE, LF only")
            << utf16(QByteArray(letters).replace("\r\n", "\n")) << lettersRules;
    QTest::newRow("header only") << header << QStringList();
}

void tst_RegRules::accepted()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, rules);

    const regRules read = regRules::parse(file.toStdString());
    QVERIFY2(read.ok(), qPrintable(QStringLiteral("line %1: %2")
                                           .arg(read.errorLine)
                                           .arg(QString::fromStdString(read.error))));
    QCOMPARE(describe(read), rules);
}

void tst_RegRules::refused_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("reason");

    QTest::newRow("empty") << QByteArray() << 1 << "does not begin with";
    QTest::newRow("no header") << QByteArray("[HKEY_CURRENT_USER\\Software\\DERA]\r\n") << 1
                               << "does not begin with";
    QTest::newRow("REGEDIT4") << QByteArray("REGEDIT4\r\n\r\n") << 1 << "REGEDIT4";
    QTest::newRow("UTF-16 big-endian") << QByteArray("\xFE\xFF\0W", 4) << 1 << "big-endian";
    QTest::newRow("UTF-16 cut") << utf16(reg({client})).chopped(1) << 1 << "middle of a character";
    QTest::newRow("invalid UTF-8")
            << reg({client, QStringLiteral("\"a\"=\"b\"")}).replace("b", "\xC3\x28") << 4
            << "not valid UTF-8";
    QTest::newRow("UTF-8 surrogate")
            << reg({client, QStringLiteral("\"a\"=\"b\"")}).replace("b", "\xED\xA0\x80") << 4
            << "not valid UTF-8";
    QTest::newRow("HKEY_LOCAL_MACHINE")
            << reg({QStringLiteral("[HKEY_LOCAL_MACHINE\\Software\\DERA]")}) << 3
            << "\"HKEY_LOCAL_MACHINE\" is outside HKEY_CURRENT_USER";
    QTest::newRow("HKCU abbreviated")
            << reg({QStringLiteral("[HKCU\\Software\\DERA]")}) << 3 << "outside HKEY_CURRENT_USER";
    QTest::newRow("HKEY_USERS deleted")
            << reg({QStringLiteral("[-HKEY_USERS\\S-1-5-18\\Software]")}) << 3
            << "outside HKEY_CURRENT_USER";
    QTest::newRow("Policies") << reg(
            {QStringLiteral("[HKEY_CURRENT_USER\\Software\\Policies\\DERA]")})
                              << 3 << "Software\\Policies belongs to Group Policy";
    QTest::newRow("Policies in another case")
            << reg({QStringLiteral("[HKEY_CURRENT_USER\\SOFTWARE\\policies]")}) << 3
            << "Software\\Policies belongs to Group Policy";
    QTest::newRow("Policies deleted")
            << reg({QStringLiteral("[-HKEY_CURRENT_USER\\Software\\Policies]")}) << 3
            << "Software\\Policies belongs to Group Policy";
    // The registry compares names by their upper case with a table of Windows' own, which may
    // fold these as Unicode does; a blank at either end is easily lost.
    const QString unsure = QStringLiteral(": write the name in ASCII letters, without blanks");
    QTest::newRow("Policie\u017f")
            << reg({QStringLiteral("[HKEY_CURRENT_USER\\Software\\Polic"
                                   "ie\u017f\\DERA]")})
            << 3
            << "belongs to Group Policy: the pupil's account cannot write it "
               "(the registry may take \"Policie\u017f\" for Policies"
                       + unsure;
    QTest::newRow("Pol\u0131cies") << reg({QStringLiteral("[HKEY_CURRENT_USER\\SOFTWARE\\Pol"
                                                          "\u0131cies]")})
                                   << 3 << "may take \"Pol\u0131cies\" for Policies" + unsure;
    QTest::newRow("Policies and a blank")
            << reg({QStringLiteral("[HKEY_CURRENT_USER\\Software\\Policies \\DERA]")}) << 3
            << "may take \"Policies \" for Policies";
    QTest::newRow("a blank and Software")
            << reg({QStringLiteral("[HKEY_CURRENT_USER\\ Software\\Policies]")}) << 3
            << "may take \" Software\" for Software";
    QTest::newRow("\u017foftware\\Policies")
            << reg({QStringLiteral("[HKEY_CURRENT_USER\\\u017foftware\\Policies]")}) << 3
            << "may take \"\u017foftware\" for Software";
    QTest::newRow("\u017foftware deleted")
            << reg({QStringLiteral("[-HKEY_CURRENT_USER\\\u017foftware]")}) << 3
            << "would delete HKEY_CURRENT_USER\\Software\\Policies, which belongs to Group "
               "Policy (the registry may take \"\u017foftware\" for Software"
                       + unsure;
    QTest::newRow("Software and a blank deleted")
            << reg({QStringLiteral("[-HKEY_CURRENT_USER\\Software ]")}) << 3
            << "may take \"Software \" for Software";
    QTest::newRow("Software deleted") << reg({QStringLiteral("[-HKEY_CURRENT_USER\\Software]")})
                                      << 3 << "would delete HKEY_CURRENT_USER\\Software\\Policies";
    QTest::newRow("root deleted") << reg({QStringLiteral("[-HKEY_CURRENT_USER]")}) << 3
                                  << "cannot be deleted";
    QTest::newRow("no closing bracket")
            << reg({QStringLiteral("[HKEY_CURRENT_USER\\Software")}) << 3 << "must end with ]";
    QTest::newRow("empty key name")
            << reg({QStringLiteral("[HKEY_CURRENT_USER\\Software\\\\DERA]")}) << 3
            << "empty name between backslashes";
    QTest::newRow("trailing backslash")
            << reg({QStringLiteral("[HKEY_CURRENT_USER\\Software\\DERA\\]")}) << 3
            << "empty name between backslashes";
    QTest::newRow("key name over 255")
            << reg({"[HKEY_CURRENT_USER\\Software\\" + QString(256, QLatin1Char('k')) + "]"}) << 3
            << "longer than 255";
    QTest::newRow("value before any key")
            << reg({QStringLiteral("\"a\"=\"b\"")}) << 3 << "before the first key";
    QTest::newRow("value under a deleted key") << reg(
            {QStringLiteral("[-HKEY_CURRENT_USER\\Software\\DERA]"), QStringLiteral("\"a\"=\"b\"")})
                                               << 4 << "under a deleted key";
    QTest::newRow("not a line of a .reg file")
            << reg({client, QStringLiteral("Server=files")}) << 4 << "neither a key";
    QTest::newRow("unknown escape")
            << reg({client, QStringLiteral(R"("a"="x\ty")")}) << 4 << "unknown escape \\t";
    QTest::newRow("unknown escape in a name")
            << reg({client, QStringLiteral(R"("\a"="x")")}) << 4 << "unknown escape \\a";
    QTest::newRow("NUL in a name")
            << reg({client, QStringLiteral(R"("a\0b"="x")")}) << 4 << "name holds \\0";
    QTest::newRow("line break in a text")
            << reg({client, QStringLiteral("\"a\"=\"line1"), QStringLiteral("line2\"")}) << 4
            << "no closing quote on its line (a line break in a text is written \\n)";
    QTest::newRow("text unclosed")
            << reg({client, QStringLiteral(R"("a"="x\")")}) << 4 << "the text has no closing quote";
    QTest::newRow("name unclosed") << reg({client, QStringLiteral(R"("a=dword:1)")}) << 4
                                   << "the value's name has no closing quote";
    QTest::newRow("no =") << reg({client, QStringLiteral("\"a\" dword:1")}) << 4
                          << "not followed by =";
    QTest::newRow("text after the value")
            << reg({client, QStringLiteral(R"("a"="b" ; c)")}) << 4 << "text after the value";
    QTest::newRow("text after -") << reg({client, QStringLiteral("\"a\"=-1")}) << 4
                                  << "text after the value";
    QTest::newRow("dword of 9 digits")
            << reg({client, QStringLiteral("\"a\"=dword:000000001")}) << 4 << "1 to 8 hex digits";
    QTest::newRow("dword not hex")
            << reg({client, QStringLiteral("\"a\"=dword:12g")}) << 4 << "1 to 8 hex digits";
    QTest::newRow("dword empty") << reg({client, QStringLiteral("\"a\"=dword:")}) << 4
                                 << "1 to 8 hex digits";
    QTest::newRow("hex byte not hex")
            << reg({client, QStringLiteral("\"a\"=hex:0g")}) << 4 << "\"0g\" is not a byte";
    QTest::newRow("hex byte of 3 digits")
            << reg({client, QStringLiteral("\"a\"=hex:123")}) << 4 << "\"123\" is not a byte";
    QTest::newRow("hex empty byte")
            << reg({client, QStringLiteral("\"a\"=hex:01,,02")}) << 4 << "\"\" is not a byte";
    QTest::newRow("hex type not hex")
            << reg({client, QStringLiteral("\"a\"=hex(zz):01")}) << 4 << "hex( ) takes";
    QTest::newRow("hex type unclosed")
            << reg({client, QStringLiteral("\"a\"=hex(2:01")}) << 4 << "hex( ) takes";
    QTest::newRow("hex without colon")
            << reg({client, QStringLiteral("\"a\"=hex(2)01")}) << 4 << "must follow";
    QTest::newRow("unknown form") << reg({client, QStringLiteral("\"a\"=str:x")}) << 4
                                  << "neither \"text\"";
    QTest::newRow("continued past the end")
            << header + client.toUtf8() + "\r\n\"a\"=hex:01,\\" << 4 << "ends inside a value";
    QTest::newRow("cut off before an empty line")
            << reg({client, QStringLiteral("\"a\"=hex:01,\\"), QStringLiteral("  02,\\"), QString(),
                    QStringLiteral("\"b\"=dword:1")})
            << 4 << "the hex data is cut off: line 5 ends with \\ to go on, but line 6 is empty";
    QTest::newRow("cut off before the next value")
            << reg({client, QStringLiteral("\"a\"=hex:01,\\"), QStringLiteral("\"b\"=dword:1")})
            << 4 << "the hex data is cut off: line 4 ends with \\ to go on, but line 5 is not hex";
    QTest::newRow("cut off before a key")
            << reg({client, QStringLiteral("\"a\"=hex(2):41,00,\\"), client}) << 4
            << "line 5 is not hex data";
    QTest::newRow("ends with a comma")
            << reg({client, QStringLiteral("\"a\"=hex:01,02,"), QStringLiteral("  03")}) << 4
            << "the hex data ends with a comma: it is cut off";
    QTest::newRow("bad byte on a continuation line")
            << reg({client, QStringLiteral("\"a\"=hex:01,\\"), QStringLiteral("  zz")}) << 4
            << "\"zz\" is not a byte";
    QTest::newRow("NUL in a line")
            << reg({client, QStringLiteral("\"a\"=\"b")}).replace("\"b", QByteArray("\"b\0\"", 4))
            << 4 << "NUL";
    QTest::newRow("a value twice, in another case of Cyrillic")
            << reg({client, QStringLiteral("\"Школа\"=\"a\""), QStringLiteral("\"ШКОЛА\"=dword:1")})
            << 5 << "already has a rule, at line 4";
    QTest::newRow("a value twice, in another case") << reg(
            {client, QStringLiteral("\"Server\"=\"a\""),
             QStringLiteral("[HKEY_CURRENT_USER\\software\\dera]"), QStringLiteral("\"server\"=-")})
                                                    << 6 << "already has a rule, at line 4";
    QTest::newRow("the default value twice")
            << reg({client, QStringLiteral("@=\"a\""), QStringLiteral("\"\"=\"b\"")}) << 5
            << "already has a rule, at line 4";
    QTest::newRow("a value under a key deleted after it")
            << reg({QStringLiteral("[HKEY_CURRENT_USER\\Software\\DERA\\Sub]"),
                    QStringLiteral("\"a\"=\"b\""), client.left(1) + "-" + client.mid(1)})
            << 5 << "the value of line 4 is under HKEY_CURRENT_USER\\Software\\DERA, which line 5";
    QTest::newRow("a value under a key deleted before it") << reg(
            {QStringLiteral("[-HKEY_CURRENT_USER\\Software\\DERA]"),
             QStringLiteral("[HKEY_CURRENT_USER\\Software\\dera]"), QStringLiteral("\"a\"=\"b\"")})
                                                           << 5 << "which line 3 deletes";
    QTest::newRow("a key without values under a deleted key")
            << reg({QStringLiteral("[HKEY_CURRENT_USER\\Software\\DERA\\Б]"),
                    QStringLiteral("[-HKEY_CURRENT_USER\\Software\\DERA]")})
            << 4 << "the key of line 3 is under HKEY_CURRENT_USER\\Software\\DERA, which line 4";
}

void tst_RegRules::refused()
{
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QString, reason);

    const regRules read = regRules::parse(file.toStdString());
    QVERIFY2(!read.ok(), qPrintable(describe(read).join(QLatin1Char('\n'))));
    QVERIFY(read.rules.empty());
    const QString error = QString::fromStdString(read.error);
    QVERIFY2(error.contains(reason), qPrintable(error));
    QCOMPARE(read.errorLine, line);
}

QTEST_APPLESS_MAIN(tst_RegRules)
#include "tst_regrules.moc"
