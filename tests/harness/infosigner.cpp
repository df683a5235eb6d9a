#include "infosigner.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

InfoSigner::InfoSigner()
    : program(QStandardPaths::findExecutable(QStringLiteral("minisign")))
{
    if (program.isEmpty()) {
        failure = QStringLiteral("minisign is not installed");
        return;
    }
    if (!dir.isValid()) {
        failure = dir.errorString();
        return;
    }
    if (!minisign({QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"),
                   QStringLiteral("minisign.pub"), QStringLiteral("-s"),
                   QStringLiteral("minisign.key")},
                  &failure))
        return;
    const QList<QByteArray> lines
            = readFile(dir.filePath(QStringLiteral("minisign.pub"))).split('\n');
    keyLine = QString::fromLatin1(lines.value(1).trimmed());
    // "untrusted comment: minisign public key 5C1F2A...".
    id = QString::fromLatin1(lines.value(0).split(' ').constLast());
    if (!keyLine.startsWith(QLatin1String("RW")))
        failure = QStringLiteral("minisign.pub has no RW... line");
}

InfoSigner::InfoSigner(const QString &secretKey, const QString &publicKeyLine)
    : program(QStandardPaths::findExecutable(QStringLiteral("minisign")))
    , keyLine(publicKeyLine)
{
    if (program.isEmpty())
        failure = QStringLiteral("minisign is not installed");
    else if (!dir.isValid())
        failure = dir.errorString();
    else if (!QFile::copy(secretKey, dir.filePath(QStringLiteral("minisign.key"))))
        failure = QStringLiteral("cannot read the secret key ") + secretKey;
}

bool InfoSigner::minisign(const QStringList &arguments, QString *error) const
{
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        *error = QStringLiteral("minisign did not finish");
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("minisign %1: %2")
                         .arg(arguments.join(u' '), QString::fromUtf8(process.readAll()));
        return false;
    }
    return true;
}

QByteArray InfoSigner::sign(const QByteArray &data, const QStringList &arguments,
                            const QString &fileName) const
{
    const QString signaturePath = dir.filePath(fileName + QStringLiteral(".minisig"));
    QFile::remove(signaturePath);
    QStringList command = {QStringLiteral("-S"), QStringLiteral("-s"),
                           QStringLiteral("minisign.key"), QStringLiteral("-m"), fileName};
    command += arguments;
    if (!arguments.contains(QStringLiteral("-t")))
        command += {QStringLiteral("-t"),
                    trustedComment(QDateTime::currentSecsSinceEpoch(), fileName)};
    QString error;
    if (!isValid() || !writeFile(dir.filePath(fileName), data) || !minisign(command, &error)) {
        qWarning("%s", qPrintable(error));
        return QByteArray();
    }
    return readFile(signaturePath);
}

QString InfoSigner::trustedComment(qint64 timestamp, const QString &fileName, const QString &storage)
{
    return QStringLiteral("timestamp:%1\tfile:%2\thashed\tstorage:%3")
            .arg(timestamp)
            .arg(fileName, storage);
}

QByteArray InfoSigner::trustedCommentOf(const QByteArray &signature)
{
    const QByteArray prefix = "trusted comment: ";
    const QByteArray line = signature.split('\n').value(2);
    return line.startsWith(prefix) ? line.mid(prefix.size()) : QByteArray();
}

qint64 InfoSigner::timestampOf(const QByteArray &signature)
{
    for (const QByteArray &field : trustedCommentOf(signature).split('\t')) {
        if (field.startsWith("timestamp:"))
            return field.mid(10).toLongLong();
    }
    return -1;
}

QByteArray InfoSigner::signatureTarget(const QString &id)
{
    return "/marbleVault/index.php?id=" + id.toLatin1() + "&action=getInfoSignature";
}

QString InfoSigner::statePath(const LauncherRun &launcher, const QString &program)
{
    return launcher.dataHome() + u'/' + QFileInfo(program).fileName()
           + QStringLiteral("/infoTimestamp");
}

void InfoSigner::use(LaunchBench &bench) const
{
    bench.launcher.setEnv(QStringLiteral("MV_INFO_PUBLIC_KEY"), keyLine);
}

void InfoSigner::serve(LaunchBench &bench, const QByteArray &answer,
                       const FixtureResponse &signature)
{
    // The answer's target is the path alone, so that it matches getInfo; the signature's exact
    // target comes first.
    bench.info.serve("/marbleVault/index.php", FixtureResponse::ok(answer));
    bench.info.serve(signatureTarget(), signature);
}
