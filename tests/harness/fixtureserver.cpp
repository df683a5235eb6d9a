#include "fixtureserver.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// An endless answer stops here, whatever the client does.
constexpr qint64 endlessLimit = qint64(1) << 30;
// How much an endless answer keeps queued ahead of the socket.
constexpr qint64 endlessQueue = 256 * 1024;
constexpr int chunkSize = 64 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

QByteArray chunk(const QByteArray &data)
{
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

enum class SocketUse {
    Listen, // QTcpServer takes it over
    ListenInChild, // inherited by the program started again (restartWithInfoSocket)
    HoldPort // keeps the port of a closed server (FixtureServer::close)
};

// A TCP socket bound to 127.0.0.1:port (0: a free port the system picks), or -1. A socket on a
// port the system picked lets the port be bound once more beside it (SO_REUSEPORT), so that a
// closed server can take its port over from the listening socket before it stops listening; the
// system never picks a port in use for anybody else's port 0. A socket on a port asked for by
// number does not, so that two servers asking for the same port do not share it. A listening
// socket, as QTcpServer's, can also be bound again while old connections linger (SO_REUSEADDR);
// the socket that holds a port must not allow that, or a plain server could bind the port.
int boundSocket(quint16 port, SocketUse use)
{
    const int descriptor = ::socket(
            AF_INET, use == SocketUse::ListenInChild ? SOCK_STREAM : SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const int on = 1;
    if (descriptor < 0
        || (use != SocketUse::HoldPort
            && ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        || ((port == 0 || use == SocketUse::HoldPort)
            && ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        || ::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || (use != SocketUse::HoldPort && ::listen(descriptor, 50) != 0)) {
        if (descriptor >= 0)
            ::close(descriptor);
        return -1;
    }
    return descriptor;
}

quint16 portOf(int descriptor)
{
    sockaddr_in address = {};
    socklen_t length = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

} // namespace

FixtureResponse FixtureResponse::ok(const QByteArray &body, bool chunked)
{
    FixtureResponse response;
    response.body = body;
    response.chunked = chunked;
    return response;
}

FixtureResponse FixtureResponse::keptAlive(const QByteArray &body)
{
    FixtureResponse response = ok(body);
    response.keepAlive = true;
    return response;
}

FixtureResponse FixtureResponse::error(int status, const QByteArray &body)
{
    FixtureResponse response;
    response.status = status;
    response.body = body;
    return response;
}

FixtureResponse FixtureResponse::redirect(const QByteArray &location, int status,
                                          const QByteArray &body)
{
    FixtureResponse response;
    response.mode = Redirect;
    response.status = status;
    response.location = location;
    response.body = body;
    return response;
}

FixtureResponse FixtureResponse::drip(const QByteArray &body, int bytes, int ms, bool chunked)
{
    FixtureResponse response = ok(body, chunked);
    response.mode = Drip;
    response.dripBytes = bytes;
    response.dripMs = ms;
    return response;
}

FixtureResponse FixtureResponse::stall(qint64 announcedLength)
{
    FixtureResponse response;
    response.mode = Stall;
    response.body = QByteArray(64, 'x');
    response.contentLength = announcedLength;
    return response;
}

FixtureResponse FixtureResponse::closeEarly(const QByteArray &body, qint64 partBytes)
{
    FixtureResponse response = ok(body);
    response.mode = CloseEarly;
    response.partBytes = partBytes;
    return response;
}

FixtureResponse FixtureResponse::endless(qint64 announcedLength)
{
    FixtureResponse response;
    response.mode = Endless;
    response.chunked = announcedLength < 0;
    response.contentLength = announcedLength;
    return response;
}

FixtureResponse FixtureResponse::silent()
{
    FixtureResponse response;
    response.mode = NeverAnswer;
    return response;
}

QByteArray FixtureRequest::header(const QByteArray &name) const
{
    for (const auto &field : headers) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return field.second;
    }
    return QByteArray();
}

// One accepted connection: reads one request, then answers it as scripted and closes, or,
// after an answer that keeps the connection alive, waits for the next request on it.
class FixtureConnection : public QObject
{
    Q_OBJECT

public:
    FixtureConnection(QTcpSocket *socket, FixtureServer *server);

private:
    void read();
    void schedule();
    void answer();
    void sendBody();
    void feedEndless();
    void finish();
    bool keepsAlive() const
    {
        return response.keepAlive
               && (response.mode == FixtureResponse::Normal
                   || response.mode == FixtureResponse::Redirect);
    }
    // The log entry of this request; a scratch one once the test has cleared the log.
    FixtureRequest &request()
    {
        return index < server->seen.size() ? server->seen[index] : scratch;
    }

    FixtureServer *server;
    QTcpSocket *socket;
    QByteArray buffer;
    int index = -1;
    FixtureResponse response;
    QTimer *timer = nullptr;
    qint64 bodySent = 0;
    bool chunked = false;
    qint64 announced = -1;
    bool waitingForNext = false; // a kept-alive answer has gone out
    FixtureRequest scratch;
};

FixtureConnection::FixtureConnection(QTcpSocket *socket, FixtureServer *server)
    : QObject(server)
    , server(server)
    , socket(socket)
{
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &FixtureConnection::read);
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    connect(socket, &QTcpSocket::bytesWritten, this, [this](qint64 bytes) {
        if (index >= 0)
            request().bytesSent += bytes;
        if (response.mode == FixtureResponse::Endless && index >= 0)
            feedEndless();
    });
    read();
}

void FixtureConnection::read()
{
    if (index >= 0 && !waitingForNext) {
        socket->readAll(); // one request at a time; anything sent meanwhile is ignored
        return;
    }
    buffer += socket->readAll();
    const int headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;

    FixtureRequest seen;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    seen.method = requestLine.value(0);
    seen.target = requestLine.value(1);
    seen.version = requestLine.value(2);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            seen.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    const qint64 bodyLength = seen.header("Content-Length").toLongLong();
    if (buffer.size() - headEnd - 4 < bodyLength)
        return;
    seen.body = buffer.mid(headEnd + 4, int(bodyLength));
    buffer.clear();

    server->seen.append(seen);
    index = server->seen.size() - 1;
    waitingForNext = false;
    bodySent = 0;
    response = server->responseFor(seen.target);
    emit server->requestSeen(index);

    if (response.mode == FixtureResponse::NeverAnswer)
        return;
    if (response.held && !server->heldReleased) {
        connect(server, &FixtureServer::released, this, &FixtureConnection::schedule,
                Qt::UniqueConnection);
        return;
    }
    schedule();
}

void FixtureConnection::schedule()
{
    if (response.delayMs > 0)
        QTimer::singleShot(response.delayMs, this, &FixtureConnection::answer);
    else
        answer();
}

void FixtureConnection::answer()
{
    using Mode = FixtureResponse::Mode;
    chunked = response.chunked
              && (response.mode == Mode::Normal || response.mode == Mode::Drip
                  || response.mode == Mode::Endless);
    announced = response.contentLength >= 0 ? response.contentLength : response.body.size();

    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
                      + reasonPhrase(response.status) + "\r\n";
    if (chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head += "Content-Length: " + QByteArray::number(announced) + "\r\n";
    if (response.mode == Mode::Redirect)
        head += "Location: " + response.location + "\r\n";
    for (const auto &field : response.headers)
        head += field.first + ": " + field.second + "\r\n";
    if (!keepsAlive())
        head += "Connection: close\r\n";
    socket->write(head + "\r\n");
    sendBody();
}

void FixtureConnection::sendBody()
{
    using Mode = FixtureResponse::Mode;
    const QByteArray &body = response.body;
    const qint64 part = response.partBytes >= 0 ? response.partBytes : body.size() / 2;
    switch (response.mode) {
    case Mode::Normal:
    case Mode::Redirect:
        if (chunked) {
            for (int at = 0; at < body.size(); at += chunkSize)
                socket->write(chunk(body.mid(at, chunkSize)));
            socket->write("0\r\n\r\n");
        } else {
            socket->write(body);
        }
        finish();
        break;
    case Mode::Stall:
        socket->write(body.left(int(part)));
        break;
    case Mode::CloseEarly:
        socket->write(body.left(int(part)));
        finish();
        break;
    case Mode::Drip:
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] {
            if (bodySent >= response.body.size()) {
                timer->stop();
                if (chunked)
                    socket->write("0\r\n\r\n");
                finish();
                return;
            }
            const QByteArray piece = response.body.mid(int(bodySent), response.dripBytes);
            socket->write(chunked ? chunk(piece) : piece);
            bodySent += piece.size();
        });
        timer->start(response.dripMs);
        break;
    case Mode::Endless:
        feedEndless();
        break;
    case Mode::NeverAnswer:
        break;
    }
}

void FixtureConnection::feedEndless()
{
    const QByteArray filler = response.body.isEmpty() ? QByteArray(chunkSize, 'x') : response.body;
    const qint64 limit = chunked ? endlessLimit : qMin(announced, endlessLimit);
    while (socket->state() == QAbstractSocket::ConnectedState
           && socket->bytesToWrite() < endlessQueue && bodySent < limit) {
        const QByteArray data = filler.left(int(qMin<qint64>(filler.size(), limit - bodySent)));
        socket->write(chunked ? chunk(data) : data);
        bodySent += data.size();
    }
    if (bodySent >= limit && socket->bytesToWrite() == 0)
        finish();
}

void FixtureConnection::finish()
{
    if (keepsAlive()) {
        waitingForNext = true;
        return;
    }
    // Closes once everything queued has gone out.
    socket->disconnectFromHost();
}

FixtureServer::FixtureServer(QObject *parent)
    : QObject(parent)
    , server(new QTcpServer(this))
{
    connect(server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = server->nextPendingConnection())
            new FixtureConnection(socket, this);
    });
}

FixtureServer::~FixtureServer()
{
    close();
    releasePort();
}

bool FixtureServer::listen(quint16 port)
{
    // A closed server gives up the port it holds to listen on it again.
    if (port != 0 && heldPort >= 0 && portOf(heldPort) == port)
        releasePort();
    const int descriptor = boundSocket(port, SocketUse::Listen);
    bindError = descriptor < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QString();
    return adoptSocket(descriptor);
}

bool FixtureServer::adoptSocket(qintptr descriptor)
{
    if (descriptor < 0 || !server->setSocketDescriptor(descriptor))
        return false;
    releasePort();
    return true;
}

// A server that is down must stay down for the whole test: were its port free, another test
// running beside this one could be given it, and a launcher meant to find nobody there would
// talk to that test's server instead (which then sees a request it never expected). So the
// port stays bound, to a socket that does not listen: connections to it are refused.
void FixtureServer::close()
{
    if (server->isListening()) {
        const quint16 port = server->serverPort();
        heldPort = boundSocket(port, SocketUse::HoldPort);
        server->close();
        // A port asked for by number cannot be bound beside its listening socket.
        if (heldPort < 0)
            heldPort = boundSocket(port, SocketUse::HoldPort);
    }
    const auto connections
            = findChildren<FixtureConnection *>(QString(), Qt::FindDirectChildrenOnly);
    for (FixtureConnection *connection : connections)
        delete connection;
}

void FixtureServer::releasePort()
{
    if (heldPort >= 0)
        ::close(heldPort);
    heldPort = -1;
}

bool FixtureServer::isListening() const
{
    return server->isListening();
}

QString FixtureServer::errorString() const
{
    return bindError.isEmpty() ? server->errorString() : bindError;
}

quint16 FixtureServer::port() const
{
    return heldPort >= 0 ? portOf(heldPort) : server->serverPort();
}

QString FixtureServer::hostAndPort() const
{
    return QStringLiteral("127.0.0.1:") + QString::number(port());
}

QString FixtureServer::url(const QByteArray &target) const
{
    return QStringLiteral("http://") + hostAndPort() + QString::fromLatin1(target);
}

void FixtureServer::serve(const QByteArray &target, const FixtureResponse &response)
{
    responses.insert(target, response);
}

void FixtureServer::clearResponses()
{
    responses.clear();
}

QList<QByteArray> FixtureServer::targets() const
{
    QList<QByteArray> result;
    for (const FixtureRequest &request : seen)
        result.append(request.target);
    return result;
}

void FixtureServer::release()
{
    if (heldReleased)
        return;
    heldReleased = true;
    emit released();
}

int FixtureServer::openConnections() const
{
    return findChildren<FixtureConnection *>(QString(), Qt::FindDirectChildrenOnly).size();
}

FixtureResponse FixtureServer::responseFor(const QByteArray &target) const
{
    if (responses.contains(target))
        return responses.value(target);
    const int query = target.indexOf('?');
    if (query >= 0 && responses.contains(target.left(query)))
        return responses.value(target.left(query));
    return FixtureResponse::error(404);
}

namespace {
const char infoSocketVariable[] = "MV_INFO_SOCKET";
}

void restartWithInfoSocket(char *argv[])
{
    if (qEnvironmentVariableIsSet(infoSocketVariable))
        return;
    const int descriptor = boundSocket(0, SocketUse::ListenInChild);
    if (descriptor < 0 || portOf(descriptor) == 0) {
        std::perror("cannot listen on 127.0.0.1");
        std::exit(1);
    }
    const QByteArray host = "127.0.0.1:" + QByteArray::number(portOf(descriptor));
    qputenv("MV_INFO_HOST", host);
    qputenv(infoSocketVariable, QByteArray::number(descriptor));
    ::execv("/proc/self/exe", argv);
    std::perror("cannot start again");
    std::exit(1);
}

qintptr inheritedInfoSocket()
{
    bool ok = false;
    const int descriptor = qEnvironmentVariableIntValue(infoSocketVariable, &ok);
    return ok ? descriptor : -1;
}

#include "fixtureserver.moc"
