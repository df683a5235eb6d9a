#ifndef LAUNCHSTUB_H
#define LAUNCHSTUB_H

#include <QObject>

class Widget;

// The window's tests link launchstub.cpp in place of the real startup sequence. Like the real
// one, the stub's launchController::run() never returns: it counts the call and hands over to
// onRun, which ends the process. Without an onRun the run was not expected, and the test fails.
namespace launchStub {

extern int runs;
extern Widget *widget; // the window the last run was given
extern void (*onRun)();

// Watches the timeouts of the window's fade timer, the only parentless 30 ms QTimer of the
// process: counts them, and while held, swallows them so that the fade stands still.
class FadeTimerWatch : public QObject
{
public:
    int ticks = 0;
    bool held = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

} // namespace launchStub

#endif // LAUNCHSTUB_H
