// The launcher's build-time settings for test builds, linked in place of the generated
// settings.cpp. Each value comes from an environment variable, read once before main() runs, and
// falls back to the value the product is built with; the storage identifier is a fixed test one.
#include "settings.h"

namespace {

QString text(const char *name, const char *fallback)
{
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name)
                                           : QString::fromUtf8(fallback);
}

int milliseconds(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

} // namespace

const QString storageId = QStringLiteral(MV_TEST_STORAGE_ID);
const QString programVersion = QStringLiteral(MV_PRODUCT_VERSION);
const QString infoServerHost = text("MV_INFO_HOST", MV_PRODUCT_INFO_HOST);
const QString fileServerHost = text("MV_FILE_HOST", MV_PRODUCT_FILE_HOST);
const QString modulePublicKey = text("MV_PUBLIC_KEY", MV_PRODUCT_PUBLIC_KEY);
const bool keepLogFile = true;
const QString infoPublicKey = text("MV_INFO_PUBLIC_KEY", MV_PRODUCT_INFO_PUBLIC_KEY);
const int infoMaxAgeDays = milliseconds("MV_INFO_MAX_AGE_DAYS", MV_PRODUCT_INFO_MAX_AGE_DAYS);

const int pauseInterval = milliseconds("MV_PAUSE_MS", 1500);
const int moduleWaitTimeout = milliseconds("MV_MODULE_WAIT_MS", 30000);
const int transferIdleTimeout = milliseconds("MV_IDLE_MS", 30000);
const int queryTimeout = milliseconds("MV_QUERY_MS", 60000);
const int downloadTimeout = milliseconds("MV_DOWNLOAD_MS", 600000);
const int turnWaitTimeout = milliseconds("MV_TURN_WAIT_MS", 15000);
