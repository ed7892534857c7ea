#include "TKSynchronizedItems.h"

#include "TKFileManager.h"
#include "TKFormat.h"
#include "TKHelpers.h"
#include "TKLog.h"
#include "TKXMLElement.h"

#include <QDir>
#include <QMutex>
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
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return QStringLiteral("/");
    return path.left(slash);
}

bool isBelow(const QString& path, const QString& folder)
{
    if (folder == QLatin1String("/"))
        return path != folder && path.startsWith(QLatin1Char('/'));
    return path.size() > folder.size() && path.startsWith(folder) && path[folder.size()] == QLatin1Char('/');
}

// A decimal number of seconds since 1970, read like a C-locale strtod: leading spaces
// skipped, a text that does not begin with a number (or is not finite) reads as 0.
QDateTime dateFromSecondsText(const QString& text)
{
    static locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    const QByteArray bytes = text.toUtf8();
    double seconds = strtod_l(bytes.constData(), nullptr, cLocale);
    if (!std::isfinite(seconds))
        seconds = 0;
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::UTC);
}

QString secondsText(const QDateTime& date)
{
    return TKFormat("%f", double(date.toMSecsSinceEpoch()) / 1000.0);
}

QString firstChildText(const TKXMLElement& element, const QString& name)
{
    for (const TKXMLElement::Ptr& child : element.childElements())
        if (child->name().compare(name, Qt::CaseInsensitive) == 0)
            return child->value();
    return QString();
}

} // namespace

TKSynchronizedItems& TKSynchronizedItems::instance()
{
    static TKSynchronizedItems* record = [] {
        auto* r = new TKSynchronizedItems;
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
        provider = p.provider;
    }
    return provider ? provider() : TKFileManager::documentsFolder();
}

QString TKSynchronizedItems::recordPath()
{
    return QDir(documentsFolder()).filePath(kFileName);
}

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
    const QString folder = documentsFolder();
    const bool ok = m_arch.loadObjectFromXMLFile(this, QDir(folder).filePath(kFileName));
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
    if (path.isEmpty() || items.contains(path))
        return false;
    ItemInfo info;
    for (const TKXMLElement::Ptr& child : children) {
        const QString text = child->value();
        if (text.isEmpty())
            continue;
        if (child->name().compare(QLatin1String("ModificationDate"), Qt::CaseInsensitive) == 0)
            info.modificationDate = dateFromSecondsText(text);
        else if (child->name().compare(QLatin1String("Rev"), Qt::CaseInsensitive) == 0)
            info.rev = text;
        else if (child->name().compare(QLatin1String("ContentHash"), Qt::CaseInsensitive) == 0)
            info.contentHash = text;
    }
    items.insert(path, info);
    return true;
}

void TKSynchronizedItems::saveSelf(TKXMLElement& root)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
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
                QStringLiteral("ModificationDate"), secondsText(info.modificationDate.isValid() ? info.modificationDate : now)));
            if (!info.rev.isEmpty())
                item->addChild(TKXMLElement::elementWithName(QStringLiteral("Rev"), info.rev));
            if (!info.contentHash.isEmpty())
                item->addChild(TKXMLElement::elementWithName(QStringLiteral("ContentHash"), info.contentHash));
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
    return &it.value();
}

std::optional<QStringList> TKSynchronizedItems::synchronizedItemsForFolder(const QString& folder, const QString& serviceID) const
{
    const ServiceItems* items = synchronizedItemsForService(serviceID);
    if (folder.isNull() || !items)
        return std::nullopt;
    QStringList paths;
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
    ItemInfo info;
    info.modificationDate = modificationDate;
    info.rev = rev.isEmpty() && existed ? it->rev : rev;
    info.contentHash = contentHash.isEmpty() && existed ? it->contentHash : contentHash;
    if (existed && isEqualDates(it->modificationDate, modificationDate) && it->rev == info.rev
        && it->contentHash == info.contentHash)
        return;
    items.insert(p, info);
    m_modified = true;
    TKLog::log("SYNC_EXT::%@ list of synced items: %@", existed ? QStringLiteral("Updated in") : QStringLiteral("Added to"), p);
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
    service->clear();
    m_modified = true;
    TKLog::log("SYNC_EXT::Deleted all items from list of synced items for service: %@", serviceID);
    save();
}
