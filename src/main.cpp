#include "logfile.h"
#include "settings.h"
#include "widget.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    if (keepLogFile)
        logFile::holdEarlyMessages();
    QApplication a(argc, argv);
    if (keepLogFile)
        logFile::start(logFile::defaultPath(), logFile::runHeader());
    Widget w;
    w.show();
    return a.exec();
}
