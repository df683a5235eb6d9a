// Feeds arbitrary bytes to the signature file parser, as if they had come from the file server
// in fix.exe.minisig.
#include "moduleverifier.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // fromRawData keeps the input in the fuzzer's own buffer, so that a read past its end is seen.
    const QByteArray text
            = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    moduleVerifier::Signature signature;
    QString error;
    if (!moduleVerifier::parseSignature(text, &signature, &error)) {
        if (error.isEmpty())
            std::abort(); // a refusal always says why
        return 0;
    }
    // What verify() relies on: fixed-size binary fields and a trusted comment on one line.
    if (signature.keyId.size() != 8 || signature.signature.size() != 64
        || signature.globalSignature.size() != 64 || signature.trustedComment.size() > 8192
        || signature.trustedComment.contains('\n') || signature.trustedComment.endsWith('\r'))
        std::abort();
    // What the launcher reads of the comment: each field's value holds no tab, and a field
    // named once is what the signature is for.
    for (const QByteArray &name :
         {QByteArray("file"), QByteArray("storage"), QByteArray("version")}) {
        const QList<QByteArray> values
                = moduleVerifier::commentFields(signature.trustedComment, name);
        QString reason;
        for (const QByteArray &value : values) {
            if (value.contains('\t'))
                std::abort();
        }
        const bool one = values.size() == 1;
        if (moduleVerifier::signedFor(signature.trustedComment, name,
                                      one ? QString::fromUtf8(values.constFirst()) : QString(),
                                      &reason)
                    != one
            || reason.isEmpty() == !one)
            std::abort();
    }
    return 0;
}
