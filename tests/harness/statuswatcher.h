#ifndef STATUSWATCHER_H
#define STATUSWATCHER_H

#include <QObject>
#include <QPointer>

#include <functional>

QT_BEGIN_NAMESPACE
class QAbstractEventDispatcher;
class QLabel;
QT_END_NAMESPACE

// Follows the text of a status label from outside the product. QLabel::setText raises no
// signal, and its accessibility notification reaches an update handler only while the
// platform's accessibility bridge is active, which only private API can switch on (the offscreen
// and xcb platforms both keep it off). So the label is read whenever the GUI thread handles an
// event or is about to block, and whenever poll() is called (the driver calls it before it
// records a log line). Every status text the launcher shows stays up across at least one of these;
// a text replaced before the next event would be missed.
class StatusWatcher : public QObject
{
    Q_OBJECT

public:
    // find is asked for the label until it returns one.
    explicit StatusWatcher(std::function<QLabel *()> find, QObject *parent = nullptr);

    void poll();
    QString text() const { return last; }

signals:
    void changed(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<QLabel *()> find;
    QPointer<QAbstractEventDispatcher> dispatcher;
    QPointer<QLabel> label;
    QString last;
    bool polling = false;
};

#endif // STATUSWATCHER_H
