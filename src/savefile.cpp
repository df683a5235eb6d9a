#include "savefile.h"

#include <QSaveFile>

bool saveFile(const QString &path, const QByteArray &data, QString *errorString)
{
    QSaveFile file(path);
    // Unbuffered, so that a write the disk refuses fails here, with the system's reason: a
    // buffered one would be flushed only inside commit(), which does not report a failed flush
    // and would give the empty or partial file the old one's name.
    bool saved = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    // A write that fills the disk returns what it wrote without a reason; the next one gives it.
    for (qint64 written = 0; saved && written < data.size();) {
        const qint64 count = file.write(data.constData() + written, data.size() - written);
        saved = count > 0;
        written += count;
    }
    saved = saved && file.flush();
    const QString reason = file.errorString(); // before cancelling or committing resets it
    if (saved && file.commit())
        return true;
    if (errorString) {
        *errorString = saved ? file.errorString() : reason;
        if (errorString->isEmpty())
            *errorString = QStringLiteral("the file could not be written");
    }
    file.cancelWriting();
    return false;
}
