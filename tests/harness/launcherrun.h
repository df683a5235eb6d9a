#ifndef LAUNCHERRUN_H
#define LAUNCHERRUN_H

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <functional>
#include <memory>

// Runs the event loop until done() holds or timeoutMs have passed; returns whether it held. The one
// way the tests wait, so that every wait is bounded and servers in the process keep serving.
bool waitUntil(const std::function<bool()> &done, int timeoutMs);

// What one run of the launcher left behind.
struct LaunchResult
{
    bool finished = false; // ended by itself within the bound (else it was killed)
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QStringList stderrLines;
    QVector<QJsonObject> events; // the driver's record (testhooks.cpp); empty for marbleVault

    QVector<QJsonObject> eventsOf(const QString &kind) const;
    QStringList debugLines() const; // the qDebug lines, in order
    QStringList statuses() const; // the status texts, in order, the form's own first
    QStringList boxes() const; // "title|text" of each box, in order
    bool exitedCleanly() const; // exit status 0, not killed, not crashed
};

// Runs the test driver (the product's main() and library with test settings and hooks) or the
// real marbleVault as a child process with a home of its own: HOME is a fresh temporary folder
// whose name holds a blank, XDG_DATA_HOME is HOME/.local/share (not yet created). The MV_*
// variables of the test's own environment are not passed on.
class LauncherRun
{
public:
    explicit LauncherRun(const QString &program = driverProgram());

    static QString driverProgram();
    static QString productProgram();

    bool isValid() const { return homeDir.isValid(); }
    QString home() const { return homeDir.path(); }
    QString dataHome() const;
    // The module folder the launcher keeps for the storage id.
    QString moduleDir(const QString &storageId) const;
    QString eventsPath() const;

    void setEnv(const QString &name, const QString &value);
    void unsetEnv(const QString &name);
    // Each later run makes a pupil's swap at the launcher's own call, not a moment later
    // (racehook.cpp): mode, the path the swap is about, what takes its place. swapReport() is
    // "swapped\n" once the last run has made it ("seen\n" for a mode that only watches the call,
    // as busy), "armed\n" while the awaited call has not come, and empty without swapAtCall().
    // The report is written at the call, so a test may wait for it while the launcher runs.
    void swapAtCall(const QString &mode, const QString &path, const QString &program);
    QByteArray swapReport() const;

    // Starts the program and waits for it at most boundMs, then kills it.
    LaunchResult run(int boundMs = 30000);
    // The same in two steps, for runs side by side: finish() waits at most boundMs.
    void start();
    LaunchResult finish(int boundMs = 30000);
    // What the running launcher has recorded so far: its events only (finished is false).
    LaunchResult soFar() const;

private:
    QString swapReportPath() const;
    QVector<QJsonObject> readEvents() const;

    QString program;
    QTemporaryDir homeDir;
    QProcessEnvironment environment;
    std::unique_ptr<QProcess> process;
};

#endif // LAUNCHERRUN_H
