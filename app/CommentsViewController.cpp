/*
 * Shows an item's notes and photos and carries typed text back into the item. Typing only marks
 * the text as modified and restarts a timer; the timer, the end of editing, a refresh and the
 * destructor all store it through commentsTextChanged. showChanges goes the other way, from item
 * to widgets, and raises m_showingChanges so that its own changes do not count as typing. The
 * event filter on the parent window moves, hides and brings back the side window, which
 * attachedWindow makes on first use.
 */
#include "CommentsViewController.h"

#include "AttachedWindow.h"
#include "TKHelpers.h"
#include "TKTextView.h"

#include <QEvent>
#include <QTimer>

namespace {

constexpr QSize kPanelSize(265, 380);
constexpr QSizeF kPhotoSize(113, 75);
// The strip's scroll area: its height and its distance from the panel's bottom edge.
constexpr int kGalleryHeight = 100;
constexpr int kGalleryBottom = 3;
constexpr int kTextSideMargin = 8;
// Where the side window hangs: x from the parent's left edge, y above its bottom edge.
constexpr qreal kPointX = 16;
constexpr qreal kPointFromBottom = 210;

} // namespace

CommentsViewController::CommentsViewController(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("commentsViewController"));
    // The widget is still hidden, so Qt holds the resize event back until it is shown; layoutPanel
    // needs the strip and the text view made below.
    resize(kPanelSize);

    m_gallery = new TKHorizontalGallery(this);
    m_gallery->setPhotoSize(kPhotoSize);

    m_commentsView = new TKTextView(this);
    m_commentsView->setFrameShape(QFrame::NoFrame);
    // Typing starts with a click, not whenever the side window becomes active.
    m_commentsView->setFocusPolicy(Qt::ClickFocus);
    // With the transparent Base colour, this lets the side window's background show behind the
    // text.
    m_commentsView->viewport()->setAutoFillBackground(false);
    QFont font(QStringLiteral("Arial"));
    font.setWeight(QFont::Light);
    font.setPixelSize(14);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    m_commentsView->setFont(font);
    QPalette palette = m_commentsView->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, colorWithRGBA(226, 226, 226, 1.0));
    palette.setColor(QPalette::Highlight, colorWithRGBA(100, 100, 100, 1.0));
    palette.setColor(QPalette::HighlightedText, colorWithRGBA(226, 226, 226, 1.0));
    m_commentsView->setPalette(palette);
    m_commentsView->setPlaceholder(tr("Type comments here..."));
    m_commentsView->setPlaceholderColor(colorWithRGBA(150, 150, 150, 1.0));
    connect(m_commentsView, &QPlainTextEdit::textChanged, this, &CommentsViewController::textDidChange);
    connect(m_commentsView, &TKTextView::editingEnded, this, &CommentsViewController::textDidEndEditing);

    m_writeTimer = new QTimer(this);
    m_writeTimer->setObjectName(QStringLiteral("writeTimer"));
    m_writeTimer->setSingleShot(true);
    m_writeTimer->setInterval(kWriteDelay);
    // Never early: the write waits the whole pause.
    m_writeTimer->setTimerType(Qt::PreciseTimer);
    connect(m_writeTimer, &QTimer::timeout, this, &CommentsViewController::commentsTextChanged);

    // Last, because showChanges stops the timer and lays out both children. Without an item it
    // hides them.
    showChanges();
}

CommentsViewController::~CommentsViewController()
{
    // Written while the text view still exists, or the last typing would be lost.
    commentsTextChanged();
    if (m_parentWindow)
        m_parentWindow->removeEventFilter(this);
    // The side window holds this panel; without it, it would stay behind empty.
    if (m_window)
        m_window->deleteLater();
}

void CommentsViewController::setDelegate(CommentsViewControllerDelegate* delegate)
{
    m_delegate = delegate;
    m_gallery->setActionsDelegate(delegate);
}

void CommentsViewController::setParentWindow(QWidget* parentWindow)
{
    if (m_parentWindow)
        m_parentWindow->removeEventFilter(this);
    m_parentWindow = parentWindow;
    if (m_parentWindow)
        m_parentWindow->installEventFilter(this);
}

void CommentsViewController::setDoc(const DocumentPtr& doc)
{
    if (doc != m_doc) {
        // Must run before m_doc changes: the write goes to whatever item m_doc holds, so
        // afterwards the old item's text would land in the new one.
        commentsTextChanged();
        m_doc = doc;
    }
    showChanges();
}

AttachedWindow* CommentsViewController::attachedWindow()
{
    if (!m_window) {
        m_window = AttachedWindow::create(this, attachedToPoint(), m_parentWindow, 0, 0);
        m_window->setObjectName(QStringLiteral("commentsWindow"));
        // Shown beside the popover without taking the focus from it.
        m_window->setAttribute(Qt::WA_ShowWithoutActivating);
        m_window->setHasArrow(0.0f);
        m_window->setSkipRoundingOnRightSide(true);
        m_window->setBorderWidth(2);
        m_window->setBackgroundColor(colorWithRGBA(53, 53, 53, 0.97));
    }
    return m_window;
}

bool CommentsViewController::isPanelVisible() const
{
    return m_window && m_window->isVisible();
}

void CommentsViewController::showPanel()
{
    if (!m_parentWindow)
        return;
    AttachedWindow* window = attachedWindow();
    // The event filter does not move a hidden side window, so its place may be out of date here.
    window->moveToPoint(attachedToPoint());
    window->show();
    window->raise();
    // Behind the parent, which it follows.
    m_parentWindow->raise();
    m_shownWithParent = false;
    if (QWidget* focus = window->focusWidget())
        focus->clearFocus();
    showChanges();
}

void CommentsViewController::hidePanel()
{
    // An explicit hide also cancels the return with the parent.
    m_shownWithParent = false;
    if (m_window)
        m_window->hide();
}

QPointF CommentsViewController::attachedToPoint() const
{
    if (!m_parentWindow)
        return QPointF(0, 0);
    // A parent 600 high gives (16, 390).
    return QPointF(kPointX, m_parentWindow->height() - kPointFromBottom);
}

void CommentsViewController::textDidChange()
{
    // textChanged also fires for setPlainText; without this test a refresh would be written back
    // as if typed.
    if (m_showingChanges || !m_doc)
        return;
    m_commentsModified = true;
    // start() restarts a running timer: changes at 0 and 1000 ms give one write at 2300 ms.
    m_writeTimer->start();
}

void CommentsViewController::textDidEndEditing()
{
    if (m_doc)
        commentsTextChanged();
}

void CommentsViewController::commentsTextChanged()
{
    m_writeTimer->stop();
    if (m_commentsModified && m_doc)
        m_doc->setDescription(m_commentsView->toPlainText());
    m_commentsModified = false;
}

void CommentsViewController::showChanges()
{
    // Before description() is read below, or the stored text would replace typing not yet written.
    commentsTextChanged();
    m_showingChanges = true;
    const bool recording = m_doc && !m_doc->isGroup();
    m_gallery->setPhotos(recording ? m_doc->photos() : TKPhotoPtr());
    m_gallery->setVisible(recording);
    m_commentsView->setVisible(bool(m_doc));
    m_commentsView->setEditable(bool(m_doc));
    const QString text = m_doc ? m_doc->description() : QString();
    // setPlainText also clears the undo history, so equal text is not set again.
    if (m_commentsView->toPlainText() != text)
        m_commentsView->setPlainText(text);
    layoutPanel();
    m_showingChanges = false;
}

void CommentsViewController::layoutPanel()
{
    const int h = height();
    const int w = width();
    m_gallery->setGeometry(0, h - kGalleryBottom - kGalleryHeight, w, kGalleryHeight);
    // Counted from the bottom edge: the text starts 5 above the strip, or 13 above the
    // bottom for a group, and leaves room above it.
    const bool recording = m_doc && !m_doc->isGroup();
    // With the panel 380 high, a recording's strip starts at 277 and its text runs from 14 to 272
    // (height 258); a group's text runs from 14 to 367 (height 353). Change each height together
    // with its bottom distance: 122 - 108 and 27 - 13 both leave 14 above the text.
    const int textHeight = recording ? h - (kGalleryHeight + 22) : h - 27;
    const int textBottom = recording ? kGalleryBottom + kGalleryHeight + 5 : 13;
    m_commentsView->setGeometry(kTextSideMargin, h - textBottom - textHeight, w - 2 * kTextSideMargin, textHeight);
}

void CommentsViewController::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutPanel();
}

bool CommentsViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_parentWindow && m_window) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
            if (m_window->isVisible())
                m_window->moveToPoint(attachedToPoint());
            break;
        case QEvent::Hide:
            // Only a visible side window is marked for return, so one closed with hidePanel stays
            // closed when the parent shows again.
            if (m_window->isVisible()) {
                m_window->hide();
                m_shownWithParent = true;
            }
            break;
        case QEvent::Show:
            if (m_shownWithParent)
                showPanel();
            break;
        default:
            break;
        }
    }
    // The base returns false, so the parent still handles the event itself.
    return QWidget::eventFilter(watched, event);
}
