#pragma once
// The linked account's Dropbox space, as the sync pass sees it.
//
// Metadata cache. The file system keeps the metadata of the whole space in memory. Its first
// synchronisation is complete after the first full recursive listing (all pages, with the
// cursor kept); from then on refreshMetadata() brings the cache up to date with one
// list_folder/continue request when nothing changed (a `reset` answer lists everything
// again). fileInfoForPath() and listFolder() answer from the cache, without a request, and
// every transfer patches the cache from the metadata that Dropbox answers. So an idle pass
// costs one request, not one per folder.
//
// The sync service calls refreshMetadata() at the start of every pass and runs the pass
// only when it answers true; completedFirstSync() and isShutDown() never make a request,
// so the pass scheduling may ask them freely. listFolder() answers none while the cache is
// not current (the last refresh failed), so that no decision is taken on stale listings.
//
// Paths. Dropbox matches paths without regard to letter case; so does the cache. The path of
// an answer is built from the parent's path as the caller wrote it and the item's name as
// Dropbox spells it. Names that cannot be a path component here are never answered.
//
// Errors. Every call has a deadline (DropboxConfig). A 401 refreshes the access token once
// and retries; a 429 fails the call and every further call, without a request, until the
// Retry-After has passed (isThrottled(); the pass should end); a 5xx answer or a broken
// connection is retried once; any other failure is a missing answer or false. An
// invalid_grant (the link was removed) shuts the file system down and the account is
// reported unlinked. An upload whose answer names other content than was sent (size or
// content_hash) fails, and its answer is kept out of the cache. Nothing here throws.
//
// Threads. Called synchronously on the sync thread; calls never spin an event loop and are
// serialised by a mutex (one call at a time, from any one thread at a time).

#include "DropboxFileInfo.h"
#include "DropboxHttp.h"
#include "DropboxMetadataCache.h"
#include "DropboxPath.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class DropboxAccount;
class DropboxFile;
class QIODevice;
class QJsonObject;

class DropboxFilesystem : public std::enable_shared_from_this<DropboxFilesystem> {
public:
    static std::shared_ptr<DropboxFilesystem> create(std::shared_ptr<DropboxAccount> account);

    std::shared_ptr<DropboxAccount> account() const { return m_account; }

    // YES once the account has been unlinked (or shutDown() was called).
    bool isShutDown() const;
    // NO until the first full listing has been taken.
    bool completedFirstSync() const;
    // Brings the cache up to date (see above); true when it is current.
    bool refreshMetadata();
    // Whether a 429 holds the calls back, and for how many more milliseconds.
    bool isThrottled() const;
    qint64 throttledForMs() const;
    void shutDown();
    // The server's clock minus ours, in milliseconds, from the Date header of the latest
    // answer that had one (the header counts whole seconds: the offset is its middle, so it
    // is good to about a second plus the network delay); none before such an answer.
    std::optional<qint64> serverClockOffsetMs() const;

    // The item at a path ("/" is the root folder), from the cache; none when nothing is
    // there or before the first synchronisation.
    std::optional<DropboxFileInfo> fileInfoForPath(const DropboxPath& path);
    // The folder's direct children; none when it is not a folder or the cache is not current.
    std::optional<QList<DropboxFileInfo>> listFolder(const DropboxPath& path);
    // An existing file (none for folders and missing items).
    std::shared_ptr<DropboxFile> openFile(const DropboxPath& path);
    // A new file, made on Dropbox by its first write (none when an item exists at the path).
    std::shared_ptr<DropboxFile> createFile(const DropboxPath& path);
    // True when a folder exists at the path afterwards (also when it did already).
    bool createFolder(const DropboxPath& path);
    // Deletes an item (a folder with everything in it). A file is deleted only when its
    // revision is still the one in the cache, so an edit made on Dropbox since the listing is
    // never deleted unseen.
    bool deletePath(const DropboxPath& path);
    // Everything under a folder as Dropbox has it now: a new recursive listing of the path
    // (all pages), not the cache. The cache takes the entries too, so that the pass sees
    // what was added since its listing. None when the call fails or the path is no folder.
    // Entries that the client cannot name are left out and counted in `refused`.
    std::optional<QList<DropboxFileInfo>> listFolderFromDropbox(const DropboxPath& path, int* refused);
    // Whether `rev` of the file is an upload of ours that Dropbox answered with other content
    // than was sent (until a good upload of the path); its content is no one's version.
    bool isDamagedUpload(const DropboxPath& path, const QString& rev) const;

    struct PrivateTag {};
    DropboxFilesystem(PrivateTag, std::shared_ptr<DropboxAccount> account);

private:
    friend class DropboxFile;

    struct Call {
        bool content = false;
        QByteArray endpoint; // "files/list_folder"
        QByteArray arg;      // the JSON argument
        QIODevice* device = nullptr;
        qint64 offset = 0;
        qint64 size = 0;
        std::function<void()> restart;
        std::function<bool(const char*, size_t)> sink;
        qint64 expectedBytes = 0;
    };
    DropboxHttp::Response call(const Call& call);
    bool fullListing();
    bool applyListingPage(const QJsonObject& page, DropboxMetadataCache& cache, QByteArray* cursor, bool* hasMore);
    bool isUsableLocked() const;
    void throttle(int retryAfterSeconds);

    // For DropboxFile (each takes the mutex).
    bool download(const DropboxPath& path, qint64 expectedSize, const std::function<void()>& restart,
                  const std::function<bool(const char*, size_t)>& sink, DropboxFileInfo* answered);
    bool upload(const DropboxPath& path, const QString& rev, const QString& localPath, DropboxFileInfo* answered);
    std::optional<DropboxFileInfo> cachedInfo(const DropboxPath& path);

    std::shared_ptr<DropboxAccount> m_account;
    mutable std::mutex m_mutex;
    DropboxHttp m_http;
    DropboxMetadataCache m_cache;
    QByteArray m_cursor;
    bool m_firstSyncDone = false;
    bool m_current = false;
    std::atomic<bool> m_shutDown {false};
    std::atomic<bool> m_firstSyncFlag {false};
    std::atomic<long long> m_throttledUntilMs {0}; // steady clock, ms
    std::atomic<long long> m_serverClockOffsetMs {0};
    std::atomic<bool> m_serverClockKnown {false};
    QHash<QString, QString> m_damagedUploads; // lower-cased path -> revision
};
