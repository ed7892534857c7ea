#pragma once
// Recordings for the metadata, archive and content-editor tests, made with the ffmpeg
// command-line tool through TestMedia (an argument list, never a shell). A missing ffmpeg
// fails the test.

#include "tests/support/TestMedia.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

namespace MetaMedia {

using TestMedia::lastError;
using TestMedia::makeRandomFile;
using TestMedia::probeDuration;
using TestMedia::writeFile;

// An AAC recording in M4A of `seconds`, with the given ffmpeg metadata (key=value); without
// metadata the file has no items at all. The index (moov) is the last box, as in the files
// the recorder writes, or with indexFirst the first after ftyp (as streaming tools write).
inline bool makeRecording(const QString& path, const QStringList& metadata = {}, double seconds = 1.0,
                          int rate = 44100, bool indexFirst = false)
{
    QStringList args{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("sine=frequency=440:sample_rate=%1:duration=%2").arg(rate).arg(seconds),
                     QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"), QStringLiteral("aac"),
                     QStringLiteral("-b:a"), QStringLiteral("64k")};
    if (metadata.isEmpty()) {
        args << QStringLiteral("-map_metadata") << QStringLiteral("-1") << QStringLiteral("-fflags")
             << QStringLiteral("+bitexact");
    }
    for (const QString& m : metadata)
        args << QStringLiteral("-metadata") << m;
    if (indexFirst)
        args << QStringLiteral("-movflags") << QStringLiteral("+faststart");
    args << QStringLiteral("-f") << QStringLiteral("ipod") << path;
    return TestMedia::runFfmpeg(args, 120000);
}

inline QByteArray fileHash(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result();
}

// Hidden safe-write temporaries and save journals in a folder.
inline QStringList hiddenTemporaries(const QString& folder)
{
    QStringList found;
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& n : names) {
        if (n.contains(QLatin1String("murmelo-tmp")) || (n.startsWith(QLatin1Char('.')) && n.endsWith(QLatin1String(".journal"))))
            found << n;
    }
    return found;
}

inline QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace MetaMedia

// ---- Library fixtures -----------------------------------------------------------------------

#include "Document.h"
#include "TKFileLocker.h"
#include "TKMarker.h"
#include "TKPhoto.h"

#include <QSemaphore>
#include <QThread>

#include <utility>

namespace MetaMedia {

// Holds a file's lock on a thread of its own (as the recorder or the player would), until
// release().
class LockHolder : public QThread {
public:
    explicit LockHolder(const QString& path) : m_path(path) {}
    ~LockHolder() override { release(); }
    bool hold()
    {
        start();
        m_locked.acquire();
        return m_ok;
    }
    void release()
    {
        if (!isRunning())
            return;
        m_release.release();
        wait();
    }

protected:
    void run() override
    {
        m_ok = TKFileLocker::instance().tryLockFile(m_path);
        m_locked.release();
        m_release.acquire();
        if (m_ok)
            TKFileLocker::instance().unlockFile(m_path);
    }

private:
    QString m_path;
    QSemaphore m_locked;
    QSemaphore m_release;
    bool m_ok = false;
};

// A recording item in memory with notes, markers (offset, title) and photos (offsets).
inline DocumentPtr recordingDoc(const QString& title, const QString& notes,
                                const QList<std::pair<double, QString>>& markers = {},
                                const QList<double>& photos = {})
{
    DocumentPtr doc = Document::doc();
    doc->setTitle(title);
    doc->setDescription(notes);
    for (const auto& m : markers)
        doc->markers()->addMarkerAtOffset(m.first, m.second);
    for (double offset : photos) {
        TKPhotoPtr photo = TKPhoto::photo();
        photo->setOffset(offset);
        photo->setEncodedImage(QStringLiteral("QUJD%1").arg(int(offset * 10)));
        doc->photos()->addChild(photo);
    }
    doc->photos()->validate(false);
    doc->setModified(true);
    return doc;
}

inline QList<double> offsets(const TKMarkerPtr& list)
{
    QList<double> result;
    for (const TKTreeItemOldPtr& child : list->childItems())
        result.append(std::static_pointer_cast<TKMarker>(child)->offset());
    return result;
}

} // namespace MetaMedia
