#include "logfile.h"
#include "settings.h"
#include "widget.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    if (keepLogFile)
        logFile::holdEarlyMessages();
    // Follow the display scale as a whole (window, shape, logo, texts), 125 % and 175 % kept as
    // they are; at 100 % Qt scales nothing.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
            Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication a(argc, argv);
    if (keepLogFile)
        logFile::start(logFile::defaultPath(), logFile::runHeader());
    Widget w;
    w.show();
    return a.exec();
}
