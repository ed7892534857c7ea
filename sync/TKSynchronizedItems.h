#pragma once
// The record of what has been synchronised, per sync service: for each relative path
// (starting with "/", relative to the library folder) present on both sides at the end of
// its folder's step, the local modification date it had then, and optionally the remote
// revision and content hash. Stored as ".synchronized.xml" in the library folder:
//
//   <SyncedItems version="1.1">
//       <Service><ID>Dropbox</ID>
//           <Item><Path>/Meeting.m4a</Path><ModificationDate>1425819909.123000</ModificationDate>
//                 <Rev>..</Rev><ContentHash>..</ContentHash></Item>   (Rev, ContentHash optional)
//
// Dates are seconds since 1970 UTC written with "%f" in the C locale and compared exactly.
// Used on the sync thread; it has no lock of its own.

#include "SerializationProtocol.h"
#include "TKArch.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class TKSynchronizedItems : public SerializationProtocol {
public:
    struct ItemInfo {
        QDateTime modificationDate; // invalid when the entry has none
        QString rev;                // the remote revision, when known
        QString contentHash;        // the remote content hash, when known
    };
    using ServiceItems = QHash<QString, ItemInfo>;

    // Made on first use; making it reads the file.
    static TKSynchronizedItems& instance();

    // The library folder, asked each time the file is read or written. The library manager
    // sets it; until then the default library folder is used.
    static void setDocumentsFolderProvider(std::function<QString()> provider);
    static QString documentsFolder();
    static QString recordPath();

    // Reads ".synchronized.xml" of the library folder into the record (entries read so far
    // are kept); true when everything read well.
    bool load();
    // Reads the record again when the library folder changed, or when the file vanished or
    // changed (inode, size, date) since it was last read or written. Called before a pass.
    void reloadIfChanged();
    // Writes the record when it was modified; true when nothing needed writing.
    bool save();

    // Null when the identifier is empty or the service has no entries.
    const ServiceItems* synchronizedItemsForService(const QString& serviceID) const;
    // The recorded paths whose parent folder is exactly `folder` ("/" for the root);
    // no value when the folder is missing, the identifier empty or the service empty.
    std::optional<QStringList> synchronizedItemsForFolder(const QString& folder, const QString& serviceID) const;
    std::optional<ItemInfo> itemInfo(const QString& path, const QString& serviceID) const;
    QDateTime modificationDateOfItem(const QString& path, const QString& serviceID) const;
    // Records or updates a path (given a leading "/"); nothing for an empty path or
    // identifier or an invalid date. The revision and hash are kept when not given.
    void addItem(const QString& path, const QDateTime& modificationDate, const QString& serviceID,
                 const QString& rev = QString(), const QString& contentHash = QString());
    // Removes the path and every recorded path below it.
    void deleteItem(const QString& path, const QString& serviceID);
    // Empties the service's entries and saves at once.
    void deleteAllItemsForService(const QString& serviceID);

    bool modified() const { return m_modified; }

    bool loadSelf(const TKXMLElement& root) override;
    void saveSelf(TKXMLElement& root) override;
    bool loadServiceItems(const TKXMLElement& element);
    bool loadServiceItem(const TKXMLElement& element, ServiceItems& items);

    // A record not bound to the instance, for tests.
    TKSynchronizedItems();

private:
    struct FileStamp {
        QString folder;
        bool exists = false;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 mtimeNs = 0;
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp stampOf(const QString& folder);

    QHash<QString, ServiceItems> m_syncedItems;
    bool m_modified = false;
    TKArch m_arch;
    FileStamp m_stamp;
};
