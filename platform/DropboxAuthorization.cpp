/*
 * Builds the authorisation address and makes the token and revoke requests. The constructor draws
 * a verifier and a state; authorizeUrl() sends only the verifier's hash, and exchangeCode() later
 * proves the origin of the request with the verifier itself. Both calls must therefore use the
 * same object, with an unchanged redirect address. exchangeCode() and refresh() differ in their
 * form fields and share tokenCall(), which turns the answer into an outcome.
 */
#include "DropboxAuthorization.h"

#include "DropboxAccount.h"
#include "DropboxHttp.h"
#include "TKHelpers.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <algorithm>

namespace {

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    // system() draws from the operating system's generator, not from a seeded sequence that could
    // be predicted. bounded(256) gives 0 to 255, so each byte value can occur.
    QRandomGenerator* rng = QRandomGenerator::system();
    for (int i = 0; i < count; ++i)
        bytes[i] = char(rng->bounded(256));
    return bytes;
}

QByteArray joinUrl(const QString& base, const char* path)
{
    QString b = base;
    // Trailing slashes go because each path brings its own; a base ending in "/" would otherwise
    // give "//oauth2/token".
    while (b.endsWith(QLatin1Char('/')))
        b.chop(1);
    return (b + QLatin1String(path)).toUtf8();
}

DropboxTokens tokenCall(const DropboxConfig& config, DropboxHttp& http, const QByteArray& form)
{
    // The outcome starts as Failed, so each early return below reports a failure unless it sets
    // something else first.
    DropboxTokens tokens;
    DropboxHttp::Request request;
    request.url = joinUrl(config.apiBaseUrl, "/oauth2/token");
    request.headers << "Content-Type: application/x-www-form-urlencoded";
    request.body = form;
    request.connectTimeoutMs = config.connectTimeoutMs;
    request.timeoutMs = config.callTimeoutMs;
    request.stallTimeoutMs = config.stallTimeoutMs;
    DropboxHttp::Response response = http.perform(request);
    // A timeout is not retried, which bounds the wait to two requests at most.
    if (response.connectionReset || (response.completed() && response.status >= 500))
        response = http.perform(request); // once more after a reset or a server failure
    if (!response.completed())
        return tokens;
    // A body that is not a JSON object gives an empty object here, so the fields read below come
    // out empty.
    const QJsonObject o = QJsonDocument::fromJson(response.body).object();
    if (response.status == 429) {
        tokens.outcome = DropboxTokens::Outcome::Throttled;
        tokens.retryAfterSeconds = response.retryAfterSeconds;
        return tokens;
    }
    if (response.status != 200) {
        tokens.error = o.value(QLatin1String("error")).toString();
        // Kept apart from other errors because it alone means that the link is gone; the rest stay
        // Failed.
        if (tokens.error == QLatin1String("invalid_grant"))
            tokens.outcome = DropboxTokens::Outcome::InvalidGrant;
        return tokens;
    }
    tokens.accessToken = o.value(QLatin1String("access_token")).toString().toUtf8();
    // A lifetime beyond the longest we keep a token is cut to it; anything not a positive
    // number counts as already expired.
    const double expiresIn = std::clamp(o.value(QLatin1String("expires_in")).toDouble(0), 0.0,
                                        double(DropboxAccount::kMaxTokenLifetimeSeconds));
    // For example 14400 stays, 100000 becomes 86400, and -5 or a quoted "14400" becomes 0.
    tokens.expiresIn = wholeNumberInRange(expiresIn, 0, DropboxAccount::kMaxTokenLifetimeSeconds).value_or(0);
    tokens.refreshToken = o.value(QLatin1String("refresh_token")).toString().toUtf8();
    tokens.accountId = o.value(QLatin1String("account_id")).toString();
    // The fields may already be filled when this returns Failed, so callers must test ok() and not
    // the access token. A missing refresh token or account id is no failure here; finishLink()
    // checks for them.
    if (tokens.accessToken.isEmpty()
        || o.value(QLatin1String("token_type")).toString().compare(QLatin1String("bearer"), Qt::CaseInsensitive) != 0)
        return tokens;
    tokens.outcome = DropboxTokens::Outcome::Ok;
    return tokens;
}

} // namespace

DropboxAuthorization::DropboxAuthorization(const DropboxConfig& config)
    : m_config(config)
    , m_verifier(makeCodeVerifier())
    , m_state(makeState())
    , m_redirectUrl(config.redirectUrl)
{
}

QByteArray DropboxAuthorization::base64Url(const QByteArray& data)
{
    // This alphabet uses "-" and "_" in place of "+" and "/", and without "=" the text needs no
    // escaping in a URL.
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray DropboxAuthorization::makeCodeVerifier()
{
    // 32 bytes are 256 bits, at 6 bits a character 43 characters: the shortest verifier RFC 7636
    // allows.
    return base64Url(randomBytes(32));
}

QByteArray DropboxAuthorization::codeChallenge(const QByteArray& verifier)
{
    // The hash covers the verifier's text, the same characters that exchangeCode() sends, not the
    // 32 raw bytes behind it.
    return base64Url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256));
}

QByteArray DropboxAuthorization::makeState()
{
    return base64Url(randomBytes(16));
}

QUrl DropboxAuthorization::authorizeUrl() const
{
    QString base = m_config.webBaseUrl;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QUrl url(base + QLatin1String("/oauth2/authorize"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("client_id"), m_config.appKey);
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("code_challenge"), QString::fromLatin1(codeChallenge(m_verifier)));
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    query.addQueryItem(QStringLiteral("token_access_type"), QStringLiteral("offline"));
    query.addQueryItem(QStringLiteral("state"), QString::fromLatin1(m_state));
    // QUrlQuery takes percent sequences in a value as encoding already done, so the address is
    // encoded first; a literal "%" goes in as "%25".
    if (!m_redirectUrl.isEmpty())
        query.addQueryItem(QStringLiteral("redirect_uri"),
                           QString::fromUtf8(QUrl::toPercentEncoding(m_redirectUrl)));
    url.setQuery(query);
    return url;
}

DropboxTokens DropboxAuthorization::exchangeCode(const QByteArray& code) const
{
    QList<std::pair<QByteArray, QByteArray>> fields = {
        {"grant_type", "authorization_code"},
        {"code", code.trimmed()},
        {"client_id", m_config.appKey.toUtf8()},
        {"code_verifier", m_verifier},
    };
    // OAuth wants the same redirect address here as in the authorisation request, or none in both.
    if (!m_redirectUrl.isEmpty())
        fields.append({"redirect_uri", m_redirectUrl.toUtf8()});
    DropboxHttp http;
    return tokenCall(m_config, http, DropboxHttp::formEncode(fields));
}

DropboxTokens DropboxAuthorization::refresh(const DropboxConfig& config, DropboxHttp& http,
                                            const QByteArray& refreshToken)
{
    return tokenCall(config, http, DropboxHttp::formEncode({
        {"grant_type", "refresh_token"},
        {"refresh_token", refreshToken},
        {"client_id", config.appKey.toUtf8()},
    }));
}

// Tries once; false covers a refused request as well as one that never completed.
bool DropboxAuthorization::revoke(const DropboxConfig& config, DropboxHttp& http, const QByteArray& accessToken)
{
    DropboxHttp::Request request;
    request.url = joinUrl(config.apiBaseUrl, "/2/auth/token/revoke");
    request.headers << ("Authorization: Bearer " + accessToken);
    request.connectTimeoutMs = config.connectTimeoutMs;
    request.timeoutMs = config.callTimeoutMs;
    request.stallTimeoutMs = config.stallTimeoutMs;
    return http.perform(request).ok();
}
