#pragma once
// The record of what has been synchronised, per sync service: for each relative path
// (starting with "/", relative to the library folder) present on both sides at the end of
// its folder's step, the local modification date it had then, and optionally the remote
// revision and content hash and the local file's identity. Stored as ".synchronized.xml" in
// the library folder:
//
//   <SyncedItems version="1.1">
//       <Service><ID>Dropbox</ID>
//           <Item><Path>/Meeting.m4a</Path><ModificationDate>1425819909.123456</ModificationDate>
//                 <Rev>..</Rev><ContentHash>..</ContentHash>
//                 <Size>..</Size><Inode>..</Inode><ChangeTime>..</ChangeTime><LocalHash>..</LocalHash></Item>
//
// Every child after ModificationDate is optional (records written without them read as
// before). Dates are seconds since 1970 UTC with six digits after the point, written in the
// C locale and kept to the microsecond. Used on the sync thread; it has no lock of its own.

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
        QDateTime modificationDate; // to the millisecond; invalid when the entry has none
        int microseconds = 0;       // below the millisecond of modificationDate (0..999)
        QString rev;                // the remote revision, when known
        QString contentHash;        // the remote content hash, when known
        // The local file as it was recorded, when known (size -1, inode 0: unknown): a file
        // with the same identity, size, dates and status-change time was not written since.
        qint64 size = -1;
        quint64 inode = 0;
        qint64 changeTimeNs = 0;
        // The hash of the recorded local content when it is not contentHash (a local version
        // kept aside by a conflict copy before Dropbox's version came down); empty otherwise.
        QString localHash;

        // modificationDate with its microseconds, as microseconds since 1970; 0 when none.
        qint64 modificationMicros() const;
        void setModificationMicros(qint64 micros);
        // The hash of the local content as recorded.
        QString recordedLocalHash() const { return localHash.isEmpty() ? contentHash : localHash; }
        bool operator==(const ItemInfo&) const = default;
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
    // Records or replaces a path's entry as given (nothing for an empty path or identifier
    // or an entry without a date).
    void addItem(const QString& path, const ItemInfo& info, const QString& serviceID);
    // Moves a path's entry and every entry below it to another spelling of the path.
    void renameItem(const QString& from, const QString& to, const QString& serviceID);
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
