#include "NetworkRoutes.h"
#include "Reachability.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QAbstractButton>
#include <QProcess>
#include <QtTest>

namespace {

// Independent reading of the routing table: /proc/net/route and /proc/net/ipv6_route.
bool procHasDefaultRoute()
{
    QFile v4(QStringLiteral("/proc/net/route"));
    if (v4.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = v4.readAll().split('\n');
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> f = lines[i].simplified().split(' ');
            if (f.size() >= 8 && f[1] == "00000000" && f[7] == "00000000" && (f[3].toUInt(nullptr, 16) & 1))
                return true;
        }
    }
    QFile v6(QStringLiteral("/proc/net/ipv6_route"));
    if (v6.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : v6.readAll().split('\n')) {
            const QList<QByteArray> f = line.simplified().split(' ');
            // destination, prefix length ... flags (RTF_UP = 1), device.
            if (f.size() >= 10 && f[0] == QByteArray(32, '0') && f[1] == "00" && f[9] != "lo"
                && (f[8].toUInt(nullptr, 16) & 1) && !(f[8].toUInt(nullptr, 16) & 0x0200 /* RTF_REJECT */))
                return true;
        }
    }
    return false;
}

QMessageBox* shownAlert()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            return box;
    return nullptr;
}

} // namespace

class TestReachability : public QObject {
    Q_OBJECT
private slots:
    void statusRule_data()
    {
        using namespace NetworkRoutes;
        QTest::addColumn<uint>("flags");
        QTest::addColumn<int>("status");
        QTest::newRow("nothing") << 0u << 0;
        QTest::newRow("reachable") << uint(Reachable) << 1;
        QTest::newRow("connection required") << uint(Reachable | ConnectionRequired) << 0;
        QTest::newRow("required, on demand") << uint(Reachable | ConnectionRequired | ConnectionOnDemand) << 1;
        QTest::newRow("required, on traffic") << uint(Reachable | ConnectionRequired | ConnectionOnTraffic) << 1;
        QTest::newRow("required, on demand, intervention")
            << uint(Reachable | ConnectionRequired | ConnectionOnDemand | InterventionRequired) << 0;
        QTest::newRow("on demand, intervention, no required")
            << uint(Reachable | ConnectionOnDemand | InterventionRequired) << 1;
        QTest::newRow("not reachable, all else")
            << uint(ConnectionRequired | ConnectionOnTraffic | ConnectionOnDemand | InterventionRequired) << 0;
    }
    void statusRule()
    {
        QFETCH(uint, flags);
        QFETCH(int, status);
        QCOMPARE(int(Reachability::networkStatusForFlags(flags)), status);
    }

    void objectsOnlyForTheDefaultRoute()
    {
        QVERIFY(Reachability::reachabilityForInternetConnection());
        QVERIFY(!Reachability::reachabilityForInternetConnection()->localWiFiRef());
        sockaddr_in other {};
        other.sin_family = AF_INET;
        other.sin_addr.s_addr = htonl(0x7f000001);
        QVERIFY(!Reachability::reachabilityWithAddress(other));
    }

    // The answer matches the kernel's routing table as /proc shows it.
    void answerMatchesRoutingTable()
    {
        const bool expected = procHasDefaultRoute();
        QCOMPARE(NetworkRoutes::hasDefaultRoute(), std::optional<bool>(expected));
        QCOMPARE(Reachability::internetAvailable(), expected);
        QCOMPARE(Reachability::checkReachabilityWithMessage(false), expected);
    }

    // In a network namespace of its own there is no route at all: NO, and an alert when asked.
    void noRouteInEmptyNamespace()
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MURMELO_REACHABILITY_CHILD"), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.start(QStringLiteral("unshare"),
                    {QStringLiteral("-rn"), QCoreApplication::applicationFilePath(), QStringLiteral("childWithoutNetwork")});
        QVERIFY2(child.waitForFinished(60000), "unshare did not finish");
        const QByteArray out = child.readAllStandardOutput() + child.readAllStandardError();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, out.constData());
        QVERIFY2(out.contains("PASS   : TestReachability::childWithoutNetwork()"), out.constData());
    }

    // Runs inside the namespace made by noRouteInEmptyNamespace.
    void childWithoutNetwork()
    {
        if (qgetenv("MURMELO_REACHABILITY_CHILD") != "1")
            return; // only meaningful inside the empty namespace
        QCOMPARE(NetworkRoutes::hasDefaultRoute(), std::optional<bool>(false));
        QVERIFY(!Reachability::internetAvailable());
        QVERIFY(!Reachability::checkReachabilityWithMessage(false));
        QVERIFY(!shownAlert());
        QVERIFY(!Reachability::checkReachabilityWithMessage(true));
        QMessageBox* box = shownAlert();
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("No internet connection available"));
        QCOMPARE(box->buttons().size(), 1);
        QCOMPARE(box->buttons().first()->text(), QStringLiteral("Ok"));
        box->close();
    }
};

QTEST_MAIN(TestReachability)
#include "tst_reachability.moc"
