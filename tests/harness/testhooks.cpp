// Linked into marbleVaultDriver beside the product's own main(): records what a run shows and
// closes its message boxes, through Qt's own hooks only. Each event is one JSON line appended to
// the file named by MV_EVENTS, in the order it happened:
//   {"kind":"log","type":"debug"|"warning"|...,"text":...}  every message, as stderr gets it
//   {"kind":"status","text":...}                           each new text of the status line
//   {"kind":"box","title","text","icon","buttons","parent","modal","textFormat"}, then
//                                 {"kind":"boxClosed"}; textFormat is the box label's
//                                 Qt::TextFormat, how it lays out the text
//   {"kind":"window",...} when the window is shown, {"kind":"opacity","value"} as it fades in
//   {"kind":"fit","label","text","fits","needed","room"}  each label's text as the window is
//                                 shown, and each new status: whether it fits its label
//   {"kind":"exit"} when the process ends through exit()
// Every event carries "t", milliseconds since the application object was made. A box is closed
// by clicking its OK button MV_BOX_DELAY_MS (default 0) after it is shown.
#include "statuswatcher.h"
#include "widget.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QMutex>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <cstdlib>

namespace {

QElapsedTimer clock;
QFile *eventsFile = nullptr;
QMutex eventsLock;
QtMessageHandler previousHandler = nullptr;
QPointer<StatusWatcher> watcher;
int boxDelay = 0;
thread_local bool handlingMessage = false;

void record(QJsonObject event)
{
    if (!eventsFile)
        return;
    event.insert(QStringLiteral("t"), clock.elapsed());
    const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n';
    QMutexLocker locker(&eventsLock);
    eventsFile->write(line);
}

// A status shown before a log line is recorded before it.
void pollStatus()
{
    if (watcher)
        watcher->poll();
}

QString typeName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("debug");
    case QtInfoMsg:
        return QStringLiteral("info");
    case QtWarningMsg:
        return QStringLiteral("warning");
    case QtCriticalMsg:
        return QStringLiteral("critical");
    case QtFatalMsg:
        return QStringLiteral("fatal");
    }
    return QString();
}

void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!handlingMessage) {
        handlingMessage = true;
        pollStatus();
        record({{QStringLiteral("kind"), QStringLiteral("log")},
                {QStringLiteral("type"), typeName(type)},
                {QStringLiteral("text"), message}});
        handlingMessage = false;
    }
    previousHandler(type, context, message);
}

// Whether a label's text fits its box: the rectangle the text takes when laid out as the label
// lays it out (its font, alignment and word wrap, within its contents) against that box.
void recordFit(const QLabel *label)
{
    const QRect room = label->contentsRect();
    const int flags = int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
    const QRect needed = label->fontMetrics().boundingRect(room, flags, label->text());
    const auto rect = [](const QRect &r) {
        return QJsonArray({r.x(), r.y(), r.width(), r.height()});
    };
    record({{QStringLiteral("kind"), QStringLiteral("fit")},
            {QStringLiteral("label"), label->objectName()},
            {QStringLiteral("text"), label->text()},
            {QStringLiteral("fits"), room.contains(needed)},
            {QStringLiteral("needed"), rect(needed)},
            {QStringLiteral("room"), rect(room)}});
}

QLabel *findStatusLabel()
{
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (qobject_cast<Widget *>(window))
            return window->findChild<QLabel *>(QStringLiteral("label_2"));
    }
    return nullptr;
}

class RunRecorder : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto *box = qobject_cast<QMessageBox *>(watched))
                boxShown(box);
            else if (auto *window = qobject_cast<Widget *>(watched))
                windowShown(window);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void boxShown(QMessageBox *box)
    {
        pollStatus();
        QWidget *parent = box->parentWidget();
        const auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
        record({{QStringLiteral("kind"), QStringLiteral("box")},
                {QStringLiteral("title"), box->windowTitle()},
                {QStringLiteral("text"), box->text()},
                {QStringLiteral("icon"), int(box->icon())},
                {QStringLiteral("buttons"), int(box->standardButtons())},
                {QStringLiteral("parent"),
                 parent ? QString::fromLatin1(parent->metaObject()->className()) : QString()},
                {QStringLiteral("modal"), box->isModal()},
                {QStringLiteral("textFormat"), label ? int(label->textFormat()) : -1}});
        QPointer<QMessageBox> guard(box);
        QTimer::singleShot(boxDelay, box, [guard] {
            record({{QStringLiteral("kind"), QStringLiteral("boxClosed")},
                    {QStringLiteral("title"), guard->windowTitle()}});
            if (QAbstractButton *ok = guard->button(QMessageBox::Ok))
                ok->click();
            else
                guard->done(QMessageBox::NoButton);
        });
    }

    // The logo label's picture: its size in device pixels and its device pixel ratio.
    static QJsonObject logo(Widget *window)
    {
        const auto *label = window->findChild<QLabel *>(QStringLiteral("label"));
        const QPixmap pixmap = label ? label->pixmap(Qt::ReturnByValue) : QPixmap();
        return {{QStringLiteral("width"), pixmap.width()},
                {QStringLiteral("height"), pixmap.height()},
                {QStringLiteral("devicePixelRatio"), pixmap.devicePixelRatioF()}};
    }

    void windowShown(Widget *window)
    {
        record({{QStringLiteral("kind"), QStringLiteral("window")},
                {QStringLiteral("title"), window->windowTitle()},
                {QStringLiteral("frameless"),
                 window->windowFlags().testFlag(Qt::FramelessWindowHint)},
                {QStringLiteral("masked"), !window->mask().isEmpty()},
                {QStringLiteral("width"), window->width()},
                {QStringLiteral("height"), window->height()},
                {QStringLiteral("opacity"), window->windowOpacity()},
                {QStringLiteral("winId"), QString::number(window->winId())},
                {QStringLiteral("devicePixelRatio"), window->devicePixelRatioF()},
                {QStringLiteral("logo"), logo(window)}});
        for (const char *name : {"label_2", "label_3", "label_4"}) {
            if (auto *label = window->findChild<QLabel *>(QLatin1String(name)))
                recordFit(label);
        }
        if (QWindow *handle = window->windowHandle()) {
            connect(handle, &QWindow::opacityChanged, this, [](qreal opacity) {
                record({{QStringLiteral("kind"), QStringLiteral("opacity")},
                        {QStringLiteral("value"), opacity}});
            });
        }
    }
};

void atExit()
{
    pollStatus();
    record({{QStringLiteral("kind"), QStringLiteral("exit")}});
}

// Runs while QApplication is being constructed, before main() makes the window.
void installHooks()
{
    clock.start();
    boxDelay = qEnvironmentVariableIntValue("MV_BOX_DELAY_MS");
    const QString path = qEnvironmentVariable("MV_EVENTS");
    if (!path.isEmpty()) {
        eventsFile = new QFile(path);
        if (!eventsFile->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
            delete eventsFile;
            eventsFile = nullptr;
        }
    }
    previousHandler = qInstallMessageHandler(handleMessage);
    qApp->installEventFilter(new RunRecorder(qApp));
    watcher = new StatusWatcher(findStatusLabel, qApp);
    QObject::connect(watcher, &StatusWatcher::changed, [](const QString &text) {
        record({{QStringLiteral("kind"), QStringLiteral("status")}, {QStringLiteral("text"), text}});
        if (QLabel *label = findStatusLabel())
            recordFit(label);
    });
    std::atexit(atExit);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installHooks)
