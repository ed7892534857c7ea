#pragma once
// Sign-in with OAuth 2 and PKCE (RFC 7636), without an application secret: a desktop
// program cannot keep one, and PKCE needs none.
//
// One DropboxAuthorization is one attempt to link: a fresh code verifier (32 random bytes,
// base64url), its S256 challenge and a random state. authorizeUrl() is the page the user
// opens in the browser (it carries no secret); exchangeCode() trades the code that the page
// shows, or that arrives at the loopback redirect address, for the tokens. The token calls
// are synchronous (libcurl) and may run on any thread; the link window runs them on a
// worker thread.

#include "DropboxConfig.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

class DropboxHttp;

struct DropboxTokens {
    enum class Outcome { Ok, InvalidGrant, Throttled, Failed };
    Outcome outcome = Outcome::Failed;
    QByteArray accessToken;
    qint64 expiresIn = 0;      // seconds
    QByteArray refreshToken;   // only from the code exchange
    QString accountId;
    int retryAfterSeconds = -1;
    QString error;             // the endpoint's "error" (never a token)
    bool ok() const { return outcome == Outcome::Ok; }
};

class DropboxAuthorization {
public:
    explicit DropboxAuthorization(const DropboxConfig& config);

    static QByteArray makeCodeVerifier();
    static QByteArray codeChallenge(const QByteArray& verifier);
    static QByteArray makeState();
    static QByteArray base64Url(const QByteArray& data);

    QByteArray codeVerifier() const { return m_verifier; }
    QByteArray state() const { return m_state; }
    // The redirect address sent to Dropbox; empty when the page shows the code.
    QString redirectUrl() const { return m_redirectUrl; }
    void setRedirectUrl(const QString& url) { m_redirectUrl = url; }
    QUrl authorizeUrl() const;

    // Blocking: POST {api}/oauth2/token with grant_type=authorization_code.
    DropboxTokens exchangeCode(const QByteArray& code) const;

    // Blocking: a new access token for a refresh token; InvalidGrant when the link is gone.
    static DropboxTokens refresh(const DropboxConfig& config, DropboxHttp& http,
                                 const QByteArray& refreshToken);
    // Blocking: disables the access token and the refresh token it came from.
    static bool revoke(const DropboxConfig& config, DropboxHttp& http, const QByteArray& accessToken);

private:
    DropboxConfig m_config;
    QByteArray m_verifier;
    QByteArray m_state;
    QString m_redirectUrl;
};
