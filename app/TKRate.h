#pragma once
// The prompt that asks the user, now and then, to rate the application on its store page.
//
// It is offered at two moments of use: after a recording stops (point 1) and after playback
// stops (point 2). Each installation draws once which of `pointsCount` points it uses (the
// application configures 3, so point 0 never sees the prompt); the prompt shows only at that
// point, only online, once more than `daysUntilPrompt` days have passed since the waiting
// period began, again only after `remindPeriod` days, and never again in the same version
// once the user opened the store page from it. A new version starts a new waiting period.
//
// The bookkeeping lives in the settings (each write synchronised):
//   "FSD"          start of the waiting period, seconds since 1970 (double)
//   "WA"           the prompt was shown since the last new version
//   "WR"           the user opened the store page from the prompt
//   "AppVer"       the version at the last offer
//   "rate point"   the drawn point
//   "rate points"  the number of points drawn among (absent counts as 1)
// The store page is the setting "RateURL" when present, otherwise
// https://<"WebSiteHost", www.tarnwick.com>/<store identifier>/rate.
//
// Main thread only: the prompt runs modally.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QDialog;
class QLabel;
class QPushButton;
class QSettings;
class UrlOpener;

class TKRate : public QObject {
    Q_OBJECT
public:
    // What the prompt asks of the world; every empty member takes the real one.
    struct Collaborators {
        // The current time in seconds since 1970.
        std::function<double()> now;
        // A uniform number in [0, 1).
        std::function<double()> randomUnit;
        // Whether the internet can be reached.
        std::function<bool()> internetAvailable;
        // Shows the prompt and returns once one of its buttons (rateApp or remindLater) has
        // ended it; by default the prompt's window, centred, run modally.
        std::function<void(TKRate& rate)> present;
        // Opens the store page (not owned); null means UrlOpener::instance().
        UrlOpener* opener = nullptr;
        // An INI file for the bookkeeping; empty means the application's settings.
        QString settingsFile;
    };

    static constexpr quint64 kDefaultDaysUntilPrompt = 1;
    static constexpr quint64 kDefaultRemindPeriod = 9;
    static constexpr quint64 kApplicationPoints = 3;

    // The prompt of the process on the real collaborators, made on first use, never destroyed.
    static TKRate& instance();
    // The application's configuration of instance() at start: 1 day, 9 days, 3 points and the
    // store identifier (setting "AppStoreID", "murmelo" when absent).
    static void setupRateUs();
    explicit TKRate(Collaborators collaborators, QObject* parent = nullptr);
    ~TKRate() override;

    // Shows the prompt when the rules allow; true when it was shown.
    bool offerToRateAtPoint(quint64 point);

    quint64 daysUntilPrompt() const { return m_daysUntilPrompt; }
    void setDaysUntilPrompt(quint64 days) { m_daysUntilPrompt = days; }
    quint64 remindPeriod() const { return m_remindPeriod; }
    void setRemindPeriod(quint64 days) { m_remindPeriod = days; }
    QString appStoreID() const { return m_appStoreID; }
    // No store page without an identifier.
    void setAppStoreID(const QString& identifier) { m_appStoreID = identifier; }

    // The stored number of points (1 when none is stored).
    quint64 pointsCount() const;
    // Stores a different count and draws a new point; the same count keeps the point.
    void setPointsCount(quint64 count);
    // The drawn point, drawn first when none is stored.
    quint64 usedPoint();

    // True when "AppVer" holds a version that differs from the running one (both non-empty).
    bool isNewVersion() const;

    // Centres the prompt's window and runs it modally until a button ends it.
    void askToRate();
    // The buttons: Rate opens the store page and ends the prompt; No, Thanks only ends it.
    void rateApp();
    void remindLater();
    // Opens the store page and, when the page opened, records "WR"; nothing without a page.
    void openRatingsPageInAppStore();
    // The store page; empty without a store identifier.
    QUrl ratingsURL() const;

    QString messageTitle() const { return m_messageTitle; }
    QString message() const { return m_message; }
    QString rateButtonLabel() const { return m_rateButtonLabel; }
    QString remindButtonLabel() const { return m_remindButtonLabel; }

    // The prompt's window and its parts (made on first use).
    QDialog* window();
    QLabel* titleField();
    QLabel* descriptionField();
    QPushButton* rateBtn();
    QPushButton* remindBtn();

private:
    void generateUsedPoint();
    void buildWindow();
    void sync();

    Collaborators m_collaborators;
    std::unique_ptr<QSettings> m_settings;
    quint64 m_daysUntilPrompt = kDefaultDaysUntilPrompt;
    quint64 m_remindPeriod = kDefaultRemindPeriod;
    QString m_appStoreID;
    QString m_messageTitle;
    QString m_message;
    QString m_rateButtonLabel;
    QString m_remindButtonLabel;
    QPointer<QDialog> m_window;
    QLabel* m_titleField = nullptr;
    QLabel* m_descriptionField = nullptr;
    QPushButton* m_rateBtn = nullptr;
    QPushButton* m_remindBtn = nullptr;
};
