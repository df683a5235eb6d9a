#include "servercontroller.h"

#include "settings.h"
#include "widget.h"

#include <QDebug>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

namespace {

// How much of a reply Qt may buffer before the launcher has taken it.
constexpr qint64 readBufferSize = 256 * 1024;

// Waits for a reply in a nested event loop and collects its body as it arrives. The wait ends
// when the reply finishes, when it has run for timeout ms, or as soon as the body, or the length
// the server announces, passes maxSize; then the reply is aborted. Returns an empty text when the
// whole body arrived, else why it did not.
QString collectReply(QNetworkReply *reply, QByteArray *body, qint64 maxSize, int timeout)
{
    QString failure;
    const auto fail = [&](const QString &why) {
        if (failure.isEmpty())
            failure = why;
        reply->abort();
    };
    const auto checkLength = [&] {
        bool known = false;
        const qint64 announced
                = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && announced > maxSize)
            fail(QStringLiteral("announced length %1 is over the limit of %2 bytes")
                         .arg(announced)
                         .arg(maxSize));
        else if (known && body->isEmpty())
            body->reserve(int(announced));
    };
    const auto take = [&] {
        if (body->size() + reply->bytesAvailable() > maxSize)
            fail(QStringLiteral("body is over the limit of %1 bytes").arg(maxSize));
        else
            body->append(reply->readAll());
    };

    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, checkLength);
    QObject::connect(reply, &QIODevice::readyRead, &loop, take);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&deadline, &QTimer::timeout, &loop,
                     [&] { fail(QStringLiteral("no complete answer within %1 ms").arg(timeout)); });
    deadline.start(timeout);
    loop.exec();

    // Only the idle bound (setTransferTimeout) aborts a reply without saying why here.
    if (failure.isEmpty() && reply->error() == QNetworkReply::OperationCanceledError)
        failure = QStringLiteral("no data for %1 ms").arg(transferIdleTimeout);
    if (failure.isEmpty())
        take();
    return failure;
}

} // namespace

serverController::serverController(Widget *widget)
    : QObject(nullptr)
    , manager(new QNetworkAccessManager)
    , widget(widget)
{ }

QNetworkReply *serverController::get(const QString &url)
{
    qDebug() << "Запрос" << url;
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setTransferTimeout(transferIdleTimeout);
    QNetworkReply *reply = manager->get(request);
    reply->setReadBufferSize(readBufferSize);
    return reply;
}

// The servers keep a connection open for a next request that may not come for minutes (a box
// waits for its OK), and each one that stays open holds a worker of the server: with a whole
// school starting at 8:00 they would run out. So every exchange ends with its connection closed.
void serverController::release(QNetworkReply *reply)
{
    reply->deleteLater();
    manager->clearConnectionCache();
}

// Asks the information script for action and returns the whole reply body. A body that does not
// arrive whole within the bounds, or is longer than maxSize, is dropped, so that the caller sees
// an empty answer.
QByteArray serverController::sendRequest(const QString &action, qint64 maxSize)
{
    QNetworkReply *reply = get(QStringLiteral("http://") + infoServerHost
                               + QStringLiteral("/marbleVault/index.php?id=") + storageId
                               + QStringLiteral("&action=") + action);
    QByteArray body;
    const QString failure = collectReply(reply, &body, maxSize, queryTimeout);
    release(reply);
    if (!failure.isEmpty()) {
        qDebug() << "Ответ сервера отброшен:" << failure;
        body.clear();
    }
    qDebug() << "Ответ " << body;
    return body;
}

// Downloads url, showing the progress on the status line. *body is the file only when it came
// whole, by a successful transfer (the return value); else it is empty. It is the caller's to
// check and save.
bool serverController::downloadFile(const QString &url, QByteArray *body)
{
    QNetworkReply *reply = get(url);
    connect(reply, SIGNAL(downloadProgress(qint64, qint64)), this,
            SLOT(updateProgress(qint64, qint64)));

    body->clear();
    QString failure = collectReply(reply, body, maxFileSize, downloadTimeout);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    bool known = false;
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (failure.isEmpty() && reply->error() != QNetworkReply::NoError)
        failure = reply->errorString();
    if (failure.isEmpty() && (status < 200 || status > 299))
        failure = QStringLiteral("HTTP status %1").arg(status);
    if (failure.isEmpty() && known && body->size() != announced)
        failure = QStringLiteral("%1 of %2 bytes received").arg(body->size()).arg(announced);
    release(reply);

    if (!failure.isEmpty()) {
        qDebug() << "Ошибка загрузки" << url << failure;
        body->clear();
        return false;
    }
    qDebug() << "Файл загружен";
    return true;
}

void serverController::updateProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    widget->setStatus(QStringLiteral("Загружаю ") + QString::number(bytesReceived)
                      + QStringLiteral(" из ") + QString::number(bytesTotal)
                      + QStringLiteral(" байт"));
}
