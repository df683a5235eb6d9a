#ifndef SAVEFILE_H
#define SAVEFILE_H

#include <QByteArray>
#include <QString>

// Replaces the file at path with data, so that the file is either all of data or what it was
// before: every write reaches the system and is checked before the new file takes the old one's
// name. On failure the old file is left as it was, and errorString (when given) gets the
// system's reason.
bool saveFile(const QString &path, const QByteArray &data, QString *errorString = nullptr);

#endif // SAVEFILE_H
