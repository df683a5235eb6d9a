#include "launcherrun.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    // done() is asked once more only at the deadline, never after it held: it may act (listen
    // on a port, say), and a second call would undo what the first achieved.
    bool met = done();
    if (met)
        return true;
    QEventLoop loop;
    QTimer check;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (!met && done()) {
            met = true;
            loop.quit();
        }
    });
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        if (!met)
            met = done();
        loop.quit();
    });
    check.start(10);
    deadline.start(timeoutMs);
    loop.exec();
    return met;
}

QVector<QJsonObject> LaunchResult::eventsOf(const QString &kind) const
{
    QVector<QJsonObject> result;
    for (const QJsonObject &event : events) {
        if (event.value(QLatin1String("kind")).toString() == kind)
            result.append(event);
    }
    return result;
}

QStringList LaunchResult::debugLines() const
{
    QStringList lines;
    for (const QJsonObject &event : eventsOf(QStringLiteral("log"))) {
        if (event.value(QLatin1String("type")).toString() == QLatin1String("debug"))
            lines.append(event.value(QLatin1String("text")).toString());
    }
    return lines;
}

QStringList LaunchResult::statuses() const
{
    QStringList texts;
    for (const QJsonObject &event : eventsOf(QStringLiteral("status")))
        texts.append(event.value(QLatin1String("text")).toString());
    return texts;
}

QStringList LaunchResult::boxes() const
{
    QStringList texts;
    for (const QJsonObject &event : eventsOf(QStringLiteral("box"))) {
        texts.append(event.value(QLatin1String("title")).toString() + QLatin1Char('|')
                     + event.value(QLatin1String("text")).toString());
    }
    return texts;
}

bool LaunchResult::exitedCleanly() const
{
    return finished && exitStatus == QProcess::NormalExit && exitCode == 0;
}

LauncherRun::LauncherRun(const QString &program)
    : program(program)
    , homeDir(QDir::tempPath() + QStringLiteral("/marbleVault home-XXXXXX"))
    , environment(QProcessEnvironment::systemEnvironment())
{
    const QStringList names = environment.keys();
    for (const QString &name : names) {
        if (name.startsWith(QLatin1String("MV_")))
            environment.remove(name);
    }
    // Qt warns on stderr when the runtime folder is missing; the launcher's log is kept clean.
    const QString runtime = home() + QStringLiteral("/.runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    environment.insert(QStringLiteral("HOME"), home());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("MV_EVENTS"), eventsPath());
}

QString LauncherRun::driverProgram()
{
    return QStringLiteral(MV_DRIVER_PROGRAM);
}

QString LauncherRun::productProgram()
{
    return QStringLiteral(MV_PRODUCT_PROGRAM);
}

QString LauncherRun::dataHome() const
{
    return home() + QStringLiteral("/.local/share");
}

QString LauncherRun::moduleDir(const QString &storageId) const
{
    return dataHome() + QStringLiteral("/marblVault/") + storageId + QLatin1Char('/');
}

QString LauncherRun::eventsPath() const
{
    return home() + QStringLiteral("/events.jsonl");
}

void LauncherRun::setEnv(const QString &name, const QString &value)
{
    environment.insert(name, value);
}

void LauncherRun::unsetEnv(const QString &name)
{
    environment.remove(name);
}

QString LauncherRun::swapReportPath() const
{
    return home() + QStringLiteral("/swap-report");
}

void LauncherRun::swapAtCall(const QString &mode, const QString &path, const QString &program)
{
    QFile report(swapReportPath());
    if (report.open(QIODevice::WriteOnly | QIODevice::Truncate))
        report.write("armed\n");
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(MV_RACE_HOOK_LIBRARY));
    environment.insert(QStringLiteral("MV_RACE_MODE"), mode);
    environment.insert(QStringLiteral("MV_RACE_PATH"), path);
    environment.insert(QStringLiteral("MV_RACE_PROGRAM"), program);
    environment.insert(QStringLiteral("MV_RACE_REPORT"), swapReportPath());
    // A launcher built with AddressSanitizer wants its runtime loaded first; the hook goes first.
    QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    if (!asan.contains(QLatin1String("verify_asan_link_order"))) {
        if (!asan.isEmpty())
            asan += u':';
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           asan + QLatin1String("verify_asan_link_order=0"));
    }
}

QByteArray LauncherRun::swapReport() const
{
    QFile file(swapReportPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

LaunchResult LauncherRun::run(int boundMs)
{
    start();
    return finish(boundMs);
}

void LauncherRun::start()
{
    QFile::remove(eventsPath());
    process.reset(new QProcess);
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(home());
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(program, QStringList());
}

LaunchResult LauncherRun::finish(int boundMs)
{
    LaunchResult result;
    // The program may have started, and even ended, while the caller's event loop ran.
    if (process && process->state() == QProcess::Starting)
        process->waitForStarted(boundMs);
    if (!process || process->error() == QProcess::FailedToStart) {
        result.stderrLines.append(process ? process->errorString() : QStringLiteral("not started"));
        return result;
    }
    result.finished = waitUntil([&] { return process->state() == QProcess::NotRunning; }, boundMs);
    if (!result.finished) {
        process->kill();
        process->waitForFinished(5000);
    }
    result.exitCode = process->exitCode();
    result.exitStatus = process->exitStatus();
    const QString errors = QString::fromUtf8(process->readAllStandardError());
    result.stderrLines = errors.split(QLatin1Char('\n'));
    if (result.stderrLines.last().isEmpty())
        result.stderrLines.removeLast();

    result.events = readEvents();
    return result;
}

LaunchResult LauncherRun::soFar() const
{
    LaunchResult result;
    result.events = readEvents();
    return result;
}

QVector<QJsonObject> LauncherRun::readEvents() const
{
    QVector<QJsonObject> events;
    QFile file(eventsPath());
    if (file.open(QIODevice::ReadOnly)) {
        while (!file.atEnd()) {
            // A line the launcher is still writing reads as an empty object.
            const QByteArray line = file.readLine();
            events.append(QJsonDocument::fromJson(line).object());
        }
    }
    return events;
}
