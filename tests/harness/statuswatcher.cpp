#include "statuswatcher.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QLabel>
#include <QThread>

StatusWatcher::StatusWatcher(std::function<QLabel *()> find, QObject *parent)
    : QObject(parent)
    , find(std::move(find))
{
    QCoreApplication::instance()->installEventFilter(this);
    poll();
}

void StatusWatcher::poll()
{
    if (polling || QThread::currentThread() != thread())
        return;
    polling = true;
    // The driver makes its watcher while the application object is still being built, before
    // the event dispatcher exists.
    if (!dispatcher && (dispatcher = QAbstractEventDispatcher::instance()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &StatusWatcher::poll);
    if (!label)
        label = find();
    if (label && label->text() != last) {
        last = label->text();
        emit changed(last);
    }
    polling = false;
}

bool StatusWatcher::eventFilter(QObject *watched, QEvent *event)
{
    poll();
    return QObject::eventFilter(watched, event);
}
