#ifndef MODULEVERIFIER_H
#define MODULEVERIFIER_H

#include <QByteArray>
#include <QList>
#include <QString>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

// Checks that a file, or bytes in memory, carry a detached minisign signature (the prehashed
// Ed25519 form) by one of the configured keys, whose trusted comment names the file they were
// signed as: the error-fixing module, and the information server's answer.
class moduleVerifier
{
public:
    // A signature file is four bounded lines; anything longer is refused unread.
    static constexpr int maxSignatureSize = 16 * 1024;

    // A key setting holds one minisign public key line or a few, separated by ';' (which no key
    // line holds), so that a new key can be trusted before the servers sign with it.
    static constexpr char keySeparator = ';';
    static constexpr int maxKeys = 4;

    // How a check ended, for a caller that acts on the kind of refusal: the signature is well
    // formed and by a trusted key but does not match the data (OtherData), or the trusted comment
    // names, in its one field of that name, another value than the expected one (OtherValue).
    // Every other refusal is Refused.
    enum Outcome { Passed, Refused, OtherData, OtherValue };

    struct PublicKey
    {
        QByteArray keyId; // 8 bytes
        QByteArray key; // 32 bytes
    };

    struct Signature
    {
        QByteArray keyId; // 8 bytes
        QByteArray signature; // 64 bytes, over the BLAKE2b-512 hash of the file
        QByteArray trustedComment; // the text after "trusted comment: "
        QByteArray globalSignature; // 64 bytes, over signature + trustedComment
    };

    // The text of a minisign public key (the RW... line) or of a signature file. Return false and
    // say why when the text is not well formed.
    static bool parsePublicKey(const QString &text, QByteArray *keyId, QByteArray *key,
                               QString *error);
    static bool parseSignature(const QByteArray &text, Signature *signature, QString *error);
    // The keys of a key setting: one public key line, or up to maxKeys of them separated by
    // keySeparator, no two with the same id.
    static bool parsePublicKeys(const QString &text, QList<PublicKey> *keys, QString *error);
    // A key id as minisign shows it in minisign.pub: its eight bytes read as a little-endian
    // number, in upper-case hex without leading zeros.
    static QString keyIdText(const QByteArray &keyId);

    // Whether the file at path is signed, in the signature file at signaturePath, by the key of
    // publicKeys (a key setting) whose id the signature names, and its trusted comment names
    // fileName; if not, *reason says why, and *outcome, when given, what kind of refusal it was.
    // On success *trustedComment, when given, is the signature's trusted comment.
    static bool verify(const QString &path, const QString &signaturePath, const QString &publicKeys,
                       const QString &fileName, QString *reason,
                       QByteArray *trustedComment = nullptr);
    // The text of the signature file at path, read without blocking and only as far as a
    // signature can go (one byte past its bound, so that a longer file is refused as such).
    static bool readSignatureFile(const QString &path, QByteArray *text, QString *reason);
    // The same check for what file reads from where it stands to its end, and the text of its
    // signature file: the bytes checked are the very bytes the caller holds.
    static bool verify(QIODevice *file, const QByteArray &signatureText, const QString &publicKeys,
                       const QString &fileName, QString *reason,
                       QByteArray *trustedComment = nullptr, Outcome *outcome = nullptr);
    // The same check for data in memory and the text of its signature file. On success
    // *trustedComment, when given, is the signature's trusted comment.
    static bool verifyData(const QByteArray &data, const QByteArray &signatureText,
                           const QString &publicKeys, const QString &fileName, QString *reason,
                           QByteArray *trustedComment = nullptr, Outcome *outcome = nullptr);

    // The trusted comment is tab-separated fields of the form name:value: the values of the
    // fields called name, in order.
    static QList<QByteArray> commentFields(const QByteArray &trustedComment, const QByteArray &name);
    // Whether the signature's trusted comment names exactly the expected value in its one field
    // called name (what it was signed for: a storage, a version); if not, *reason says why and
    // *outcome, when given, is OtherValue for one field with another value, else Refused.
    static bool signedFor(const QByteArray &trustedComment, const QByteArray &name,
                          const QString &expected, QString *reason, Outcome *outcome = nullptr);
};

#endif // MODULEVERIFIER_H
