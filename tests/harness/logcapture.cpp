#include "logcapture.h"

#include <QDebug>
#include <QMutex>

namespace {

QMutex lock;
QStringList captured;
QtMessageHandler previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg) {
        previous(type, context, message);
        return;
    }
    QMutexLocker locker(&lock);
    captured.append(message);
}

template<typename T>
QString form(const T &value)
{
    QString text;
    QDebug(&text).nospace() << value;
    return text;
}

} // namespace

LogCapture::LogCapture()
{
    clear();
    previous = qInstallMessageHandler(capture);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previous);
}

QStringList LogCapture::debugLines() const
{
    QMutexLocker locker(&lock);
    return captured;
}

void LogCapture::clear()
{
    QMutexLocker locker(&lock);
    captured.clear();
}

QString debugForm(const QString &value)
{
    return form(value);
}

QString debugForm(const QByteArray &value)
{
    return form(value);
}
