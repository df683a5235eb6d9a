#include "launchbench.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

LaunchBench::LaunchBench(const QString &program)
    : launcher(program)
{
    info.listen();
    files.listen();
    launcher.setEnv(QStringLiteral("MV_INFO_HOST"), info.hostAndPort());
    launcher.setEnv(QStringLiteral("MV_FILE_HOST"), files.hostAndPort());
    launcher.setEnv(QStringLiteral("MV_PUBLIC_KEY"), signer.publicKeyLine());
    // Whatever the product is built with, the bench's answers are unsigned unless a test says.
    launcher.setEnv(QStringLiteral("MV_INFO_PUBLIC_KEY"), QString());
    launcher.setEnv(QStringLiteral("MV_PAUSE_MS"), QStringLiteral("20"));
    launcher.setEnv(QStringLiteral("MV_MODULE_WAIT_MS"), QStringLiteral("10000"));
    launcher.setEnv(QStringLiteral("MV_IDLE_MS"), QStringLiteral("1000"));
    launcher.setEnv(QStringLiteral("MV_QUERY_MS"), QStringLiteral("3000"));
    launcher.setEnv(QStringLiteral("MV_DOWNLOAD_MS"), QStringLiteral("10000"));
    launcher.setEnv(QStringLiteral("MV_BOX_DELAY_MS"), QStringLiteral("20"));
}

bool LaunchBench::isReady() const
{
    return info.isListening() && files.isListening() && launcher.isValid();
}

QString LaunchBench::storageId()
{
    return QStringLiteral(MV_TEST_STORAGE_ID);
}

QByteArray LaunchBench::infoTarget(const QString &id)
{
    return "/marbleVault/index.php?id=" + id.toLatin1() + "&action=getInfo";
}

QByteArray LaunchBench::moduleTarget(const QString &id)
{
    return "/marbleVault/" + id.toLatin1() + "/fix.exe";
}

QByteArray LaunchBench::signatureTarget(const QString &id)
{
    return moduleTarget(id) + ".minisig";
}

QJsonObject LaunchBench::infoReply(const QString &fixVersion, const QString &actionVersion)
{
    return {{QStringLiteral("mainVersion"), QStringLiteral(MV_PRODUCT_VERSION)},
            {QStringLiteral("fixVersion"), fixVersion},
            {QStringLiteral("actionVersion"), actionVersion},
            {QStringLiteral("message"), QString()},
            {QStringLiteral("mainVersionText"), QString()}};
}

void LaunchBench::serveInfo(const QJsonObject &reply)
{
    info.serve("/marbleVault/index.php",
               FixtureResponse::ok(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
}

void LaunchBench::serveModule(const QByteArray &module, const QString &version)
{
    files.serve(moduleTarget(), FixtureResponse::ok(module));
    files.serve(signatureTarget(), FixtureResponse::ok(signer.sign(module, version)));
}

QString LaunchBench::moduleDir() const
{
    return launcher.moduleDir(storageId());
}

bool LaunchBench::installModule(const QByteArray &module, const QString &version)
{
    return writeScript(modulePath(), module)
           && writeFile(signaturePath(), signer.sign(module, version));
}

QByteArray LaunchBench::moduleScript(int exitCode) const
{
    return "#!/bin/sh\necho \"$#\" > '" + canaryPath().toUtf8() + "'\nexit "
           + QByteArray::number(exitCode) + '\n';
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

bool writeScript(const QString &path, const QByteArray &text)
{
    return QDir().mkpath(QFileInfo(path).path()) && writeFile(path, text)
           && QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
