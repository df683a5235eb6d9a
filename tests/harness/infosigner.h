#ifndef INFOSIGNER_H
#define INFOSIGNER_H

#include "launchbench.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A key pair made by the stock minisign tool for one test, and signatures of information answers
// made by the same tool as IT staff make them: the answer's bytes are written to a file named
// info.json, which `minisign -Sm` signs.
class InfoSigner
{
public:
    InfoSigner();
    // The key pair of a build: its secret key file, and the RW... line it was configured with.
    InfoSigner(const QString &secretKey, const QString &publicKeyLine);

    bool isValid() const { return failure.isEmpty(); }
    QString errorString() const { return failure; }

    // The RW... line of the public key, the value of INFO_PUBLIC_KEY.
    QString publicKeyLine() const { return keyLine; }
    // The key's id as minisign.pub's comment shows it (a key made here only).
    QString keyId() const { return id; }
    // The text of the .minisig file that `minisign -S -m <fileName>` writes for data, given the
    // further arguments (-t for a trusted comment of one's own, -l for the legacy form). Without
    // -t, the trusted comment is the one the publishing tools write: minisign's own fields, the
    // time of signing and the test storage. Empty when minisign fails.
    QByteArray sign(const QByteArray &data, const QStringList &arguments = QStringList(),
                    const QString &fileName = QStringLiteral("info.json")) const;

    // A trusted comment as the publishing tools write it, for -t, with a chosen signing time and
    // storage.
    static QString trustedComment(qint64 timestamp,
                                  const QString &fileName = QStringLiteral("info.json"),
                                  const QString &storage = LaunchBench::storageId());
    // The trusted comment of a signature file, and the time in it (or -1).
    static QByteArray trustedCommentOf(const QByteArray &signature);
    static qint64 timestampOf(const QByteArray &signature);

    static QByteArray signatureTarget(const QString &id = LaunchBench::storageId());
    // Where a launcher run keeps the time of the newest answer it accepted: the program's own data
    // location, named after the program.
    static QString statePath(const LauncherRun &launcher,
                             const QString &program = LauncherRun::driverProgram());

    // Gives the bench's launcher this signer's key as its INFO_PUBLIC_KEY.
    void use(LaunchBench &bench) const;
    // Serves the answer to getInfo and the response to getInfoSignature.
    static void serve(LaunchBench &bench, const QByteArray &answer,
                      const FixtureResponse &signature);

private:
    bool minisign(const QStringList &arguments, QString *error) const;

    QTemporaryDir dir;
    QString program;
    QString keyLine;
    QString id;
    QString failure;
};

#endif // INFOSIGNER_H
