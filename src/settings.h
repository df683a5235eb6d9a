#ifndef SETTINGS_H
#define SETTINGS_H

#include <QString>

// Build-time settings of the launcher. CMake generates their definitions (settings.cpp.in); a test
// build links its own definitions instead.
extern const QString storageId;
extern const QString programVersion;
extern const QString infoServerHost;
extern const QString fileServerHost;
// The minisign public keys (RW... lines) the error-fixing module may be signed by: one, or a few
// separated by ';' while a new key takes over from an old one.
extern const QString modulePublicKey;
extern const bool keepLogFile; // whether the log also goes to launcher.log
// The keys that may sign the information server's answer, in the same form; empty: the answer
// is taken unsigned.
extern const QString infoPublicKey;
// An answer signed longer ago than this many days is refused; 0: no limit.
extern const int infoMaxAgeDays;

// The waits of the run, in milliseconds.
extern const int pauseInterval; // the pause between the steps of the run
extern const int moduleWaitTimeout; // how long the run waits for the error-fixing module
extern const int transferIdleTimeout; // a transfer that receives nothing for this long fails
extern const int queryTimeout; // the longest an information query may take
extern const int downloadTimeout; // the longest a file download may take
extern const int turnWaitTimeout; // the longest a launcher waits for another's turn at the module

#endif // SETTINGS_H
