#pragma once
// Where and how the Dropbox client talks to Dropbox: the application key, the three base
// addresses and the deadlines. Everything here is a setting of QSettings("tarnwick",
// "Murmelo"); tests build a config pointed at a local server instead.
//
// Settings keys (all optional):
//   "DropboxAppKey"          the application key; overrides the build option
//                            MURMELO_DROPBOX_APP_KEY (empty by default)
//   "DropboxAPIBaseURL"      RPC calls and the token endpoint  (https://api.dropboxapi.com)
//   "DropboxContentBaseURL"  downloads and uploads              (https://content.dropboxapi.com)
//   "DropboxWebBaseURL"      the authorisation page             (https://www.dropbox.com)
//   "DropboxRedirectURL"     a loopback redirect address registered for the application,
//                            such as http://127.0.0.1:53682/dropbox-auth; empty means the
//                            authorisation page shows a code that the user pastes
//
// A base address must be https; plain http is accepted only for loopback hosts (local test
// servers). The client refuses every call to any other address.

#include <QString>
#include <QtGlobal>

struct DropboxConfig {
    QString appKey;
    QString apiBaseUrl = QStringLiteral("https://api.dropboxapi.com");
    QString contentBaseUrl = QStringLiteral("https://content.dropboxapi.com");
    QString webBaseUrl = QStringLiteral("https://www.dropbox.com");
    QString redirectUrl;

    int connectTimeoutMs = 15000;   // establishing a connection
    int callTimeoutMs = 60000;      // a whole RPC call; content calls add time per byte
    int stallTimeoutMs = 30000;     // a transfer that moves no byte for this long fails
    int keyringTimeoutMs = 60000;   // waiting for the desktop keyring to answer
    qint64 uploadSessionThreshold = 150LL * 1024 * 1024; // larger files use an upload session
    qint64 uploadChunkSize = 8LL * 1024 * 1024;          // bytes per session request

    // The config of the settings above, with the application key of applicationKey().
    static DropboxConfig fromSettings();
    // The runtime setting "DropboxAppKey" when present, otherwise the build option.
    static QString applicationKey();
    // 15 characters, each a lowercase ASCII letter or a digit.
    static bool isValidAppKey(const QString& key);
    // https, or http with a loopback host (127.0.0.1, ::1, localhost).
    static bool isAcceptableBaseUrl(const QString& url);

    bool hasValidAppKey() const { return isValidAppKey(appKey); }
};
