#ifndef LAUNCHCONTROLLER_H
#define LAUNCHCONTROLLER_H

#include <QJsonObject>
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

private:
    void checkInfo();
    bool checkInfoSignature(const QByteArray &replyBody, qint64 *signedAt);
    void recordInfoTimestamp(qint64 signedAt);
    [[noreturn]] void serverError();
    void checkModule();
    bool takeTurn();
    bool removePlanted(const QString &path, qint64 maxSize = -1);
    void moduleUpdate();
    bool removeModule();
    bool acceptModule(QIODevice *module, const QByteArray &signatureText, QString *reason) const;
    QString moduleUrl() const;
    bool downloadModule(QByteArray *module, QByteArray *signature);
    bool moduleFromMemory(moduleImage *image);
    QString modulePath() const;
    QString signaturePath() const;
    void runModule();
    bool isModuleForThisRun(const QByteArray &trustedComment, QString *reason) const;
    void startClient();
    void pause();
    void warn(const QString &title, const QString &text);

    Widget *widget;
    serverController *server = nullptr;
    QEventLoop *pauseLoop = nullptr;
    QTimer *pauseTimer = nullptr;
    QJsonObject info;
    qint64 lastInfoTimestamp = -1; // of the newest signed answer accepted before; -1: none
    QString moduleDir;
    QLockFile *moduleLock = nullptr; // this launcher's turn at the module folder's upkeep
    bool upkeepTurn = false; // whether this launcher may change the module folder
    QProcess *moduleProcess = nullptr;
    QProcess *clientProcess = nullptr;
};

#endif // LAUNCHCONTROLLER_H
