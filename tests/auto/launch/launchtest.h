#ifndef LAUNCHTEST_H
#define LAUNCHTEST_H

// What the end-to-end tests expect of every run, shared by their tables.

#include "launchbench.h"
#include "logcapture.h"

#include <QDateTime>
#include <QHostInfo>
#include <QJsonDocument>
#include <QMessageBox>
#include <QtTest>

namespace launchtest {

inline const QString serverErrorBox
        = QStringLiteral("Ошибка сервера|Произошла ошибка сервера, приложение будет закрыто");
inline const QString welcome
        = QStringLiteral("Добро пожаловать в хранилище, данное окно закроется автоматический");

inline QString infoUrl(const QString &host, const QString &id = LaunchBench::storageId())
{
    return QStringLiteral("http://") + host + QString::fromLatin1(LaunchBench::infoTarget(id));
}

inline QString fileUrl(const QString &host, const QByteArray &target)
{
    return QStringLiteral("http://") + host + QString::fromLatin1(target);
}

// The run's first lines: the start, the query and the reply body, logged twice.
inline QStringList queryLines(const QString &url, const QByteArray &body)
{
    return {QStringLiteral("Запуск"), QStringLiteral("Запрос ") + debugForm(url),
            QStringLiteral("Ответ  ") + debugForm(body), debugForm(body)};
}

// The five lines of a usable reply.
inline QStringList infoLines(const QByteArray &body)
{
    const QJsonObject info = QJsonDocument::fromJson(body).object();
    const auto line = [&](const char *phrase, const char *key) {
        return QString::fromUtf8(phrase) + QLatin1Char(' ')
               + debugForm(info.value(QLatin1String(key)).toString());
    };
    return {line("Версия программы на сервере", "mainVersion"),
            line("Версия модуля проверки на ошибки на сервере", "fixVersion"),
            line("Версия исполнителя на сервере", "actionVersion"),
            line("Тех сообщение", "message"), line("Инфо о новой версии", "mainVersionText")};
}

// The lines from the first one that starts with prefix on, or none.
inline QStringList linesFrom(const QStringList &lines, const QString &prefix)
{
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i).startsWith(prefix))
            return lines.mid(i);
    }
    return QStringList();
}

// The lines that start with prefix, in order.
inline QStringList linesStarting(const QStringList &lines, const QString &prefix)
{
    QStringList found;
    for (const QString &line : lines) {
        if (line.startsWith(prefix))
            found.append(line);
    }
    return found;
}

// The lock file a launcher on another workstation leaves, last written at modified.
inline bool writeForeignLock(const QString &path, const QDateTime &modified)
{
    QFile lock(path);
    return lock.open(QIODevice::WriteOnly)
           && lock.write("4242\nmarbleVaultDriver\nother-workstation-"
                         + QHostInfo::localHostName().toUtf8()
                         + "\n0123456789abcdef0123456789abcdef\n"
                           "01234567-89ab-cdef-0123-456789abcdef\n")
                      > 0
           && lock.flush() && lock.setFileTime(modified, QFileDevice::FileModificationTime);
}

// The index of the first event of that kind with that text, or -1.
inline int eventIndex(const LaunchResult &result, const QString &kind, const QString &text)
{
    for (int i = 0; i < result.events.size(); ++i) {
        const QJsonObject &event = result.events.at(i);
        if (event.value(QLatin1String("kind")).toString() == kind
            && event.value(QLatin1String("text")).toString() == text)
            return i;
    }
    return -1;
}

inline QStringList withoutProgress(const QStringList &statuses)
{
    QStringList result;
    for (const QString &status : statuses) {
        if (!status.startsWith(QStringLiteral("Загружаю ")))
            result.append(status);
    }
    return result;
}

// Every box is a modal warning with the single button OK, over the window, that shows its text
// as plain text, and the run waits for it: nothing of the run happens between its showing and
// its closing.
inline void checkBoxes(const LaunchResult &result)
{
    for (int i = 0; i < result.events.size(); ++i) {
        const QJsonObject &box = result.events.at(i);
        if (box.value(QLatin1String("kind")).toString() != QLatin1String("box"))
            continue;
        const QString title = box.value(QLatin1String("title")).toString();
        QCOMPARE(box.value(QLatin1String("icon")).toInt(), int(QMessageBox::Warning));
        QCOMPARE(box.value(QLatin1String("buttons")).toInt(), int(QMessageBox::Ok));
        QCOMPARE(box.value(QLatin1String("parent")).toString(), QStringLiteral("Widget"));
        QVERIFY(box.value(QLatin1String("modal")).toBool());
        QCOMPARE(box.value(QLatin1String("textFormat")).toInt(), int(Qt::PlainText));
        int next = i + 1;
        while (next < result.events.size()
               && result.events.at(next).value(QLatin1String("type")).toString()
                          == QLatin1String("warning"))
            ++next;
        QVERIFY2(next < result.events.size()
                         && result.events.at(next).value(QLatin1String("kind")).toString()
                                    == QLatin1String("boxClosed"),
                 qPrintable(QStringLiteral("the run went on under the box ") + title));
    }
}

// The run ended by itself through exit() with status 0.
inline void checkCleanExit(const LaunchResult &result)
{
    QVERIFY2(result.finished, qPrintable(result.stderrLines.join(QLatin1Char('\n'))));
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QCOMPARE(result.exitCode, 0);
    QVERIFY(!result.events.isEmpty());
    QCOMPARE(result.events.constLast().value(QLatin1String("kind")).toString(),
             QStringLiteral("exit"));
    // The driver's record of the log is what stderr got.
    QStringList logged;
    for (const QJsonObject &event : result.eventsOf(QStringLiteral("log")))
        logged += event.value(QLatin1String("text")).toString().split(QLatin1Char('\n'));
    QCOMPARE(result.stderrLines, logged);
}

// The server-error exit: the query and its reply logged (a dropped one with a line that says
// why), then the box, and nothing else of the run.
inline void checkServerErrorExit(const LaunchBench &bench, const LaunchResult &result,
                                 const QString &url, const QByteArray &logged, bool dropped)
{
    checkCleanExit(result);
    QStringList lines = result.debugLines();
    if (dropped) {
        QVERIFY(lines.size() > 2);
        QVERIFY2(lines.at(2).startsWith(QStringLiteral("Ответ сервера отброшен: ")),
                 qPrintable(lines.at(2)));
        lines.removeAt(2);
    }
    QCOMPARE(lines, queryLines(url, logged));
    QCOMPARE(result.boxes(), QStringList(serverErrorBox));
    checkBoxes(result);
    QCOMPARE(result.statuses(), QStringList({QStringLiteral("Загрузка..."),
                                             QStringLiteral("Проверяю обновления...")}));
    QVERIFY(bench.files.requests().isEmpty());
    // No module folder: the run ended before it.
    QVERIFY(!QFileInfo::exists(bench.launcher.dataHome() + QStringLiteral("/marblVault")));
}

} // namespace launchtest

#endif // LAUNCHTEST_H
