#pragma once
// The comments panel: the notes of the current item (its description) in a text view and,
// for a recording, the strip of its photos below. The panel is a widget that can sit in any
// container; it also makes and drives its own side window, a bubble hanging on the left
// edge of a parent window (the popover): it follows the parent's moves and resizes, hides
// with it and comes back with it, and is shown without taking the focus.
//
// Typing is written into the item 1.3 s after the last change, at once when the text view
// loses the focus, and before anything replaces the text: before every refresh (setDoc with
// the same item, as after each merge) and before the item changes. A refresh leaves text
// that did not change as it is, so the caret and selection stay.
//
// Main thread only.

#include "Document.h"
#include "TKHorizontalGallery.h"

#include <QPointF>
#include <QPointer>
#include <QWidget>

class AttachedWindow;
class QTimer;
class TKTextView;

// The application side of the panel: it answers the photo strip (playback position, jumps).
class CommentsViewControllerDelegate : public TKHorizontalGalleryDelegate {
};

class CommentsViewController : public QWidget {
    Q_OBJECT

public:
    // The pause in typing after which the text is written (milliseconds).
    static constexpr int kWriteDelay = 1300;

    explicit CommentsViewController(QWidget* parent = nullptr);
    ~CommentsViewController() override;

    CommentsViewControllerDelegate* delegate() const { return m_delegate; }
    // Not owned; also the strip's actionsDelegate.
    void setDelegate(CommentsViewControllerDelegate* delegate);

    QWidget* parentWindow() const { return m_parentWindow; }
    // The window the side window hangs on (not owned); set once, before the side window is
    // made (the first attachedWindow or showPanel).
    void setParentWindow(QWidget* parentWindow);

    DocumentPtr doc() const { return m_doc; }
    // The same item: only a refresh. Another one (or none): pending typing is written into
    // the old item, then the new one is shown. Hidden panels are refreshed too.
    void setDoc(const DocumentPtr& doc);

    // The side window, made on first use (this widget becomes its content).
    AttachedWindow* attachedWindow();
    // Whether the side window is shown.
    bool isPanelVisible() const;
    // Nothing without a parent window. Places the side window at the parent's left edge,
    // shows it behind the parent, takes the focus off the text and refreshes the panel.
    void showPanel();
    // Hides the side window; the item and any pending write stay.
    void hidePanel();

    TKHorizontalGallery* gallery() const { return m_gallery; }
    TKTextView* commentsView() const { return m_commentsView; }
    // Where the side window hangs, in the parent window's coordinates: 16 from its left edge
    // and 210 above its bottom edge; (0, 0) without a parent window.
    QPointF attachedToPoint() const;

    // The text view holds typing not yet written into the item.
    bool commentsModified() const { return m_commentsModified; }
    // Writes pending typing into the item now (nothing when there is none); call it before
    // saving at quit.
    void commentsTextChanged();
    // Writes pending typing, then shows the item: photos, text, layout.
    void showChanges();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void textDidChange();
    void textDidEndEditing();
    void layoutPanel();

    bool m_commentsModified = false;
    TKHorizontalGallery* m_gallery = nullptr;
    TKTextView* m_commentsView = nullptr;
    CommentsViewControllerDelegate* m_delegate = nullptr;
    QPointer<QWidget> m_parentWindow;
    QPointer<AttachedWindow> m_window;
    DocumentPtr m_doc;
    // The pending write (object name "writeTimer").
    QTimer* m_writeTimer = nullptr;
    // The text is being set by a refresh, not typed.
    bool m_showingChanges = false;
    // The side window was hidden with its parent and comes back with it.
    bool m_shownWithParent = false;
};
