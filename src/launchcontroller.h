#ifndef LAUNCHCONTROLLER_H
#define LAUNCHCONTROLLER_H

#include <QJsonObject>
#include <QMap>
#include <QString>

QT_BEGIN_NAMESPACE
class QEventLoop;
class QIODevice;
class QLockFile;
class QProcess;
class QTimer;
QT_END_NAMESPACE
class Widget;
class moduleImage;
class serverController;

// The startup sequence: asks the information server what is current, keeps the error-fixing
// module up to date, runs it, starts the storage client and ends the process.
class launchController
{
public:
    explicit launchController(Widget *widget);

    [[noreturn]] void run();

    // The parts of the run that read outside input, kept apart so that they can be tested alone.
    static QJsonObject parseInfo(const QByteArray &replyBody);
    static bool isUsable(const QByteArray &replyBody, const QJsonObject &info);
    static QString moduleDirFor(const QString &dataLocation);
    // What a box shows of a server's text: all of it, up to a bound that no message to pupils
    // reaches, past which the text is cut and ends in "…". A box lays out its text whole, in
    // time that grows with its length, and does not scroll.
    static constexpr int maxBoxText = 4096; // characters
    static constexpr int maxBoxLines = 50;
    static QString boxText(const QString &text);
    // No real version is longer; a first line of more bytes records no version.
    static constexpr int maxVersionSize = 1024;
    static QString readVersionLine(QIODevice *file);
    // The seconds since 1970 of the trusted comment's one "timestamp:" field, or -1.
    static qint64 signedTimestamp(const QByteArray &trustedComment);
    // How far ahead of the workstation's clock an answer may be signed: the clocks of the signing
    // machine and of a workstation differ by minutes, or by hours under a wrong time zone. An
    // answer signed further ahead is refused, and a time kept further ahead binds nothing: only a
    // wrong clock or a stolen key makes one, and neither may shut a workstation out for longer.
    static constexpr qint64 maxSignedAhead = 24 * 60 * 60; // seconds
    // A release that is being copied to the servers may serve an answer, its signature and the
    // module from two releases for a moment: what does not match is asked for once more after
    // this wait.
    static constexpr int releaseRetryDelay = 2000; // ms

private:
    // How a check refused what was fetched: for good, or as what a release in progress serves
    // (a signature that does not match its bytes, a module of another version than the answer).
    enum class Refusal { Final, OtherBytes, OtherVersion };

    void checkInfo();
    bool fetchInfo(QByteArray *replyBody, qint64 *signedAt, QString *keyId, bool mayRetry);
    bool checkInfoSignature(const QByteArray &replyBody, const QByteArray &signature,
                            qint64 *signedAt, QString *keyId, QString *reason, Refusal *refusal);
    qint64 boundInfoTimestamp(qint64 now);
    void recordInfoTimestamp(qint64 signedAt, const QString &keyId);
    bool refreshInfo();
    void logInfo() const;
    void awaitRelease(const QString &reason);
    [[noreturn]] void serverError();
    void checkModule();
    bool takeTurn();
    bool removePlanted(const QString &path, qint64 maxSize = -1);
    void moduleUpdate();
    bool removeModule();
    bool acceptModule(QIODevice *module, const QByteArray &signatureText, QString *reason,
                      Refusal *refusal = nullptr) const;
    QString moduleUrl() const;
    bool downloadModule(QByteArray *module, QByteArray *signature);
    bool fetchModule();
    bool acceptFetched(QString *reason, Refusal *refusal);
    bool saveFetched();
    bool moduleFromServer(moduleImage *image);
    QString modulePath() const;
    QString signaturePath() const;
    void runModule();
    void startClient();
    void pause();
    void warn(const QString &title, const QString &text);

    Widget *widget;
    serverController *server = nullptr;
    QEventLoop *pauseLoop = nullptr;
    QTimer *pauseTimer = nullptr;
    QJsonObject info;
    QByteArray infoBody; // the answer info was read from
    QMap<QString, qint64> acceptedTimes; // by key id, the kept times that bind, as read
    QByteArray acceptedTimesText; // the state file as read
    QString moduleDir;
    QLockFile *moduleLock = nullptr; // this launcher's turn at the module folder's upkeep
    bool upkeepTurn = false; // whether this launcher may change the module folder
    bool moduleFetched = false; // whether this run has asked the file server for the module
    QByteArray fetchedModule; // what it got and accepted, and the signature; else empty
    QByteArray fetchedSignature;
    QProcess *moduleProcess = nullptr;
    QProcess *clientProcess = nullptr;
};

#endif // LAUNCHCONTROLLER_H
