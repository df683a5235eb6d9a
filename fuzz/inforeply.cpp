// Feeds arbitrary bytes to the reading of the information server's reply, including the debug
// log of the reply and of its values.
#include "launchcontroller.h"

#include <QDebug>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

// Qt 5.15's JSON parser leaks the first value of a repeated key when that value is a non-empty
// object or array (corpus/inforeply/duplicate-key-object.json): a few bytes per parse, in Qt's own
// code. LeakSanitizer passes over the leaks with a QtCore frame where they were allocated, so that
// fuzzing goes on past it.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libQt5Core.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body
            = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const QJsonObject info = launchController::parseInfo(body);
    const bool usable = launchController::isUsable(body, info);

    QString log;
    QDebug(&log) << body;
    bool anyText = false;
    for (const char *key :
         {"mainVersion", "fixVersion", "actionVersion", "message", "mainVersionText"}) {
        const QString value = info.value(QLatin1String(key)).toString();
        QDebug(&log) << value;
        anyText = anyText || !value.isEmpty();
    }
    // Usable exactly when the body holds an object with at least one of the keys as a non-empty
    // string.
    if (usable != anyText || (usable && size == 0))
        std::abort();
    return 0;
}
