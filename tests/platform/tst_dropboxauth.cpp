// Signing in to Dropbox: PKCE, the content hash, the application key, the link window (code
// pasted or received on a loopback redirect), refreshing access tokens, invalid_grant,
// unlinking and revoking, a keyring that does not answer, and that no token ever reaches the
// log or a file.

#include "DropboxAccount.h"
#include "DropboxAccountManager.h"
#include "DropboxAuthorization.h"
#include "DropboxConfig.h"
#include "DropboxContentHash.h"
#include "DropboxFileInfo.h"
#include "DropboxFilesystem.h"
#include "DropboxLinkDialog.h"
#include "SecretStore.h"
#include "TKLog.h"
#include "tests/support/LocalDropboxServer.h"
#include "tests/support/TestSettings.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <sys/stat.h>
#include <limits>
#include <thread>

namespace {

// Opens the settings anew at each call and gives an empty string when no account is remembered.
QString settingsAccount()
{
    QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
    return settings.value(QStringLiteral("DropboxAccountID")).toString();
}

// Erases everything under this name, so it may run only after initTestCase() has moved the
// settings to a folder of the test's own.
void clearSettings()
{
    QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
    settings.clear();
    settings.sync();
}

// One run of the application against a local server. The server is declared first and is therefore
// destroyed last, after the manager and the store that were set up for it.
struct Setup {
    LocalDropboxServer server;
    // Shared, so that a test can hand the same store to a second manager and play the next start
    // of the application with the same keyring.
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<DropboxAccountManager> manager;
    // The texts the manager would show the user, in order.
    QStringList messages;
    QList<std::pair<QString, bool>> notices; // account id, linked

    // The settings are cleared before the manager is created, so no account of an earlier test is
    // picked up. `adjust` changes the configuration first, because the manager gets it at
    // creation; an empty function is skipped.
    explicit Setup(const std::function<void(DropboxConfig&)>& adjust = {})
    {
        clearSettings();
        DropboxConfig config = server.config();
        if (adjust)
            adjust(config);
        manager = DropboxAccountManager::create(config.appKey, config, store);
        watch(manager);
    }
    // Both callbacks write to this Setup, which must outlive their use. Watching a second manager
    // adds its messages and notices to the same lists.
    void watch(const std::shared_ptr<DropboxAccountManager>& m)
    {
        m->setMessagePresenter([this](QWidget*, const QString& message) { messages << message; });
        m->addObserver(this, [this](std::shared_ptr<DropboxAccount> account) {
            // A notice without an account is recorded as an empty id and false, so the comparison
            // in a test still works.
            notices.append({account ? account->userId() : QString(), account && account->isLinked()});
        });
    }
    // Links without the window: the server grants a code for the address, the code is exchanged,
    // and the manager takes the tokens. One authorization object must do both steps, since it
    // holds the verifier that belongs to the address.
    std::shared_ptr<DropboxAccount> linkDirectly()
    {
        DropboxAuthorization authorization(manager->config());
        const auto grant = server.authorize(authorization.authorizeUrl());
        return manager->finishLink(authorization.exchangeCode(grant.code));
    }
};

} // namespace

// Tests that need an account make their own Setup, with a fresh server, an empty keyring and
// cleared settings, so they do not depend on their order. The exception is initTestCase(), which
// has to isolate the settings before all of them.
class TestDropboxAuth : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void pkceKnownPair();
    void pkceFreshValues();
    void contentHash_data();
    void contentHash();
    void applicationKey_data();
    void applicationKey();
    void baseAddresses_data();
    void baseAddresses();
    void linkingWithoutKeyExplains();
    void linkWithPastedCode();
    void linkWithLoopbackRedirect();
    void linkWindowRetriesAndCancels();
    void wrongVerifierIsRefused();
    void refreshBeforeAndAfterExpiry();
    void restartReadsTokenFromKeyring();
    void invalidGrantUnlinks();
    void unlinkFoundOnSyncThreadIsToldOnMainThread();
    void throttledTokenEndpoint();
    void unlinkTellsAtOnceAndRevokes();
    void keyringThatDoesNotAnswer();
    void webAddressMustBeSafe();
    void tokensNeverLoggedOrStored();
    void hashOfNonRegularFiles();
    void fileSizes_data();
    void fileSizes();
    void hugeTokenLifetime();

private:
    QString m_config; // this process's settings folder
};

void TestDropboxAuth::initTestCase()
{
    // Must come before the first QSettings is opened. The folder is kept because
    // tokensNeverLoggedOrStored() searches its files.
    m_config = TestSettings::isolate();
    QVERIFY(!m_config.isEmpty());
}

void TestDropboxAuth::pkceKnownPair()
{
    // RFC 7636, appendix B.
    QCOMPARE(DropboxAuthorization::codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
             QByteArray("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

void TestDropboxAuth::pkceFreshValues()
{
    const QByteArray a = DropboxAuthorization::makeCodeVerifier();
    const QByteArray b = DropboxAuthorization::makeCodeVerifier();
    // 256 bits at 6 bits a character need 42.7 characters, so 43.
    QCOMPARE(a.size(), 43); // 32 bytes, base64url without padding
    QVERIFY(a != b);
    for (char c : a)
        QVERIFY(QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_").contains(c));
    // Only the key is filled in, so the default web address is what the host check at the end
    // sees. The address is built but not opened.
    DropboxConfig config;
    config.appKey = QString::fromLatin1(LocalDropboxServer::AppKey);
    DropboxAuthorization authorization(config);
    const QUrlQuery query(authorization.authorizeUrl());
    QCOMPARE(query.queryItemValue("code_challenge"), QString::fromLatin1(DropboxAuthorization::codeChallenge(authorization.codeVerifier())));
    QCOMPARE(query.queryItemValue("code_challenge_method"), QString("S256"));
    QCOMPARE(query.queryItemValue("token_access_type"), QString("offline"));
    QCOMPARE(query.queryItemValue("state"), QString::fromLatin1(authorization.state()));
    // The address passes through the browser, so it may carry the challenge but not the verifier,
    // which is shown to the server at the exchange alone.
    QVERIFY(!authorization.authorizeUrl().toString().contains(QString::fromLatin1(authorization.codeVerifier())));
    QCOMPARE(authorization.authorizeUrl().host(), QString("www.dropbox.com"));
}

// The sizes sit at the edges of the 4 MiB blocks: no block, one full block, and a full block
// followed by a block of one byte.
void TestDropboxAuth::contentHash_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("empty") << qint64(0);
    QTest::newRow("one block") << qint64(4 * 1024 * 1024);
    QTest::newRow("one block and a byte") << qint64(4 * 1024 * 1024 + 1);
}

void TestDropboxAuth::contentHash()
{
    QFETCH(qint64, size);
    QByteArray data(size, Qt::Uninitialized);
    // The pattern starts 7, 38, 69 and repeats after 256 bytes, so the single byte of the second
    // block is 7 again.
    for (qint64 i = 0; i < size; ++i)
        data[i] = char((i * 31 + 7) % 256);
    // Computed here on its own: SHA-256 of each 4 MiB block, SHA-256 of the digests.
    QByteArray digests;
    // For 4 MiB and a byte this runs twice and gives 64 bytes of digests. For size 0 it does not
    // run, and the expected value is the SHA-256 of nothing, as checked below.
    for (qint64 at = 0; at < size; at += 4 * 1024 * 1024)
        digests += QCryptographicHash::hash(data.mid(at, 4 * 1024 * 1024), QCryptographicHash::Sha256);
    const QString expected = QString::fromLatin1(QCryptographicHash::hash(digests, QCryptographicHash::Sha256).toHex());
    if (size == 0)
        QCOMPARE(expected, QString("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    QCOMPARE(DropboxContentHash::hash(data), expected);

    // Fed in uneven pieces, and from a file.
    DropboxContentHash pieces;
    // The piece size does not divide the block size, so a piece crosses the block edge: the fifth
    // starts at 3999932 and, in the largest case, brings 194372 bytes of the first block and one
    // of the second.
    for (qint64 at = 0; at < size; at += 999983)
        pieces.addData(data.mid(at, 999983));
    QCOMPARE(pieces.result(), expected);
    QTemporaryDir dir;
    QFile file(dir.filePath("content"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();
    QCOMPARE(DropboxContentHash::hashOfFile(file.fileName()), expected);
    // A file that cannot be read gives a null string, which differs from the hash of an empty
    // file.
    QVERIFY(DropboxContentHash::hashOfFile(dir.filePath("missing")).isNull());
}

// A good key has 15 characters, lower-case letters and digits. The bad rows break one rule at a
// time, so a failure points to the rule.
void TestDropboxAuth::applicationKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("valid");
    QTest::newRow("good") << "abc123def456ghi" << true;
    QTest::newRow("digits") << "012345678901234" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("short") << "abc123def456gh" << false;
    QTest::newRow("long") << "abc123def456ghij" << false;
    QTest::newRow("upper case") << "ABC123def456ghi" << false;
    QTest::newRow("dash") << "abc123-ef456ghi" << false;
    // This has 15 characters though 16 bytes in UTF-8, so it must be refused for the accented
    // letter and not for its length.
    QTest::newRow("non-ascii") << QString::fromUtf8("abc123déf456ghi").left(15) << false;
}

void TestDropboxAuth::applicationKey()
{
    QFETCH(QString, key);
    QFETCH(bool, valid);
    QCOMPARE(DropboxConfig::isValidAppKey(key), valid);
    // The runtime setting overrides the build option.
    QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
    // Written and synchronised first, because applicationKey() and fromSettings() take the key
    // from the settings themselves.
    settings.setValue("DropboxAppKey", key);
    settings.sync();
    // An empty setting names no key to compare with. The check below still expects no valid key in
    // that case.
    if (!key.isEmpty())
        QCOMPARE(DropboxConfig::applicationKey(), key);
    QCOMPARE(DropboxConfig::fromSettings().hasValidAppKey(), valid);
    // Taken out again so that the next row starts without a key in the settings.
    settings.remove("DropboxAppKey");
}

// Plain http is accepted for this machine alone, which is what the local test server needs;
// elsewhere https is required.
void TestDropboxAuth::baseAddresses_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("https") << "https://api.dropboxapi.com" << true;
    QTest::newRow("loopback http") << "http://127.0.0.1:8080" << true;
    QTest::newRow("localhost http") << "http://localhost:1" << true;
    QTest::newRow("remote http") << "http://api.dropboxapi.com" << false;
    // Begins like the loopback address but names another host, so a check of the first characters
    // would wrongly accept it.
    QTest::newRow("lookalike host") << "http://127.0.0.1.example.com" << false;
    QTest::newRow("user info") << "https://user@api.dropboxapi.com" << false;
    QTest::newRow("ftp") << "ftp://127.0.0.1" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
}

void TestDropboxAuth::baseAddresses()
{
    QFETCH(QString, url);
    QFETCH(bool, accepted);
    QCOMPARE(DropboxConfig::isAcceptableBaseUrl(url), accepted);
}

// Without a key the callback must run before linkFromWindow() returns, as no event loop runs
// before `called` is checked. The user gets one message, no window opens and the server is not
// asked.
void TestDropboxAuth::linkingWithoutKeyExplains()
{
    Setup s([](DropboxConfig& c) { c.appKey.clear(); });
    bool called = false;
    std::shared_ptr<DropboxAccount> result;
    s.manager->linkFromWindow(nullptr, [&](std::shared_ptr<DropboxAccount> a) { called = true; result = a; });
    QVERIFY(called);
    QVERIFY(!result);
    QVERIFY(!s.manager->linkDialog());
    QCOMPARE(s.messages, QStringList({DropboxAccountManager::noApplicationKeyMessage()}));
    QVERIFY(s.messages.first().contains("DropboxAppKey"));
    QCOMPARE(s.server.requestCount(), 0);
}

// The whole way through the window: the opener catches the address, the server grants a code for
// it, and the code is typed and sent with the button.
void TestDropboxAuth::linkWithPastedCode()
{
    Setup s;
    QUrl opened;
    // Keeps the address instead of starting a browser; true reports that it was opened.
    s.manager->setUrlOpener([&](const QUrl& url) { opened = url; return true; });
    bool done = false;
    std::shared_ptr<DropboxAccount> linked;
    s.manager->linkFromWindow(nullptr, [&](std::shared_ptr<DropboxAccount> a) { done = true; linked = a; });
    DropboxLinkDialog* dialog = s.manager->linkDialog();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QVERIFY(opened.isValid());

    // The user allows access in the browser and pastes the code the page shows.
    const auto grant = s.server.authorize(opened);
    QVERIFY(grant.ok);
    // No redirect is configured, so the server has only a code for the user to copy.
    QVERIFY(!grant.redirect.isValid());
    // The fields are found by object name, so renaming them in the dialog breaks these tests.
    dialog->findChild<QLineEdit*>("codeField")->setText(QString::fromLatin1(grant.code));
    dialog->findChild<QPushButton*>("linkButton")->click();
    // The exchange with the server ends after click() has returned, so the event loop has to run
    // until the callback comes.
    QTRY_VERIFY(done);
    QVERIFY(linked);
    QVERIFY(linked->isLinked());
    QCOMPARE(linked->userId(), s.server.accountId());
    QCOMPARE(s.manager->linkedAccount(), linked);
    QCOMPARE(s.manager->linkedAccounts().size(), 1);
    // The whole list is compared: one notice, with the account already linked.
    QCOMPARE(s.notices, (QList<std::pair<QString, bool>> {{s.server.accountId(), true}}));
    QVERIFY(s.store->contains(DropboxAccount::secretKey(linked->userId())));
    QCOMPARE(settingsAccount(), s.server.accountId());
    QTRY_VERIFY(!s.manager->linkDialog());

    // The account works: a first synchronisation without another sign-in.
    auto fs = DropboxFilesystem::create(linked);
    QVERIFY(fs->refreshMetadata());
    // The single token request is the exchange of the code. The synchronisation used the access
    // token that came with it.
    QCOMPARE(s.server.requestCount("oauth2/token"), 1);
}

void TestDropboxAuth::linkWithLoopbackRedirect()
{
    // Port 0 lets the system choose a free one, so the real port is known only once the window
    // listens; it is read from the dialog below.
    Setup s([](DropboxConfig& c) { c.redirectUrl = "http://127.0.0.1:0/dropbox-auth"; });
    QUrl opened;
    s.manager->setUrlOpener([&](const QUrl& url) { opened = url; return true; });
    bool done = false;
    std::shared_ptr<DropboxAccount> linked;
    s.manager->linkFromWindow(nullptr, [&](std::shared_ptr<DropboxAccount> a) { done = true; linked = a; });
    DropboxLinkDialog* dialog = s.manager->linkDialog();
    QVERIFY(dialog);
    const QUrl redirect(dialog->redirectUrl());
    QCOMPARE(redirect.host(), QString("127.0.0.1"));
    QVERIFY(redirect.port() > 0);
    // The redirect is percent-encoded inside the query and has to be decoded before the
    // comparison. It must carry the chosen port, not 0.
    QCOMPARE(QUrlQuery(opened).queryItemValue("redirect_uri", QUrl::FullyDecoded), redirect.toString());

    // Plays the browser that follows the redirect. The window listens on this same thread, so the
    // loop has to process events between short waits; a plain blocking read would keep the answer
    // from ever being written.
    auto get = [](const QUrl& url) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(url.port()));
        if (!socket.waitForConnected(3000))
            return QByteArray();
        // The request line takes the path and query alone, so scheme and authority are removed.
        socket.write("GET " + url.toString(QUrl::FullyEncoded | QUrl::RemoveScheme | QUrl::RemoveAuthority).toUtf8()
                     + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray answer;
        QElapsedTimer timer;
        timer.start();
        while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 5000) {
            QCoreApplication::processEvents();
            socket.waitForReadyRead(50);
            answer += socket.readAll();
        }
        // Picks up bytes that arrived together with the closing of the connection, after the
        // loop's last read.
        return answer + socket.readAll();
    };

    const auto grant = s.server.authorize(opened);
    QVERIFY(grant.redirect.isValid());
    // A request with another state is turned away and changes nothing.
    QUrl forged = grant.redirect;
    // Keeps the valid code and replaces the state alone, so the refusal can come from nothing
    // else.
    QUrlQuery forgedQuery(forged);
    forgedQuery.removeAllQueryItems("state");
    forgedQuery.addQueryItem("state", "forged");
    forged.setQuery(forgedQuery);
    QVERIFY(get(forged).startsWith("HTTP/1.1 400"));
    QVERIFY(!done);
    // The count shows that the code was not used up by the forged request, which is why the
    // genuine one can still succeed afterwards.
    QCOMPARE(s.server.requestCount("oauth2/token"), 0);

    QVERIFY(get(grant.redirect).startsWith("HTTP/1.1 200"));
    QTRY_VERIFY(done);
    QVERIFY(linked && linked->isLinked());
    QCOMPARE(s.server.requestCount("oauth2/token"), 1);
}

void TestDropboxAuth::linkWindowRetriesAndCancels()
{
    Setup s;
    QUrl opened;
    // False reports that no browser could be started, so the window has to show the address
    // itself.
    s.manager->setUrlOpener([&](const QUrl& url) { opened = url; return false; }); // no browser
    int calls = 0;
    std::shared_ptr<DropboxAccount> linked;
    s.manager->linkFromWindow(nullptr, [&](std::shared_ptr<DropboxAccount> a) { ++calls; linked = a; });
    DropboxLinkDialog* dialog = s.manager->linkDialog();
    QVERIFY(dialog);
    auto* status = dialog->findChild<QLabel*>("statusLabel");
    QVERIFY(status->text().contains(opened.toString(QUrl::FullyEncoded))); // the address to open by hand
    QCOMPARE(opened.host(), QString("127.0.0.1"));

    // A second request while the window is open only raises it.
    int second = 0;
    // Adds 1 for a call without an account and 10 for one with it, so 1 means exactly one call,
    // and without an account.
    s.manager->linkFromWindow(nullptr, [&](std::shared_ptr<DropboxAccount> a) { second += a ? 10 : 1; });
    QCOMPARE(second, 1);
    QCOMPARE(s.manager->linkDialog(), dialog);

    // A wrong code is refused and the window stays for another try.
    dialog->findChild<QLineEdit*>("codeField")->setText("not-a-code");
    dialog->findChild<QPushButton*>("linkButton")->click();
    // The refusal comes from the server, so the text changes some time after the click.
    QTRY_VERIFY(status->text().contains("did not accept"));
    QVERIFY(dialog->findChild<QPushButton*>("linkButton")->isEnabled());
    // A refused code does not end the link; the callback is kept for the final result.
    QCOMPARE(calls, 0);

    // Cancelling ends the link without an account and without notices.
    dialog->findChild<QPushButton*>("cancelButton")->click();
    // Cancelling runs the callback within click(), while the window itself goes away later and is
    // waited for.
    QCOMPARE(calls, 1);
    QVERIFY(!linked);
    QTRY_VERIFY(!s.manager->linkDialog());
    QVERIFY(s.notices.isEmpty());
    QVERIFY(!s.manager->linkedAccount());
}

void TestDropboxAuth::wrongVerifierIsRefused()
{
    Setup s;
    DropboxAuthorization authorization(s.manager->config());
    DropboxAuthorization other(s.manager->config());
    const auto grant = s.server.authorize(authorization.authorizeUrl());
    // The code was granted for the first object's challenge, so the second object's verifier does
    // not match it.
    const DropboxTokens refused = other.exchangeCode(grant.code); // other verifier
    QCOMPARE(refused.outcome, DropboxTokens::Outcome::InvalidGrant);
    QVERIFY(!s.manager->finishLink(refused));
    QVERIFY(!s.manager->linkedAccount());
    // A code is good once.
    const auto second = s.server.authorize(authorization.authorizeUrl());
    QVERIFY(authorization.exchangeCode(second.code).ok());
    QCOMPARE(authorization.exchangeCode(second.code).outcome, DropboxTokens::Outcome::InvalidGrant);
}

void TestDropboxAuth::refreshBeforeAndAfterExpiry()
{
    Setup s;
    auto account = s.linkDirectly();
    QVERIFY(account);
    auto fs = DropboxFilesystem::create(account);
    QVERIFY(fs->refreshMetadata());
    QCOMPARE(s.server.requestCount("oauth2/token"), 1);

    // Expired on the server's side (its clock runs ahead): one 401, one refresh, one retry.
    s.server.setClockOffset(5 * 3600);
    s.server.clearRequests();
    QVERIFY(fs->refreshMetadata());
    // The same request twice: refused with the old token, then repeated with the new one. The
    // refresh lies between them, at index 1.
    QCOMPARE(s.server.requestCount("files/list_folder/continue"), 2);
    QCOMPARE(s.server.requestCount("oauth2/token"), 1);
    QCOMPARE(s.server.requests().at(0).status, 401);
    QCOMPARE(s.server.requests().at(1).grantType, QByteArray("refresh_token"));

    // Tokens that live less than 5 minutes are refreshed before each use, without a 401.
    s.server.setAccessTokenLifetime(200);
    QByteArray token;
    // The token in hand still has its longer life, so one with the short life is fetched before
    // counting starts.
    QVERIFY(account->accessToken(&token, true, nullptr) == DropboxAccount::TokenStatus::Ok);
    s.server.clearRequests();
    QVERIFY(fs->refreshMetadata());
    QVERIFY(fs->refreshMetadata());
    // One refresh for each of the two calls, made ahead of the request, so no 401 shows up in the
    // list below.
    QCOMPARE(s.server.requestCount("oauth2/token"), 2);
    for (const auto& r : s.server.requests())
        QVERIFY(r.status != 401);
}

void TestDropboxAuth::restartReadsTokenFromKeyring()
{
    Setup s;
    QVERIFY(s.linkDirectly());
    QCOMPARE(settingsAccount(), s.server.accountId());

    // The next run: the same settings and keyring, a new manager.
    auto manager = DropboxAccountManager::create(s.server.config().appKey, s.server.config(), s.store);
    auto account = manager->linkedAccount();
    QVERIFY(account);
    QCOMPARE(account->userId(), s.server.accountId());
    // Counted before the filesystem is made. The first synchronisation reads the keyring once, and
    // the second works from memory.
    const int readsBefore = s.store->readCount();
    auto fs = DropboxFilesystem::create(account);
    QVERIFY(!fs->isShutDown());
    QVERIFY(fs->refreshMetadata());
    QVERIFY(fs->completedFirstSync());
    QCOMPARE(s.store->readCount(), readsBefore + 1);
    QVERIFY(fs->refreshMetadata());
    QCOMPARE(s.store->readCount(), readsBefore + 1);

    // A keyring without the token: the link is gone.
    clearSettings();
    QSettings().sync();
    {
        QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
        settings.setValue("DropboxAccountID", "dbid:someoneelse");
    }
    auto third = DropboxAccountManager::create(s.server.config().appKey, s.server.config(), s.store);
    s.watch(third);
    auto orphan = third->linkedAccount();
    // The account is taken from the settings without asking the keyring; that its token is missing
    // shows at the first use.
    QVERIFY(orphan);
    auto orphanFs = DropboxFilesystem::create(orphan);
    QVERIFY(!orphanFs->refreshMetadata());
    QVERIFY(orphanFs->isShutDown());
    QVERIFY(!third->linkedAccount());
    // The remembered id is removed as well, so the next start does not try the same account again.
    // A keyring that gives no answer is treated differently, see keyringThatDoesNotAnswer().
    QVERIFY(settingsAccount().isEmpty());
}

void TestDropboxAuth::invalidGrantUnlinks()
{
    Setup s;
    auto account = s.linkDirectly();
    auto fs = DropboxFilesystem::create(account);
    QVERIFY(fs->refreshMetadata());
    s.notices.clear();

    // The user removed the application's access on Dropbox.
    s.server.revokeAllGrants();
    // The server now refuses the refresh token too, so this is a final loss of access. Filesystem,
    // account, keyring and settings must all be cleaned up by the time the call returns.
    QVERIFY(!fs->refreshMetadata());
    QVERIFY(fs->isShutDown());
    QVERIFY(!account->isLinked());
    QVERIFY(!s.manager->linkedAccount());
    QVERIFY(!s.store->contains(DropboxAccount::secretKey(account->userId())));
    QVERIFY(settingsAccount().isEmpty());
    // Told on the main thread, queued after the call.
    QTRY_COMPARE(s.notices, (QList<std::pair<QString, bool>> {{s.server.accountId(), false}}));
    s.server.clearRequests();
    // After the shutdown calls fail at once, and the count of 0 shows that they no longer reach
    // the server.
    QVERIFY(!fs->refreshMetadata());
    QVERIFY(!fs->createFolder(DropboxPath("/X")));
    QCOMPARE(s.server.requestCount(), 0);
}

void TestDropboxAuth::unlinkFoundOnSyncThreadIsToldOnMainThread()
{
    Setup s;
    auto account = s.linkDirectly();
    auto fs = DropboxFilesystem::create(account);
    QThread* noticeThread = nullptr;
    // The variable's address serves as the observer's key, apart from the one that Setup
    // registered with its own.
    s.manager->addObserver(&noticeThread, [&](std::shared_ptr<DropboxAccount>) { noticeThread = QThread::currentThread(); });
    s.server.revokeAllGrants();
    // Starts at -1, so a thread that never stored an answer is not mistaken for a failed refresh,
    // which gives 0.
    std::atomic<int> result {-1};
    std::thread syncThread([&] { result = fs->refreshMetadata() ? 1 : 0; });
    // The main thread is blocked here. If the call needed it to deliver the notice, both would
    // wait for each other.
    syncThread.join(); // the call does not wait for the main thread
    QCOMPARE(result.load(), 0);
    QVERIFY(fs->isShutDown());
    // Still null because the main event loop has not run since. The check below runs it and the
    // queued notice arrives.
    QVERIFY(!noticeThread);
    QTRY_COMPARE(noticeThread, QCoreApplication::instance()->thread());
}

void TestDropboxAuth::throttledTokenEndpoint()
{
    Setup s;
    auto account = s.linkDirectly();
    auto fs = DropboxFilesystem::create(account);
    QVERIFY(fs->refreshMetadata());
    // The next call needs a refresh, which then meets the fault set up below.
    s.server.expireAccessTokens();
    s.server.addFault({LocalDropboxServer::Fault::Status, "oauth2/token", {}, 429, {}, 7});
    QVERIFY(!fs->refreshMetadata());
    QVERIFY(fs->isThrottled());
    // A wait of 7 seconds was asked for, so more than 5000 ms must be left even if the calls in
    // between take up to 2 seconds.
    QVERIFY(fs->throttledForMs() > 5000);
    // Being told to wait is no loss of access, unlike invalid_grant, so the account must stay.
    QVERIFY(account->isLinked());
}

void TestDropboxAuth::unlinkTellsAtOnceAndRevokes()
{
    Setup s;
    auto account = s.linkDirectly();
    auto fs = DropboxFilesystem::create(account);
    QVERIFY(fs->refreshMetadata());
    s.notices.clear();
    // Called on the main thread, this tells observers before it returns, so the next check needs
    // no waiting. In invalidGrantUnlinks() the notice is queued.
    account->unlink();
    QCOMPARE(s.notices, (QList<std::pair<QString, bool>> {{s.server.accountId(), false}}));
    QVERIFY(fs->isShutDown());
    QVERIFY(s.manager->linkedAccounts().isEmpty());
    QVERIFY(!s.store->contains(DropboxAccount::secretKey(account->userId())));
    QVERIFY(settingsAccount().isEmpty());
    // The local side is finished first and the revoking follows on its own, so the request has to
    // be waited for.
    QTRY_COMPARE(s.server.requestCount("auth/token/revoke"), 1);
    // The refresh token is dead on the server too.
    DropboxHttp http;
    // Relies on the server listing the refresh token before the access token of the same grant.
    const QByteArray refresh = s.server.issuedTokens().first();
    QCOMPARE(DropboxAuthorization::refresh(s.server.config(), http, refresh).outcome,
             DropboxTokens::Outcome::InvalidGrant);
    account->unlink(); // twice is harmless
    // The second unlink() adds no notice to the one from the first.
    QCOMPARE(s.notices.size(), 1);
}

void TestDropboxAuth::keyringThatDoesNotAnswer()
{
    Setup s;
    // Switched off before linking, so writing the token fails while the sign-in itself succeeds.
    s.store->setAvailable(false);
    auto account = s.linkDirectly();
    QVERIFY(account && account->isLinked());
    QCOMPARE(s.messages, QStringList({DropboxAccountManager::keyringWriteMessage()}));
    // Linked for this run only: nothing remembered for the next.
    QVERIFY(settingsAccount().isEmpty());
    auto fs = DropboxFilesystem::create(account);
    // Works with the tokens in memory, without the keyring.
    QVERIFY(fs->refreshMetadata());
    auto nextRun = DropboxAccountManager::create(s.server.config().appKey, s.server.config(), s.store);
    QVERIFY(!nextRun->linkedAccount());

    // An account of an earlier run whose keyring does not answer stays linked and waits;
    // the user is told once.
    s.store->setAvailable(true);
    // With the keyring back, linking again stores both token and account id, which gives the later
    // manager an account to find.
    auto again = s.linkDirectly();
    QCOMPARE(settingsAccount(), s.server.accountId());
    s.store->setAvailable(false);
    auto later = DropboxAccountManager::create(s.server.config().appKey, s.server.config(), s.store);
    QStringList laterMessages;
    // Gives this manager a list of its own, apart from the message that Setup collected above.
    later->setMessagePresenter([&](QWidget*, const QString& m) { laterMessages << m; });
    auto laterFs = DropboxFilesystem::create(later->linkedAccount());
    // Two failed tries and one message expected: the failure is remembered, so the user is not
    // told at each synchronisation.
    QVERIFY(!laterFs->refreshMetadata());
    QVERIFY(!laterFs->refreshMetadata());
    // No answer is not the same as no token: the filesystem must stay usable, so that it can go on
    // once the keyring answers.
    QVERIFY(!laterFs->isShutDown());
    QTRY_COMPARE(laterMessages, QStringList({DropboxAccountManager::keyringReadMessage()}));
    s.store->setAvailable(true);
    QVERIFY(laterFs->refreshMetadata());
}

void TestDropboxAuth::webAddressMustBeSafe()
{
    Setup s([](DropboxConfig& c) { c.webBaseUrl = "file:///etc"; });
    int opened = 0;
    s.manager->setUrlOpener([&](const QUrl&) { ++opened; return true; });
    // An empty callback is allowed here; the window opens all the same and explains the problem in
    // its status text.
    s.manager->linkFromWindow(nullptr, {});
    QVERIFY(s.manager->linkDialog());
    QCOMPARE(opened, 0);
    QVERIFY(s.manager->linkDialog()->findChild<QLabel*>("statusLabel")->text().contains("https"));
    // Ends the link while the manager still exists.
    s.manager->linkDialog()->reject();
}

void TestDropboxAuth::tokensNeverLoggedOrStored()
{
    // Started before the Setup and ended after it, so messages from setting up, linking and
    // closing are captured too.
    TKLogCapture capture;
    {
        Setup s([](DropboxConfig& c) { c.redirectUrl = "http://127.0.0.1:0/cb"; });
        auto account = s.linkDirectly();
        auto fs = DropboxFilesystem::create(account);
        QVERIFY(fs->refreshMetadata());
        s.server.expireAccessTokens();
        QVERIFY(fs->refreshMetadata());
        // Provokes failures of different kinds, a refused call here and a failing token endpoint
        // below, because error messages are where a token would most easily slip into the log.
        s.server.addFault({LocalDropboxServer::Fault::Status, "files/create_folder_v2", {}, 401, {}});
        QVERIFY(!fs->createFolder(DropboxPath("/Refused")));
        s.server.addFault({LocalDropboxServer::Fault::Status, "oauth2/token", {}, 500, {}});
        s.server.expireAccessTokens();
        QVERIFY(!fs->refreshMetadata());
        s.server.clearFaults();
        account->unlink();
        // Revoking also handles a token, so the search waits until its request has been made.
        QTRY_COMPARE(s.server.requestCount("auth/token/revoke"), 1);

        const QList<QByteArray> tokens = s.server.issuedTokens();
        // At least one refresh token and two access tokens. This and the next check keep the loops
        // from passing because there was nothing to search.
        QVERIFY(tokens.size() >= 3);
        QVERIFY(!capture.lines().isEmpty());
        for (const QByteArray& token : tokens) {
            for (const QString& line : capture.lines())
                QVERIFY2(!line.contains(QString::fromLatin1(token)), qPrintable(line));
            // Includes hidden files and subfolders, so the search covers whatever was written
            // below the settings folder.
            QDirIterator it(m_config, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile f(it.next());
                QVERIFY(f.open(QIODevice::ReadOnly));
                QVERIFY2(!f.readAll().contains(token), qPrintable(f.fileName()));
            }
        }
    }
}

// A FIFO or a link to a device named like a recording is not read: no hang, no endless hash.
void TestDropboxAuth::hashOfNonRegularFiles()
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo.m4a"));
    // Opening a FIFO for reading blocks until somebody writes to it, so a hash that simply opened
    // the file would hang here.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString zero = dir.filePath(QStringLiteral("zero.m4a"));
    // The first argument is the target and the second the link. Reading /dev/zero never reaches an
    // end.
    QVERIFY(QFile::link(QStringLiteral("/dev/zero"), zero));
    QVERIFY(DropboxContentHash::hashOfFile(fifo).isEmpty());
    QVERIFY(DropboxContentHash::hashOfFile(zero).isEmpty());
}

// Sizes in listings are taken only as whole numbers a double holds exactly.
void TestDropboxAuth::fileSizes_data()
{
    QTest::addColumn<QJsonValue>("size");
    QTest::addColumn<qint64>("expected"); // -1: the entry is refused
    QTest::newRow("plain") << QJsonValue(12345) << qint64(12345);
    QTest::newRow("zero") << QJsonValue(0) << qint64(0);
    // 9007199254740992 is the largest size taken. Above it a double skips whole numbers, so a
    // value might not be the one that was sent.
    QTest::newRow("2^53") << QJsonValue(9007199254740992.0) << qint64(9007199254740992LL);
    QTest::newRow("1e300") << QJsonValue(1e300) << qint64(-1);
    // One more than the largest qint64, so converting it without a check first would be undefined.
    QTest::newRow("2^63") << QJsonValue(9223372036854775808.0) << qint64(-1);
    QTest::newRow("negative") << QJsonValue(-1) << qint64(-1);
    QTest::newRow("text") << QJsonValue(QStringLiteral("12")) << qint64(-1);
    // Undefined stands for an entry without the field; fileSizes() then leaves "size" out.
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << qint64(-1);
}

void TestDropboxAuth::fileSizes()
{
    QFETCH(QJsonValue, size);
    QFETCH(qint64, expected);
    QJsonObject entry{{".tag", "file"}, {"name", "a.m4a"}, {"path_lower", "/a.m4a"}, {"rev", "a1"},
                      {"server_modified", "2015-03-08T14:05:09Z"}, {"client_modified", "2015-03-08T14:05:09Z"}};
    if (!size.isUndefined())
        entry.insert(QStringLiteral("size"), size);
    QString tag;
    const auto info = DropboxFileInfo::fromJson(entry, QString(), &tag);
    // An expected value of -1 means that no entry may come back at all, not one with a size of -1.
    QCOMPARE(info.has_value(), expected >= 0);
    if (info)
        QCOMPARE(info->size, expected);
}

// A server that gives its tokens an absurd lifetime: the token is kept at most a day, and
// is not refreshed before every use as a wrapped-around expiry would make it.
void TestDropboxAuth::hugeTokenLifetime()
{
    Setup s;
    // About 31,700 years in seconds, far beyond the limit of a day.
    s.server.setAccessTokenLifetime(1000000000000LL);
    auto account = s.linkDirectly();
    QVERIFY(account);
    auto fs = DropboxFilesystem::create(account);
    QVERIFY(fs->refreshMetadata());
    QVERIFY(fs->refreshMetadata());
    // Only the exchange of the code: neither synchronisation found the token due for a refresh.
    QCOMPARE(s.server.requestCount("oauth2/token"), 1);
    // Adding the present time to the largest qint64 would overflow, and a wrapped result would lie
    // in the past. The stored token must still come back unchanged.
    account->setTokens("refresh", "access", std::numeric_limits<qint64>::max());
    QByteArray token;
    QVERIFY(account->accessToken(&token, false, nullptr) == DropboxAccount::TokenStatus::Ok);
    QCOMPARE(token, QByteArray("access"));
}

QTEST_MAIN(TestDropboxAuth)
#include "tst_dropboxauth.moc"
