#ifndef LOGCAPTURE_H
#define LOGCAPTURE_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// Collects the qDebug lines written while it exists and passes every other message on to the
// handler installed before it. One at a time.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    QStringList debugLines() const;
    void clear();

private:
    Q_DISABLE_COPY(LogCapture)
};

// The text that `qDebug() << value` writes for one item: the expected form of a log line's part.
QString debugForm(const QString &value);
QString debugForm(const QByteArray &value);

#endif // LOGCAPTURE_H
