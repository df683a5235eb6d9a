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
    // The version the tests' answers name and their modules are signed as.
    static QString defaultVersion() { return QStringLiteral("7"); }
    // The trusted comment that the module's signing tools write: minisign's own fields for
    // fileName, then the storage and the version the module is for.
    static QByteArray trustedCommentFor(const QByteArray &fileName,
                                        const QString &version = defaultVersion(),
                                        const QString &storage = QStringLiteral(MV_TEST_STORAGE_ID));
    // The text of the .minisig file for fix.exe of the test storage at that version.
    QByteArray sign(const QByteArray &data, const QString &version = defaultVersion()) const;
    QByteArray sign(const QByteArray &data, const QByteArray &trustedComment) const;

private:
    QByteArray keyId; // 8 bytes
    QByteArray publicKey; // 32 bytes
    QByteArray secretKey; // 64 bytes
};

#endif // MODULESIGNER_H
