#ifndef MODULESIGNER_H
#define MODULESIGNER_H

#include <QByteArray>
#include <QString>

// A minisign key pair made for one test, and detached signatures in minisign's prehashed form
// ("ED": Ed25519 over the BLAKE2b-512 hash of the file), as `minisign -S` writes them.
class ModuleSigner
{
public:
    ModuleSigner();

    // The base64 line of the public key ("RW..."), the value of MODULE_PUBLIC_KEY.
    QString publicKeyLine() const;
    // The trusted comment that `minisign -S -m fileName` writes.
    static QByteArray trustedCommentFor(const QByteArray &fileName);
    // The text of the .minisig file for data.
    QByteArray sign(const QByteArray &data) const;
    QByteArray sign(const QByteArray &data, const QByteArray &trustedComment) const;

private:
    QByteArray keyId; // 8 bytes
    QByteArray publicKey; // 32 bytes
    QByteArray secretKey; // 64 bytes
};

#endif // MODULESIGNER_H
