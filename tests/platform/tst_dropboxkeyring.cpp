// The refresh token in a real desktop keyring: GNOME Keyring's Secret Service under the
// private session bus (started by the test services). Jobs run on the main thread while the
// sync thread waits for them; after linking and a restart, no token is found in any file.

#include "DropboxAccount.h"
#include "DropboxAccountManager.h"
#include "DropboxAuthorization.h"
#include "DropboxFilesystem.h"
#include "SecretStore.h"
#include "tests/support/LocalDropboxServer.h"
#include "tests/support/TestSettings.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDirIterator>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <thread>

class TestDropboxKeyring : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void jobsRunOnMainThreadWhileSyncThreadWaits();
    void linkSurvivesRestartAndLeavesNoTokenInFiles();

private:
    QString m_config; // this process's settings folder
    QString m_service;
};

void TestDropboxKeyring::initTestCase()
{
    m_config = TestSettings::isolate();
    QVERIFY(!m_config.isEmpty());
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "no session bus: run under scripts/with-test-services.sh");
    QVERIFY2(QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")),
             "no Secret Service on the session bus: gnome-keyring-daemon is missing from the test services");
    m_service = QStringLiteral("MurmeloTest-%1").arg(QCoreApplication::applicationPid());
}

void TestDropboxKeyring::jobsRunOnMainThreadWhileSyncThreadWaits()
{
    KeychainSecretStore store(m_service);
    const QString key = QStringLiteral("round-trip");
    int written = -1;
    store.write(key, "secret-\x01-value", [&](SecretStore::Status s) { written = int(s); });
    QTRY_COMPARE_WITH_TIMEOUT(written, int(SecretStore::Status::Ok), 20000);

    std::atomic<int> status {-1};
    QByteArray value;
    std::thread worker([&] { status = int(store.read(key, &value, 20000)); });
    QTRY_VERIFY_WITH_TIMEOUT(status.load() != -1, 25000);
    worker.join();
    QCOMPARE(status.load(), int(SecretStore::Status::Ok));
    QCOMPARE(value, QByteArray("secret-\x01-value"));

    // On the main thread itself the read runs a local loop.
    QByteArray again;
    QCOMPARE(store.read(key, &again, 20000), SecretStore::Status::Ok);
    QCOMPARE(again, value);

    int removed = -1;
    store.remove(key, [&](SecretStore::Status s) { removed = int(s); });
    QTRY_COMPARE_WITH_TIMEOUT(removed, int(SecretStore::Status::Ok), 20000);
    QCOMPARE(store.read(key, &again, 20000), SecretStore::Status::NotFound);
}

void TestDropboxKeyring::linkSurvivesRestartAndLeavesNoTokenInFiles()
{
    LocalDropboxServer server;
    const DropboxConfig config = server.config();
    QString accountId;
    {
        auto manager = DropboxAccountManager::create(config.appKey, config, std::make_shared<KeychainSecretStore>(m_service));
        QStringList messages;
        manager->setMessagePresenter([&](QWidget*, const QString& m) { messages << m; });
        DropboxAuthorization authorization(manager->config());
        const auto grant = server.authorize(authorization.authorizeUrl());
        auto account = manager->finishLink(authorization.exchangeCode(grant.code));
        QVERIFY(account);
        accountId = account->userId();
        // The account is remembered once the keyring took the token.
        QTRY_VERIFY_WITH_TIMEOUT(QSettings("tarnwick", "Murmelo").value("DropboxAccountID").toString() == accountId, 20000);
        QVERIFY(messages.isEmpty());
    }

    // The next run reads the token from the keyring on the sync thread.
    auto store = std::make_shared<KeychainSecretStore>(m_service);
    auto manager = DropboxAccountManager::create(config.appKey, config, store);
    auto account = manager->linkedAccount();
    QVERIFY(account);
    auto fs = DropboxFilesystem::create(account);
    server.putFile("/Rec.m4a", "content");
    std::atomic<int> refreshed {-1};
    std::thread syncThread([&] { refreshed = fs->refreshMetadata() ? 1 : 0; });
    QTRY_VERIFY_WITH_TIMEOUT(refreshed.load() != -1, 25000);
    syncThread.join();
    QCOMPARE(refreshed.load(), 1);
    QVERIFY(fs->fileInfoForPath(DropboxPath("/Rec.m4a")));

    // No token in any file: the test services' home (with the keyring's own files) and our
    // settings folder.
    const QList<QByteArray> tokens = server.issuedTokens();
    QVERIFY(tokens.size() >= 3);
    const QStringList roots = {qEnvironmentVariable("HOME"), m_config};
    int scanned = 0;
    for (const QString& root : roots) {
        QVERIFY(!root.isEmpty());
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QByteArray data = f.read(64 * 1024 * 1024);
            ++scanned;
            for (const QByteArray& token : tokens)
                QVERIFY2(!data.contains(token), qPrintable(f.fileName()));
        }
    }
    QVERIFY(scanned > 0);
    QVERIFY(QDir(qEnvironmentVariable("XDG_DATA_HOME") + "/keyrings").exists());

    // Unlinking removes the token from the keyring.
    account->unlink();
    QTRY_VERIFY_WITH_TIMEOUT(store->read(DropboxAccount::secretKey(accountId), nullptr, 20000)
                                 == SecretStore::Status::NotFound, 20000);
    QTRY_COMPARE(server.requestCount("auth/token/revoke"), 1);
}

QTEST_GUILESS_MAIN(TestDropboxKeyring)
#include "tst_dropboxkeyring.moc"
