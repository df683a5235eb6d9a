#include "launchstub.h"

#include "launchcontroller.h"

#include <QEvent>
#include <QTimer>

namespace launchStub {

int runs = 0;
Widget *widget = nullptr;
void (*onRun)() = nullptr;

bool FadeTimerWatch::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Timer)
        return false;
    const auto *timer = qobject_cast<QTimer *>(watched);
    if (!timer || timer->parent() || timer->interval() != 30)
        return false;
    if (held)
        return true;
    ++ticks;
    return false;
}

} // namespace launchStub

launchController::launchController(Widget *widget)
    : widget(widget)
{ }

void launchController::run()
{
    ++launchStub::runs;
    launchStub::widget = widget;
    if (launchStub::onRun)
        launchStub::onRun();
    qFatal("The startup sequence started, but this test did not expect it to");
}
