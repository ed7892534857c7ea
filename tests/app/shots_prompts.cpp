// murmelo_shots_prompts OUTDIR: saves a PNG of the rate prompt, of the newsletter form, and of
// the form grown for its error text after an invalid address. Run by scripts/screenshots.sh
// under the test services and a private X server; nothing is sent anywhere.
#include "NetworkRoutes.h"
#include "Reachability.h"
#include "ScreenShots.h"
#include "SubscriptionWindowController.h"
#include "TKButton.h"
#include "TKRate.h"
#include "TKSubscription.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {
using ScreenShots::waitFor;
} // namespace

int main(int argc, char* argv[])
{
    ScreenShots::Walker walker(argc, argv);
    if (walker.out.isEmpty())
        return 2;
    const QString& out = walker.out;
    QTemporaryDir settings;
    const QString file = settings.filePath(QStringLiteral("settings.ini"));
    int failures = 0;

    // 1. The rate prompt ("No, Thanks" closes it).
    TKRate::Collaborators collaborators;
    collaborators.settingsFile = file;
    TKRate rate(collaborators);
    QTimer::singleShot(0, &walker.app, [&] {
        if (!waitFor([&] { return rate.window()->isVisible(); })) {
            ++failures;
            return;
        }
        failures += !ScreenShots::saveAround(*rate.window(), out, QStringLiteral("prompts-1-rate"));
        rate.remindLater();
    });
    rate.askToRate();

    // 2. The newsletter form, offered online, and 3. grown after an invalid address.
    Reachability::setFlagsSource([] { return std::optional<uint32_t>(NetworkRoutes::Reachable); });
    QSettings(file, QSettings::IniFormat).setValue(QStringLiteral("NewsletterHost"), QStringLiteral("127.0.0.1"));
    TKSubscription::Config config;
    config.settingsFile = file;
    config.token = QStringLiteral("abc123xyz");
    TKSubscription subscription(config);
    if (!subscription.askWithCheck(false, true))
        return 1;
    SubscriptionWindowController* form = subscription.windowController();
    if (!waitFor([&] { return form->isVisible(); }))
        return 1;
    form->nameField()->setText(QStringLiteral("Tom Jones"));
    failures += !ScreenShots::saveAround(*form, out, QStringLiteral("prompts-2-newsletter"));
    QTest::keyClicks(form->emailField(), QStringLiteral("tom.example.org"));
    form->subscribeButton()->click();
    if (!waitFor([&] { return form->invalidEmailLabel()->isVisible(); }))
        return 1;
    failures += !ScreenShots::saveAround(*form, out, QStringLiteral("prompts-3-newsletter-invalid"));
    form->cancel();
    return failures ? 1 : 0;
}
