#include "moduleverifier.h"

#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sodium.h>

namespace {

const unsigned char *data(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

struct Key
{
    QByteArray id;
    QByteArray publicKey;
    QByteArray secretKey;

    static Key make()
    {
        Key key;
        key.id.resize(8);
        randombytes_buf(key.id.data(), size_t(key.id.size()));
        key.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
        key.secretKey.resize(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(reinterpret_cast<unsigned char *>(key.publicKey.data()),
                            reinterpret_cast<unsigned char *>(key.secretKey.data()));
        return key;
    }

    // The RW... line of minisign.pub.
    QString text() const { return QString::fromLatin1(("Ed" + id + publicKey).toBase64()); }

    QByteArray sign(const QByteArray &message) const
    {
        QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
        crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                             data(message), quint64(message.size()), data(secretKey));
        return signature;
    }
};

QByteArray blake2b(const QByteArray &file)
{
    QByteArray hash(crypto_generichash_BYTES_MAX, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char *>(hash.data()), size_t(hash.size()),
                       data(file), quint64(file.size()), nullptr, 0);
    return hash;
}

// A signature file in minisign's format, made field by field so that a test can spoil one.
struct SignatureFile
{
    QByteArray untrustedComment = "signature from minisign secret key";
    QByteArray algorithm = "ED";
    QByteArray keyId;
    QByteArray signature;
    QByteArray trustedComment;
    QByteArray globalSignature;

    // Signed as minisign -Sm signs: the prehashed form, the trusted comment under the global
    // signature.
    static SignatureFile make(const Key &key, const QByteArray &file,
                              const QByteArray &trustedComment)
    {
        SignatureFile made;
        made.keyId = key.id;
        made.signature = key.sign(blake2b(file));
        made.trustedComment = trustedComment;
        made.globalSignature = key.sign(made.signature + trustedComment);
        return made;
    }

    QByteArray text(const QByteArray &lineEnd = "\n") const
    {
        return "untrusted comment: " + untrustedComment + lineEnd
               + (algorithm + keyId + signature).toBase64() + lineEnd + "trusted comment: "
               + trustedComment + lineEnd + globalSignature.toBase64() + lineEnd;
    }

    QList<QByteArray> lines() const { return text().split('\n'); }
};

QByteArray joinLines(const QList<QByteArray> &lines)
{
    QByteArray text;
    for (const QByteArray &line : lines)
        text += line + '\n';
    return text;
}

// The module, long enough to be hashed in several reads.
QByteArray moduleBytes()
{
    QByteArray bytes;
    for (int i = 0; bytes.size() < 200 * 1024; ++i)
        bytes += "MZ fix.exe block " + QByteArray::number(i * 7919) + '\n';
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// What minisign itself says of the same files; NotAsked where it has nothing to say.
enum class Minisign { NotAsked, Accepts, Rejects };

} // namespace

Q_DECLARE_METATYPE(Minisign)

class tst_ModuleVerifier : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void verify_data();
    void verify();
    void signedFor_data();
    void signedFor();
    void trustedKeys_data();
    void trustedKeys();
    void keySetting_data();
    void keySetting();

private:
    int minisign(const QStringList &arguments, const QString &workingDirectory = QString());
    struct CliKey
    {
        QString line; // the RW... line of its minisign.pub
        QString id; // the id its minisign.pub's comment names
        QByteArray signature; // of cliModule, by this key
    };
    CliKey makeCliKey(const QString &name);

    QString minisignPath;
    QTemporaryDir cliDir;
    QByteArray cliModule;
    QByteArray cliSignature;
    QString cliKey;
    QList<CliKey> cliKeys; // three more key pairs made by minisign, each with its signature
};

int tst_ModuleVerifier::minisign(const QStringList &arguments, const QString &workingDirectory)
{
    QProcess process;
    process.setWorkingDirectory(workingDirectory);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(minisignPath, arguments);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// A key pair and a module signed by the stock minisign tool, as IT staff make them.
void tst_ModuleVerifier::initTestCase()
{
    QVERIFY(sodium_init() >= 0);
    minisignPath = QStandardPaths::findExecutable(QStringLiteral("minisign"));
    if (minisignPath.isEmpty())
        return;
    QVERIFY(cliDir.isValid());
    QCOMPARE(minisign({QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-f"),
                       QStringLiteral("-p"), QStringLiteral("minisign.pub"), QStringLiteral("-s"),
                       QStringLiteral("minisign.key")},
                      cliDir.path()),
             0);
    cliModule = moduleBytes() + "built by the module's own makers\n";
    QVERIFY(writeFile(cliDir.filePath(QStringLiteral("fix.exe")), cliModule));
    QCOMPARE(minisign({QStringLiteral("-Sm"), QStringLiteral("fix.exe"), QStringLiteral("-s"),
                       QStringLiteral("minisign.key")},
                      cliDir.path()),
             0);

    QFile signature(cliDir.filePath(QStringLiteral("fix.exe.minisig")));
    QVERIFY(signature.open(QIODevice::ReadOnly));
    cliSignature = signature.readAll();
    QFile publicKey(cliDir.filePath(QStringLiteral("minisign.pub")));
    QVERIFY(publicKey.open(QIODevice::ReadOnly));
    const QList<QByteArray> keyLines = publicKey.readAll().split('\n');
    QVERIFY(keyLines.size() >= 2);
    cliKey = QString::fromLatin1(keyLines[1]);

    for (const char *name : {"first", "second", "third"}) {
        cliKeys.append(makeCliKey(QString::fromLatin1(name)));
        QVERIFY(!cliKeys.constLast().signature.isEmpty());
    }
}

// A key pair made by minisign under name, and its signature of cliModule.
tst_ModuleVerifier::CliKey tst_ModuleVerifier::makeCliKey(const QString &name)
{
    CliKey made;
    const QString pub = name + QStringLiteral(".pub");
    const QString sec = name + QStringLiteral(".key");
    const QString sig = name + QStringLiteral(".minisig");
    if (minisign({QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-f"),
                  QStringLiteral("-p"), pub, QStringLiteral("-s"), sec},
                 cliDir.path())
                != 0
        || minisign({QStringLiteral("-Sm"), QStringLiteral("fix.exe"), QStringLiteral("-s"), sec,
                     QStringLiteral("-x"), sig},
                    cliDir.path())
                   != 0)
        return made;
    QFile publicKey(cliDir.filePath(pub));
    QFile signature(cliDir.filePath(sig));
    if (!publicKey.open(QIODevice::ReadOnly) || !signature.open(QIODevice::ReadOnly))
        return made;
    const QList<QByteArray> keyLines = publicKey.readAll().split('\n');
    if (keyLines.size() < 2)
        return made;
    // "untrusted comment: minisign public key 5C1F2A...".
    made.id = QString::fromLatin1(keyLines[0].split(' ').constLast());
    made.line = QString::fromLatin1(keyLines[1]);
    made.signature = signature.readAll();
    return made;
}

void tst_ModuleVerifier::verify_data()
{
    // A null module or signature: no such file.
    QTest::addColumn<QByteArray>("module");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QString>("publicKey");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("reason"); // a part of the refusal's reason
    QTest::addColumn<bool>("madeByMinisign");
    QTest::addColumn<Minisign>("minisignSays");

    const Key key = Key::make();
    const Key otherKey = Key::make();
    const QByteArray module = moduleBytes();
    const QByteArray comment = "timestamp:1766448000\tfile:fix.exe\thashed";
    const SignatureFile good = SignatureFile::make(key, module, comment);
    const auto row = [&](const char *name, const QByteArray &file, const QByteArray &signature,
                         bool accepted, const char *reason, Minisign minisignSays) {
        QTest::newRow(name) << file << signature << key.text() << accepted
                            << QString::fromLatin1(reason) << false << minisignSays;
    };

    row("good", module, good.text(), true, "", Minisign::Accepts);
    QTest::newRow("good, made by minisign") << cliModule << cliSignature << cliKey << true
                                            << QString() << true << Minisign::Accepts;
    QByteArray cliEdited = cliModule;
    cliEdited[0] = 'N';
    QTest::newRow("made by minisign, file edited")
            << cliEdited << cliSignature << cliKey << false << QStringLiteral("does not match")
            << true << Minisign::Rejects;

    QByteArray flipped = module;
    flipped[150 * 1024] = flipped[150 * 1024] ^ 0x01;
    row("one byte flipped", flipped, good.text(), false, "does not match", Minisign::Rejects);
    row("one byte added", module + 'x', good.text(), false, "does not match", Minisign::Rejects);

    SignatureFile legacy = good;
    legacy.algorithm = "Ed";
    legacy.signature = key.sign(module);
    legacy.globalSignature = key.sign(legacy.signature + comment);
    row("legacy Ed", module, legacy.text(), false, "prehashed", Minisign::Rejects);

    row("other key", module, SignatureFile::make(otherKey, module, comment).text(), false,
        "another key", Minisign::Rejects);
    SignatureFile otherUnderThisId = SignatureFile::make(otherKey, module, comment);
    otherUnderThisId.keyId = key.id;
    row("other key under this key's id", module, otherUnderThisId.text(), false, "does not match",
        Minisign::Rejects);
    SignatureFile otherId = good;
    otherId.keyId[3] = otherId.keyId[3] ^ 0x10;
    row("key id changed", module, otherId.text(), false, "another key", Minisign::Rejects);

    SignatureFile trustedEdited = good;
    trustedEdited.trustedComment.replace("1766448000", "1766448001");
    row("trusted comment edited", module, trustedEdited.text(), false, "not signed",
        Minisign::Rejects);
    SignatureFile untrustedEdited = good;
    untrustedEdited.untrustedComment = "signed on the build machine, see ticket 4711";
    row("untrusted comment edited", module, untrustedEdited.text(), true, "", Minisign::Accepts);

    // Genuine signatures of other programs, which minisign alone cannot tell apart.
    const QByteArray signedAs[][2] = {
            {"file: naming another file", "timestamp:1766448000\tfile:client.exe\thashed"},
            {"file: naming a longer name", "timestamp:1766448000\tfile:fix.exe.old\thashed"},
            {"file: in another case", "timestamp:1766448000\tfile:FIX.EXE\thashed"},
            {"no file: field", "timestamp:1766448000"},
            {"file: inside another field", "note:file:fix.exe"},
    };
    for (const auto &other : signedAs) {
        row(other[0].constData(), module, SignatureFile::make(key, module, other[1]).text(), false,
            "another file", Minisign::Accepts);
    }
    row("file: as the only field", module, SignatureFile::make(key, module, "file:fix.exe").text(),
        true, "", Minisign::Accepts);
    // Each field is named once: a comment naming two files is for neither.
    const QByteArray twoFiles[][2] = {
            {"file: twice, this file first",
             "timestamp:1766448000\tfile:fix.exe\tfile:info.json\thashed"},
            {"file: twice, this file last",
             "timestamp:1766448000\tfile:info.json\thashed\tfile:fix.exe"},
            {"file: twice, both this file", "file:fix.exe\tfile:fix.exe"},
    };
    for (const auto &two : twoFiles) {
        row(two[0].constData(), module, SignatureFile::make(key, module, two[1]).text(), false,
            "more than one file", Minisign::Accepts);
    }

    const QList<QByteArray> lines = good.lines();
    // Three lines and a line break split as four, the last one empty: refused either way.
    row("three lines", module, joinLines(lines.mid(0, 3)), false, "", Minisign::Rejects);
    QList<QByteArray> cut = lines.mid(0, 4);
    cut[1].chop(10);
    row("signature line cut short", module, joinLines(cut), false, "signature line",
        Minisign::Rejects);
    cut = lines.mid(0, 4);
    cut[3].chop(10);
    row("global signature cut short", module, joinLines(cut), false, "global signature",
        Minisign::Rejects);
    // minisign reads the first four lines and ignores the rest; the launcher takes nothing
    // but the four.
    row("extra line", module, good.text() + "untrusted comment: more\n", false, "four lines",
        Minisign::Accepts);
    row("extra blank line", module, good.text() + "\n", false, "four lines", Minisign::Accepts);
    row("blank line first", module, "\n" + good.text(), false, "four lines", Minisign::Rejects);
    QList<QByteArray> badBase64 = lines.mid(0, 4);
    badBase64[1][20] = '*';
    row("bad base64", module, joinLines(badBase64), false, "signature line", Minisign::Rejects);
    QList<QByteArray> unpadded = lines.mid(0, 4);
    unpadded[1].replace("=", "");
    row("base64 without padding", module, joinLines(unpadded), false, "signature line",
        Minisign::Rejects);

    row("empty signature file", module, QByteArray(""), false, "four lines", Minisign::Rejects);
    row("no signature file", module, QByteArray(), false, "no signature", Minisign::NotAsked);
    row("no module", QByteArray(), good.text(), false, "does not exist", Minisign::NotAsked);
    row("empty module, signed", QByteArray(""),
        SignatureFile::make(key, QByteArray(), comment).text(), true, "", Minisign::Accepts);

    // Lines broken as on Windows: minisign takes them, and so does the launcher, since the line
    // break is no part of the signed text.
    row("CRLF line ends", module, good.text("\r\n"), true, "", Minisign::Accepts);
    row("no final line break", module, good.text().chopped(1), true, "", Minisign::Accepts);

    row("huge signature file", module, good.text() + QByteArray(1024 * 1024, 'x') + '\n', false,
        "too long", Minisign::Accepts);
    // The comments' bounds, each side of them (minisign's own bound on the trusted comment is
    // a little tighter).
    const QByteArray longComment = "file:fix.exe\t" + QByteArray(8192 - 13, 'c');
    row("trusted comment of 8192 bytes", module,
        SignatureFile::make(key, module, longComment).text(), true, "", Minisign::NotAsked);
    row("trusted comment of 8193 bytes", module,
        SignatureFile::make(key, module, longComment + 'c').text(), false, "trusted comment",
        Minisign::NotAsked);
    SignatureFile longUntrusted = good;
    longUntrusted.untrustedComment = QByteArray(1024, 'u');
    row("untrusted comment of 1024 bytes", module, longUntrusted.text(), true, "",
        Minisign::NotAsked);
    longUntrusted.untrustedComment += 'u';
    row("untrusted comment of 1025 bytes", module, longUntrusted.text(), false, "untrusted comment",
        Minisign::NotAsked);

    const auto keyRow = [&](const char *name, const QString &publicKey, const char *reason) {
        QTest::newRow(name) << module << good.text() << publicKey << false
                            << QString::fromLatin1(reason) << false << Minisign::NotAsked;
    };
    keyRow("no key built in", QString(), "no public key");
    keyRow("key cut short", key.text().chopped(4), "not a minisign key");
    keyRow("key of another algorithm",
           QString::fromLatin1(("Ee" + key.id + key.publicKey).toBase64()), "not an Ed25519 key");
}

void tst_ModuleVerifier::verify()
{
    QFETCH(QByteArray, module);
    QFETCH(QByteArray, signature);
    QFETCH(QString, publicKey);
    QFETCH(bool, accepted);
    QFETCH(QString, reason);
    QFETCH(bool, madeByMinisign);
    QFETCH(Minisign, minisignSays);

    if (madeByMinisign && minisignPath.isEmpty())
        QSKIP("minisign is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString modulePath = dir.filePath(QStringLiteral("fix.exe"));
    const QString signaturePath = modulePath + QStringLiteral(".minisig");
    if (!module.isNull())
        QVERIFY(writeFile(modulePath, module));
    if (!signature.isNull())
        QVERIFY(writeFile(signaturePath, signature));

    QString why;
    QByteArray fileComment;
    const bool verified = moduleVerifier::verify(modulePath, signaturePath, publicKey,
                                                 QStringLiteral("fix.exe"), &why, &fileComment);
    QVERIFY2(verified == accepted, qPrintable(why));
    if (!accepted)
        QVERIFY2(why.contains(reason), qPrintable(why));

    // The same bytes in memory, or read from a device, get the same verdict, for the same
    // reason, and an accepted signature hands back its trusted comment. Of the refusals, a
    // signature by a trusted key that does not match the bytes is told apart (a release half
    // copied serves one), whatever the words of its reason.
    if (!module.isNull() && !signature.isNull()) {
        const moduleVerifier::Outcome outcome = accepted ? moduleVerifier::Passed
                                                : reason == QLatin1String("does not match")
                                                        ? moduleVerifier::OtherData
                                                        : moduleVerifier::Refused;
        QString dataWhy;
        QByteArray trustedComment;
        moduleVerifier::Outcome dataOutcome = moduleVerifier::Passed;
        QCOMPARE(moduleVerifier::verifyData(module, signature, publicKey, QStringLiteral("fix.exe"),
                                            &dataWhy, &trustedComment, &dataOutcome),
                 accepted);
        QCOMPARE(dataWhy, accepted ? QString() : why);
        QCOMPARE(dataOutcome, outcome);
        QBuffer device(&module);
        QVERIFY(device.open(QIODevice::ReadOnly));
        moduleVerifier::Outcome deviceOutcome = moduleVerifier::Passed;
        QCOMPARE(moduleVerifier::verify(&device, signature, publicKey, QStringLiteral("fix.exe"),
                                        &dataWhy, nullptr, &deviceOutcome),
                 accepted);
        QCOMPARE(deviceOutcome, outcome);
        moduleVerifier::Signature parsed;
        if (accepted) {
            QVERIFY(moduleVerifier::parseSignature(signature, &parsed, nullptr));
            QCOMPARE(trustedComment, parsed.trustedComment);
            QCOMPARE(fileComment, parsed.trustedComment);
        }
    }

    // The fixtures are what they claim to be: the stock tool, asked to insist on the prehashed
    // form as the launcher does, agrees wherever the file's own signature decides.
    if (minisignSays == Minisign::NotAsked)
        return;
    if (minisignPath.isEmpty())
        QSKIP("minisign is not installed");
    const int status = minisign({QStringLiteral("-V"), QStringLiteral("-H"), QStringLiteral("-q"),
                                 QStringLiteral("-P"), publicKey, QStringLiteral("-m"), modulePath,
                                 QStringLiteral("-x"), signaturePath});
    QVERIFY(status >= 0);
    QCOMPARE(status == 0, minisignSays == Minisign::Accepts);
}

// What a signature is for: the one field of its name in the trusted comment, exactly.
void tst_ModuleVerifier::signedFor_data()
{
    QTest::addColumn<QByteArray>("trustedComment");
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("refusal"); // part of the reason; empty: accepted

    const QString id = QStringLiteral("0b7d2c4e-9a13-4f6b-8e25-7c1d3a5b9e0t");
    const QByteArray fields = "timestamp:1766448000\tfile:fix.exe\thashed";
    const QByteArray storage = "\tstorage:" + id.toLatin1();
    QTest::newRow("this storage") << fields + storage + "\tversion:2" << QByteArray("storage") << id
                                  << QString();
    QTest::newRow("another storage")
            << fields + "\tstorage:5e0c8a2f-1d7b-4c93-a6e4-2b9f0d3c7a1m" << QByteArray("storage")
            << id
            << QStringLiteral("names storage \"5e0c8a2f-1d7b-4c93-a6e4-2b9f0d3c7a1m\", not \"") + id
                       + u'"';
    QTest::newRow("no storage: signed the old way")
            << fields << QByteArray("storage") << id << QStringLiteral("names no storage");
    QTest::newRow("empty comment")
            << QByteArray() << QByteArray("storage") << id << QStringLiteral("names no storage");
    QTest::newRow("this storage twice") << fields + storage + storage << QByteArray("storage") << id
                                        << QStringLiteral("more than one storage");
    QTest::newRow("inside another field")
            << fields + "\tnote:storage:" + id.toLatin1() << QByteArray("storage") << id
            << QStringLiteral("names no storage");
    QTest::newRow("name in another case")
            << fields + "\tStorage:" + id.toLatin1() << QByteArray("storage") << id
            << QStringLiteral("names no storage");
    QTest::newRow("a blank after the id") << fields + storage + ' ' << QByteArray("storage") << id
                                          << QStringLiteral("not \"") + id;
    QTest::newRow("first field") << QByteArray("storage:") + id.toLatin1() + '\t' + fields
                                 << QByteArray("storage") << id << QString();
    QTest::newRow("version") << fields + "\tversion:2.1" << QByteArray("version")
                             << QStringLiteral("2.1") << QString();
    QTest::newRow("version as UTF-8")
            << fields + "\tversion:2.1-\xd0\xb1\xd0\xb5\xd1\x82\xd0\xb0" << QByteArray("version")
            << QStringLiteral("2.1-бета") << QString();
    QTest::newRow("empty version, empty answer")
            << fields + "\tversion:" << QByteArray("version") << QString() << QString();
    QTest::newRow("older version")
            << fields + "\tversion:2" << QByteArray("version") << QStringLiteral("3")
            << QStringLiteral("names version \"2\", not \"3\"");
    QTest::newRow("version as a prefix") << fields + "\tversion:2.1" << QByteArray("version")
                                         << QStringLiteral("2.10") << QStringLiteral("not");
    QTest::newRow("version in another case") << fields + "\tversion:2.1a" << QByteArray("version")
                                             << QStringLiteral("2.1A") << QStringLiteral("not");
    QTest::newRow("no version") << fields + storage << QByteArray("version") << QStringLiteral("2")
                                << QStringLiteral("names no version");
}

void tst_ModuleVerifier::signedFor()
{
    QFETCH(QByteArray, trustedComment);
    QFETCH(QByteArray, field);
    QFETCH(QString, expected);
    QFETCH(QString, refusal);

    QString reason;
    moduleVerifier::Outcome outcome = moduleVerifier::Passed;
    QCOMPARE(moduleVerifier::signedFor(trustedComment, field, expected, &reason, &outcome),
             refusal.isEmpty());
    QVERIFY2(reason.contains(refusal), qPrintable(reason));
    // One field with another value is told apart from a field missing or named twice.
    const bool malformed = refusal.startsWith(QLatin1String("names no "))
                           || refusal.startsWith(QLatin1String("more than one "));
    QCOMPARE(outcome, refusal.isEmpty() ? moduleVerifier::Passed
                      : malformed       ? moduleVerifier::Refused
                                        : moduleVerifier::OtherValue);
}

// A launcher that trusts several keys takes what each of them signs, checked against the key whose
// id the signature names; a signature whose id names no trusted key is refused with that id, as
// minisign.pub shows it.
void tst_ModuleVerifier::trustedKeys_data()
{
    QTest::addColumn<QList<int>>("trusted"); // indexes into cliKeys
    QTest::addColumn<int>("signer");
    QTest::addColumn<int>("namedKey"); // the key whose id the signature carries
    QTest::addColumn<QString>("refusal"); // part of the reason; empty: accepted; %1: the id

    const auto row = [](const char *name, const QList<int> &trusted, int signer, int namedKey,
                        const char *refusal) {
        QTest::newRow(name) << trusted << signer << namedKey << QString::fromLatin1(refusal);
    };
    row("one key, its own signature", {0}, 0, 0, "");
    row("one key, another's signature", {0}, 1, 1, "no trusted key has the id %1");
    row("two keys, the first's signature", {0, 1}, 0, 0, "");
    row("two keys, the second's signature", {0, 1}, 1, 1, "");
    row("two keys in the other order", {1, 0}, 0, 0, "");
    row("two keys, a third's signature", {0, 1}, 2, 2, "no trusted key has the id %1");
    row("three keys, the last's signature", {0, 1, 2}, 2, 2, "");
    // Another trusted key's genuine signature passes for nothing under this key's id: the check
    // takes the key the signature names, not whichever would fit.
    row("two keys, the second's signature under the first's id", {0, 1}, 1, 0, "does not match");
    row("the new key's signature under the old key's id", {0}, 1, 0, "does not match");
}

void tst_ModuleVerifier::trustedKeys()
{
    QFETCH(QList<int>, trusted);
    QFETCH(int, signer);
    QFETCH(int, namedKey);
    QFETCH(QString, refusal);
    if (minisignPath.isEmpty())
        QSKIP("minisign is not installed");

    QStringList lines;
    for (int index : qAsConst(trusted))
        lines.append(cliKeys.at(index).line);
    const QString setting = lines.join(QLatin1Char(moduleVerifier::keySeparator));

    QByteArray signature = cliKeys.at(signer).signature;
    if (namedKey != signer) {
        QList<QByteArray> signatureLines = signature.split('\n');
        QByteArray raw = QByteArray::fromBase64(signatureLines[1]);
        QByteArray id;
        QByteArray key;
        QVERIFY(moduleVerifier::parsePublicKey(cliKeys.at(namedKey).line, &id, &key, nullptr));
        raw.replace(2, 8, id);
        signatureLines[1] = raw.toBase64();
        signature = signatureLines.join('\n');
    }

    QString reason;
    const bool accepted = moduleVerifier::verifyData(cliModule, signature, setting,
                                                     QStringLiteral("fix.exe"), &reason);
    QVERIFY2(accepted == refusal.isEmpty(), qPrintable(reason));
    if (refusal.contains(QLatin1String("%1")))
        refusal = refusal.arg(cliKeys.at(namedKey).id);
    QVERIFY2(reason.contains(refusal), qPrintable(reason));
}

// The form of a key setting: one key line, or up to four separated by ';', nothing else.
void tst_ModuleVerifier::keySetting_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("keys"); // how many it holds; 0: refused
    QTest::addColumn<QString>("refusal");

    QStringList lines;
    for (int i = 0; i < 5; ++i)
        lines.append(Key::make().text());
    const auto list = [&](int count) { return QStringList(lines.mid(0, count)).join(u';'); };
    QTest::newRow("one key") << list(1) << 1 << QString();
    QTest::newRow("two keys") << list(2) << 2 << QString();
    QTest::newRow("four keys") << list(4) << 4 << QString();
    QTest::newRow("five keys") << list(5) << 0 << QStringLiteral("more than 4 public keys");
    QTest::newRow("the same key twice")
            << lines[0] + u';' + lines[0] << 0 << QStringLiteral("two public keys have the id");
    QTest::newRow("a separator at the end")
            << list(2) + u';' << 0 << QStringLiteral("not a minisign key");
    QTest::newRow("an empty key between") << lines[0] + QStringLiteral(";;") + lines[1] << 0
                                          << QStringLiteral("not a minisign key");
    QTest::newRow("a blank after the separator") << lines[0] + QStringLiteral("; ") + lines[1] << 0
                                                 << QStringLiteral("not a minisign key");
    QTest::newRow("a comma for a separator")
            << lines[0] + u',' + lines[1] << 0 << QStringLiteral("not a minisign key");
}

void tst_ModuleVerifier::keySetting()
{
    QFETCH(QString, setting);
    QFETCH(int, keys);
    QFETCH(QString, refusal);

    QList<moduleVerifier::PublicKey> parsed;
    QString error;
    QCOMPARE(moduleVerifier::parsePublicKeys(setting, &parsed, &error), keys > 0);
    QVERIFY2(error.contains(refusal), qPrintable(error));
    if (keys > 0)
        QCOMPARE(parsed.size(), keys);
    // A setting the checks cannot use refuses every signature, for the same reason.
    if (keys == 0) {
        QString reason;
        QVERIFY(!moduleVerifier::verifyData("module", "no signature", setting,
                                            QStringLiteral("fix.exe"), &reason));
        QCOMPARE(reason, error);
    }
}

QTEST_GUILESS_MAIN(tst_ModuleVerifier)

#include "tst_moduleverifier.moc"
