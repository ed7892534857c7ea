#pragma once
// A local Dropbox server for tests: the Dropbox HTTP API v2 subset that Murmelo's client
// uses, in-process on 127.0.0.1 with a port chosen by the system, served by its own threads
// (so a test may call the synchronous client on any thread, the main thread included).
//
// The namespace is case-insensitive and case-preserving, with revisions, server_modified
// from an adjustable clock and real content hashes (computed here on their own). It serves
// the OAuth token endpoint for both grants (checking the S256 verifier), revoke, and every
// call of the client, with small list_folder pages and cursors. It is as strict as the real
// service where the client could go wrong: non-ASCII in Dropbox-API-Arg is refused unless
// escaped, bad or expired tokens get 401, get_metadata of the root is refused.
//
// Controls: edits "by another client", a clock offset, a request log, and fault rules per
// call and path (status codes, stalls past the deadline, bodies cut short, wrong hashes).

#include "DropboxConfig.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class LocalDropboxServer {
public:
    static constexpr const char* AppKey = "murmelotestkey1";

    LocalDropboxServer();
    ~LocalDropboxServer();

    quint16 port() const { return m_port; }
    QString baseUrl() const;
    // A client config with all three base addresses here and short deadlines.
    DropboxConfig config() const;

    // --- the namespace, as another client edits it ---
    struct Item {
        QString pathDisplay;
        bool folder = false;
        QByteArray content;
        QString rev;
        QDateTime serverModified;
        QDateTime clientModified;
        QString id;
    };
    // Creates or replaces a file (making missing folders); answers the new rev.
    QString putFile(const QString& path, const QByteArray& content, const QDateTime& clientModified = QDateTime());
    bool createFolder(const QString& path);
    bool removeItem(const QString& path);
    std::optional<Item> item(const QString& path) const;
    QStringList paths() const; // display paths, sorted by lowercased path
    static QString contentHash(const QByteArray& data);

    // --- behaviour ---
    void setClockOffset(qint64 seconds);
    QDateTime now() const; // the server's clock, in UTC
    // Every answer carries a Date header from now() unless this is turned off.
    void setSendsDate(bool send);
    void setPageSize(int entries);
    void resetCursors(); // every cursor given so far answers 409 reset
    void setUploadLimit(qint64 bytes); // files/upload refuses larger bodies

    // --- OAuth ---
    struct Authorization {
        QByteArray code;
        QUrl redirect; // with code and state, when a redirect_uri was given
        bool ok = false;
    };
    // Plays the user allowing access on the authorisation page of `url`.
    Authorization authorize(const QUrl& url);
    void setAccessTokenLifetime(qint64 seconds);
    void expireAccessTokens();   // every access token given so far is expired
    void revokeAllGrants();      // refresh tokens answer invalid_grant from now on
    QList<QByteArray> issuedTokens() const; // every access and refresh token handed out
    QString accountId() const { return QStringLiteral("dbid:AAH4murmelotestaccount0001"); }

    // --- request log ---
    struct Request {
        QByteArray method;
        QByteArray endpoint; // "files/list_folder", "oauth2/token", "oauth2/authorize"
        QString path;        // the argument's "path", when it has one
        QByteArray grantType;
        int status = 0;
    };
    QList<Request> requests() const;
    int requestCount(const QByteArray& endpoint = QByteArray()) const;
    void clearRequests();

    // --- faults ---
    struct Fault {
        // WrongHash: a download's Dropbox-API-Result, or an upload's answer, names another
        // content_hash than the content. CorruptStored: an upload stores other content than
        // was sent (after checking the sent content_hash) and answers its true metadata.
        enum Kind { Status, Stall, CutBody, StallBody, WrongHash, CorruptStored };
        Kind kind = Status;
        QByteArray endpoint;  // empty: every call
        QString path;         // empty: every path (compared without regard to case)
        int status = 500;
        QByteArray body;
        int retryAfter = -1;
        int stallMs = 3000;
        qint64 cutAfter = 0;  // body bytes sent before the cut or stall
        int times = -1;       // how often it applies; -1 always
    };
    void addFault(const Fault& fault);
    void clearFaults();
    // Runs `action` once, when a call of `endpoint` for `path` (empty: any path; compared
    // without regard to case) arrives and before it is answered, as another client acting
    // in that moment (the action may use the namespace controls above). clearFaults()
    // drops the actions not yet run.
    void onCall(const QByteArray& endpoint, const QString& path, std::function<void()> action);

private:
    struct HttpRequest {
        QByteArray method;
        QByteArray target;
        QHash<QByteArray, QByteArray> headers; // lowercased names
        QByteArray body;
    };
    struct HttpResponse {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        qint64 cutAfter = -1;
        int stallMs = 0;
        bool stallInBody = false;
    };
    struct Entry {
        QString name;
        QString pathDisplay;
        bool folder = false;
        QByteArray content;
        QString rev;
        QDateTime serverModified;
        QDateTime clientModified;
        QString id;
    };
    struct Change {
        qint64 seq;
        QString lower;
        QString display;
        QString name;
    };
    struct Session {
        QByteArray data;
    };
    struct Grant {
        QByteArray challenge;
        QString redirect;
        bool used = false;
    };

    void acceptLoop();
    void serve(int fd);
    bool readRequest(int fd, QByteArray& pending, HttpRequest* request);
    HttpResponse handle(const HttpRequest& request, Request* logEntry);
    HttpResponse dispatch(const QByteArray& endpoint, const QJsonObject& arg, const HttpRequest& request);
    HttpResponse commitUpload(const QJsonObject& arg, const QByteArray& data);
    HttpResponse tokenEndpoint(const HttpRequest& request, Request* logEntry);
    Authorization authorizeLocked(const QUrl& url);
    std::optional<Fault> takeFault(const QByteArray& endpoint, const QString& path);
    bool sleepFor(int ms);

    // namespace helpers (m_mutex held)
    static QString lowerOf(const QString& path);
    QJsonObject metadataJson(const QString& lower, bool withTag) const;
    QString putLocked(const QString& path, const QByteArray& content, const QDateTime& clientModified, QString* lowerOut);
    bool ensureFolders(const QString& lowerParent, const QString& displayParent);
    void logChange(const QString& lower);
    void removeLocked(const QString& lower);
    QString newRev();
    QByteArray makeCursor(const QJsonObject& state) const;
    std::optional<QJsonObject> readCursor(const QByteArray& cursor) const;
    HttpResponse listPage(const QJsonObject& state);
    QString displayFor(const QString& path) const;

    int m_listenFd = -1;
    quint16 m_port = 0;
    std::thread m_acceptThread;
    std::atomic<bool> m_stopping {false};
    std::mutex m_threadsMutex;
    std::vector<std::thread> m_threads;
    std::vector<int> m_fds;
    std::condition_variable m_stopCv;
    std::mutex m_stopMutex;

    mutable std::mutex m_mutex;
    QMap<QString, Entry> m_items; // by lowercased path
    std::vector<Change> m_changes;
    qint64 m_seq = 0;
    qint64 m_revCounter = 0x15f000000;
    qint64 m_idCounter = 1;
    int m_epoch = 1;
    int m_pageSize = 3;
    qint64 m_uploadLimit = 150LL * 1024 * 1024;
    qint64 m_clockOffset = 0;
    bool m_sendDate = true;
    bool m_corruptNextCommit = false;
    QHash<QString, Session> m_sessions;
    qint64 m_sessionCounter = 1;
    QHash<QByteArray, Grant> m_codes;
    QHash<QByteArray, bool> m_refreshTokens; // token -> still valid
    QHash<QByteArray, QDateTime> m_accessTokens; // token -> expiry (server clock)
    QHash<QByteArray, QByteArray> m_accessToRefresh;
    QList<QByteArray> m_issued;
    qint64 m_tokenLifetime = 14400;
    QList<Request> m_log;
    QList<Fault> m_faults;
    struct CallAction {
        QByteArray endpoint;
        QString path;
        std::function<void()> action;
    };
    QList<CallAction> m_callActions;
};
