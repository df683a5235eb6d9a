// Things planted under the module's names in its folder (by a pupil at this workstation, or at
// another one that shares the folder): a folder, a FIFO, a link to a device or to a genuine
// module elsewhere, a module larger than any download, a "lock" no launcher would write. None of
// them stalls the launcher or keeps the module from running for good: in its turn the launcher
// removes what is not a regular file and fetches what it stood for; out of its turn it opens them
// without blocking, refuses them and leaves them as they are, and runs the answer's module from
// memory.

#include "launchtest.h"

#include <QDir>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

using namespace launchtest;

namespace {

enum class Planted { Folder, DeepFolder, Fifo, LinkToZero, LinkToModule, Oversized, Huge };

const QString updated = QStringLiteral("Модуль исправления ошибок успешно обновлен");
const QString upToDate = QStringLiteral("Обновления не нужны");
const QString nothingFound = QStringLiteral("Ошибок не обнаружено");
const QString removedPrefix = QStringLiteral("Посторонний файл, удаляю ");
const QString gaveUpPrefix = QStringLiteral("Каталог модуля занят другим запуском дольше ");
const QStringList start = {QStringLiteral("Загрузка..."), QStringLiteral("Проверяю обновления...")};

// Where a genuine module, signed, also stands: outside the folder, for a link to point to.
QString elsewhere(const LaunchBench &bench)
{
    return bench.launcher.home() + QStringLiteral("/elsewhere/fix.exe");
}

// The folder as an earlier start left it, the module up to date, the server offering the same;
// then kind planted under name.
bool plant(LaunchBench &bench, const QString &name, Planted kind)
{
    bench.serveInfo(LaunchBench::infoReply(QStringLiteral("7")));
    const QByteArray genuine = bench.moduleScript(1);
    bench.serveModule(genuine);
    const QString path = bench.moduleDir() + name;
    if (!bench.installModule(genuine) || !writeFile(bench.versionPath(), "7")
        || !writeScript(elsewhere(bench), genuine))
        return false;
    QFile::remove(path); // what the module's install put there
    switch (kind) {
    case Planted::Folder:
        return QDir().mkpath(path) && writeFile(path + QStringLiteral("/inside"), "x");
    case Planted::DeepFolder:
        // Deeper than the launcher empties a folder: it is moved aside instead.
        return QDir().mkpath(path + QStringLiteral("/d").repeated(20));
    case Planted::Fifo:
        return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
    case Planted::LinkToZero:
        return QFile::link(QStringLiteral("/dev/zero"), path);
    case Planted::LinkToModule:
        return QFile::link(elsewhere(bench), path);
    case Planted::Oversized:
        return writeFile(path, QByteArray(1024 * 1024, 'x'));
    case Planted::Huge: {
        // Past any download, and sparse: it takes no room on the disk.
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.resize(257 * 1024 * 1024);
    }
    }
    return false;
}

// A pupil's process racing the launcher's upkeep (its swap made at the launcher's call), or what
// held before.
enum class Race {
    FolderSwapped, // a folder as fix.exe, made a link to Documents at its first deletion
    SubfolderSwapped, // the same one level down
    LinkBeforeModuleSave, // a link to the thesis as fix.exe once the old module is deleted
    LinkBeforeSignatureSave, // the same as fix.exe.minisig
    HardLinkToReadOnly, // fix.exe a hard link to the user's read-only thesis
};

// The user's own files, which nothing the launcher does may touch: Documents, with as many
// files as a planted folder may hold names, and a thesis.
QString documents(const LaunchBench &bench)
{
    return bench.launcher.home() + QStringLiteral("/Documents");
}

QString thesis(const LaunchBench &bench)
{
    return documents(bench) + QStringLiteral("/thesis.odt");
}

QStringList documentNames()
{
    QStringList names;
    for (int i = 0; i < 300; ++i)
        names.append(QStringLiteral("n%1").arg(i, 3, 10, QLatin1Char('0')));
    return names;
}

bool writeDocuments(const QString &folder, const QByteArray &text)
{
    if (!QDir().mkpath(folder))
        return false;
    for (const QString &name : documentNames()) {
        if (!writeFile(folder + u'/' + name, text + name.toLatin1()))
            return false;
    }
    return true;
}

} // namespace
Q_DECLARE_METATYPE(Planted)
Q_DECLARE_METATYPE(Race)

class tst_LaunchPlantedFiles : public QObject
{
    Q_OBJECT

private slots:
    void inTurn_data();
    void inTurn();
    void outOfTurn_data();
    void outOfTurn();
    void raced_data();
    void raced();
};

void tst_LaunchPlantedFiles::inTurn_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Planted>("kind");
    QTest::addColumn<QString>("upkeep"); // the status after the folder's upkeep

    // The folder otherwise holds the genuine module, up to date: a planted module name stood for
    // a file that must be fetched again, a planted lock for nothing.
    QTest::newRow("fix.exe a folder") << QStringLiteral("fix.exe") << Planted::Folder << updated;
    QTest::newRow("fix.exe a folder 20 deep")
            << QStringLiteral("fix.exe") << Planted::DeepFolder << updated;
    QTest::newRow("fix.exe a FIFO") << QStringLiteral("fix.exe") << Planted::Fifo << updated;
    QTest::newRow("fix.exe a link to /dev/zero")
            << QStringLiteral("fix.exe") << Planted::LinkToZero << updated;
    QTest::newRow("fix.exe a link to a genuine module")
            << QStringLiteral("fix.exe") << Planted::LinkToModule << updated;
    QTest::newRow("fix.exe of 257 MiB") << QStringLiteral("fix.exe") << Planted::Huge << updated;
    QTest::newRow("fix.exe.minisig a folder")
            << QStringLiteral("fix.exe.minisig") << Planted::Folder << updated;
    QTest::newRow("fix.exe.minisig a FIFO")
            << QStringLiteral("fix.exe.minisig") << Planted::Fifo << updated;
    QTest::newRow("fix.exe.minisig a link to /dev/zero")
            << QStringLiteral("fix.exe.minisig") << Planted::LinkToZero << updated;
    QTest::newRow("fixVersion a FIFO") << QStringLiteral("fixVersion") << Planted::Fifo << updated;
    QTest::newRow("fixVersion a link to /dev/zero")
            << QStringLiteral("fixVersion") << Planted::LinkToZero << updated;
    QTest::newRow("fix.exe.lock a folder")
            << QStringLiteral("fix.exe.lock") << Planted::Folder << upToDate;
    QTest::newRow("fix.exe.lock a FIFO")
            << QStringLiteral("fix.exe.lock") << Planted::Fifo << upToDate;
    QTest::newRow("fix.exe.lock a link to /dev/zero")
            << QStringLiteral("fix.exe.lock") << Planted::LinkToZero << upToDate;
    QTest::newRow("fix.exe.lock 1 MiB, no lock file")
            << QStringLiteral("fix.exe.lock") << Planted::Oversized << upToDate;
    // Looked at only when a lock left behind is taken over: here one from hours ago.
    QTest::newRow("fix.exe.lock.rmlock a FIFO")
            << QStringLiteral("fix.exe.lock.rmlock") << Planted::Fifo << upToDate;
}

// In its turn the launcher removes what is planted, says so, fetches the module when a file of
// it was planted over, and runs it; nothing makes it wait.
void tst_LaunchPlantedFiles::inTurn()
{
    QFETCH(QString, name);
    QFETCH(Planted, kind);
    QFETCH(QString, upkeep);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    QVERIFY(plant(bench, name, kind));
    const QString path = bench.moduleDir() + name;
    const QByteArray genuine = bench.moduleScript(1);
    if (name == QLatin1String("fix.exe.lock.rmlock"))
        QVERIFY(writeForeignLock(bench.moduleDir() + QStringLiteral("fix.exe.lock"),
                                 QDateTime::currentDateTime().addSecs(-3 * 3600)));

    const LaunchResult result = bench.run(15000);
    checkCleanExit(result);
    QCOMPARE(withoutProgress(result.statuses()),
             start + QStringList({upkeep, nothingFound, welcome}));
    QCOMPARE(readFile(bench.canaryPath()), QByteArray("0\n"));
    const QStringList lines = result.debugLines();
    QCOMPARE(linesStarting(lines, removedPrefix), QStringList(removedPrefix + debugForm(path)));
    QCOMPARE(linesStarting(lines, gaveUpPrefix), QStringList());
    // What stood for the module's files is the genuine one again; no lock is left.
    const QFileInfo now(path);
    if (upkeep == updated && name != QLatin1String("fixVersion")) {
        QVERIFY(now.isFile() && !now.isSymLink());
        QCOMPARE(readFile(bench.modulePath()), genuine);
        QCOMPARE(readFile(bench.signaturePath()), bench.signer.sign(genuine));
    } else {
        QVERIFY2(!now.exists() && !now.isSymLink(), qPrintable(path));
    }
    QCOMPARE(readFile(elsewhere(bench)), genuine);
    const QStringList aside = QDir(bench.moduleDir())
                                      .entryList({name + QStringLiteral(".removed-*")},
                                                 QDir::AllEntries | QDir::Hidden);
    QCOMPARE(aside.size(), kind == Planted::DeepFolder ? 1 : 0);
}

void tst_LaunchPlantedFiles::outOfTurn_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Planted>("kind");

    QTest::newRow("fix.exe a FIFO") << QStringLiteral("fix.exe") << Planted::Fifo;
    QTest::newRow("fix.exe a link to /dev/zero")
            << QStringLiteral("fix.exe") << Planted::LinkToZero;
    QTest::newRow("fix.exe a folder") << QStringLiteral("fix.exe") << Planted::Folder;
    QTest::newRow("fix.exe a link to a genuine module")
            << QStringLiteral("fix.exe") << Planted::LinkToModule;
    QTest::newRow("fix.exe.minisig a FIFO") << QStringLiteral("fix.exe.minisig") << Planted::Fifo;
    QTest::newRow("fix.exe.minisig a link to /dev/zero")
            << QStringLiteral("fix.exe.minisig") << Planted::LinkToZero;
}

// Another workstation keeps the folder busy: past the short wait the launcher goes on with what
// the folder holds. What is planted there is opened without blocking and refused, and left alone;
// the module is downloaded and run from memory instead.
void tst_LaunchPlantedFiles::outOfTurn()
{
    QFETCH(QString, name);
    QFETCH(Planted, kind);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.launcher.setEnv(QStringLiteral("MV_TURN_WAIT_MS"), QStringLiteral("1000"));
    QVERIFY(plant(bench, name, kind));
    const QString path = bench.moduleDir() + name;
    const QString lock = bench.moduleDir() + QStringLiteral("fix.exe.lock");
    QVERIFY(writeForeignLock(lock, QDateTime::currentDateTime()));
    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, &refresh,
                     [&] { writeForeignLock(lock, QDateTime::currentDateTime()); });
    refresh.start(300);

    const LaunchResult result = bench.run(15000);
    refresh.stop();
    checkCleanExit(result);
    QCOMPARE(withoutProgress(result.statuses()), start + QStringList({nothingFound, welcome}));
    QCOMPARE(readFile(bench.canaryPath()), QByteArray("0\n"));
    const QStringList lines = result.debugLines();
    QCOMPARE(linesStarting(lines, gaveUpPrefix).size(), 1);
    QCOMPARE(linesStarting(lines, removedPrefix), QStringList());
    QCOMPARE(linesStarting(lines, QStringLiteral("Каталог модуля занят, запускаю модуль из памяти"))
                     .size(),
             1);
    QCOMPARE(bench.files.requests().size(), 2);
    const QFileInfo now(path);
    QVERIFY2(now.exists() || now.isSymLink(), qPrintable(path));
    QVERIFY(!now.isFile() || now.isSymLink());
}

void tst_LaunchPlantedFiles::raced_data()
{
    QTest::addColumn<Race>("race");

    QTest::newRow("fix.exe a folder, swapped for a link to Documents while removed")
            << Race::FolderSwapped;
    QTest::newRow("fix.exe a folder, its subfolder swapped for a link to Documents")
            << Race::SubfolderSwapped;
    QTest::newRow("a link to the thesis as fix.exe, planted before the save")
            << Race::LinkBeforeModuleSave;
    QTest::newRow("a link to the thesis as fix.exe.minisig, planted before the save")
            << Race::LinkBeforeSignatureSave;
    QTest::newRow("fix.exe a hard link to the user's read-only thesis") << Race::HardLinkToReadOnly;
}

// A process racing the launcher's removal or its save puts a link to the user's own files where
// the launcher works: the launcher removes and saves relative to what it holds, a link goes as
// itself, and nothing of Documents is touched. The module is fetched and runs as always.
void tst_LaunchPlantedFiles::raced()
{
    QFETCH(Race, race);
    LaunchBench bench;
    QVERIFY(bench.isReady());
    bench.serveInfo(LaunchBench::infoReply(QStringLiteral("7")));
    const QByteArray genuine = bench.moduleScript(1);
    bench.serveModule(genuine);
    QVERIFY(writeDocuments(documents(bench), "document "));
    QVERIFY(writeFile(thesis(bench), "the thesis"));
    const bool planted = race == Race::FolderSwapped || race == Race::SubfolderSwapped;
    // A planted folder stands for a module up to date; otherwise an older one is replaced.
    QVERIFY(bench.installModule(genuine));
    QVERIFY(writeFile(bench.versionPath(), planted ? "7" : "6"));

    QString mode = QStringLiteral("savelink");
    QString target = bench.modulePath();
    switch (race) {
    case Race::FolderSwapped:
    case Race::SubfolderSwapped:
        mode = QStringLiteral("folderlink");
        QVERIFY(QFile::remove(bench.modulePath()));
        if (race == Race::SubfolderSwapped)
            target += QStringLiteral("/sub");
        QVERIFY(writeDocuments(target, "planted "));
        break;
    case Race::LinkBeforeModuleSave:
        break;
    case Race::LinkBeforeSignatureSave:
        target = bench.signaturePath();
        break;
    case Race::HardLinkToReadOnly:
        mode.clear();
        QVERIFY(QFile::remove(bench.modulePath()));
        QVERIFY(::link(QFile::encodeName(thesis(bench)).constData(),
                       QFile::encodeName(bench.modulePath()).constData())
                == 0);
        QVERIFY(::chmod(QFile::encodeName(thesis(bench)).constData(), 0444) == 0);
        break;
    }
    // The swap is made at the launcher's own call: the deletion it waits for (racehook.cpp).
    if (!mode.isEmpty())
        bench.launcher.swapAtCall(mode, target, planted ? documents(bench) : thesis(bench));

    const LaunchResult result = bench.run(15000);
    // The race took place: the launcher made the call and the swap followed it.
    if (!mode.isEmpty())
        QCOMPARE(bench.launcher.swapReport(), QByteArray("swapped\n"));
    // Documents whole, every file as it was; the thesis too.
    QCOMPARE(QDir(documents(bench)).entryList(QDir::Files, QDir::Name),
             QStringList(documentNames()) << QStringLiteral("thesis.odt"));
    for (const QString &name : documentNames())
        QCOMPARE(readFile(documents(bench) + u'/' + name), "document " + name.toLatin1());
    QCOMPARE(readFile(thesis(bench)), QByteArray("the thesis"));
    checkCleanExit(result);
    QCOMPARE(withoutProgress(result.statuses()),
             start + QStringList({updated, nothingFound, welcome}));
    QCOMPARE(readFile(bench.canaryPath()), QByteArray("0\n"));
    // The module's names hold the module and its signature, as files of their own.
    for (const QString &path : {bench.modulePath(), bench.signaturePath()}) {
        const QFileInfo now(path);
        QVERIFY2(now.isFile() && !now.isSymLink(), qPrintable(path));
    }
    QCOMPARE(readFile(bench.modulePath()), genuine);
    QCOMPARE(readFile(bench.signaturePath()), bench.signer.sign(genuine));
    QCOMPARE(linesStarting(result.debugLines(), QStringLiteral("Не удалось удалить ")),
             QStringList());
}

QTEST_GUILESS_MAIN(tst_LaunchPlantedFiles)
#include "tst_launchplantedfiles.moc"
