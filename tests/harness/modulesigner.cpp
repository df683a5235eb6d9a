#include "modulesigner.h"

#include <sodium.h>

namespace {

unsigned char *bytes(QByteArray &data)
{
    return reinterpret_cast<unsigned char *>(data.data());
}

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

QByteArray detachedSignature(const QByteArray &message, const QByteArray &secretKey)
{
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(bytes(signature), nullptr, bytes(message), quint64(message.size()),
                         bytes(secretKey));
    return signature;
}

} // namespace

ModuleSigner::ModuleSigner()
    : keyId(8, Qt::Uninitialized)
    , publicKey(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized)
    , secretKey(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized)
{
    if (sodium_init() < 0)
        qFatal("libsodium cannot start");
    randombytes_buf(keyId.data(), size_t(keyId.size()));
    crypto_sign_keypair(bytes(publicKey), bytes(secretKey));
}

QString ModuleSigner::publicKeyLine() const
{
    return QString::fromLatin1(("Ed" + keyId + publicKey).toBase64());
}

QByteArray ModuleSigner::sign(const QByteArray &data, const QByteArray &trustedComment) const
{
    QByteArray hash(crypto_generichash_BYTES_MAX, Qt::Uninitialized);
    crypto_generichash(bytes(hash), size_t(hash.size()), bytes(data), quint64(data.size()), nullptr,
                       0);
    const QByteArray signature = detachedSignature(hash, secretKey);
    const QByteArray global = detachedSignature(signature + trustedComment, secretKey);
    return "untrusted comment: signature from minisign secret key\n"
           + ("ED" + keyId + signature).toBase64() + "\ntrusted comment: " + trustedComment + '\n'
           + global.toBase64() + '\n';
}

QByteArray ModuleSigner::sign(const QByteArray &data, const QString &version) const
{
    return sign(data, trustedCommentFor("fix.exe", version));
}

QByteArray ModuleSigner::trustedCommentFor(const QByteArray &fileName, const QString &version,
                                           const QString &storage)
{
    return "timestamp:1700000000\tfile:" + fileName + "\thashed\tstorage:" + storage.toUtf8()
           + "\tversion:" + version.toUtf8();
}
