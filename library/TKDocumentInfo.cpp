/*
 * Ties tree items to files by keeping two paths apart: the stored one, where the file is, and the
 * built one, which the library folder and the titles of the item and its ancestors call for. A
 * file is due for a move when the two differ, and the walks here collect such items. Filling from
 * a snapshot or from XML runs in loading mode, so that what it sets does not count as an edit. The
 * library folder comes from one process-wide source shared by all threads behind a mutex.
 */
#include "TKDocumentInfo.h"

#include "DocumentInfoFactory.h"
#include "NSStringPlus.h"
#include "TKFileManager.h"
#include "TKHelpers.h"

#include <QMutex>

#include <functional>

namespace {

// The source is set on the main thread and read also by background work on copies.
QMutex& sourceMutex()
{
    static QMutex mutex;
    return mutex;
}

// Read and replaced only with sourceMutex() held.
std::function<QString()>& librarySource()
{
    static std::function<QString()> source;
    return source;
}

// An empty part gives the other one unchanged, so no stray slash appears; "/lib/" and "a" give
// "/lib/a".
QString joinPath(const QString& folder, const QString& name)
{
    if (folder.isEmpty())
        return name;
    if (name.isEmpty())
        return folder;
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString lastComponent(const QString& path)
{
    QString p = path;
    // Trailing slashes go first, so "/a/b/" gives "b" and not an empty name; a lone "/" is kept
    // here and gives "".
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 ? p.mid(slash + 1) : p;
}

QString withoutExtension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot at position 0 starts a hidden name, not an extension: ".notes" stays whole, while
    // "a.b.m4a" gives "a.b".
    return dot > 0 ? name.left(dot) : name;
}

} // namespace

TKDocumentInfo::TKDocumentInfo() = default;

QString TKDocumentInfo::libraryFolder()
{
    std::function<QString()> source;
    {
        // The source is copied under the lock but called after its release, because it may take
        // locks of its own, as the library manager's does.
        QMutexLocker lock(&sourceMutex());
        source = librarySource();
    }
    return source ? source() : QString();
}

void TKDocumentInfo::setLibraryFolderSource(std::function<QString()> source)
{
    QMutexLocker lock(&sourceMutex());
    librarySource() = std::move(source);
}

QString TKDocumentInfo::titleFromPath(const QString& path)
{
    if (path.isEmpty())
        return QStringLiteral("");
    return withoutExtension(lastComponent(path));
}

TKTreeItemOldPtr TKDocumentInfo::createObject() const
{
    return std::make_shared<TKDocumentInfo>();
}

void TKDocumentInfo::initWithFileInfo(const TKFileInfoPtr& fileInfo)
{
    if (!fileInfo)
        return;
    beginLoading();
    setIsGroup(fileInfo->isFolder());
    setPath(fileInfo->path());
    setSize(fileInfo->size());
    setModificationDate(fileInfo->modificationDate());
    if (fileInfo->isFolder() && !fileInfo->path().isEmpty()) {
        const QString infoPath = joinPath(fileInfo->path(), QStringLiteral(".folder_info.xml"));
        // The description file's size and date stand for the folder, so refersToSameVersion()
        // notices a rewritten description; without one the folder's own values stay.
        if (TKFileInfoPtr info = TKFileManager::instance().fileInfoForPath(infoPath, QStringList(), 0)) {
            setSize(info->size());
            setModificationDate(info->modificationDate());
        }
    }
    setTitle(titleFromPath(fileInfo->path()));
    const TKFileInfoList childs = fileInfo->childItems();
    if (!childs.isEmpty()) {
        TKTreeItemOldList items;
        items.reserve(childs.size());
        for (const TKFileInfoPtr& c : childs) {
            // An entry for which the factory gives null is left out; the others keep their order.
            if (DocumentPtr d = DocumentInfoFactory::docInfoWithFileInfo(c))
                items.append(d);
        }
        setChildItems(items);
    }
    endLoading();
}

QString TKDocumentInfo::path()
{
    // Once built, the path is stored and no longer follows the titles, so a later rename shows up
    // as a difference in itemsToMove(). While the library folder is unset nothing is stored, and
    // the next call tries again.
    if (m_path.isEmpty()) {
        const QString built = buildPath();
        if (!built.isEmpty())
            setPath(built);
    }
    return m_path;
}

void TKDocumentInfo::setPath(const QString& path)
{
    if (isEqualStrings(path, m_path, true))
        return;
    m_path = path;
    notifyAboutChanges();
}

QString TKDocumentInfo::buildPath() const
{
    const QString folder = libraryFolder();
    if (folder.isEmpty())
        return {};
    // With the library folder "/lib", the relative path "Root/Work/Call.m4a" loses "Root" and
    // gives "/lib/Work/Call.m4a"; the root has nothing left and gives "/lib".
    const QString rest = NSStringPlus::stringByDeletingFirstPathComponent(relativePath());
    if (rest.isEmpty())
        return folder;
    return joinPath(folder, rest);
}

QString TKDocumentInfo::relativePath() const
{
    QString rel = TKTreeItemOld::relativePath();
    if (!rel.isEmpty() && !isGroup())
        rel += QStringLiteral(".m4a");
    return rel;
}

QString TKDocumentInfo::fallbackSafeTitle() const
{
    // The stored file's own name keeps a title without safe form from renaming the file.
    if (m_path.isEmpty())
        return {};
    const QString name = lastComponent(m_path);
    // A folder's name is kept whole, since a dot in it starts no extension: folder "v1.2" stays
    // "v1.2", as does recording "v1.2.m4a" without its ending.
    return isGroup() ? name : withoutExtension(name);
}

// The relative path is handed down and extended by one title per level, which spares each item a
// climb through its ancestors.
void TKDocumentInfo::collectItemsToMove(TKTreeItemOldList& out, const QString& folder, const QString& relative) const
{
    const QString rest = NSStringPlus::stringByDeletingFirstPathComponent(relative);
    // An item without a stored path has no known file to move, and the root (empty rest) is never
    // listed; their children are still checked.
    if (!m_path.isEmpty() && !folder.isEmpty() && !rest.isEmpty()) {
        const QString expected = joinPath(folder, rest);
        if (m_path != expected && TKFileManager::isPathInFolder(m_path, folder)) {
            // Moving a folder carries its contents along, so listing descendants too would ask for
            // the same move twice.
            out.append(selfPtr());
            return;
        }
    }
    const TKTreeItemOldList childs = childItems();
    for (const TKTreeItemOldPtr& c : childs) {
        // The child's relative path, built on the receiver's (same rule as relativePath()).
        const auto* info = dynamic_cast<const TKDocumentInfo*>(c.get());
        if (!info)
            continue;
        QString childRel = joinPath(relative, c->safeTitle());
        if (!childRel.isEmpty() && !c->isGroup())
            childRel += QStringLiteral(".m4a");
        info->collectItemsToMove(out, folder, childRel);
    }
}

TKTreeItemOldList TKDocumentInfo::itemsToMoveWithin(const QSet<QString>& ids) const
{
    if (ids.contains(ID()))
        return itemsToMove();
    TKTreeItemOldList out;
    const QString folder = libraryFolder();
    std::function<void(const TKTreeItemOld*)> walk = [&](const TKTreeItemOld* item) {
        for (const TKTreeItemOldPtr& c : item->childItems()) {
            const auto* info = dynamic_cast<const TKDocumentInfo*>(c.get());
            if (!info)
                continue;
            // A named item's whole subtree is collected at once and not walked further, so a named
            // item below another named one is not listed twice.
            if (ids.contains(c->ID()))
                info->collectItemsToMove(out, folder, info->relativePath());
            else if (c->isGroup())
                walk(c.get());
        }
    };
    walk(this);
    return out;
}

TKTreeItemOldList TKDocumentInfo::itemsToMove() const
{
    TKTreeItemOldList out;
    collectItemsToMove(out, libraryFolder(), relativePath());
    return out;
}

TKDocumentInfoPtr TKDocumentInfo::docInfoByPath(const QString& path)
{
    if (path.isEmpty())
        return {};
    // This calls path(), not storedPath(), so a search can store built paths in the items it
    // passes. The first match in pre-order wins.
    const QString mine = this->path();
    if (!mine.isEmpty() && mine == path)
        return std::static_pointer_cast<TKDocumentInfo>(selfPtr());
    if (!isGroup())
        return {};
    const TKTreeItemOldList childs = childItems();
    for (const TKTreeItemOldPtr& c : childs) {
        auto* info = dynamic_cast<TKDocumentInfo*>(c.get());
        if (!info)
            continue;
        if (TKDocumentInfoPtr found = info->docInfoByPath(path))
            return found;
    }
    return {};
}

bool TKDocumentInfo::refersToSameVersion(const TKDocumentInfo* other) const
{
    if (!other)
        return false;
    // An empty path, zero size or invalid date means unknown and matches nothing, not even another
    // unknown, so such an item counts as changed.
    return isGroup() == other->isGroup() && !m_path.isEmpty() && !other->m_path.isEmpty()
        && m_path == other->m_path && m_size != 0 && other->m_size != 0 && m_size == other->m_size
        && m_modificationDate.isValid() && other->m_modificationDate.isValid()
        && m_modificationDate == other->m_modificationDate;
}

void TKDocumentInfo::copyFrom(const TKTreeItemOld* source, bool deep)
{
    // A source of another type has no path, size or date to give; only the base fields are copied
    // from it then.
    if (const auto* s = dynamic_cast<const TKDocumentInfo*>(source)) {
        if (s != this) {
            setPath(s->m_path);
            setSize(s->m_size);
            setModificationDate(s->m_modificationDate);
        }
    }
    TKTreeItemOld::copyFrom(source, deep);
}

bool TKDocumentInfo::mergeWith(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target)
{
    auto* n = dynamic_cast<TKDocumentInfo*>(newItem.get());
    auto* t = dynamic_cast<TKDocumentInfo*>(target.get());
    if (!n || !t)
        return false;
    // Each field starts from the target's value, which stays unless the merge helper replaces it.
    // The first field that fails ends the merge, and fields already stored in the target stay
    // there.
    QString path = t->m_path;
    if (!mergeComparableField(m_path, n->m_path, &path))
        return false;
    t->setPath(path);
    quint64 size = t->m_size;
    if (!mergeObjectField(m_size, n->m_size, &size))
        return false;
    t->setSize(size);
    QDateTime date = t->m_modificationDate;
    if (!mergeDateField(m_modificationDate, n->m_modificationDate, &date))
        return false;
    t->setModificationDate(date);
    return TKTreeItemOld::mergeWith(newItem, target);
}

bool TKDocumentInfo::loadSelf(const TKXMLElement& root)
{
    beginLoading();
    const bool ok = TKTreeItemOld::loadSelf(root);
    // Reached after a failed load too, so the item does not stay in loading mode.
    endLoading();
    return ok;
}

void TKDocumentInfo::saveSelf(TKXMLElement& root)
{
    // Path, size and date are not added to the XML; they describe the file and are taken from its
    // snapshot.
    TKTreeItemOld::saveSelf(root);
}
