#ifndef SERVERCONTROLLER_H
#define SERVERCONTROLLER_H

#include <QObject>

QT_BEGIN_NAMESPACE
class QNetworkAccessManager;
class QNetworkReply;
QT_END_NAMESPACE
class Widget;

// The launcher's one client of the information and file servers. Every operation waits for its
// reply in a nested event loop, so the window keeps painting.
class serverController : public QObject
{
    Q_OBJECT

public:
    // Bodies larger than these are abandoned.
    static constexpr qint64 maxReplySize = 1024 * 1024;
    static constexpr qint64 maxFileSize = 256 * 1024 * 1024;

    explicit serverController(Widget *widget);

    QByteArray sendRequest(const QString &action, qint64 maxSize = maxReplySize);
    bool downloadFile(const QString &url, QByteArray *body);

private slots:
    void updateProgress(qint64 bytesReceived, qint64 bytesTotal);

private:
    QNetworkReply *get(const QString &url);
    void release(QNetworkReply *reply);

    QNetworkAccessManager *manager;
    Widget *widget;
};

#endif // SERVERCONTROLLER_H
