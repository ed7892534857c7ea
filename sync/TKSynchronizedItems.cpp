/*
 * Keeps a table of recorded files for each service and mirrors it in an XML file in the library
 * folder. Reading goes from load() through the archiver to loadSelf(), then down to each service
 * and item; saveSelf() builds the same tree for writing. Edits change only memory and set the
 * modified flag, which save() checks before it writes. A load or a successful save also stores a
 * stamp of the file, and reloadIfChanged() compares it to notice another folder or a foreign
 * write. Only the folder provider is locked, not the record.
 */
#include "TKSynchronizedItems.h"

#include "TKFileManager.h"
#include "TKHelpers.h"
#include "TKLog.h"
#include "TKXMLElement.h"

#include <QDir>
#include <QMutex>
#include <QRegularExpression>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <sys/stat.h>

namespace {

const QString kFileName = QStringLiteral(".synchronized.xml");

struct FolderProvider {
    QMutex mutex;
    std::function<QString()> provider;
};

FolderProvider& folderProvider()
{
    static FolderProvider* p = new FolderProvider;
    return *p;
}

// The parent folder of a relative path: "/" for a path directly in the root.
QString parentFolder(const QString& path)
{
    // "/Work/a.m4a" gives "/Work", while "/a.m4a" has its only slash at 0 and gives "/". A path
    // without a slash also gives "/".
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return QStringLiteral("/");
    return path.left(slash);
}

// True for paths strictly inside the folder, at whatever depth; the folder is not below itself.
// The character after the prefix must be a slash, so "/Work/a" is below "/Work" but "/Workshop" is
// not. The root already ends in its slash and needs its own test.
bool isBelow(const QString& path, const QString& folder)
{
    if (folder == QLatin1String("/"))
        return path != folder && path.startsWith(QLatin1Char('/'));
    return path.size() > folder.size() && path.startsWith(folder) && path[folder.size()] == QLatin1Char('/');
}

// A decimal number of seconds since 1970 as microseconds, read like a C-locale strtod:
// leading spaces skipped, a text that does not begin with a number (or is not finite) reads
// as 0. Plain "seconds.fraction" texts are read digit by digit, so that no microsecond is
// lost to the rounding of a double.
qint64 microsFromSecondsText(const QString& text)
{
    // The lookahead refuses a match that stops before another digit, a point or an exponent, so
    // "12e3" is not read as 12 but goes on to strtod. Twelve digits of seconds times 1000000 still
    // fit in 64 bits.
    static const QRegularExpression plain(QStringLiteral("^\\s*(-?)(\\d{1,12})(?:\\.(\\d*))?(?![\\d.eE])"));
    const QRegularExpressionMatch m = plain.match(text);
    if (m.hasMatch()) {
        // The fraction is cut or padded to six digits: "7.5" gives "500000" and so 7500000
        // microseconds. The sign is captured apart because the whole part of "-0.25" is 0 and
        // could not carry it; the result is -250000.
        QString fraction = m.captured(3).left(6);
        fraction = fraction.leftJustified(6, QLatin1Char('0'));
        const qint64 micros = m.captured(2).toLongLong() * 1000000 + fraction.toLongLong();
        return m.captured(1).isEmpty() ? micros : -micros;
    }
    // A private C locale, made once and kept, so that the decimal separator stays a point whatever
    // locale the process uses.
    static locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    const QByteArray bytes = text.toUtf8();
    double seconds = strtod_l(bytes.constData(), nullptr, cLocale);
    // Beyond this bound the product with 1000000 would come close to the limit of a signed 64-bit
    // number (about 9.22e18), so such values read as 0.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e12)
        seconds = 0;
    return qint64(std::llround(seconds * 1000000.0));
}

// "%f" of the seconds: six digits after the point.
QString secondsText(qint64 micros)
{
    // The sign is printed separately, because -250000 has a whole part of 0 and would lose it: the
    // text is "-0.250000".
    const bool negative = micros < 0;
    const qint64 magnitude = negative ? -micros : micros;
    return QString::asprintf("%s%lld.%06lld", negative ? "-" : "", (long long)(magnitude / 1000000),
                             (long long)(magnitude % 1000000));
}

// Division rounding down, where C++ rounds toward zero: -1500 by 1000 gives -2, not -1.
qint64 floorDiv(qint64 a, qint64 b)
{
    const qint64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

QString firstChildText(const TKXMLElement& element, const QString& name)
{
    for (const TKXMLElement::Ptr& child : element.childElements())
        if (child->name().compare(name, Qt::CaseInsensitive) == 0)
            return child->value();
    return QString();
}

} // namespace

qint64 TKSynchronizedItems::ItemInfo::modificationMicros() const
{
    return modificationDate.isValid() ? modificationDate.toMSecsSinceEpoch() * 1000 + microseconds : 0;
}

void TKSynchronizedItems::ItemInfo::setModificationMicros(qint64 micros)
{
    // Rounding down keeps the remainder within 0..999 for dates before 1970 too: -1500 becomes -2
    // ms plus 500 microseconds, and modificationMicros() adds them back to -1500.
    const qint64 ms = floorDiv(micros, 1000);
    modificationDate = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    microseconds = int(micros - ms * 1000);
}

TKSynchronizedItems& TKSynchronizedItems::instance()
{
    static TKSynchronizedItems* record = [] {
        auto* r = new TKSynchronizedItems;
        // The folder is asked for here, so a provider set after the first use takes effect only at
        // the next reload or save.
        r->load();
        return r;
    }();
    return *record;
}

TKSynchronizedItems::TKSynchronizedItems() = default;

void TKSynchronizedItems::setDocumentsFolderProvider(std::function<QString()> provider)
{
    FolderProvider& p = folderProvider();
    QMutexLocker lock(&p.mutex);
    p.provider = std::move(provider);
}

QString TKSynchronizedItems::documentsFolder()
{
    std::function<QString()> provider;
    {
        FolderProvider& p = folderProvider();
        QMutexLocker lock(&p.mutex);
        // Copied and called outside the lock, so a provider may itself take locks or replace the
        // provider without deadlock.
        provider = p.provider;
    }
    return provider ? provider() : TKFileManager::documentsFolder();
}

QString TKSynchronizedItems::recordPath()
{
    return QDir(documentsFolder()).filePath(kFileName);
}

// Identifies the record file as it is on disk now. When the file cannot be examined, exists stays
// false and the other values stay 0, so a file that vanishes compares as changed.
TKSynchronizedItems::FileStamp TKSynchronizedItems::stampOf(const QString& folder)
{
    FileStamp stamp;
    stamp.folder = folder;
    struct stat st {};
    if (::stat(QFile::encodeName(QDir(folder).filePath(kFileName)).constData(), &st) == 0) {
        stamp.exists = true;
        stamp.inode = st.st_ino;
        stamp.size = st.st_size;
        stamp.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return stamp;
}

bool TKSynchronizedItems::load()
{
    // Asked once, so that the file read and the stamp taken belong to the same folder even if the
    // provider's answer changes meanwhile.
    const QString folder = documentsFolder();
    const bool ok = m_arch.loadObjectFromXMLFile(this, QDir(folder).filePath(kFileName));
    // Stamped after a failed read as well, so a missing or damaged file is not read again before
    // each pass until it changes.
    m_stamp = stampOf(folder);
    TKLog::log("SYNC_EXT::%@ synchronized items list", ok ? QStringLiteral("Loaded") : QStringLiteral("!!!Unable to load"));
    return ok;
}

void TKSynchronizedItems::reloadIfChanged()
{
    const FileStamp now = stampOf(documentsFolder());
    if (now == m_stamp)
        return;
    TKLog::log("SYNC_EXT::List of synced items changed on disk or library folder changed, reloading");
    // load() only adds, and loadServiceItem() refuses a path already present, so without this the
    // old entries would win over the file's. Edits not yet saved are dropped too.
    m_syncedItems.clear();
    m_modified = false;
    load();
}

bool TKSynchronizedItems::save()
{
    if (!m_modified)
        return true;
    const QString folder = documentsFolder();
    const bool ok = m_arch.saveObjectToXMLFile(this, QDir(folder).filePath(kFileName), QStringLiteral("SyncedItems"));
    // The new stamp keeps reloadIfChanged() from taking this write for a foreign one. After a
    // failure the modified flag stays set, so the next save() tries again.
    if (ok) {
        m_modified = false;
        m_stamp = stampOf(folder);
        TKLog::log("SYNC_EXT::Updated and saved list of synced items");
    } else {
        TKLog::log("ERROR::!!!Unable to save list of synced items");
    }
    return ok;
}

bool TKSynchronizedItems::loadSelf(const TKXMLElement& root)
{
    if (root.name() != QLatin1String("SyncedItems"))
        return false;
    bool ok = true;
    // A bad service does not stop the reading: the others are still loaded and only the result
    // turns false. loadServiceItems() treats its items the same way.
    for (const TKXMLElement::Ptr& child : root.childElements())
        if (!loadServiceItems(*child))
            ok = false;
    return ok;
}

bool TKSynchronizedItems::loadServiceItems(const TKXMLElement& element)
{
    if (element.name() != QLatin1String("Service"))
        return false;
    const QString serviceID = firstChildText(element, QStringLiteral("ID"));
    if (serviceID.isEmpty())
        return false;
    // Two Service elements with the same identifier are merged into one table.
    ServiceItems& items = m_syncedItems[serviceID];
    bool ok = true;
    for (const TKXMLElement::Ptr& child : element.childElements())
        if (child->name().compare(QLatin1String("Item"), Qt::CaseInsensitive) == 0 && !loadServiceItem(*child, items))
            ok = false;
    return ok;
}

bool TKSynchronizedItems::loadServiceItem(const TKXMLElement& element, ServiceItems& items)
{
    const QList<TKXMLElement::Ptr> children = element.childElements();
    if (element.name() != QLatin1String("Item") || children.isEmpty())
        return false;
    const QString path = firstChildText(element, QStringLiteral("Path"));
    // The first entry for a path is kept; a duplicate is refused and makes the load report
    // failure.
    if (path.isEmpty() || items.contains(path))
        return false;
    ItemInfo info;
    for (const TKXMLElement::Ptr& child : children) {
        const QString text = child->value();
        // An empty child leaves the field at its default, the same as a child that is absent.
        if (text.isEmpty())
            continue;
        const QString name = child->name();
        auto is = [&name](const char* n) { return name.compare(QLatin1String(n), Qt::CaseInsensitive) == 0; };
        if (is("ModificationDate"))
            info.setModificationMicros(microsFromSecondsText(text));
        else if (is("Rev"))
            info.rev = text;
        else if (is("ContentHash"))
            info.contentHash = text;
        else if (is("Size")) {
            bool ok = false;
            const qint64 size = text.toLongLong(&ok);
            // Text that is not a number, or is negative, means an unknown size. An unreadable
            // inode or change time becomes 0, which saveSelf() likewise leaves out.
            info.size = ok && size >= 0 ? size : -1;
        }
        else if (is("Inode"))
            info.inode = text.toULongLong();
        else if (is("ChangeTime"))
            info.changeTimeNs = text.toLongLong();
        else if (is("LocalHash"))
            info.localHash = text;
    }
    items.insert(path, info);
    return true;
}

void TKSynchronizedItems::saveSelf(TKXMLElement& root)
{
    // Entries without a date are written with the current time, taken once so that they all get
    // the same one.
    const qint64 now = QDateTime::currentMSecsSinceEpoch() * 1000;
    for (auto service = m_syncedItems.cbegin(); service != m_syncedItems.cend(); ++service) {
        auto serviceElement = TKXMLElement::elementWithName(QStringLiteral("Service"));
        serviceElement->addChild(TKXMLElement::elementWithName(QStringLiteral("ID"), service.key()));
        QStringList paths = service.value().keys();
        paths.sort(); // a stable file for the same record
        for (const QString& path : paths) {
            const ItemInfo& info = service.value()[path];
            auto item = TKXMLElement::elementWithName(QStringLiteral("Item"));
            item->addChild(TKXMLElement::elementWithName(QStringLiteral("Path"), path));
            item->addChild(TKXMLElement::elementWithName(
                QStringLiteral("ModificationDate"), secondsText(info.modificationDate.isValid() ? info.modificationMicros() : now)));
            if (!info.rev.isEmpty())
                item->addChild(TKXMLElement::elementWithName(QStringLiteral("Rev"), info.rev));
            if (!info.contentHash.isEmpty())
                item->addChild(TKXMLElement::elementWithName(QStringLiteral("ContentHash"), info.contentHash));
            // Fields still at their unknown value are omitted, and loadServiceItem() then restores
            // the same defaults.
            if (info.size >= 0)
                item->addChild(TKXMLElement::elementWithName(QStringLiteral("Size"), QString::number(info.size)));
            if (info.inode != 0)
                item->addChild(TKXMLElement::elementWithName(QStringLiteral("Inode"), QString::number(info.inode)));
            if (info.changeTimeNs != 0)
                item->addChild(TKXMLElement::elementWithName(QStringLiteral("ChangeTime"), QString::number(info.changeTimeNs)));
            if (!info.localHash.isEmpty())
                item->addChild(TKXMLElement::elementWithName(QStringLiteral("LocalHash"), info.localHash));
            serviceElement->addChild(item);
        }
        root.addChild(serviceElement);
    }
}

const TKSynchronizedItems::ServiceItems* TKSynchronizedItems::synchronizedItemsForService(const QString& serviceID) const
{
    if (serviceID.isEmpty())
        return nullptr;
    auto it = m_syncedItems.constFind(serviceID);
    if (it == m_syncedItems.cend() || it->isEmpty())
        return nullptr;
    // Points into the record itself, so it must not be kept across an edit or a reload.
    return &it.value();
}

std::optional<QStringList> TKSynchronizedItems::synchronizedItemsForFolder(const QString& folder, const QString& serviceID) const
{
    const ServiceItems* items = synchronizedItemsForService(serviceID);
    if (folder.isNull() || !items)
        return std::nullopt;
    QStringList paths;
    // The second test leaves out an entry for "/" itself, whose parent also works out as "/". An
    // empty list means that the service has entries but none directly in this folder.
    for (auto it = items->cbegin(); it != items->cend(); ++it)
        if (parentFolder(it.key()) == folder && it.key() != folder)
            paths << it.key();
    return paths;
}

std::optional<TKSynchronizedItems::ItemInfo> TKSynchronizedItems::itemInfo(const QString& path, const QString& serviceID) const
{
    const ServiceItems* items = synchronizedItemsForService(serviceID);
    if (path.isEmpty() || !items)
        return std::nullopt;
    auto it = items->constFind(path);
    if (it == items->cend())
        return std::nullopt;
    return it.value();
}

QDateTime TKSynchronizedItems::modificationDateOfItem(const QString& path, const QString& serviceID) const
{
    if (path.isEmpty())
        return QDateTime();
    // itemInfo() looks the path up exactly as given, so the slash is added here. The result lacks
    // the microseconds kept beside the date.
    auto info = itemInfo(pathWithLeadingSlash(path), serviceID);
    return info ? info->modificationDate : QDateTime();
}

void TKSynchronizedItems::addItem(const QString& path, const QDateTime& modificationDate, const QString& serviceID,
                                  const QString& rev, const QString& contentHash)
{
    const QString p = pathWithLeadingSlash(path);
    if (path.isEmpty() || serviceID.isEmpty() || !modificationDate.isValid())
        return;
    ServiceItems& items = m_syncedItems[serviceID];
    auto it = items.find(p);
    const bool existed = it != items.end();
    // Starts from the existing entry, so what the caller does not give, such as the revision, hash
    // or file identity, is carried over. The microseconds are reset because the given date has
    // none.
    ItemInfo info;
    if (existed)
        info = *it;
    info.modificationDate = modificationDate.toUTC();
    info.microseconds = 0;
    if (!rev.isEmpty())
        info.rev = rev;
    if (!contentHash.isEmpty())
        info.contentHash = contentHash;
    // An entry that would not change leaves the modified flag alone, which spares save() a
    // rewrite.
    if (existed && isEqualDates(it->modificationDate, modificationDate) && it->microseconds == 0 && it->rev == info.rev
        && it->contentHash == info.contentHash)
        return;
    items.insert(p, info);
    m_modified = true;
    TKLog::log("SYNC_EXT::%@ list of synced items: %@", existed ? QStringLiteral("Updated in") : QStringLiteral("Added to"), p);
}

void TKSynchronizedItems::addItem(const QString& path, const ItemInfo& info, const QString& serviceID)
{
    const QString p = pathWithLeadingSlash(path);
    if (path.isEmpty() || serviceID.isEmpty() || !info.modificationDate.isValid())
        return;
    ServiceItems& items = m_syncedItems[serviceID];
    auto it = items.find(p);
    const bool existed = it != items.end();
    // Every field is compared and replaced, unlike in the overload above: an empty revision or
    // hash here erases the recorded one.
    if (existed && *it == info)
        return;
    items.insert(p, info);
    m_modified = true;
    TKLog::log("SYNC_EXT::%@ list of synced items: %@", existed ? QStringLiteral("Updated in") : QStringLiteral("Added to"), p);
}

void TKSynchronizedItems::renameItem(const QString& from, const QString& to, const QString& serviceID)
{
    const QString f = pathWithLeadingSlash(from);
    const QString t = pathWithLeadingSlash(to);
    // The root is refused as a source because its length of 1 would strip the leading slash from
    // the remainder of each path below it.
    if (from.isEmpty() || to.isEmpty() || serviceID.isEmpty() || f == t || f == QLatin1String("/"))
        return;
    auto service = m_syncedItems.find(serviceID);
    if (service == m_syncedItems.end() || service->isEmpty())
        return;
    // Entries are taken out first and put back after the walk. Inserting during it could rehash
    // the table under the iterator, or meet moved entries again when the new path lies below the
    // old one.
    QList<QPair<QString, ItemInfo>> moved;
    for (auto it = service->begin(); it != service->end();) {
        if (it.key() == f || isBelow(it.key(), f)) {
            // From "/Work" to "/work", the entry "/Work/a.m4a" keeps its tail "/a.m4a" and becomes
            // "/work/a.m4a".
            moved.append({t + it.key().mid(f.size()), it.value()});
            it = service->erase(it);
        } else {
            ++it;
        }
    }
    if (moved.isEmpty())
        return;
    for (const auto& [path, info] : std::as_const(moved))
        service->insert(path, info);
    m_modified = true;
    TKLog::log("SYNC_EXT::Renamed in list of synced items: %@ to %@", f, t);
}

void TKSynchronizedItems::deleteItem(const QString& path, const QString& serviceID)
{
    const QString p = pathWithLeadingSlash(path);
    if (path.isEmpty() || serviceID.isEmpty())
        return;
    auto service = m_syncedItems.find(serviceID);
    if (service == m_syncedItems.end() || service->isEmpty())
        return;
    // The path and everything recorded below it, in one walk.
    for (auto it = service->begin(); it != service->end();) {
        // For "/" this matches all entries, so deleting the root empties the service's table.
        if (it.key() == p || isBelow(it.key(), p))
            it = service->erase(it);
        else
            ++it;
    }
    m_modified = true;
    TKLog::log("SYNC_EXT::Deleted from list of synced items: %@ for service: %@", p, serviceID);
}

void TKSynchronizedItems::deleteAllItemsForService(const QString& serviceID)
{
    if (serviceID.isEmpty())
        return;
    auto service = m_syncedItems.find(serviceID);
    if (service == m_syncedItems.end() || service->isEmpty())
        return;
    // The service's key stays with an empty table; lookups treat that as no entries, and the file
    // still gets a Service element holding only the ID.
    service->clear();
    m_modified = true;
    TKLog::log("SYNC_EXT::Deleted all items from list of synced items for service: %@", serviceID);
    // The other edits wait for a later save(); this one is written at once, and if that fails the
    // modified flag remains set.
    save();
}
