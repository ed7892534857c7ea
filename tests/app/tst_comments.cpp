// The comments panel: the debounced write of the notes, writes on focus-out and before the
// item changes or is refreshed, the layouts of a group and a recording, the placeholder, and
// the side window hanging on its parent's left edge.

#include "AttachedWindow.h"
#include "CommentsViewController.h"
#include "Document.h"
#include "TKTextView.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Counts the change notices of an item.
class NoticeCounter : public TKTreeItemOldDelegate {
public:
    void treeItemsChanged(const QStringList&) override { ++count; }
    int count = 0;
};

DocumentPtr recording(const QString& description = {})
{
    DocumentPtr doc = Document::doc();
    doc->setDescription(description);
    doc->setModified(false);
    return doc;
}

DocumentPtr group(const QString& description = {})
{
    DocumentPtr doc = recording(description);
    doc->setIsGroup(true);
    return doc;
}

// The brightest red value of the image.
int brightest(const QImage& image)
{
    int best = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            best = std::max(best, image.pixelColor(x, y).red());
    }
    return best;
}

} // namespace

class TestComments : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void debounce();
    void switchBeforeWrite();
    void focusOutWritesAtOnce();
    void refreshSameItem_data();
    void refreshSameItem();
    void layout_data();
    void layout();
    void sideWindow();
    void hiddenPanelStillWrites();

private:
    // A shown window holding the panel and a line edit to take the focus.
    void showPanelInWindow();
    QTimer* writeTimer() const { return m_panel->findChild<QTimer*>(QStringLiteral("writeTimer")); }

    std::unique_ptr<QWidget> m_window;
    CommentsViewController* m_panel = nullptr;
    QLineEdit* m_other = nullptr;
};

void TestComments::init()
{
    showPanelInWindow();
}

void TestComments::cleanup()
{
    m_window.reset();
    m_panel = nullptr;
}

void TestComments::showPanelInWindow()
{
    m_window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(m_window.get());
    m_panel = new CommentsViewController;
    m_panel->setMinimumSize(m_panel->size());
    m_other = new QLineEdit;
    layout->addWidget(m_panel);
    layout->addWidget(m_other);
    m_window->show();
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
}

void TestComments::debounce()
{
    const DocumentPtr doc = recording();
    NoticeCounter notices;
    doc->addDelegate(&notices);
    m_panel->setDoc(doc);
    QCOMPARE(notices.count, 0);
    QVERIFY(!m_panel->commentsModified());

    QTest::keyClicks(m_panel->commentsView(), "a");
    QVERIFY(m_panel->commentsModified());
    QVERIFY(writeTimer()->isActive());
    // The pause in typing is the case under test: most of the write delay, not all of it.
    QTRY_VERIFY(writeTimer()->remainingTime() < CommentsViewController::kWriteDelay - 1000);
    QCOMPARE(doc->description(), QString());
    QTest::keyClicks(m_panel->commentsView(), "b");
    QElapsedTimer sinceLastKey;
    sinceLastKey.start();
    QVERIFY(writeTimer()->remainingTime() > 1000);

    QTRY_COMPARE(doc->description(), QString("ab"));
    QVERIFY(sinceLastKey.elapsed() >= CommentsViewController::kWriteDelay);
    QCOMPARE(notices.count, 1);
    QVERIFY(doc->modified());
    QVERIFY(!m_panel->commentsModified());
    QVERIFY(!writeTimer()->isActive());
    doc->removeDelegate(&notices);
}

void TestComments::switchBeforeWrite()
{
    const DocumentPtr first = recording("old");
    const DocumentPtr second = recording("second's notes");
    m_panel->setDoc(first);
    m_panel->commentsView()->moveCursor(QTextCursor::End);
    QTest::keyClicks(m_panel->commentsView(), " and new");
    m_panel->setDoc(second);

    QCOMPARE(first->description(), QString("old and new"));
    QCOMPARE(second->description(), QString("second's notes"));
    QVERIFY(!second->modified());
    QCOMPARE(m_panel->commentsView()->toPlainText(), QString("second's notes"));
    QVERIFY(!m_panel->commentsModified());
    QVERIFY(!writeTimer()->isActive());
}

void TestComments::focusOutWritesAtOnce()
{
    const DocumentPtr doc = recording();
    m_panel->setDoc(doc);
    m_panel->commentsView()->setFocus();
    QTRY_VERIFY(m_panel->commentsView()->hasFocus());
    QTest::keyClicks(m_panel->commentsView(), "hello");
    m_other->setFocus();
    QVERIFY(!m_panel->commentsView()->hasFocus());
    QCOMPARE(doc->description(), QString("hello"));
    QVERIFY(!writeTimer()->isActive());
}

void TestComments::refreshSameItem_data()
{
    QTest::addColumn<QString>("typed"); // appended at the end, not yet written
    QTest::addColumn<QString>("merged"); // the description set meanwhile (a merge); null: none
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("text");
    QTest::newRow("pending typing is written") << " more" << QString() << "notes more" << "notes more";
    QTest::newRow("typing wins over a merge") << " more" << "theirs" << "notes more" << "notes more";
    QTest::newRow("no typing: the merged text") << "" << "theirs" << "theirs" << "theirs";
    QTest::newRow("nothing changed") << "" << QString() << "notes" << "notes";
}

void TestComments::refreshSameItem()
{
    QFETCH(QString, typed);
    QFETCH(QString, merged);
    QFETCH(QString, description);
    QFETCH(QString, text);
    const DocumentPtr doc = recording("notes");
    m_panel->setDoc(doc);
    TKTextView* view = m_panel->commentsView();
    view->moveCursor(QTextCursor::End);
    QTest::keyClicks(view, typed);
    // The caret between the first two letters, the second selected.
    QTextCursor cursor = view->textCursor();
    cursor.setPosition(1);
    cursor.setPosition(2, QTextCursor::KeepAnchor);
    view->setTextCursor(cursor);
    if (!merged.isNull())
        doc->setDescription(merged);

    m_panel->setDoc(doc);
    QCOMPARE(doc->description(), description);
    QCOMPARE(view->toPlainText(), text);
    QVERIFY(!m_panel->commentsModified());
    QVERIFY(!writeTimer()->isActive());
    if (text == "notes" || !typed.isEmpty()) {
        // Text that did not change is not set again: the selection stays.
        QCOMPARE(view->textCursor().anchor(), 1);
        QCOMPARE(view->textCursor().position(), 2);
    }
}

void TestComments::layout_data()
{
    QTest::addColumn<int>("kind"); // 0 no item, 1 group, 2 recording
    QTest::addColumn<QString>("description");
    QTest::addColumn<int>("ink"); // the brightest drawn: the fill, the placeholder or the text
    QTest::newRow("no item: no placeholder") << 0 << "" << 53;
    QTest::newRow("group, empty") << 1 << "" << 150;
    QTest::newRow("group with notes") << 1 << "notes" << 226;
    QTest::newRow("recording, empty") << 2 << "" << 150;
}

void TestComments::layout()
{
    QFETCH(int, kind);
    QFETCH(QString, description);
    QFETCH(int, ink);
    const DocumentPtr doc = kind == 0 ? nullptr : kind == 1 ? group(description) : recording(description);
    m_panel->setDoc(doc);
    TKTextView* view = m_panel->commentsView();
    TKHorizontalGallery* gallery = m_panel->gallery();
    const int h = m_panel->height();

    QCOMPARE(view->isVisible(), kind != 0);
    QCOMPARE(view->isEditable(), kind != 0);
    QCOMPARE(view->toPlainText(), description);
    QCOMPARE(gallery->isVisible(), kind == 2);
    QCOMPARE(gallery->galleryItems().size(), kind == 2 ? 1 : 0); // the add tile
    if (kind == 2) {
        // Above the strip, 5 apart.
        QCOMPARE(view->height(), h - (gallery->height() + 22));
        QCOMPARE(view->geometry().bottom() + 1, gallery->y() - 5);
        QCOMPARE(gallery->photoSize(), QSizeF(113, 75));
    } else if (kind == 1) {
        // The whole height, over the strip's place.
        QCOMPARE(view->height(), h - 27);
        QCOMPARE(view->geometry().bottom() + 1, h - 13);
    }
    // On the panel's dark fill.
    QImage shot(view->viewport()->size(), QImage::Format_RGB32);
    shot.fill(QColor(53, 53, 53));
    view->viewport()->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    // Thin glyphs never cover a whole pixel: between the fill and their colour, and never
    // brighter than it.
    const int drawn = brightest(shot);
    if (ink == 53)
        QCOMPARE(drawn, 53);
    else
        QVERIFY2(drawn <= ink + 3 && drawn > (ink + 53) / 2 + 10, qPrintable(QString::number(drawn)));

    // Typing while there is no item is not recorded.
    if (kind == 0) {
        view->setPlainText("stray");
        QVERIFY(!m_panel->commentsModified());
    }
}

void TestComments::sideWindow()
{
    CommentsViewController panel;
    panel.showPanel(); // no parent window: nothing
    QVERIFY(!panel.isPanelVisible());

    QWidget popover;
    popover.setGeometry(600, 150, 320, 500);
    popover.show();
    QVERIFY(QTest::qWaitForWindowExposed(&popover));
    panel.setParentWindow(&popover);
    panel.setDoc(recording("text"));
    panel.commentsView()->setFocus();
    panel.showPanel();
    AttachedWindow* window = panel.attachedWindow();
    QCOMPARE(window->view(), &panel);
    QVERIFY(panel.isPanelVisible());
    QVERIFY(!window->hasArrow());
    QVERIFY(window->skipRoundingOnRightSide());
    QCOMPARE(window->borderWidth(), 0.0f);
    QCOMPARE(window->side(), 0);
    QVERIFY(!panel.commentsView()->hasFocus());
    QCOMPARE(panel.attachedToPoint(), QPointF(16, 500 - 210));

    // The bubble ends at the parent's left edge (the arrow's 16 stay empty), centred 210
    // above its bottom.
    auto checkPlace = [&] {
        const QRect p = popover.geometry();
        const QRect f = window->geometry();
        return f.x() + f.width() - int(window->arrowHeight()) == p.x() && f.y() + f.height() / 2 == p.y() + p.height() - 210;
    };
    QTRY_VERIFY(checkPlace());
    // It follows its parent, and hides and comes back with it.
    popover.move(700, 200);
    QTRY_VERIFY(checkPlace());
    popover.resize(320, 420);
    QTRY_VERIFY(checkPlace());
    popover.hide();
    QVERIFY(!panel.isPanelVisible());
    popover.show();
    QVERIFY(panel.isPanelVisible());
    QTRY_VERIFY(checkPlace());
    panel.hidePanel();
    QVERIFY(!panel.isPanelVisible());
    popover.hide();
    popover.show();
    QVERIFY(!panel.isPanelVisible());
}

void TestComments::hiddenPanelStillWrites()
{
    QWidget popover;
    popover.resize(320, 500);
    popover.show();
    CommentsViewController* panel = m_panel;
    panel->setParentWindow(&popover);
    const DocumentPtr doc = recording();
    panel->setDoc(doc);
    QTest::keyClicks(panel->commentsView(), "later");
    panel->hidePanel();
    QCOMPARE(doc->description(), QString());
    QTRY_COMPARE(doc->description(), QString("later"));
}

QTEST_MAIN(TestComments)
#include "tst_comments.moc"
