/*
 * Keeps a local picture of the whole Dropbox space and carries out listing, transfer, folder and
 * delete requests against it. refreshMetadata() must succeed once before lookups, listings,
 * opening, creating, deleting or uploading work; later refreshes continue from m_cursor. Requests
 * go through call(), which handles tokens, throttling and retries, and successful answers are fed
 * into m_cache, so the cache follows the client's own changes without waiting for a refresh.
 * m_mutex guards the cache and cursor and is held for the whole of a request, so operations run
 * one after another; shutdown, throttle, clock and first-sync flags are atomics readable without
 * it.
 */
#include "DropboxFilesystem.h"

#include "TKHelpers.h"

#include "DropboxAccount.h"
#include "DropboxContentHash.h"
#include "DropboxFile.h"
#include "TKLog.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Counts on the steady clock, so setting the system time neither shortens nor prolongs a throttle
// wait.
long long steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

QByteArray json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The Dropbox-API-Arg header takes ASCII only: every character above U+007E is written as
// \uXXXX (UTF-16 units, so astral characters become surrogate pairs).
QByteArray asciiArg(const QByteArray& utf8Json)
{
    const QString text = QString::fromUtf8(utf8Json);
    QByteArray out;
    out.reserve(text.size() + 16);
    for (QChar c : text) {
        const ushort u = c.unicode();
        // Quotes and backslashes pass unchanged because the JSON writer has escaped them already.
        // DEL (0x7f) is escaped too: it is ASCII, but a control character.
        if (u < 0x20 || u > 0x7e) {
            char buf[8];
            qsnprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += char(u);
        }
    }
    return out;
}

QByteArray joinUrl(const QString& base, const QByteArray& endpoint)
{
    QString b = base;
    // Trailing slashes are dropped so that the base and "/2/" never join with a double slash.
    while (b.endsWith(QLatin1Char('/')))
        b.chop(1);
    return b.toUtf8() + "/2/" + endpoint;
}

} // namespace

std::shared_ptr<DropboxFilesystem> DropboxFilesystem::create(std::shared_ptr<DropboxAccount> account)
{
    // The rest of the class uses m_account without a null check, so a filesystem without an
    // account must not come into being. The shared_ptr made here is also what shared_from_this()
    // in openFile() and createFile() relies on.
    if (!account)
        return nullptr;
    return std::make_shared<DropboxFilesystem>(PrivateTag {}, std::move(account));
}

DropboxFilesystem::DropboxFilesystem(PrivateTag, std::shared_ptr<DropboxAccount> account)
    : m_account(std::move(account))
{
}

bool DropboxFilesystem::isShutDown() const
{
    // Unlinking the account counts as a shutdown even when shutDown() was never called.
    return m_shutDown.load() || !m_account->isLinked();
}

bool DropboxFilesystem::completedFirstSync() const
{
    // Reads the atomic twin of m_firstSyncDone, so a caller need not wait for m_mutex while a long
    // transfer holds it.
    return m_firstSyncFlag.load();
}

void DropboxFilesystem::shutDown()
{
    // Takes no lock and so returns at once, even during a transfer. call() tests the flag on entry
    // only: a request already under way is not ended by it, but a chunked upload stops at its next
    // chunk.
    m_shutDown = true;
}

std::optional<qint64> DropboxFilesystem::serverClockOffsetMs() const
{
    // The flag is stored after the offset in call(), so once it reads true an offset has been
    // measured.
    if (!m_serverClockKnown.load())
        return std::nullopt;
    return m_serverClockOffsetMs.load();
}

bool DropboxFilesystem::isThrottled() const
{
    return throttledForMs() > 0;
}

qint64 DropboxFilesystem::throttledForMs() const
{
    return qMax<long long>(0, m_throttledUntilMs.load() - steadyNowMs());
}

void DropboxFilesystem::throttle(int retryAfterSeconds)
{
    // A negative value means that no wait was given and becomes 30 seconds; 0 becomes 1, so a
    // throttle always lasts a while; 5 stays 5.
    const int seconds = retryAfterSeconds < 0 ? 30 : qMax(1, retryAfterSeconds);
    m_throttledUntilMs = steadyNowMs() + (long long)seconds * 1000;
    TKLog::log("DROPBOX::Dropbox asks to wait %d seconds before the next request", seconds);
}

bool DropboxFilesystem::isUsableLocked() const
{
    return !isShutDown();
}

// Sends one API request and returns the last response. The callers hold m_mutex. When the
// filesystem is shut down or throttled, or no token can be had, it returns an untouched Response
// without contacting the endpoint, so callers need only test ok(). At most three attempts are
// made: the first, one after a 401 with a renewed token, and one after a reset connection or a 5xx
// status. Each of the two reasons is used up after one repeat, so the loop ends.
DropboxHttp::Response DropboxFilesystem::call(const Call& c)
{
    DropboxHttp::Response failed;
    if (isShutDown() || isThrottled())
        return failed;
    const DropboxConfig& config = m_account->config();
    bool forceRefresh = false;
    bool refreshed = false;
    bool retried = false;
    for (;;) {
        QByteArray token;
        int retryAfter = -1;
        switch (m_account->accessToken(&token, forceRefresh, &retryAfter)) {
        case DropboxAccount::TokenStatus::Ok:
            break;
        case DropboxAccount::TokenStatus::Unlinked:
            // A lost link is final for this object: from here on isShutDown() is true and further
            // operations are refused.
            m_shutDown = true;
            return failed;
        case DropboxAccount::TokenStatus::Throttled:
            throttle(retryAfter);
            return failed;
        case DropboxAccount::TokenStatus::Unavailable:
            return failed;
        }
        DropboxHttp::Request request;
        request.url = joinUrl(c.content ? config.contentBaseUrl : config.apiBaseUrl, c.endpoint);
        request.headers << ("Authorization: Bearer " + token);
        token.fill('\0');
        if (c.content) {
            // Content endpoints take their JSON arguments in a header because the body is the file
            // data; the other endpoints take the JSON as the body.
            request.headers << ("Dropbox-API-Arg: " + asciiArg(c.arg));
            if (c.device) {
                request.headers << "Content-Type: application/octet-stream";
                // Done on every attempt, because an earlier one, or the hashing in upload(), has
                // moved the device's position. A repeat thus sends the same range again from
                // c.offset.
                if (!c.device->seek(c.offset))
                    return failed;
                request.bodyDevice = c.device;
                request.bodySize = c.size;
            }
        } else {
            request.headers << "Content-Type: application/json";
            request.body = c.arg;
        }
        const qint64 bytes = qMax(c.size, c.expectedBytes);
        request.connectTimeoutMs = config.connectTimeoutMs;
        // The deadline grows by one millisecond for every 64 bytes, which allows for a rate of
        // 64,000 bytes per second: a transfer of 64,000,000 bytes gets 1,000 seconds on top of
        // callTimeoutMs. The cap of 24 hours is 86,400,000 ms and keeps the value within an int.
        request.timeoutMs = int(qMin<qint64>(qint64(config.callTimeoutMs) + bytes / 64, 24LL * 3600 * 1000));
        request.stallTimeoutMs = config.stallTimeoutMs;
        request.sink = c.sink;
        // Must run before each attempt, not just the first: the sink may already have received
        // part of a body from the attempt before.
        if (c.restart)
            c.restart();
        DropboxHttp::Response response = m_http.perform(request);
        request.headers.clear();
        if (response.date.isValid()) {
            // The HTTP Date header has whole seconds only, so the true time lies up to a second
            // later; adding 500 ms takes the middle. A positive offset means that the server's
            // clock is ahead of the local one.
            m_serverClockOffsetMs = response.date.toMSecsSinceEpoch() + 500 - response.dateReceivedMs;
            m_serverClockKnown = true;
        }

        if (response.completed() && response.status == 401) {
            if (!refreshed) {
                // The token may have expired early, so a new one is forced once. A second 401 is
                // returned to the caller, as another renewal would not help.
                refreshed = true;
                forceRefresh = true;
                continue;
            }
            TKLog::log("DROPBOX::%@ was refused after a new access token", c.endpoint);
            return response;
        }
        // A repeat after a server error uses the token at hand and does not force another renewal.
        forceRefresh = false;
        if (response.completed() && response.status == 429) {
            // Not repeated here: the wait is recorded, and until it is over calls return at the
            // top without a request.
            throttle(response.retryAfterSeconds);
            return response;
        }
        // These failures are often brief, so one immediate repeat is allowed. Timeouts and other
        // transfer errors are not repeated.
        if ((response.connectionReset || (response.completed() && response.status >= 500)) && !retried) {
            retried = true;
            continue;
        }
        if (!response.ok()) {
            if (response.timedOut)
                TKLog::log("DROPBOX::%@ ran past its deadline", c.endpoint);
            else if (!response.completed())
                TKLog::log("DROPBOX::%@ failed (transfer error %d)", c.endpoint, response.curlCode);
        }
        return response;
    }
}

bool DropboxFilesystem::applyListingPage(const QJsonObject& page, DropboxMetadataCache& cache, QByteArray* cursor,
                                         bool* hasMore)
{
    const QJsonValue entries = page.value(QLatin1String("entries"));
    const QString next = page.value(QLatin1String("cursor")).toString();
    // Checked before anything is applied, so a malformed page leaves both the cache and the cursor
    // as they were.
    if (!entries.isArray() || next.isEmpty())
        return false;
    // The cursor is handed out only after the page's entries are in the cache; the other way
    // round, an interruption could skip changes for good.
    for (const QJsonValue& entry : entries.toArray())
        if (entry.isObject())
            cache.applyEntry(entry.toObject());
    *cursor = next.toUtf8();
    *hasMore = page.value(QLatin1String("has_more")).toBool();
    return true;
}

// Lists the whole space from the root into a local cache and swaps it in only after the last page.
// If a page fails, the old cache and cursor stay, and only m_current is cleared: listFolder() then
// refuses, while single lookups still answer from the old entries. The caller holds m_mutex.
bool DropboxFilesystem::fullListing()
{
    DropboxMetadataCache cache;
    QByteArray cursor;
    bool hasMore = false;
    Call first;
    first.endpoint = "files/list_folder";
    // The API names the root by an empty path, not by "/".
    first.arg = json(QJsonObject {{QStringLiteral("path"), QString(QLatin1String(""))},
                                  {QStringLiteral("recursive"), true},
                                  {QStringLiteral("include_deleted"), false}});
    DropboxHttp::Response response = call(first);
    if (!response.ok()
        || !applyListingPage(QJsonDocument::fromJson(response.body).object(), cache, &cursor, &hasMore)) {
        m_current = false;
        return false;
    }
    while (hasMore) {
        Call more;
        more.endpoint = "files/list_folder/continue";
        more.arg = json(QJsonObject {{QStringLiteral("cursor"), QString::fromUtf8(cursor)}});
        response = call(more);
        if (!response.ok()
            || !applyListingPage(QJsonDocument::fromJson(response.body).object(), cache, &cursor, &hasMore)) {
            m_current = false;
            return false;
        }
    }
    // Replacing the cache as a whole also drops items that have vanished from Dropbox;
    // include_deleted is false, so the listing would not report them.
    m_cache = std::move(cache);
    m_cursor = cursor;
    m_firstSyncDone = true;
    m_firstSyncFlag = true;
    m_current = true;
    TKLog::log("DROPBOX::Listed the Dropbox space: %d items", m_cache.count());
    return true;
}

// Brings the cache up to date: a full listing the first time, afterwards only the changes since
// m_cursor. When it is throttled or shut down it answers false before any request and leaves
// m_current as it was; a request that fails later clears m_current.
bool DropboxFilesystem::refreshMetadata()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (isShutDown() || isThrottled())
        return false;
    if (!m_firstSyncDone || m_cursor.isEmpty())
        return fullListing();
    bool hasMore = true;
    while (hasMore) {
        Call c;
        c.endpoint = "files/list_folder/continue";
        c.arg = json(QJsonObject {{QStringLiteral("cursor"), QString::fromUtf8(m_cursor)}});
        const DropboxHttp::Response response = call(c);
        // Dropbox answers 409 with "reset" when a cursor is no longer usable. Continuing from it
        // cannot succeed, so the listing starts over.
        if (response.completed() && response.status == 409 && response.errorSummary().startsWith("reset")) {
            TKLog::log("DROPBOX::Dropbox reset the listing; listing everything again");
            return fullListing();
        }
        // Each page is applied together with its cursor, so a later failure loses nothing.
        if (!response.ok()
            || !applyListingPage(QJsonDocument::fromJson(response.body).object(), m_cache, &m_cursor, &hasMore)) {
            m_current = false;
            return false;
        }
    }
    m_current = true;
    return true;
}

std::optional<DropboxFileInfo> DropboxFilesystem::fileInfoForPath(const DropboxPath& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Does not ask for m_current, so after a failed refresh the last known entry is still
    // returned.
    if (isShutDown() || !m_firstSyncDone || !path.isValid())
        return std::nullopt;
    return m_cache.lookup(path);
}

std::optional<QList<DropboxFileInfo>> DropboxFilesystem::listFolder(const DropboxPath& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stricter than a single lookup: after a failed refresh a folder's children may be incomplete,
    // and a caller could take a missing child for a deleted one. An empty optional means unknown;
    // an empty list means an empty folder.
    if (isShutDown() || !m_firstSyncDone || !m_current || !path.isValid())
        return std::nullopt;
    return m_cache.children(path);
}

std::optional<DropboxFileInfo> DropboxFilesystem::cachedInfo(const DropboxPath& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Unlike fileInfoForPath(), this still answers after a shutdown, so an open file can go on
    // comparing its revision.
    if (!m_firstSyncDone)
        return std::nullopt;
    return m_cache.lookup(path);
}

std::shared_ptr<DropboxFile> DropboxFilesystem::openFile(const DropboxPath& path)
{
    std::optional<DropboxFileInfo> info;
    {
        // The lock covers only the checks and the lookup; info is a copy, so the file object can
        // be built after the lock is released.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (isShutDown() || !m_firstSyncDone || !path.isValid() || path.isRoot())
            return nullptr;
        info = m_cache.lookup(path);
    }
    if (!info || info->isFolder)
        return nullptr;
    return std::make_shared<DropboxFile>(DropboxFile::PrivateTag {}, shared_from_this(), path, *info, true);
}

// Prepares a file object for a path the cache does not know. Nothing is sent to Dropbox until the
// first write, which goes out with an empty revision and hence in "add" mode; if the path has been
// taken in the meantime, Dropbox decides on the conflict then.
std::shared_ptr<DropboxFile> DropboxFilesystem::createFile(const DropboxPath& path)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (isShutDown() || !m_firstSyncDone || !path.isValid() || path.isRoot())
            return nullptr;
        if (m_cache.lookup(path))
            return nullptr;
        // An unknown parent is accepted; only a parent known to be a file rules the path out.
        const std::optional<DropboxFileInfo> parent = m_cache.lookup(path.parent());
        if (parent && !parent->isFolder)
            return nullptr;
    }
    DropboxFileInfo info;
    info.path = path;
    info.name = path.name();
    return std::make_shared<DropboxFile>(DropboxFile::PrivateTag {}, shared_from_this(), path, info, false);
}

bool DropboxFilesystem::createFolder(const DropboxPath& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (isShutDown() || !m_firstSyncDone || !path.isValid())
        return false;
    if (path.isRoot())
        return true;
    Call c;
    c.endpoint = "files/create_folder_v2";
    // Without autorename a name already taken gives a 409, handled below, instead of a folder
    // under another name.
    c.arg = json(QJsonObject {{QStringLiteral("path"), path.apiPath()}, {QStringLiteral("autorename"), false}});
    const DropboxHttp::Response response = call(c);
    if (response.ok()) {
        const QJsonObject metadata = QJsonDocument::fromJson(response.body).object().value(QLatin1String("metadata")).toObject();
        // Success also needs the cache to accept the answered metadata, so that the new folder can
        // be looked up at once.
        return bool(m_cache.applyMetadata(metadata, true));
    }
    // An existing folder counts as success, which makes the call repeatable. Another kind of
    // conflict, such as a file of that name, falls through to the failure below.
    if (response.completed() && response.status == 409 && response.errorSummary().startsWith("path/conflict/folder")) {
        // It exists already: make sure the cache knows it.
        if (std::optional<DropboxFileInfo> known = m_cache.lookup(path); known && known->isFolder)
            return true;
        Call get;
        get.endpoint = "files/get_metadata";
        get.arg = json(QJsonObject {{QStringLiteral("path"), path.apiPath()}});
        const DropboxHttp::Response answer = call(get);
        // The folder is looked up again under the requested path, so an answer that the cache
        // holds elsewhere or as a file does not count.
        return answer.ok() && m_cache.applyEntry(QJsonDocument::fromJson(answer.body).object())
            && m_cache.lookup(path) && m_cache.lookup(path)->isFolder;
    }
    TKLog::log("DROPBOX::Unable to create folder %@ (%@)", path.stringValue(), response.errorSummary());
    return false;
}

// Deletes a file or a folder with its content and removes it from the cache after Dropbox has
// confirmed. The root is refused, since deleting it would mean the whole space.
bool DropboxFilesystem::deletePath(const DropboxPath& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (isShutDown() || !m_firstSyncDone || !path.isValid() || path.isRoot())
        return false;
    const std::optional<DropboxFileInfo> cached = m_cache.lookup(path);
    QJsonObject arg {{QStringLiteral("path"), path.apiPath()}};
    // With parent_rev Dropbox deletes the file only while it is still at the cached revision, so a
    // newer version written elsewhere survives. Folders have no revision and are deleted as they
    // stand.
    if (cached && !cached->isFolder && !cached->rev.isEmpty())
        arg.insert(QStringLiteral("parent_rev"), cached->rev);
    Call c;
    c.endpoint = "files/delete_v2";
    c.arg = json(arg);
    const DropboxHttp::Response response = call(c);
    if (!response.ok()) {
        TKLog::log("DROPBOX::Unable to delete %@ (%@)", path.stringValue(), response.errorSummary());
        return false;
    }
    const QJsonObject metadata = QJsonDocument::fromJson(response.body).object().value(QLatin1String("metadata")).toObject();
    const QString lower = metadata.value(QLatin1String("path_lower")).toString();
    if (!lower.isEmpty())
        m_cache.removeLower(lower);
    // The answer may lack path_lower or spell it differently from the cached entry, so the entry
    // found before the request is removed as well.
    if (cached)
        m_cache.removeLower(cached->pathLower);
    return true;
}

// Lists everything below a folder directly from Dropbox, bypassing the cache, and returns either
// the complete list or nothing. Entries that cannot be used are left out and counted in refused,
// so a caller can tell a complete list from one with gaps. The cursor of this listing stays local:
// m_cursor belongs to the listing of the whole space and must not be replaced by one that covers a
// single folder.
std::optional<QList<DropboxFileInfo>> DropboxFilesystem::listFolderFromDropbox(const DropboxPath& path, int* refused)
{
    if (refused)
        *refused = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (isShutDown() || !m_firstSyncDone || !path.isValid() || path.isRoot())
        return std::nullopt;
    QList<DropboxFileInfo> items;
    QList<QJsonObject> entries;
    Call c;
    c.endpoint = "files/list_folder";
    c.arg = json(QJsonObject {{QStringLiteral("path"), path.apiPath()},
                              {QStringLiteral("recursive"), true},
                              {QStringLiteral("include_deleted"), false}});
    bool hasMore = true;
    while (hasMore) {
        const DropboxHttp::Response response = call(c);
        const QJsonObject page = QJsonDocument::fromJson(response.body).object();
        const QJsonValue list = page.value(QLatin1String("entries"));
        const QString cursor = page.value(QLatin1String("cursor")).toString();
        if (!response.ok() || !list.isArray() || cursor.isEmpty()) {
            TKLog::log("DROPBOX::Unable to list %@ (%@)", path.stringValue(), response.errorSummary());
            return std::nullopt;
        }
        for (const QJsonValue& value : list.toArray()) {
            const QJsonObject entry = value.toObject();
            QString tag;
            // The default tag is empty, so an entry without ".tag" is refused; in a listing
            // nothing else tells a file from a folder.
            std::optional<DropboxFileInfo> info = DropboxFileInfo::fromJson(entry, QString(), &tag);
            if (!info) {
                TKLog::log("DROPBOX::Listing of %@ holds an item with an unusable name or metadata: %@",
                           path.stringValue(), entry.value(QLatin1String("path_display")).toString());
                if (refused)
                    ++*refused;
                continue;
            }
            if (tag == QLatin1String("deleted"))
                continue;
            // path_display has Dropbox's spelling; when it is no valid path, the lowercased one,
            // already checked by fromJson(), stands in.
            info->path = DropboxPath(entry.value(QLatin1String("path_display")).toString());
            if (!info->path.isValid())
                info->path = DropboxPath(info->pathLower);
            items << *info;
            entries << entry;
        }
        hasMore = page.value(QLatin1String("has_more")).toBool();
        // The same Call is turned into the request for the next page; from the second round on
        // only the cursor is sent.
        c.endpoint = "files/list_folder/continue";
        c.arg = json(QJsonObject {{QStringLiteral("cursor"), cursor}});
    }
    // Applied after the last page only, so a listing that breaks off halfway leaves the cache as
    // it was.
    for (const QJsonObject& entry : std::as_const(entries))
        m_cache.applyEntry(entry);
    return items;
}

bool DropboxFilesystem::isDamagedUpload(const DropboxPath& path, const QString& rev) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (rev.isEmpty() || !path.isValid())
        return false;
    // The map holds one revision per lowercased path, so the spelling of the path does not matter,
    // and a later revision of the same file is not reported as damaged.
    const auto it = m_damagedUploads.constFind(DropboxPath::lowerCased(path.stringValue()));
    return it != m_damagedUploads.constEnd() && *it == rev;
}

// Streams a file's current content to the sink and answers true only when size and content hash
// match the metadata sent with it. The sink gets the data before this check, so the caller must
// discard what it received when the answer is false. restart and sink run while m_mutex is held
// and must not call back into a method of this class that locks it. expectedSize only lengthens
// the deadline; it is not compared with the result.
bool DropboxFilesystem::download(const DropboxPath& path, qint64 expectedSize, const std::function<void()>& restart,
                                 const std::function<bool(const char*, size_t)>& sink, DropboxFileInfo* answered)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (isShutDown() || !path.isValid())
        return false;
    DropboxContentHash hash;
    qint64 bytes = 0;
    Call c;
    c.content = true;
    c.endpoint = "files/download";
    c.arg = json(QJsonObject {{QStringLiteral("path"), path.apiPath()}});
    c.expectedBytes = expectedSize;
    // Hash and byte count start over together with the caller's buffer; otherwise a repeat would
    // be counted on top of the broken attempt.
    c.restart = [&] {
        hash.reset();
        bytes = 0;
        if (restart)
            restart();
    };
    c.sink = [&](const char* data, size_t length) {
        hash.addData(data, qint64(length));
        bytes += qint64(length);
        return sink(data, length);
    };
    const DropboxHttp::Response response = call(c);
    if (!response.ok()) {
        TKLog::log("DROPBOX::Unable to download %@ (status %d)", path.stringValue(), int(response.status));
        return false;
    }
    // The body is the file itself, so the metadata comes separately in apiResult. It has no
    // ".tag", hence the default "file".
    const QJsonObject metadata = QJsonDocument::fromJson(response.apiResult).object();
    const std::optional<DropboxFileInfo> info = DropboxFileInfo::fromJson(metadata, QStringLiteral("file"), nullptr);
    if (!info || info->isFolder) {
        TKLog::log("DROPBOX::The download of %@ came without usable metadata", path.stringValue());
        return false;
    }
    if (info->size != bytes || info->contentHash != hash.result()) {
        TKLog::log("DROPBOX::The download of %@ does not match its content hash", path.stringValue());
        return false;
    }
    std::optional<DropboxFileInfo> applied = m_cache.applyMetadata(metadata, false);
    // When the cache does not take the entry, the parsed metadata is returned instead, with its
    // path left empty for the caller to fill.
    if (answered)
        *answered = applied ? *applied : *info;
    return true;
}

// Reads the local file twice: once in full for its hash, which the commit must carry, and again
// while sending. An empty rev creates a new file, any other replaces exactly that revision. Small
// files go in one request; larger ones through a session of start, append and finish, and nothing
// appears at the path before finish.
bool DropboxFilesystem::upload(const DropboxPath& path, const QString& rev, const QString& localPath,
                               DropboxFileInfo* answered)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (isShutDown() || !m_firstSyncDone || !path.isValid() || path.isRoot())
        return false;
    QFile file;
    if (!openRegularFileForReading(file, localPath)) {
        TKLog::log("DROPBOX::Unable to read %@ for upload", localPath);
        return false;
    }
    const qint64 size = file.size();
    DropboxContentHash hash;
    {
        QByteArray buffer(1024 * 1024, Qt::Uninitialized);
        qint64 total = 0;
        for (;;) {
            const qint64 n = file.read(buffer.data(), buffer.size());
            if (n < 0)
                return false;
            if (n == 0)
                break;
            hash.addData(buffer.constData(), n);
            total += n;
        }
        // A different byte count means that the file changed while it was being hashed, so the
        // hash would not describe what is sent.
        if (total != size)
            return false;
    }
    const QDateTime modified = QFileInfo(localPath).lastModified();
    QJsonObject commit {
        {QStringLiteral("path"), path.apiPath()},
        {QStringLiteral("autorename"), false},
        {QStringLiteral("client_modified"), DropboxFileInfo::formatTime(modified)},
        {QStringLiteral("mute"), true},
        {QStringLiteral("strict_conflict"), true},
        {QStringLiteral("content_hash"), hash.result()},
    };
    if (rev.isEmpty())
        commit.insert(QStringLiteral("mode"), QStringLiteral("add"));
    else
        commit.insert(QStringLiteral("mode"), QJsonObject {{QStringLiteral(".tag"), QStringLiteral("update")},
                                                           {QStringLiteral("update"), rev}});
    const DropboxConfig& config = m_account->config();
    DropboxHttp::Response response;
    // A file of exactly the threshold size still goes in one request.
    if (size <= config.uploadSessionThreshold) {
        Call c;
        c.content = true;
        c.endpoint = "files/upload";
        c.arg = json(commit);
        c.device = &file;
        c.size = size;
        response = call(c);
    } else {
        // At least 1, because with a chunk of 0 the offset below would never advance and the loop
        // would not end.
        const qint64 chunk = qMax<qint64>(1, config.uploadChunkSize);
        Call start;
        start.content = true;
        start.endpoint = "files/upload_session/start";
        start.arg = json(QJsonObject {{QStringLiteral("close"), false}});
        start.device = &file;
        start.size = qMin(chunk, size);
        response = call(start);
        const QString sessionId = QJsonDocument::fromJson(response.body).object().value(QLatin1String("session_id")).toString();
        if (!response.ok() || sessionId.isEmpty()) {
            TKLog::log("DROPBOX::Unable to start an upload session for %@", path.stringValue());
            return false;
        }
        qint64 offset = start.size;
        // Strictly greater, so the last piece, even a full chunk, is left for finish. With chunks
        // of 100, a size of 250 goes as 100 in start, 100 in append and 50 in finish; a size of
        // 200 goes as 100 and 100 without an append.
        while (size - offset > chunk) {
            Call append;
            append.content = true;
            append.endpoint = "files/upload_session/append_v2";
            // The offset tells Dropbox how many bytes the session should hold already. QJsonObject
            // stores it as a double, which is exact up to 2^53.
            append.arg = json(QJsonObject {
                {QStringLiteral("cursor"), QJsonObject {{QStringLiteral("session_id"), sessionId},
                                                        {QStringLiteral("offset"), double(offset)}}},
                {QStringLiteral("close"), false}});
            append.device = &file;
            append.offset = offset;
            append.size = chunk;
            response = call(append);
            if (!response.ok()) {
                TKLog::log("DROPBOX::Upload session of %@ failed", path.stringValue());
                return false;
            }
            offset += chunk;
        }
        Call finish;
        finish.content = true;
        finish.endpoint = "files/upload_session/finish";
        finish.arg = json(QJsonObject {
            {QStringLiteral("cursor"), QJsonObject {{QStringLiteral("session_id"), sessionId},
                                                    {QStringLiteral("offset"), double(offset)}}},
            {QStringLiteral("commit"), commit}});
        finish.device = &file;
        finish.offset = offset;
        // Becomes 0 when start has already sent the whole file, which happens when the chunk size
        // is not below the file size.
        finish.size = size - offset;
        response = call(finish);
    }
    if (!response.ok()) {
        TKLog::log("DROPBOX::Unable to upload %@ (%@)", path.stringValue(),
                   response.completed() ? response.errorSummary() : QByteArray("no answer"));
        return false;
    }
    const QJsonObject metadata = QJsonDocument::fromJson(response.body).object();
    // What Dropbox says it stored must be what was sent; otherwise the upload failed, and the
    // answer is not taken into the cache (the next listing tells what Dropbox really has).
    const std::optional<DropboxFileInfo> stored = DropboxFileInfo::fromJson(metadata, QStringLiteral("file"), nullptr);
    if (!stored || stored->isFolder || stored->contentHash != hash.result() || stored->size != size) {
        TKLog::log("DROPBOX::Dropbox stored other content than sent for %@", path.stringValue());
        // Remembers the revision so that isDamagedUpload() can recognise it when it turns up in a
        // later listing.
        if (stored && !stored->rev.isEmpty())
            m_damagedUploads.insert(DropboxPath::lowerCased(path.stringValue()), stored->rev);
        return false;
    }
    const std::optional<DropboxFileInfo> applied = m_cache.applyMetadata(metadata, false);
    if (!applied)
        return false;
    // A good upload replaces the content at this path, so an earlier damage record no longer
    // applies.
    m_damagedUploads.remove(DropboxPath::lowerCased(path.stringValue()));
    if (answered)
        *answered = *applied;
    return true;
}
