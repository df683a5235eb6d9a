#ifndef FIXTURESERVER_H
#define FIXTURESERVER_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QString>

QT_BEGIN_NAMESPACE
class QTcpServer;
QT_END_NAMESPACE

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// What the fixture server answers to one request.
struct FixtureResponse
{
    enum Mode {
        Normal, // the whole body
        Stall, // the head and partBytes of the body, then nothing
        Drip, // the head, then dripBytes of the body every dripMs
        CloseEarly, // the head with the full length, partBytes of the body, then close
        Endless, // the head, then the body (or filler) again and again
        NeverAnswer, // read the request, send nothing
        Redirect // status (3xx) with Location and the body
    };

    Mode mode = Normal;
    int status = 200;
    QByteArray body;
    HeaderList headers; // sent after the server's own
    int delayMs = 0; // before anything is sent
    bool chunked = false; // Normal, Drip, Endless: chunked framing, no Content-Length
    qint64 contentLength = -1; // the announced length; -1 announces the body's size
    qint64 partBytes = -1; // Stall and CloseEarly: how much of the body goes out; -1 is half
    int dripBytes = 1;
    int dripMs = 100;
    QByteArray location = "/";
    // Normal and Redirect: the answer does not say "Connection: close", and the connection stays
    // open for the client's next request, as a web server's kept-alive connection does.
    bool keepAlive = false;
    // Nothing is sent until the test calls FixtureServer::release() (the delay counts from then),
    // so that a transfer begins only once something the test waits for has happened.
    bool held = false;

    static FixtureResponse ok(const QByteArray &body, bool chunked = false);
    static FixtureResponse keptAlive(const QByteArray &body);
    static FixtureResponse error(int status, const QByteArray &body = QByteArray());
    static FixtureResponse redirect(const QByteArray &location, int status = 302,
                                    const QByteArray &body = QByteArray());
    static FixtureResponse drip(const QByteArray &body, int bytes, int ms, bool chunked = false);
    static FixtureResponse stall(qint64 announcedLength = -1);
    static FixtureResponse closeEarly(const QByteArray &body, qint64 partBytes = -1);
    // Chunked, unless a length is announced.
    static FixtureResponse endless(qint64 announcedLength = -1);
    static FixtureResponse silent();
};
Q_DECLARE_METATYPE(FixtureResponse)

// One request as the server read it, with what went out in answer so far.
struct FixtureRequest
{
    QByteArray method;
    QByteArray target;
    QByteArray version;
    HeaderList headers;
    QByteArray body;
    qint64 bytesSent = 0; // of the answer, head included, as handed to the system

    QByteArray header(const QByteArray &name) const; // case-insensitive; empty if absent
};

// An HTTP/1.1 server on 127.0.0.1 for tests, scripted per request target. It serves from the
// event loop of the thread it lives on, so it also answers while the code under test waits in a
// nested event loop. Every connection, and every timer that feeds one, ends with the server.
class FixtureServer : public QObject
{
    Q_OBJECT

public:
    explicit FixtureServer(QObject *parent = nullptr);
    ~FixtureServer() override;

    bool listen(quint16 port = 0);
    // Takes over a socket that is already bound and listening (see restartWithInfoSocket).
    bool adoptSocket(qintptr descriptor);
    // Stops listening and ends every connection. The port stays the server's until it listens
    // again or is destroyed: connections to it are refused, and no other server is given it.
    void close();
    bool isListening() const;
    QString errorString() const;
    quint16 port() const;
    QString hostAndPort() const; // "127.0.0.1:port"
    QString url(const QByteArray &target) const;

    // A target with a query matches only exactly; a target without one matches every query
    // on that path. Unscripted targets get 404 with an empty body.
    void serve(const QByteArray &target, const FixtureResponse &response);
    void clearResponses();

    QList<FixtureRequest> requests() const { return seen; }
    QList<QByteArray> targets() const;
    void clearRequests() { seen.clear(); }
    int openConnections() const;
    // Lets every held answer go, and each held answer asked for later at once.
    void release();

signals:
    void requestSeen(int index);
    void released();

private:
    friend class FixtureConnection;
    FixtureResponse responseFor(const QByteArray &target) const;
    void releasePort();

    QTcpServer *server;
    int heldPort = -1; // the socket that keeps the port of a closed server
    QString bindError; // why the last listen() could not bind
    QHash<QByteArray, FixtureResponse> responses;
    QList<FixtureRequest> seen;
    bool heldReleased = false;
};

// An in-process test of code that reads infoServerHost, a constant fixed before main() runs,
// calls this first in main(): it binds a listening socket on 127.0.0.1, sets MV_INFO_HOST to it
// and starts the program again in the same process, which inherits the socket and finds its
// descriptor with inheritedInfoSocket(). Returns only in the program started again.
void restartWithInfoSocket(char *argv[]);
qintptr inheritedInfoSocket(); // -1 if there is none

#endif // FIXTURESERVER_H
