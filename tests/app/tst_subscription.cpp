// The newsletter offer: the request as a loopback HTTP server receives it (order and
// escaping of the query), success only on a 2xx answer, nothing sent without a usable token
// or address, the one-time offer with its silent offline skip, the e-mail check, and the form
// growing once for its error text.
#include "AppDelegate.h"
#include "FakeAlerts.h"
#include "NetworkRoutes.h"
#include "Reachability.h"
#include "SubscriptionWindowController.h"
#include "TKButton.h"
#include "TKLog.h"
#include "StatusItemView.h"
#include "TKDocumentManager.h"
#include "TKRate.h"
#include "TKSubscription.h"
#include "TestEngines.h"
#include "TestLibrary.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantAnimation>
#include <QtTest>

#include <memory>

namespace {
// Nine lower-case letters and digits; the token rows of unusableConfiguration_data() each break
// this form in one way. requestLine() spells the same token out, so the two must change together.
const QString kToken = QStringLiteral("abc123xyz");
const QByteArray kApp = "&app=OS%20X%20-%20Murmelo";

// A minimal HTTP server on the loopback: it keeps the request line of every request and
// answers each with `status` and an empty body.
class HttpCapture : public QObject {
public:
    HttpCapture()
    {
        // Port 0 lets the system pick a free port, so the address is known only after this call
        // and host() has to be read from the running server.
        server.listen(QHostAddress::LocalHost, 0);
        // The slots run in the test's own thread, so a request is answered only while the test
        // spins the event loop, as in finished.wait() or QTRY_VERIFY.
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                // A request may arrive in several pieces, so each connection collects its own
                // bytes until the blank line that ends the headers. A GET has no body to wait for
                // after that.
                auto* received = new QByteArray;
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received] {
                    received->append(socket->readAll());
                    if (!received->contains("\r\n\r\n"))
                        return;
                    requestLines.append(received->left(received->indexOf("\r\n")));
                    // The status is read when the answer is written, so a test may set it after
                    // constructing the server. Content-Length: 0 tells the client that the answer
                    // is complete with its headers.
                    socket->write("HTTP/1.1 " + QByteArray::number(status)
                                  + " Answer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    // Closes only after the bytes just written have gone out, so the answer is not
                    // cut off.
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, [socket, received] {
                    delete received;
                    // The signal comes from the socket itself, so its deletion has to wait until
                    // control is back in the event loop.
                    socket->deleteLater();
                });
            }
        });
    }
    // serverPort() is 0 once the server has been closed, which is why answer() takes the host
    // before it closes the port.
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(server.serverPort()); }

    QTcpServer server;
    QList<QByteArray> requestLines;
    int status = 200;
};

// A subscription whose settings sit in a temporary INI file, pointed at `host` over plain
// HTTP, with the token given.
struct SubscriptionRig {
    // Declared before the subscription and so destroyed after it: the folder with the settings
    // file outlasts the object that uses it.
    QTemporaryDir dir;
    std::unique_ptr<TKSubscription> subscription;

    explicit SubscriptionRig(const QString& host, const QString& token = kToken,
                             const QString& scheme = QStringLiteral("http"))
    {
        {
            // The inner block ends the life of this QSettings, which writes the values to the file
            // before the subscription is built on it.
            QSettings s(file(), QSettings::IniFormat);
            s.setValue(QStringLiteral("NewsletterScheme"), scheme);
            s.setValue(QStringLiteral("NewsletterHost"), host);
        }
        TKSubscription::Config config;
        config.settingsFile = file();
        config.token = token;
        config.timeoutMs = 10000;
        subscription = std::make_unique<TKSubscription>(config);
    }
    QString file() const { return dir.filePath(QStringLiteral("settings.ini")); }
    // QSettings objects on one file share their values within a process, so this sees a change
    // without a sync. A key that was not written gives an invalid QVariant, whose toBool() is
    // false; offerChecks() uses isValid() to tell "not written" from "false".
    QVariant setting(const QString& key) const { return QSettings(file(), QSettings::IniFormat).value(key); }
};

// Both arguments must come already percent-encoded. The helper escapes nothing, so the expected
// lines are written by hand and do not depend on the code under test.
QByteArray requestLine(const QByteArray& email, const QByteArray& name)
{
    return "GET /subscription/subscribe.php?st=abc123xyz&email=" + email + "&name=" + name + kApp + " HTTP/1.1";
}

// Our windows on the screen: a form or an alert.
QList<QWidget*> visibleWindows()
{
    QList<QWidget*> shown;
    // Qt lists hidden top-level widgets too, such as a form that was closed but still exists,
    // hence the filter.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible())
            shown.append(w);
    return shown;
}

// Runs `act` on the application's modal window once one shows (from inside its modal loop).
void whenModal(std::function<void(QWidget*)> act)
{
    QTimer::singleShot(0, [act = std::move(act)] {
        if (QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000))
            act(QApplication::activeModalWidget());
    });
}
} // namespace

class TestSubscription : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Moves the standard paths to test locations, so a run leaves the user's own files alone.
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName(QStringLiteral("tarnwick"));
        QCoreApplication::setApplicationName(QStringLiteral("Murmelo"));
        // Fails the whole run at once where the loopback cannot be used, instead of letting each
        // request test time out. The temporary server is gone at the end of the statement.
        QVERIFY(HttpCapture().server.isListening());
    }
    void init()
    {
        // Each test starts online whatever the machine's real network is; the offline tests
        // install their own source over this one.
        Reachability::setFlagsSource([] { return std::optional<uint32_t>(NetworkRoutes::Reachable); });
    }
    void cleanup()
    {
        // Runs after a failed check too, so neither an offline source nor an open window reaches
        // the next test, where visibleWindows() would count it.
        Reachability::setFlagsSource({});
        for (QWidget* w : QApplication::topLevelWidgets())
            w->close();
    }

    // The query's order and escaping as the server reads them in the request line.
    void encoding_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("plain") << QStringLiteral("Tom") << QStringLiteral("tom@example.org")
                               << requestLine("tom%40example.org", "Tom");
        QTest::newRow("space") << QStringLiteral("Tom Jones") << QStringLiteral("tom@example.org")
                               << requestLine("tom%40example.org", "Tom%20Jones");
        // Unescaped, the & would end the name and "st=evil" would arrive as a second token key.
        QTest::newRow("ampersand, a key") << QStringLiteral("Tom&st=evil") << QStringLiteral("t@x.org")
                                          << requestLine("t%40x.org", "Tom%26st%3Devil");
        QTest::newRow("plus in the address") << QStringLiteral("Tom") << QStringLiteral("a+b@x.com")
                                             << requestLine("a%2Bb%40x.com", "Tom");
        QTest::newRow("percent in the address") << QStringLiteral("Tom") << QStringLiteral("a%41@x.com")
                                                << requestLine("a%2541%40x.com", "Tom");
        // A bare # starts the fragment, which is not sent to a server, so the name and the app key
        // after it would be lost.
        QTest::newRow("hash") << QStringLiteral("#1 fan") << QStringLiteral("t@x.org")
                              << requestLine("t%40x.org", "%231%20fan");
        // Escaped byte by byte from UTF-8, where é is the two bytes C3 A9.
        QTest::newRow("e acute") << QStringLiteral("Zoé") << QStringLiteral("t@x.org")
                                 << requestLine("t%40x.org", "Zo%C3%A9");
        // A raw line break would end the request line early and pass the rest of the name off as a
        // header.
        QTest::newRow("CR and LF") << QStringLiteral("Tom\r\nHost: evil") << QStringLiteral("t@x.org")
                                   << requestLine("t%40x.org", "Tom%0D%0AHost%3A%20evil");
        QTest::newRow("unreserved kept") << QStringLiteral("a-b.c_d~e") << QStringLiteral("t@x.org")
                                         << requestLine("t%40x.org", "a-b.c_d~e");
        // The key stays in the query with an empty value: "&name=&app=...".
        QTest::newRow("empty name") << QString() << QStringLiteral("t@x.org") << requestLine("t%40x.org", "");
    }
    void encoding()
    {
        QFETCH(QString, name);
        QFETCH(QString, email);
        QFETCH(QByteArray, line);
        HttpCapture server;
        SubscriptionRig rig(server.host());
        // The spy has to exist before the request starts, or a signal sent early would be missed
        // and the wait would run out.
        QSignalSpy finished(rig.subscription.get(), &TKSubscription::requestFinished);
        rig.subscription->subscribeName(name, email);
        QVERIFY(finished.wait(10000));
        // Comparing with a list of one also catches a request that is sent twice.
        QCOMPARE(server.requestLines, QList<QByteArray>{line});
    }

    // Only a 2xx answer counts as subscribed; an error answer or no server does not. Neither
    // the address nor the token reaches the log.
    void answer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("subscribed");
        QTest::newRow("200") << 200 << true;
        // Shows that success is not tied to 200 alone.
        QTest::newRow("204") << 204 << true;
        QTest::newRow("404") << 404 << false;
        QTest::newRow("500") << 500 << false;
        // 0 is no HTTP status; answer() takes it as the sign to close the server before the
        // request.
        QTest::newRow("refused") << 0 << false;
    }
    void answer()
    {
        QFETCH(int, status);
        QFETCH(bool, subscribed);
        HttpCapture server;
        server.status = status;
        const QString host = server.host();
        if (status == 0)
            server.server.close(); // the port refuses connections now
        SubscriptionRig rig(host);
        TKLogCapture log;
        QSignalSpy finished(rig.subscription.get(), &TKSubscription::requestFinished);
        rig.subscription->subscribeName(QStringLiteral("Tom"), QStringLiteral("tom+news@example.org"));
        QVERIFY(finished.wait(10000));
        // The signal's first argument is the success flag; the object's state and the stored "SS"
        // value must agree with it.
        QCOMPARE(finished.first().first().toBool(), subscribed);
        QCOMPARE(rig.subscription->alreadySubscribed(), subscribed);
        QCOMPARE(rig.setting(QStringLiteral("SS")).toBool(), subscribed);
        QCOMPARE(server.requestLines.size(), status == 0 ? 0 : 1);
        // With an empty log the loop below would check nothing and still pass.
        QVERIFY(!log.lines().isEmpty());
        for (const QString& line : log.lines()) {
            QVERIFY2(!line.contains(kToken), qPrintable(line));
            // Short pieces catch the escaped form as well: "tom%2Bnews%40example.org" still
            // contains "tom" and "example". The match is case-sensitive, so the name "Tom" does
            // not trip it.
            QVERIFY2(!line.contains(QStringLiteral("tom")) && !line.contains(QStringLiteral("example")),
                     qPrintable(line));
        }
    }

    // Without a usable token, scheme or host nothing is offered and nothing is sent: the
    // server's first request is the one of a usable subscription made afterwards.
    void unusableConfiguration_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("host"); // %1 stands for the server's host and port
        // Each row spoils one part of a configuration that would otherwise work, so a failure
        // points at the check for that part.
        QTest::newRow("no token") << QString() << QStringLiteral("http") << QStringLiteral("%1");
        QTest::newRow("short token") << QStringLiteral("abc123xy") << QStringLiteral("http") << QStringLiteral("%1");
        QTest::newRow("upper-case token") << QStringLiteral("ABC123XYZ") << QStringLiteral("http") << QStringLiteral("%1");
        QTest::newRow("token with &") << QStringLiteral("abc123x&y") << QStringLiteral("http") << QStringLiteral("%1");
        QTest::newRow("other scheme") << kToken << QStringLiteral("ftp") << QStringLiteral("%1");
        // Joined to the rest of the URL, this host would make the real path and query part of the
        // value of y.
        QTest::newRow("host with a path") << kToken << QStringLiteral("http") << QStringLiteral("%1/x?y=");
        // In a URL the text before @ is user information, not the host.
        QTest::newRow("host with user") << kToken << QStringLiteral("http") << QStringLiteral("user@%1");
        QTest::newRow("host with a space") << kToken << QStringLiteral("http") << QStringLiteral("exa mple.org");
    }
    void unusableConfiguration()
    {
        QFETCH(QString, token);
        QFETCH(QString, scheme);
        QFETCH(QString, host);
        HttpCapture server;
        // Only hosts with the marker go through arg(), since Qt warns when there is nothing to
        // replace.
        SubscriptionRig bad(host.contains(QLatin1String("%1")) ? host.arg(server.host()) : host, token, scheme);
        // Without a valid token the build's own (empty in tests) is not taken either.
        QVERIFY(!bad.subscription->subscriptionURL(QStringLiteral("Tom"), QStringLiteral("t@x.org")).isValid());
        QVERIFY(!bad.subscription->askWithCheck(false, true));
        QVERIFY(visibleWindows().isEmpty());
        QSignalSpy badFinished(bad.subscription.get(), &TKSubscription::requestFinished);
        // Sent before the good request, so that a request wrongly let through would show up in the
        // same server's list. An unusable configuration does not even report a failure, as the
        // empty badFinished spy shows.
        bad.subscription->subscribeName(QStringLiteral("Bad"), QStringLiteral("bad@x.org"));

        SubscriptionRig good(server.host());
        QSignalSpy finished(good.subscription.get(), &TKSubscription::requestFinished);
        good.subscription->subscribeName(QStringLiteral("Good"), QStringLiteral("good@x.org"));
        QVERIFY(finished.wait(10000));
        QCOMPARE(server.requestLines, QList<QByteArray>{requestLine("good%40x.org", "Good")});
        QCOMPARE(badFinished.size(), 0);
        QVERIFY(!bad.setting(QStringLiteral("SS")).toBool());
    }

    // The offer with the check: once only, and offline silently skipped (no form, no alert,
    // offered again later); without the check, offline tells the user.
    void offerChecks()
    {
        HttpCapture server;
        SubscriptionRig rig(server.host());
        TKSubscription& s = *rig.subscription;

        // No flag set, so the Reachable bit is missing and the network counts as offline.
        Reachability::setFlagsSource([] { return std::optional<uint32_t>(0); });
        QVERIFY(!s.askWithCheck(true, false));
        QVERIFY(visibleWindows().isEmpty());
        QVERIFY(s.needToOfferSubscription());
        QVERIFY(!rig.setting(QStringLiteral("WAS")).isValid());

        QVERIFY(!s.askWithCheck(false, true));
        // The alert is still up when the call has returned, so it does not block and the test can
        // inspect and close it here.
        QCOMPARE(visibleWindows().size(), 1);
        auto* alert = qobject_cast<QMessageBox*>(visibleWindows().first());
        QVERIFY(alert);
        QCOMPARE(alert->text(), QStringLiteral("No internet connection available"));
        alert->close();
        QVERIFY(!s.windowController());

        // Online: the modal form; No Thanks closes it without a request.
        Reachability::setFlagsSource([] { return std::optional<uint32_t>(NetworkRoutes::Reachable); });
        QString title;
        // The modal form keeps askWithCheck() from returning, so the click that ends it is queued
        // first.
        whenModal([&](QWidget* modal) {
            title = modal->windowTitle();
            QTest::mouseClick(s.windowController()->cancelButton(), Qt::LeftButton);
        });
        // True means that the form was offered, not that the user subscribed: No Thanks was
        // clicked here. The controller outlives the closed form, so it can still be asked whether
        // it is visible.
        QVERIFY(s.askWithCheck(true, false));
        QCOMPARE(title, QStringLiteral("Murmelo"));
        QVERIFY(!s.windowController()->isVisible());
        QVERIFY(!s.needToOfferSubscription());
        // "WAS" records the offer and "SS" the subscription; declining sets the first and leaves
        // the second.
        QVERIFY(rig.setting(QStringLiteral("WAS")).toBool());
        QVERIFY(!s.alreadySubscribed());

        // Offered once: with the check never again, and nothing shows.
        QVERIFY(!s.askWithCheck(true, false));
        QVERIFY(visibleWindows().isEmpty());
        QVERIFY(server.requestLines.isEmpty());
    }

    // The whole road through the modal form: the fields as the user fills them, the request,
    // the form closed, and the subscription recorded on the server's answer.
    void subscribeThroughTheForm()
    {
        HttpCapture server;
        SubscriptionRig rig(server.host());
        TKSubscription& s = *rig.subscription;
        QSignalSpy finished(&s, &TKSubscription::requestFinished);
        // Gathered in the callback and compared after the modal loop: a failing QVERIFY inside the
        // lambda would return from the lambda alone and leave the form open.
        QStringList texts;
        bool emailHasFocus = false;
        whenModal([&](QWidget*) {
            SubscriptionWindowController* form = s.windowController();
            texts = {form->titleLabel()->text(), form->nameField()->placeholderText(),
                     form->emailField()->placeholderText(), form->subscribeButton()->text(),
                     form->cancelButton()->text(), form->invalidEmailLabel()->text(), form->nameField()->text()};
            // The name is already filled in from userFullName(), so typing starts in the e-mail
            // field. The form's own focusWidget() does not depend on the window being the active
            // one.
            emailHasFocus = form->focusWidget() == form->emailField() && form->subscribeButton()->isDefault()
                && !form->invalidEmailLabel()->isVisible();
            // setText() replaces the prefilled name, where key clicks would add to it.
            form->nameField()->setText(QStringLiteral("Tom & Jerry"));
            QTest::keyClicks(form->emailField(), QStringLiteral("tom+jerry@example.org"));
            QTest::mouseClick(form->subscribeButton(), Qt::LeftButton);
        });
        QVERIFY(s.askWithCheck(true, false));
        QCOMPARE(texts, (QStringList{QStringLiteral("Subscribe to News and Special Offers"),
                                     QStringLiteral("Enter your name..."), QStringLiteral("Enter your email..."),
                                     QStringLiteral("Subscribe"), QStringLiteral("No Thanks"),
                                     QStringLiteral("Invalid email address"),
                                     SubscriptionWindowController::userFullName()}));
        QVERIFY(emailHasFocus);
        QVERIFY(!s.windowController()->isVisible());
        QVERIFY(rig.setting(QStringLiteral("WAS")).toBool());
        // The form closes without waiting for the server; the answer comes in during this wait,
        // and only then is the subscription recorded.
        QVERIFY(finished.wait(10000));
        QCOMPARE(server.requestLines, QList<QByteArray>{requestLine("tom%2Bjerry%40example.org", "Tom%20%26%20Jerry")});
        QVERIFY(s.alreadySubscribed());
    }

    void emailCheck_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << QStringLiteral("a@b.cd") << true;
        QTest::newRow("dots, plus, sub-domain") << QStringLiteral("first.last+tag@mail.example.org") << true;
        // The part after the last dot may have two to six letters: "cd" and "museum" pass, "c" and
        // "photography" with its eleven do not.
        QTest::newRow("six-letter end") << QStringLiteral("a@b.museum") << true;
        QTest::newRow("no at sign") << QStringLiteral("ab.cd") << false;
        QTest::newRow("one-letter end") << QStringLiteral("a@b.c") << false;
        QTest::newRow("long end") << QStringLiteral("a@b.photography") << false;
        QTest::newRow("no dot") << QStringLiteral("a@bcd") << false;
        QTest::newRow("space") << QStringLiteral("a b@c.de") << false;
        // In a regular expression a plain $ also matches before a final line feed, so this row
        // holds the check to the true end of the text.
        QTest::newRow("trailing line feed") << QStringLiteral("a@b.cd\n") << false;
        QTest::newRow("two addresses") << QStringLiteral("a@b.cd,e@f.gh") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void emailCheck()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        // No request is sent here, so the host needs no server behind it.
        SubscriptionRig rig(QStringLiteral("127.0.0.1"));
        QCOMPARE(rig.subscription->validateEmail(text), valid);
    }

    // An invalid address shows the error text and grows the window by 25 at its top, once;
    // a second invalid attempt changes nothing more and sends nothing.
    void invalidAddressGrowsOnce()
    {
        HttpCapture server;
        SubscriptionRig rig(server.host());
        TKSubscription& s = *rig.subscription;
        // With these arguments the call returns while the form is open, so the test can drive it
        // directly without whenModal().
        QVERIFY(s.askWithCheck(false, true));
        SubscriptionWindowController* form = s.windowController();
        QVERIFY(QTest::qWaitForWindowExposed(form));
        const QRect before = form->geometry();
        QCOMPARE(before.height(), SubscriptionWindowController::kBaseHeight);
        // Measured from the bottom edge because the window grows at its top: the field's top moves
        // down by 25 in window coordinates while its place on the screen stays the same.
        const int nameFromBottom = form->height() - form->nameField()->geometry().top();

        form->emailField()->setText(QStringLiteral("tom.example.org"));
        QTest::mouseClick(form->subscribeButton(), Qt::LeftButton);
        // The resize is animated, hence the retry. The height is compared right afterwards without
        // one, so the label must not show before the window has its full size.
        QTRY_VERIFY(form->invalidEmailLabel()->isVisible());
        QCOMPARE(form->geometry().height(), before.height() + 25);
        // An equal bottom with 25 more in height means that the top edge moved up.
        QCOMPARE(form->geometry().bottom(), before.bottom());
        QCOMPARE(form->geometry().left(), before.left());
        // The label lies in the new room: under the title, above the name field.
        QVERIFY(form->invalidEmailLabel()->geometry().top() >= form->titleLabel()->geometry().bottom());
        QVERIFY(form->invalidEmailLabel()->geometry().bottom() < form->nameField()->geometry().top());
        QCOMPARE(form->height() - form->nameField()->geometry().top(), nameFromBottom);

        // Fails for another reason than the first address, its one-letter end, and must still be
        // treated as the same error.
        form->emailField()->setText(QStringLiteral("tom@example.c"));
        QTest::mouseClick(form->subscribeButton(), Qt::LeftButton);
        // Checked directly after the click, so an animation started a second time would be caught
        // while running.
        QCOMPARE(form->findChild<QVariantAnimation*>(QStringLiteral("resizeAnimation"))->state(),
                 QAbstractAnimation::Stopped);
        QCOMPARE(form->geometry().height(), before.height() + 25);
        QVERIFY(form->isVisible());
        QVERIFY(!s.alreadySubscribed());

        // Hiding shrinks it back; a valid address then goes out and closes the form.
        form->showInvalidEmailMsg(false);
        QTRY_COMPARE(form->geometry(), before);
        QVERIFY(!form->invalidEmailLabel()->isVisible());
        QSignalSpy finished(&s, &TKSubscription::requestFinished);
        form->emailField()->setText(QStringLiteral("tom@example.com"));
        QTest::mouseClick(form->subscribeButton(), Qt::LeftButton);
        QVERIFY(!form->isVisible());
        QVERIFY(finished.wait(10000));
        // Counts over the whole test, so it also proves that neither invalid attempt reached the
        // server.
        QCOMPARE(server.requestLines.size(), 1);
        QVERIFY(server.requestLines.first().contains("email=tom%40example.com&"));
    }

    // One form at a time; Escape declines like No Thanks: the form closes without a request.
    void escapeDeclines()
    {
        HttpCapture server;
        SubscriptionRig rig(server.host());
        QVERIFY(rig.subscription->askWithCheck(false, true));
        SubscriptionWindowController* form = rig.subscription->windowController();
        QVERIFY(QTest::qWaitForWindowExposed(form));
        // While a form is open a further offer is refused even without the check, and the
        // controller stays the same object.
        QVERIFY(!rig.subscription->askWithCheck(false, true));
        QCOMPARE(rig.subscription->windowController(), form);
        QCOMPARE(visibleWindows(), QList<QWidget*>{form});
        // The key goes to the field, as it would for a user who is typing, and has to reach the
        // form from there.
        QTest::keyClick(form->emailField(), Qt::Key_Escape);
        QVERIFY(!form->isVisible());
        // The offer is recorded even when it was made without the check, so a later one with the
        // check is refused.
        QVERIFY(rig.setting(QStringLiteral("WAS")).toBool());
        QVERIFY(!rig.subscription->askWithCheck(true, true));
    }

    // The application configures the rate prompt at start, and makes the newsletter offer
    // (with the check: offline here, so silently nothing) once its popover has first been made.
    void applicationSetsUpThePrompts()
    {
        Reachability::setFlagsSource([] { return std::optional<uint32_t>(0); });
        QTemporaryDir folder;
        TKDocumentManager manager(TestLibrary::quietConfig(folder.path()));
        TestEngines engines;
        FakeAlerts alerts;
        AppDelegate::Options options;
        // One hour, so that the wait for the tray cannot run out during the test.
        options.trayWaitMs = 3600 * 1000;
        options.terminateHelperApp = [] { return true; };
        options.libraryFolder = [&folder] { return folder.path(); };
        options.isSyncing = [] { return false; };
        options.pointerButtons = [] { return Qt::MouseButtons(); };
        options.pointerPos = [] { return QPoint(600, 10); };
        // Declared last and so destroyed first: the application uses the manager, engines and
        // alerts, and its options hold a reference to the folder.
        AppDelegate app(engines.collaborators(manager, alerts), options);
        app.start();
        // These values exist only after start(), since TKRate is one shared instance that the
        // application fills in.
        QCOMPARE(TKRate::instance().pointsCount(), quint64(3));
        QCOMPARE(TKRate::instance().daysUntilPrompt(), quint64(1));
        QCOMPARE(TKRate::instance().remindPeriod(), quint64(9));
        QVERIFY(TKRate::instance().ratingsURL().isValid());
        app.enterTrayMode(false);
        // Gives the status item a fixed place on the screen without a real tray; the pointer
        // position set above, 600,10, lies inside it.
        app.statusView()->setGeometrySource([] { return QRect(600, 0, 24, 24); });
        TKLogCapture log;
        QCoreApplication::processEvents();
        // Entering tray mode alone must not trigger the offer; the click below makes the popover
        // first.
        QVERIFY(!log.contains(QStringLiteral("VIEW::Newsletter offer")));
        app.statusView()->mouseDown();
        QVERIFY(app.isPopoverVisible());
        // Offline the offer shows nothing, so the log line is its only sign. It may come after the
        // click has returned, hence the retry.
        QTRY_VERIFY(log.contains(QStringLiteral("VIEW::Newsletter offer (check 1, sheet 0)")));
        // The popover's window alone is visible: neither the form nor the offline alert was
        // opened.
        QCOMPARE(visibleWindows(), QList<QWidget*>{app.attachedWindow()});
    }
};

QTEST_MAIN(TestSubscription)
#include "tst_subscription.moc"
