// The build-time settings of the parser tests: the product's values, with a storage identifier
// of their own so that the folder rules are checked against a value the test spells out.
#include "settings.h"

const QString storageId = QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fz");
const QString programVersion = QStringLiteral("1.3.0");
const QString infoServerHost = QStringLiteral("127.0.0.1:8471");
const QString fileServerHost = QStringLiteral("127.0.0.1:8472");
const QString modulePublicKey;
const QString infoPublicKey;
const int infoMaxAgeDays = 0;

const int pauseInterval = 1500;
const int moduleWaitTimeout = 30000;
const int transferIdleTimeout = 30000;
const int queryTimeout = 60000;
const int downloadTimeout = 600000;
const int turnWaitTimeout = 15000;
