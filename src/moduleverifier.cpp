#include "moduleverifier.h"

#include "folderfile.h"

#include <QFile>
#include <QList>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <functional>

#include <sodium.h>

namespace {

constexpr int keyIdSize = 8;
constexpr int maxUntrustedComment = 1024;
constexpr int maxTrustedComment = 8192;

// Strict base64: the standard alphabet with padding, nothing else, and exactly size bytes.
bool decodeBase64(const QByteArray &text, int size, QByteArray *out)
{
    out->resize(size);
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(out->data()), size_t(size),
                          text.constData(), size_t(text.size()), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL)
                != 0
        || length != size_t(size)) {
        return false;
    }
    return true;
}

bool fail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return false;
}

bool hashDevice(QIODevice *file, unsigned char *hash, QString *error)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    qint64 got;
    while ((got = file->read(chunk.data(), chunk.size())) > 0)
        crypto_generichash_update(
                &state, reinterpret_cast<const unsigned char *>(chunk.constData()), quint64(got));
    if (got < 0)
        return fail(error, QStringLiteral("cannot read the file: %1").arg(file->errorString()));
    crypto_generichash_final(&state, hash, crypto_generichash_BYTES_MAX);
    return true;
}

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

} // namespace

bool moduleVerifier::parsePublicKey(const QString &text, QByteArray *keyId, QByteArray *key,
                                    QString *error)
{
    QByteArray decoded;
    if (!decodeBase64(text.toLatin1(), 2 + keyIdSize + crypto_sign_PUBLICKEYBYTES, &decoded)
        || !text.startsWith(QLatin1String("RW")))
        return fail(error, QStringLiteral("the public key is not a minisign key"));
    if (!decoded.startsWith("Ed"))
        return fail(error, QStringLiteral("the public key is not an Ed25519 key"));
    *keyId = decoded.mid(2, keyIdSize);
    *key = decoded.mid(2 + keyIdSize);
    return true;
}

bool moduleVerifier::parsePublicKeys(const QString &text, QList<PublicKey> *keys, QString *error)
{
    const QStringList lines = text.split(QLatin1Char(keySeparator));
    if (lines.size() > maxKeys)
        return fail(error, QStringLiteral("more than %1 public keys are given").arg(maxKeys));
    keys->clear();
    for (const QString &line : lines) {
        PublicKey key;
        if (!parsePublicKey(line, &key.keyId, &key.key, error))
            return false;
        for (const PublicKey &other : qAsConst(*keys)) {
            if (other.keyId == key.keyId)
                return fail(
                        error,
                        QStringLiteral("two public keys have the id %1").arg(keyIdText(key.keyId)));
        }
        keys->append(key);
    }
    return true;
}

QString moduleVerifier::keyIdText(const QByteArray &keyId)
{
    Q_ASSERT(keyId.size() == keyIdSize);
    return QString::number(qFromLittleEndian<quint64>(keyId.constData()), 16).toUpper();
}

// A signature file has four lines: an untrusted comment, the signature, the trusted comment and
// the global signature that covers the signature and the trusted comment.
bool moduleVerifier::parseSignature(const QByteArray &text, Signature *signature, QString *error)
{
    QList<QByteArray> lines = text.split('\n');
    if (text.endsWith('\n'))
        lines.removeLast();
    if (lines.size() != 4)
        return fail(error, QStringLiteral("the signature file does not have four lines"));
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }

    const QByteArray untrustedPrefix("untrusted comment: ");
    const QByteArray trustedPrefix("trusted comment: ");
    if (!lines[0].startsWith(untrustedPrefix)
        || lines[0].size() - untrustedPrefix.size() > maxUntrustedComment)
        return fail(error, QStringLiteral("the untrusted comment is malformed"));
    if (!lines[2].startsWith(trustedPrefix)
        || lines[2].size() - trustedPrefix.size() > maxTrustedComment)
        return fail(error, QStringLiteral("the trusted comment is malformed"));

    QByteArray decoded;
    if (!decodeBase64(lines[1], 2 + keyIdSize + crypto_sign_BYTES, &decoded))
        return fail(error, QStringLiteral("the signature line is malformed"));
    // "Ed" signs the file itself; only the prehashed "ED" form is accepted.
    if (!decoded.startsWith("ED"))
        return fail(error, QStringLiteral("the signature is not of the prehashed Ed25519 form"));
    if (!decodeBase64(lines[3], crypto_sign_BYTES, &signature->globalSignature))
        return fail(error, QStringLiteral("the global signature line is malformed"));

    signature->keyId = decoded.mid(2, keyIdSize);
    signature->signature = decoded.mid(2 + keyIdSize);
    signature->trustedComment = lines[2].mid(trustedPrefix.size());
    return true;
}

namespace {

// The built-in keys, ready for the checks.
bool loadKeys(const QString &publicKeys, QList<moduleVerifier::PublicKey> *keys, QString *reason)
{
    if (sodium_init() < 0)
        return fail(reason, QStringLiteral("the cryptography library cannot start"));
    if (publicKeys.isEmpty())
        return fail(reason, QStringLiteral("no public key is built in"));
    return moduleVerifier::parsePublicKeys(publicKeys, keys, reason);
}

// Every check of a signature file against the data it signs, whose BLAKE2b-512 hash hashData
// computes: only once the signature is known to name a trusted key is the data read, and it is
// checked against that key alone.
bool checkSignature(const QByteArray &text, const QList<moduleVerifier::PublicKey> &keys,
                    const std::function<bool(unsigned char *, QString *)> &hashData,
                    const QString &fileName, QString *reason, QByteArray *trustedComment,
                    moduleVerifier::Outcome *outcome)
{
    if (text.size() > moduleVerifier::maxSignatureSize)
        return fail(reason, QStringLiteral("the signature file is too long"));
    moduleVerifier::Signature signature;
    if (!moduleVerifier::parseSignature(text, &signature, reason))
        return false;
    const auto trusted = std::find_if(keys.cbegin(), keys.cend(), [&](const auto &key) {
        return key.keyId == signature.keyId;
    });
    if (trusted == keys.cend())
        return fail(reason, QStringLiteral("the signature is by another key: no trusted key has "
                                           "the id %1")
                                    .arg(moduleVerifier::keyIdText(signature.keyId)));
    const QByteArray &key = trusted->key;

    unsigned char hash[crypto_generichash_BYTES_MAX];
    if (!hashData(hash, reason))
        return false;
    if (crypto_sign_verify_detached(bytes(signature.signature), hash, sizeof hash, bytes(key))
        != 0) {
        *outcome = moduleVerifier::OtherData;
        return fail(reason, QStringLiteral("the signature does not match the file"));
    }

    const QByteArray signedComment = signature.signature + signature.trustedComment;
    if (crypto_sign_verify_detached(bytes(signature.globalSignature), bytes(signedComment),
                                    quint64(signedComment.size()), bytes(key))
        != 0)
        return fail(reason, QStringLiteral("the trusted comment is not signed"));

    // A genuine signature of another file must not pass for this one's, nor one that names two.
    const QList<QByteArray> files = moduleVerifier::commentFields(signature.trustedComment, "file");
    if (files.size() > 1)
        return fail(reason, QStringLiteral("the signature names more than one file"));
    if (files.value(0) != fileName.toUtf8())
        return fail(reason,
                    QStringLiteral("the signature is for another file than %1").arg(fileName));
    if (trustedComment)
        *trustedComment = signature.trustedComment;
    *outcome = moduleVerifier::Passed;
    return true;
}

// Where a check writes its outcome, Refused until it knows better: the caller's, or own when the
// caller asks for none.
moduleVerifier::Outcome *outcomeOf(moduleVerifier::Outcome *given, moduleVerifier::Outcome *own)
{
    *own = moduleVerifier::Refused;
    if (!given)
        return own;
    *given = moduleVerifier::Refused;
    return given;
}

} // namespace

bool moduleVerifier::verify(const QString &path, const QString &signaturePath,
                            const QString &publicKeys, const QString &fileName, QString *reason,
                            QByteArray *trustedComment)
{
    QFile file;
    if (!entryExists(path))
        return fail(reason, QStringLiteral("%1 does not exist").arg(path));
    if (!openRegularFile(&file, path, reason))
        return false;
    QByteArray signatureText;
    return readSignatureFile(signaturePath, &signatureText, reason)
           && verify(&file, signatureText, publicKeys, fileName, reason, trustedComment);
}

bool moduleVerifier::readSignatureFile(const QString &path, QByteArray *text, QString *reason)
{
    QFile file;
    QString error;
    if (!openRegularFile(&file, path, &error))
        return fail(reason, QStringLiteral("no signature: %1").arg(error));
    // One byte past the bound is enough to tell that the file is too long.
    *text = file.read(maxSignatureSize + 1);
    return true;
}

bool moduleVerifier::verify(QIODevice *file, const QByteArray &signatureText,
                            const QString &publicKeys, const QString &fileName, QString *reason,
                            QByteArray *trustedComment, Outcome *outcome)
{
    Outcome own;
    outcome = outcomeOf(outcome, &own);
    QList<PublicKey> keys;
    if (!loadKeys(publicKeys, &keys, reason))
        return false;
    return checkSignature(
            signatureText, keys,
            [file](unsigned char *hash, QString *error) { return hashDevice(file, hash, error); },
            fileName, reason, trustedComment, outcome);
}

bool moduleVerifier::verifyData(const QByteArray &data, const QByteArray &signatureText,
                                const QString &publicKeys, const QString &fileName, QString *reason,
                                QByteArray *trustedComment, Outcome *outcome)
{
    Outcome own;
    outcome = outcomeOf(outcome, &own);
    QList<PublicKey> keys;
    if (!loadKeys(publicKeys, &keys, reason))
        return false;
    return checkSignature(
            signatureText, keys,
            [&data](unsigned char *hash, QString *) {
                crypto_generichash(hash, crypto_generichash_BYTES_MAX, bytes(data),
                                   quint64(data.size()), nullptr, 0);
                return true;
            },
            fileName, reason, trustedComment, outcome);
}

QList<QByteArray> moduleVerifier::commentFields(const QByteArray &trustedComment,
                                                const QByteArray &name)
{
    const QByteArray prefix = name + ':';
    QList<QByteArray> values;
    for (const QByteArray &field : trustedComment.split('\t')) {
        if (field.startsWith(prefix))
            values.append(field.mid(prefix.size()));
    }
    return values;
}

// A signature made before its comment named what it is for has no such field: it is refused
// like one for something else, so that no old signature outlives the rule.
bool moduleVerifier::signedFor(const QByteArray &trustedComment, const QByteArray &name,
                               const QString &expected, QString *reason, Outcome *outcome)
{
    Outcome own;
    outcome = outcomeOf(outcome, &own);
    const QList<QByteArray> values = commentFields(trustedComment, name);
    const QString what = QString::fromLatin1(name);
    if (values.isEmpty())
        return fail(reason,
                    QStringLiteral("the signature names no %1 (it was made the old way)").arg(what));
    if (values.size() > 1)
        return fail(reason, QStringLiteral("the signature names more than one %1").arg(what));
    const QString signedValue = QString::fromUtf8(values.constFirst());
    if (signedValue != expected) {
        *outcome = OtherValue;
        return fail(reason, QStringLiteral("the signature names %1 \"%2\", not \"%3\"")
                                    .arg(what, signedValue, expected));
    }
    *outcome = Passed;
    return true;
}
