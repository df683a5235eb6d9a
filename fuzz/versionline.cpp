// Feeds arbitrary bytes to the reader of the module folder's version file.
#include "launchcontroller.h"

#include <QBuffer>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QBuffer file(&bytes);
    file.open(QIODevice::ReadOnly);
    const QString line = launchController::readVersionLine(&file);

    // One line at most, its break only at the end, nothing from past a NUL byte, and no more
    // than a version holds.
    const int lineBreak = line.indexOf(QLatin1Char('\n'));
    if ((lineBreak >= 0 && lineBreak != line.size() - 1) || line.contains(QChar(0))
        || line.size() > int(size) || line.size() > launchController::maxVersionSize + 1)
        std::abort();
    return 0;
}
