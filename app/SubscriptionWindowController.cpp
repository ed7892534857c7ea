/*
 * Builds a small form by hand, without layouts, and leaves its decisions to a delegate. A click on
 * Subscribe has the delegate check the address first and passes the name and address on only if it
 * is accepted; otherwise the error state starts a resize animation. Each animation step sets the
 * window's geometry, which leads through resizeEvent to layoutForm, so the children follow the
 * moving edge. Declining, by button or by reject, ends in cancel.
 */
#include "SubscriptionWindowController.h"

#include "BackgroundView.h"
#include "TKButton.h"
#include "TKHelpers.h"

#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVariantAnimation>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace {
constexpr int kMargin = 20;
constexpr int kTitleHeight = 24;
constexpr int kFieldHeight = 28;
constexpr int kFieldGap = 10;
constexpr int kButtonGap = 18;
constexpr int kButtonHeight = 30;
constexpr int kButtonWidth = 112;
constexpr int kButtonSpacing = 10;
// The label spans 46 to 66, but at the base height the name field starts at 62. The two fit
// together only once the window has grown by kErrorGrowth, which moves the field to 87.
constexpr int kErrorTop = kMargin + kTitleHeight + 2;
constexpr int kErrorHeight = 20;
} // namespace

SubscriptionWindowController::SubscriptionWindowController(bool subscribed, QWidget* parent)
    : QDialog(parent),
      m_subscribed(subscribed)
{
    setObjectName(subscribed ? QStringLiteral("SubscribedWindowController")
                             : QStringLiteral("SubscriptionWindowController"));
    setWindowTitle(QStringLiteral("Murmelo"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    // Created first so that it lies beneath its siblings, which stack in order of creation.
    m_backgroundView = new BackgroundView(this);
    m_backgroundView->setObjectName(QStringLiteral("backgroundView"));
    m_backgroundView->setColor(colorWithRGBA(238, 238, 238, 1.0));

    m_titleLabel = new QLabel(tr("Subscribe to News and Special Offers"), this);
    m_titleLabel->setObjectName(QStringLiteral("titleLabel"));
    QFont titleFont = m_titleLabel->font();
    titleFont.setPixelSize(15);
    titleFont.setBold(true);
    m_titleLabel->setFont(titleFont);
    QPalette dark = m_titleLabel->palette();
    dark.setColor(QPalette::WindowText, colorWithRGBA(40, 40, 40, 1.0));
    m_titleLabel->setPalette(dark);

    m_invalidEmailLabel = new QLabel(tr("Invalid email address"), this);
    m_invalidEmailLabel->setObjectName(QStringLiteral("invalidEmailLabel"));
    QPalette red = m_invalidEmailLabel->palette();
    red.setColor(QPalette::WindowText, colorWithRGBA(200, 30, 30, 1.0));
    m_invalidEmailLabel->setPalette(red);
    // Hidden explicitly, so showing the dialog does not show it as well.
    m_invalidEmailLabel->hide();

    m_nameField = new QLineEdit(this);
    m_nameField->setObjectName(QStringLiteral("nameField"));
    m_nameField->setPlaceholderText(tr("Enter your name..."));
    m_nameField->setText(userFullName());
    m_emailField = new QLineEdit(this);
    m_emailField->setObjectName(QStringLiteral("emailField"));
    m_emailField->setPlaceholderText(tr("Enter your email..."));

    m_cancelButton = new TKButton(this);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    m_cancelButton->setTitle(tr("No Thanks"));
    // Buttons in a dialog are auto-default; without this, Enter would press this button while it
    // has the focus, instead of the default one.
    m_cancelButton->setAutoDefault(false);
    m_subscribeButton = new TKButton(this);
    m_subscribeButton->setObjectName(QStringLiteral("subscribeButton"));
    m_subscribeButton->setTitle(tr("Subscribe"));
    connect(m_subscribeButton, &QPushButton::clicked, this, &SubscriptionWindowController::subscribe);
    connect(m_cancelButton, &QPushButton::clicked, this, &SubscriptionWindowController::cancel);

    highlightSubscribeButton();
    m_emailField->setFocus();
    // Tab runs from the address to Subscribe, No Thanks, the name and back to the address.
    setTabOrder(m_emailField, m_subscribeButton);
    setTabOrder(m_subscribeButton, m_cancelButton);
    setTabOrder(m_cancelButton, m_nameField);
    setTabOrder(m_nameField, m_emailField);

    m_resize = new QVariantAnimation(this);
    m_resize->setObjectName(QStringLiteral("resizeAnimation"));
    m_resize->setDuration(kResizeMs);
    connect(m_resize, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setGeometry(value.toRect()); });
    // Stopping the animation midway does not emit finished, so the label changes only when a
    // resize completes, and then by the latest request.
    connect(m_resize, &QVariantAnimation::finished, this,
            [this] { m_invalidEmailLabel->setVisible(m_errorShown); });
    // Comes last because layoutForm places all the children and needs them to exist.
    resize(kWidth, kBaseHeight);
}

QString SubscriptionWindowController::userFullName()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to report; the fixed size then serves.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    // An account without an entry yields 0 with a null result, so both are checked. The strings
    // point into buffer and must be converted before it goes away: "Full Name,Room 5" becomes
    // "Full Name".
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_gecos)
        return {};
    // The GECOS field: full name, then office, phones and more, separated by commas.
    return QString::fromLocal8Bit(found->pw_gecos).section(QLatin1Char(','), 0, 0).trimmed();
}

void SubscriptionWindowController::highlightSubscribeButton()
{
    m_subscribeButton->setDefault(true);
}

void SubscriptionWindowController::subscribe()
{
    // Runs whether or not the address is accepted; the timer is tied to this object and does not
    // fire once it is destroyed.
    QTimer::singleShot(kHighlightDelayMs, this, &SubscriptionWindowController::highlightSubscribeButton);
    if (!validateFields())
        return;
    if (m_delegate)
        m_delegate->subscribeName(m_nameField->text(), m_emailField->text());
}

void SubscriptionWindowController::cancel()
{
    // With a delegate the form stays open until the delegate closes it. The delegate must not use
    // reject() for that, since it leads back here. The qualified call below avoids the same loop.
    if (m_delegate)
        m_delegate->cancelSubscription();
    else
        QDialog::reject();
}

void SubscriptionWindowController::reject()
{
    cancel();
}

bool SubscriptionWindowController::validateFields()
{
    // Without a delegate every address counts as invalid, so subscribe reports an error and goes
    // no further.
    const bool valid = m_delegate && m_delegate->validateEmail(m_emailField->text());
    if (!valid)
        showInvalidEmailMsg(true);
    return valid;
}

void SubscriptionWindowController::showInvalidEmailMsg(bool show)
{
    if (show == m_errorShown)
        return;
    m_errorShown = show;
    // The window grows or shrinks at its top: its bottom edge stays where it is.
    const QRect from = m_resize->state() == QAbstractAnimation::Running ? m_resize->endValue().toRect() : geometry();
    const int delta = show ? kErrorGrowth : -kErrorGrowth;
    m_resize->stop();
    // Hidden before the window shrinks, as the name field moves up into its place.
    if (!show)
        m_invalidEmailLabel->hide();
    // Starts from where the window is now, so a reversed animation does not jump.
    m_resize->setStartValue(geometry());
    m_resize->setEndValue(QRect(from.x(), from.y() - delta, from.width(), from.height() + delta));
    m_resize->start();
}

void SubscriptionWindowController::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    layoutForm();
}

void SubscriptionWindowController::layoutForm()
{
    // The title keeps its distance from the top, the fields and buttons theirs from the
    // bottom; the error label fills the room that the window grows by.
    const int w = width();
    const int h = height();
    const int inner = w - 2 * kMargin;
    m_backgroundView->setGeometry(rect());
    m_titleLabel->setGeometry(kMargin, kMargin, inner, kTitleHeight);
    m_invalidEmailLabel->setGeometry(kMargin, kErrorTop, inner, kErrorHeight);
    // At 380 by 196 the buttons start at y 146, the address at 100 and the name at 62; Subscribe
    // is at x 248 and No Thanks at 126.
    const int buttonsTop = h - kMargin - kButtonHeight;
    m_subscribeButton->setGeometry(w - kMargin - kButtonWidth, buttonsTop, kButtonWidth, kButtonHeight);
    m_cancelButton->setGeometry(w - kMargin - 2 * kButtonWidth - kButtonSpacing, buttonsTop, kButtonWidth,
                                kButtonHeight);
    const int emailTop = buttonsTop - kButtonGap - kFieldHeight;
    m_emailField->setGeometry(kMargin, emailTop, inner, kFieldHeight);
    m_nameField->setGeometry(kMargin, emailTop - kFieldGap - kFieldHeight, inner, kFieldHeight);
}
