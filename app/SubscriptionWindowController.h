#pragma once
// The newsletter form: the subscriber's name and e-mail address, "Subscribe" and "No Thanks".
// An address that its delegate refuses shows "Invalid email address" under the title; the
// window grows by 25 for it with its bottom edge staying where it is, and the label then stays
// until the form closes. The form decides nothing itself: its delegate validates, subscribes
// and closes it. Main thread only.

#include <QDialog>

class BackgroundView;
class QLabel;
class QLineEdit;
class QVariantAnimation;
class TKButton;

// The form's delegate; all operations are required.
class SubscriptionWindowDelegate {
public:
    virtual ~SubscriptionWindowDelegate() = default;
    // The user asked to subscribe with a valid address.
    virtual void subscribeName(const QString& name, const QString& email) = 0;
    // The user declined; also closes the form.
    virtual void cancelSubscription() = 0;
    // Whether the text is an acceptable e-mail address.
    virtual bool validateEmail(const QString& text) = 0;
};

class SubscriptionWindowController : public QDialog {
    Q_OBJECT
public:
    // The window's height without and with the error label.
    static constexpr int kBaseHeight = 196;
    static constexpr int kErrorGrowth = 25;
    static constexpr int kWidth = 380;
    static constexpr int kHighlightDelayMs = 100;
    static constexpr int kResizeMs = 200;

    // `subscribed`: the variant for a user who already subscribed (same fields).
    explicit SubscriptionWindowController(bool subscribed = false, QWidget* parent = nullptr);

    SubscriptionWindowDelegate* delegate() const { return m_delegate; }
    // Non-owning.
    void setDelegate(SubscriptionWindowDelegate* delegate) { m_delegate = delegate; }
    bool isSubscribedVariant() const { return m_subscribed; }

    QLineEdit* nameField() const { return m_nameField; }
    QLineEdit* emailField() const { return m_emailField; }
    TKButton* subscribeButton() const { return m_subscribeButton; }
    TKButton* cancelButton() const { return m_cancelButton; }
    BackgroundView* backgroundView() const { return m_backgroundView; }
    QLabel* invalidEmailLabel() const { return m_invalidEmailLabel; }
    QLabel* titleLabel() const { return m_titleLabel; }

    // The buttons' actions.
    void subscribe();
    void cancel();
    // Checks the e-mail field with the delegate and shows the error label when it is invalid;
    // whether the address is valid.
    bool validateFields();
    // Shows or hides the error label, growing or shrinking the window by 25 (bottom edge
    // fixed, animated); nothing when the label is already in that state.
    void showInvalidEmailMsg(bool show);
    bool isInvalidEmailMsgShown() const { return m_errorShown; }
    void highlightSubscribeButton();

    // The user's full name as the account knows it (the first field of its GECOS entry),
    // empty when the account has none.
    static QString userFullName();

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Escape and the window's close button decline, as "No Thanks" does.
    void reject() override;

private:
    void layoutForm();

    bool m_subscribed = false;
    bool m_errorShown = false;
    SubscriptionWindowDelegate* m_delegate = nullptr;
    BackgroundView* m_backgroundView = nullptr;
    QLabel* m_titleLabel = nullptr;
    QLabel* m_invalidEmailLabel = nullptr;
    QLineEdit* m_nameField = nullptr;
    QLineEdit* m_emailField = nullptr;
    TKButton* m_subscribeButton = nullptr;
    TKButton* m_cancelButton = nullptr;
    QVariantAnimation* m_resize = nullptr;
};
