#ifndef LAUNCHBENCH_H
#define LAUNCHBENCH_H

#include "fixtureserver.h"
#include "launcherrun.h"
#include "modulesigner.h"

#include <QJsonObject>

// One end-to-end run of the launcher against fixture information and file servers, set up by a
// test row: what the servers answer, what the module folder holds, which module is offered. The
// driver gets both servers' ports, the signer's public key, short pauses and bounds, and closes
// each box after a short delay; a row changes any of that with launcher.setEnv().
class LaunchBench
{
public:
    explicit LaunchBench(const QString &program = LauncherRun::driverProgram());

    FixtureServer info;
    FixtureServer files;
    ModuleSigner signer;
    LauncherRun launcher;

    bool isReady() const; // both servers listen and the home exists

    static QString storageId(); // the test builds' storage id
    static QByteArray infoTarget(const QString &id = storageId());
    static QByteArray moduleTarget(const QString &id = storageId());
    static QByteArray signatureTarget(const QString &id = storageId());

    // A usable reply: mainVersion is the program's own, so no box is shown.
    static QJsonObject infoReply(const QString &fixVersion = ModuleSigner::defaultVersion(),
                                 const QString &actionVersion = QString());
    void serveInfo(const QJsonObject &reply);
    // fix.exe and a good signature of it, for the test storage at that version.
    void serveModule(const QByteArray &module,
                     const QString &version = ModuleSigner::defaultVersion());

    QString moduleDir() const;
    QString modulePath() const { return moduleDir() + QStringLiteral("fix.exe"); }
    QString signaturePath() const { return modulePath() + QStringLiteral(".minisig"); }
    QString versionPath() const { return moduleDir() + QStringLiteral("fixVersion"); }
    // Leaves a signed module in the folder, as an earlier run would have.
    bool installModule(const QByteArray &module,
                       const QString &version = ModuleSigner::defaultVersion());

    // The file a module made by moduleScript() writes when it runs: its number of arguments.
    QString canaryPath() const { return launcher.home() + QStringLiteral("/canary"); }
    QByteArray moduleScript(int exitCode) const;

    LaunchResult run(int boundMs = 30000) { return launcher.run(boundMs); }
};

// Writes an executable file.
bool writeScript(const QString &path, const QByteArray &text);
bool writeFile(const QString &path, const QByteArray &data);
QByteArray readFile(const QString &path);

#endif // LAUNCHBENCH_H
