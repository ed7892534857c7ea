#include "FileInfoArch.h"

#include "Document.h"
#include "M4AMetadata.h"
#include "TKFileLocker.h"
#include "TKFileManager.h"
#include "TKHelpers.h"
#include "TKLog.h"

#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>

#include <cmath>

namespace {

// Runs `work` while this thread holds the file's lock; false without running it when
// another thread holds the file.
template <typename Work>
bool underFileLock(const QString& path, Work work)
{
    TKFileLocker& locker = TKFileLocker::instance();
    if (!locker.tryLockFile(path))
        return false;
    const bool done = work();
    locker.unlockFile(path);
    return done;
}

// A saved item takes the file's new size and modification date and is no longer modified.
void noteSaved(Document* doc, const QString& path)
{
    if (const TKFileInfoPtr info = TKFileManager::instance().fileInfoForPath(path, {}, 0)) {
        doc->setModificationDate(info->modificationDate());
        doc->setSize(info->size());
    }
    doc->setModified(false);
}

} // namespace

QString FileInfoArch::xmlKey()
{
    return QStringLiteral("xml");
}

QString FileInfoArch::commentsKey()
{
    return QStringLiteral("comments");
}

bool FileInfoArch::loadObject(SerializationProtocol* object, const QString& path)
{
    auto* doc = dynamic_cast<Document*>(object);
    if (!doc || path.isEmpty())
        return false;
    if (!doc->needsReloading())
        return true;
    // Held by another thread: needsReloading stays, the next scan retries.
    return underFileLock(path, [&] { return _loadObject(doc, path); });
}

bool FileInfoArch::saveObject(SerializationProtocol* object, const QString& path)
{
    return saveObject(object, path, true);
}

bool FileInfoArch::saveObject(SerializationProtocol* object, const QString& path, bool tryLock)
{
    auto* doc = dynamic_cast<Document*>(object);
    if (!doc || path.isEmpty())
        return false;
    if (!doc->modified())
        return true;
    if (!tryLock)
        return _saveObject(doc, path);
    // Held by another thread: stays modified, the next cycle retries.
    return underFileLock(path, [&] { return _saveObject(doc, path); });
}

QVector<bool> FileInfoArch::saveObjects(const QVector<Document*>& docs, const QStringList& paths)
{
    QVector<bool> results(docs.size(), false);
    TKFileLocker& locker = TKFileLocker::instance();
    // A file another thread holds for a moment (a read of its items) is tried once more
    // after the others are written; held still, it stays modified for the next cycle.
    QVector<int> todo;
    for (int i = 0; i < docs.size(); ++i) {
        if (!docs[i] || i >= paths.size() || paths[i].isEmpty())
            continue;
        if (!docs[i]->modified())
            results[i] = true;
        else
            todo.append(i);
    }
    for (int attempt = 0; attempt < 2 && !todo.isEmpty(); ++attempt) {
        QVector<int> written;
        QVector<int> held;
        QVector<M4AMetadata::RecordingWrite> writes;
        for (int i : todo) {
            const QString& path = paths[i];
            if (!locker.tryLockFile(path)) {
                held.append(i);
                continue;
            }
            if (!TKFileManager::itemExists(path)) {
                locker.unlockFile(path);
                continue;
            }
            written.append(i);
            // The texts are made by the thread that writes the file (each from its own item).
            Document* doc = docs[i];
            writes.append({path, QString(), QString(), [this, doc](QString& xml, QString& comments) {
                               xml = saveObjectToXML(doc, QStringLiteral("Recording"));
                               comments = buildComment(doc);
                           }});
        }
        const QVector<bool> saved = M4AMetadata::writeRecordingItems(writes);
        for (int k = 0; k < written.size(); ++k) {
            const int i = written[k];
            const QString& path = writes[k].path;
            if (saved[k]) {
                noteSaved(docs[i], path);
                results[i] = true;
            } else {
                TKLog::log("SAVE::!!!Unable to save meta to file: %@", path);
            }
            locker.unlockFile(path);
        }
        todo = held;
    }
    return results;
}

bool FileInfoArch::_loadObject(SerializationProtocol* object, const QString& path)
{
    auto* doc = dynamic_cast<Document*>(object);
    if (!doc || path.isEmpty())
        return false;
    doc->setNeedsReloading(false);
    if (!TKFileManager::itemExists(path))
        return false;

    const std::optional<QMap<QString, QString>> info = infoFromMeta(path);
    if (!info) {
        // Not readable right now: not the same as "no metadata". Nothing is stamped on the
        // item; the next scan reads it again.
        doc->setNeedsReloading(true);
        return false;
    }
    const QString xml = info->value(xmlKey());
    if (!xml.isEmpty()) {
        doc->beginLoading();
        const bool loaded = loadObjectFromXMLString(doc, xml);
        if (loaded) {
            // The file name wins over the stored title: a file renamed outside the program
            // shows its new name.
            doc->setTitle(TKDocumentInfo::titleFromPath(path));
            doc->endLoading();
            return true;
        }
        doc->endLoading();
        doc->setModified(true);
        return false;
    }
    // A readable file without metadata: take what the file tells and have it saved.
    setupProps(doc, path);
    doc->setModified(true);
    return false;
}

bool FileInfoArch::_saveObject(SerializationProtocol* object, const QString& path)
{
    auto* doc = dynamic_cast<Document*>(object);
    if (!doc || path.isEmpty() || !TKFileManager::itemExists(path))
        return false;
    const QString xml = saveObjectToXML(doc, QStringLiteral("Recording"));
    if (xml.isEmpty())
        return false;
    const QString comment = buildComment(doc);
    if (!saveXML(xml, comment, path))
        return false;
    noteSaved(doc, path);
    return true;
}

std::optional<QMap<QString, QString>> FileInfoArch::infoFromMeta(const QString& path)
{
    if (path.isEmpty() || !TKFileManager::itemExists(path))
        return std::nullopt;
    // A FIFO or a device named like a recording would block the reader or never end.
    if (!QFileInfo(path).isFile()) {
        TKLog::log("LOAD::!!!Not a regular file, meta not read: %@", path);
        return std::nullopt;
    }
    const std::optional<M4AMetadata::RecordingItems> items = M4AMetadata::readRecordingItems(path);
    if (!items) {
        TKLog::log("LOAD::!!!Unable to read meta from file: %@", path);
        return std::nullopt;
    }
    QMap<QString, QString> info;
    if (!items->longDescription.isEmpty())
        info.insert(xmlKey(), items->longDescription);
    if (!items->comments.isEmpty())
        info.insert(commentsKey(), items->comments);
    return info;
}

bool FileInfoArch::saveXML(const QString& xml, const QString& comment, const QString& path)
{
    if (xml.isEmpty() || path.isEmpty() || !TKFileManager::itemExists(path))
        return false;
    if (!M4AMetadata::writeRecordingItems(path, xml, comment.isNull() ? QString(QLatin1String("")) : comment)) {
        TKLog::log("SAVE::!!!Unable to save meta to file: %@", path);
        return false;
    }
    return true;
}

namespace {

// Medium date style (abbreviated month, no weekday) and short time style of the locale.
// The date is shown in the user's local time whatever zone it is held in.
QString mediumDateShortTime(const QDateTime& held)
{
    const QDateTime date = held.toLocalTime();
    const QLocale locale = QLocale::system();
    QString format = locale.dateFormat(QLocale::LongFormat);
    // Drop the weekday with the separators that follow it, and shorten the month name.
    static const QRegularExpression weekday(QStringLiteral("d{4}[,.]?\\s*"));
    format.remove(weekday);
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    const QString day = locale.toString(date.date(), format.trimmed());
    const QString time = locale.toString(date.time(), QLocale::ShortFormat);
    return day + QStringLiteral(", ") + time;
}

} // namespace

QString FileInfoArch::buildComment(const Document* doc)
{
    QString comment = QLatin1String("");
    if (!doc)
        return comment;
    if (doc->creationDate().isValid())
        comment += mediumDateShortTime(doc->creationDate());
    if (!doc->description().isEmpty())
        comment += TKFormat(comment.isEmpty() ? "%@;" : " - %@;", doc->description());
    comment += QLatin1Char('\n');
    if (const TKMarkerPtr& markers = doc->markers()) {
        for (const TKTreeItemOldPtr& child : markers->childItems()) {
            const auto* marker = dynamic_cast<const TKMarker*>(child.get());
            if (!marker)
                continue;
            double offset = marker->offset();
            if (!std::isfinite(offset) || offset < 0)
                offset = 0;
            const QString time = formatDuration(QStringLiteral(":::"), std::trunc(offset));
            const QString title = marker->title().isEmpty() ? QStringLiteral("Untitled marker") : marker->title();
            comment += TKFormat("%@ - %@; \n", time, title);
        }
    }
    return comment;
}

void FileInfoArch::setupProps(Document* doc, const QString& path)
{
    if (!doc || path.isEmpty())
        return;
    doc->setDuration(audioFileDuration(path));
    const QDateTime born = QFileInfo(path).birthTime();
    if (born.isValid())
        doc->setCreationDate(born);
}
