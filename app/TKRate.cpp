/*
 * Decides when to show a modal rating prompt, shows it and keeps the outcome in the settings, so
 * the rules hold across restarts. offerToRateAtPoint is the gate: once its checks pass it calls
 * the present collaborator, by default askToRate, which blocks until the window is closed. The
 * button handlers end that window, and control then returns to the gate, which records the
 * showing. setupRateUs should run before the first offer, since without a store identifier the
 * Rate button has no page to open.
 */
#include "TKRate.h"

#include "Reachability.h"
#include "TKHelpers.h"
#include "TKLog.h"
#include "UrlOpener.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {
// These are the keys under which existing installations hold their values; renaming one makes the
// stored value unreachable.
const QString kFirstSeenDate = QStringLiteral("FSD");
const QString kWasAsked = QStringLiteral("WA");
const QString kWasRated = QStringLiteral("WR");
const QString kAppVersion = QStringLiteral("AppVer");
const QString kRatePoint = QStringLiteral("rate point");
const QString kRatePoints = QStringLiteral("rate points");
constexpr double kSecondsPerDay = 86400.0;
} // namespace

TKRate& TKRate::instance()
{
    static TKRate* rate = new TKRate(Collaborators{});
    return *rate;
}

// Can run at every start without redrawing the point. The first time, the absent count reads as 1,
// differs from 3, and a point is drawn; later 3 equals 3 and setPointsCount returns early.
void TKRate::setupRateUs()
{
    TKRate& rate = instance();
    rate.setDaysUntilPrompt(kDefaultDaysUntilPrompt);
    rate.setRemindPeriod(kDefaultRemindPeriod);
    rate.setPointsCount(kApplicationPoints);
    const QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
    rate.setAppStoreID(settings.value(QStringLiteral("AppStoreID"), QStringLiteral("murmelo")).toString());
}

TKRate::TKRate(Collaborators collaborators, QObject* parent)
    : QObject(parent),
      m_collaborators(std::move(collaborators))
{
    // The collaborators are completed first because the end of this constructor already calls
    // now().
    if (!m_collaborators.now)
        m_collaborators.now = [] { return QDateTime::currentMSecsSinceEpoch() / 1000.0; };
    if (!m_collaborators.randomUnit)
        m_collaborators.randomUnit = &::randomUnit;
    if (!m_collaborators.internetAvailable)
        m_collaborators.internetAvailable = &Reachability::internetAvailable;
    if (!m_collaborators.present)
        m_collaborators.present = [](TKRate& rate) { rate.askToRate(); };
    m_settings = m_collaborators.settingsFile.isEmpty()
        ? std::make_unique<QSettings>(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"))
        : std::make_unique<QSettings>(m_collaborators.settingsFile, QSettings::IniFormat);

    m_messageTitle = tr("Do you like the app? Rate it!");
    m_message = tr("Thanks for your support!");
    m_rateButtonLabel = tr("Rate");
    m_remindButtonLabel = tr("No, Thanks");
    // A missing date reads as 0.0. The stored version is not updated here, so isNewVersion stays
    // true until an offer at the used point records the running version.
    if (m_settings->value(kFirstSeenDate).toDouble() == 0.0 || isNewVersion()) {
        m_settings->setValue(kFirstSeenDate, m_collaborators.now());
        sync();
    }
}

TKRate::~TKRate()
{
    // The dialog has no parent that would delete it.
    delete m_window;
}

void TKRate::sync()
{
    m_settings->sync();
}

quint64 TKRate::pointsCount() const
{
    return m_settings->value(kRatePoints, 1).toULongLong();
}

void TKRate::setPointsCount(quint64 count)
{
    if (pointsCount() == count)
        return;
    m_settings->setValue(kRatePoints, count);
    sync();
    generateUsedPoint();
}

quint64 TKRate::usedPoint()
{
    // Tests for the key rather than the value, because 0 is a valid drawn point.
    if (!m_settings->contains(kRatePoint))
        generateUsedPoint();
    return m_settings->value(kRatePoint).toULongLong();
}

// With a count of 3, a random 0.5 gives 1.5 and so point 1, while 0.99 gives 2.97, held to 2. The
// clamp keeps the point below the count even for a random value of 1, and a count of 0 yields
// point 0.
void TKRate::generateUsedPoint()
{
    const double count = double(pointsCount());
    const double point = std::clamp(m_collaborators.randomUnit() * count, 0.0, std::max(count - 1.0, 0.0));
    m_settings->setValue(kRatePoint, quint64(std::trunc(point)));
    sync();
}

// An empty stored version means no offer has recorded one yet, so a fresh installation does not
// count as an update.
bool TKRate::isNewVersion() const
{
    const QString stored = m_settings->value(kAppVersion).toString();
    const QString running = appVersion();
    return !stored.isEmpty() && !running.isEmpty() && stored != running;
}

bool TKRate::offerToRateAtPoint(quint64 point)
{
    if (point != usedPoint())
        return false;
    const bool rated = m_settings->value(kWasRated).toBool();
    bool asked = m_settings->value(kWasAsked).toBool();
    // Must be worked out before the running version is stored below; afterwards the two would be
    // equal.
    const bool newVersion = isNewVersion();
    if (rated && !newVersion)
        return false;

    if (newVersion)
        asked = false;
    // Reached only when the user has not rated or the version is new, so clearing the rated flag
    // drops nothing but a rating of the previous version.
    m_settings->setValue(kWasAsked, asked);
    m_settings->setValue(kWasRated, false);
    m_settings->setValue(kAppVersion, appVersion());
    sync();

    const double now = m_collaborators.now();
    const double firstSeen = m_settings->value(kFirstSeenDate).toDouble();
    // The first offer under a new version only starts the waiting period and never prompts.
    if (newVersion || firstSeen == 0.0) {
        m_settings->setValue(kFirstSeenDate, now);
        sync();
        return false;
    }
    // Being offline leaves the date alone, so the next offer made online can still prompt.
    if (!m_collaborators.internetAvailable())
        return false;

    // With 1 and 9 days: after 2 days a user not yet asked gets the prompt, one already asked does
    // not; after 10 days both do. Exactly 1 day is still too early.
    const double elapsed = now - firstSeen;
    if (elapsed <= double(m_remindPeriod) * kSecondsPerDay) {
        if (asked || elapsed <= double(m_daysUntilPrompt) * kSecondsPerDay)
            return false;
    }

    m_collaborators.present(*this);
    // The time is read again because the prompt may have stood open for long; the remind period
    // runs from its end, whichever button was used.
    m_settings->setValue(kFirstSeenDate, m_collaborators.now());
    m_settings->setValue(kWasAsked, true);
    sync();
    return true;
}

QUrl TKRate::ratingsURL() const
{
    if (m_appStoreID.isEmpty())
        return {};
    const QString page = m_settings->value(QStringLiteral("RateURL")).toString();
    if (!page.isEmpty())
        return QUrl(page, QUrl::StrictMode);
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(m_settings->value(QStringLiteral("WebSiteHost"), QStringLiteral("www.tarnwick.com")).toString());
    // Encoding keeps an identifier with a slash in one path segment: "a/b" becomes "/a%2Fb/rate".
    // Strict mode takes the percent signs as encoding already done.
    url.setPath(QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(m_appStoreID)) + QStringLiteral("/rate"),
                QUrl::StrictMode);
    return url;
}

void TKRate::openRatingsPageInAppStore()
{
    const QUrl url = ratingsURL();
    if (url.isEmpty())
        return;
    UrlOpener& opener = m_collaborators.opener ? *m_collaborators.opener : UrlOpener::instance();
    // The user counts as having rated only when the page really opened.
    if (!opener.openUrl(url)) {
        TKLog::log("VIEW::Rate page did not open");
        return;
    }
    m_settings->setValue(kWasRated, true);
    sync();
}

// The page is opened before the window ends, so a successful opening is recorded by the time the
// waiting offer resumes. The window closes even if the page did not open. It may not exist when
// another present collaborator is used.
void TKRate::rateApp()
{
    openRatingsPageInAppStore();
    if (m_window) {
        m_rateBtn->setDefault(true);
        m_window->done(QDialog::Accepted);
    }
}

void TKRate::remindLater()
{
    if (m_window)
        m_window->done(QDialog::Rejected);
}

void TKRate::askToRate()
{
    QDialog* dialog = window();
    // Sized first, so that the centring works with the dialog's real dimensions.
    dialog->adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = dialog->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        dialog->move(frame.topLeft());
    }
    dialog->exec();
}

QDialog* TKRate::window()
{
    if (!m_window)
        buildWindow();
    return m_window;
}

// This and the next three accessors call window() first, because the part pointers are null until
// buildWindow has run.
QLabel* TKRate::titleField()
{
    window();
    return m_titleField;
}

QLabel* TKRate::descriptionField()
{
    window();
    return m_descriptionField;
}

QPushButton* TKRate::rateBtn()
{
    window();
    return m_rateBtn;
}

QPushButton* TKRate::remindBtn()
{
    window();
    return m_remindBtn;
}

// m_window is set only at the end, so nothing in here may call window() or the part accessors;
// that would start a second build.
void TKRate::buildWindow()
{
    auto* dialog = new QDialog;
    dialog->setObjectName(QStringLiteral("rateWindow"));
    dialog->setWindowTitle(QApplication::applicationDisplayName());
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* icon = new QLabel(dialog);
    icon->setPixmap(QIcon(QStringLiteral(":/icons/murmelo")).pixmap(56, 56));
    icon->setAlignment(Qt::AlignTop);

    m_titleField = new QLabel(m_messageTitle, dialog);
    m_titleField->setObjectName(QStringLiteral("titleField"));
    QFont titleFont = m_titleField->font();
    titleFont.setPixelSize(15);
    titleFont.setBold(true);
    m_titleField->setFont(titleFont);
    m_descriptionField = new QLabel(m_message, dialog);
    m_descriptionField->setObjectName(QStringLiteral("descriptionField"));
    m_descriptionField->setWordWrap(true);
    m_descriptionField->setMinimumWidth(260);

    m_remindBtn = new QPushButton(m_remindButtonLabel, dialog);
    m_remindBtn->setObjectName(QStringLiteral("remindBtn"));
    // Otherwise this button would become the default on gaining focus, and Enter would no longer
    // mean Rate.
    m_remindBtn->setAutoDefault(false);
    m_rateBtn = new QPushButton(m_rateButtonLabel, dialog);
    m_rateBtn->setObjectName(QStringLiteral("rateBtn"));
    m_rateBtn->setDefault(true);
    for (QPushButton* button : {m_remindBtn, m_rateBtn})
        button->setMinimumWidth(96);
    connect(m_rateBtn, &QPushButton::clicked, this, &TKRate::rateApp);
    connect(m_remindBtn, &QPushButton::clicked, this, &TKRate::remindLater);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    texts->addWidget(m_titleField);
    texts->addWidget(m_descriptionField);
    texts->addStretch(1);
    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    top->addWidget(icon);
    top->addLayout(texts, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_remindBtn);
    buttons->addWidget(m_rateBtn);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(18);
    layout->addLayout(top);
    layout->addLayout(buttons);
    // Ties the dialog to its layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_window = dialog;
}
