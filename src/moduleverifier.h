#ifndef MODULEVERIFIER_H
#define MODULEVERIFIER_H

#include <QByteArray>
#include <QString>

// Checks that a file is the genuine error-fixing module: it must carry a detached minisign
// signature (the prehashed Ed25519 form) by the configured key, whose trusted comment names the
// module's file.
class moduleVerifier
{
public:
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

    // Whether the file at path is signed by publicKey in the signature file at signaturePath and
    // its trusted comment names fileName; if not, *reason says why.
    static bool verify(const QString &path, const QString &signaturePath, const QString &publicKey,
                       const QString &fileName, QString *reason);
};

#endif // MODULEVERIFIER_H
