// The library cells' texts and layout, the cell kinds the list asks for, and the search
// field: its border and centred placeholder, the veto on the beginning of editing, and its
// events, with no, a partial and a full listener (offscreen, real widgets).
#include "Document.h"
#include "DocumentCell.h"
#include "DocumentInfoFactory.h"
#include "GroupCell.h"
#include "RecorderTextField.h"
#include "TKSearchField.h"
#include "TKTableView.h"

#include <QLineEdit>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// Answers only the questions and the text changes, as a partial listener.
class PartialListener : public TKSearchFieldDelegate {
public:
    void searchFieldTextDidChange(TKSearchField*, const QString& text) override { events.append("change:" + text); }
    bool searchFieldShouldBeginEditing(TKSearchField*) override
    {
        events.append("shouldBegin");
        return allowBegin;
    }
    QStringList events;
    // Read afresh at each question, so a case can change the answer halfway without setting the
    // delegate again.
    bool allowBegin = true;
};

// Adds the question about ending and the begin, end and search notices. They go into the inherited
// list, so questions, notices and text changes can be compared as one sequence.
class FullListener : public PartialListener {
public:
    bool searchFieldShouldEndEditing(TKSearchField*) override
    {
        events.append("shouldEnd");
        return true;
    }
    void searchFieldTextDidBeginEditing(TKSearchField*) override { events.append("didBegin"); }
    void searchFieldTextDidEndEditing(TKSearchField*) override { events.append("didEnd"); }
    void searchFieldSearchButtonClicked(TKSearchField*) override { events.append("search"); }
};

// A shown window with a second focusable widget, so that focus can really leave the search field.
// The window owns both children through Qt's parent link; the raw pointers are valid as long as it
// lives.
struct FieldWindow {
    FieldWindow()
    {
        auto* layout = new QVBoxLayout(&window);
        field = new TKSearchField(&window);
        // The sums in placeholderCentredAndHidden use these two numbers, 100 and 45; change them
        // together.
        field->setFixedSize(100, 45);
        other = new QLineEdit(&window);
        layout->addWidget(field);
        layout->addWidget(other);
        window.show();
    }
    // Pixels inside the placeholder's rectangle that are not the field's background.
    int inkInPlaceholder() const
    {
        const QImage image = field->grab().toImage();
        // The background sample is taken at half the width, 3 pixels down: inside the border and
        // above the centred line of text.
        const QColor base = image.pixelColor(field->width() / 2, 3);
        const QRect r = field->placeholderRect().intersected(image.rect());
        int ink = 0;
        // A pixel that differs at all counts, so smoothed glyph edges do too. The total depends on
        // the font; the cases compare it with zero alone. An empty rectangle gives 0.
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                ink += image.pixelColor(x, y) != base ? 1 : 0;
        return ink;
    }
    QWidget window;
    TKSearchField* field = nullptr;
    QLineEdit* other = nullptr;
};

} // namespace

class TestLibraryCells : public QObject {
    Q_OBJECT
private slots:
    // A title editor in the list shows its selected text: the list's clear selection colour
    // is not the editor's.
    void editorSelectionVisible()
    {
        TKTableView view;
        // A child of the viewport, as a real title editor is, so it would inherit the list's
        // palette if it set none of its own. Declared after the view, it is destroyed first.
        RecorderTextField field(view.viewport());
        const QPalette p = field.palette();
        QVERIFY(p.color(QPalette::Highlight).alpha() > 0);
        QVERIFY(p.color(QPalette::Highlight) != p.color(QPalette::Base));
        QVERIFY(p.color(QPalette::HighlightedText) != p.color(QPalette::Highlight));
    }

    void durationAndDateTexts_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("42 s") << 42.0 << "42 sec";
        QTest::newRow("75 s") << 75.0 << "1m 15s";
        // 7500 = 2 * 3600 + 5 * 60. The row above is 75 = 60 + 15.
        QTest::newRow("2 h 5 min") << 7500.0 << "2h 5m";
    }
    void durationAndDateTexts()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        const DocumentPtr doc = DocumentInfoFactory::docInfo();
        doc->setDuration(seconds);
        QCOMPARE(DocumentCell::durationText(doc), text);
        doc->setCreationDate(QDateTime(QDate(2026, 3, 7), QTime(9, 5)));
        QCOMPARE(DocumentCell::dateText(doc), QLocale::system().toString(doc->creationDate(), "MM/dd, HH:mm"));
        // The comparison above uses the same format string on both sides; this one fixes the
        // result itself: 7 March gives month first, both parts padded to two digits.
        QVERIFY(DocumentCell::dateText(doc).contains("03/07"));
        // An invalid date must give an empty text, not a formatted default.
        doc->setCreationDate(QDateTime());
        QCOMPARE(DocumentCell::dateText(doc), QString());
        QCOMPARE(DocumentCell::durationText(nullptr), QString());
    }

    void widthsAndKinds()
    {
        // QRect::right() is left + width - 1, here 20 + 300 - 1 = 319. So the shown title ends at
        // 226 and the editor at 313.
        const QRect cell(20, 0, 300, 30);
        const std::unique_ptr<TKTableViewCell> doc(TKTableViewCell::cellWithNibNamed("DocumentCell", nullptr, nullptr));
        const std::unique_ptr<TKTableViewCell> group(TKTableViewCell::cellWithNibNamed("GroupCell", nullptr, nullptr));
        const std::unique_ptr<TKTableViewCell> other(TKTableViewCell::cellWithNibNamed("", nullptr, nullptr));
        QVERIFY(qobject_cast<DocumentCell*>(doc.get()));
        QVERIFY(qobject_cast<GroupCell*>(group.get()));
        QCOMPARE(other->nibName(), QString("DefaultCell"));
        // The title stops 93 from the right edge, the editor 6.
        const QRect shown = doc->titleRect(cell, false);
        const QRect editing = doc->titleRect(cell, true);
        QCOMPARE(shown.left(), editing.left());
        QCOMPARE(cell.right() - shown.right(), 93);
        QCOMPARE(cell.right() - editing.right(), 6);
        // A group's title has the same rectangle with and without editing, unlike a document's.
        QCOMPARE(group->titleRect(cell, false), group->titleRect(cell, true));
        QCOMPARE(cell.right() - group->titleRect(cell, false).right(), 6);
    }

    void placeholderCentredAndHidden()
    {
        FieldWindow w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        QCOMPARE(w.field->customPlaceholderText(), QString("Search"));
        // A text set here as well would make QLineEdit draw its own placeholder besides the
        // centred one.
        QCOMPARE(w.field->placeholderText(), QString()); // drawn by the field, centred
        const QRect r = w.field->placeholderRect();
        // The same family and pixel size as the field draws with. If Helvetica is substituted,
        // both sides get the same substitute, so the sums below still agree.
        const QFontMetrics metrics([] { QFont f("Helvetica"); f.setPixelSize(13); return f; }());
        QCOMPARE(r.left(), (100 - metrics.horizontalAdvance("Search")) / 2);
        QCOMPARE(r.top(), (45 - metrics.height()) / 2);
        QVERIFY(w.inkInPlaceholder() > 0);
        // The border: grey 100 at the edge, nothing drawn in the middle of the edge's inside.
        const QImage image = w.field->grab().toImage();
        // Passes for a red value from 61 to 139, which leaves room for a smoothed edge.
        QVERIFY(qAbs(image.pixelColor(50, 0).red() - 100) < 40);

        w.field->setFocus();
        QTest::keyClick(w.field, Qt::Key_A);
        QCOMPARE(w.field->text(), QString("a"));
        QCOMPARE(w.inkInPlaceholder(), 0);
        QTest::keyClick(w.field, Qt::Key_Backspace);
        QVERIFY(w.inkInPlaceholder() > 0);
        w.field->setCustomPlaceholderText(QString());
        QCOMPARE(w.inkInPlaceholder(), 0);
    }

    void editingWithoutListener()
    {
        FieldWindow w;
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        w.field->setFocus();
        QTest::keyClicks(w.field, "rome");
        QCOMPARE(w.field->text(), QString("rome"));
        // Typing has begun the editing; eventsInOrderAndReturnUnchanged shows that focus alone
        // does not.
        QVERIFY(w.field->isEditing());
        w.other->setFocus();
        QTRY_VERIFY(!w.field->isEditing());
    }

    void vetoOnBeginning()
    {
        FieldWindow w;
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        PartialListener partial;
        partial.allowBegin = false;
        w.field->setCrossDelegate(&partial);
        w.field->setFocus();
        QTest::keyClicks(w.field, "ab");
        QCOMPARE(w.field->text(), QString());
        // A refused key leaves the field out of editing, so the next key asks again: two keys, two
        // questions, no text and no change event.
        QCOMPARE(partial.events, (QStringList{"shouldBegin", "shouldBegin"}));
        partial.allowBegin = true;
        partial.events.clear();
        QTest::keyClicks(w.field, "ab");
        QCOMPARE(w.field->text(), QString("ab"));
        // Asked once, at the first key. By the second key editing is under way, so it brings just
        // its change.
        QCOMPARE(partial.events, (QStringList{"shouldBegin", "change:a", "change:ab"}));
        w.other->setFocus(); // the partial listener hears no end
        QTRY_VERIFY(!w.field->isEditing());
    }

    void eventsInOrderAndReturnUnchanged()
    {
        FieldWindow w;
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        FullListener full;
        w.field->setCrossDelegate(&full);
        w.field->setFocus();
        QTRY_VERIFY(w.field->hasFocus());
        QVERIFY(full.events.isEmpty());
        QTest::keyClicks(w.field, "ro");
        QTest::keyClick(w.field, Qt::Key_Return);
        QTest::keyClick(w.field, Qt::Key_Return); // unchanged text still searches
        w.field->setText("set from code"); // not a change by the user
        w.other->setFocus();
        // The whole list is polled because the end follows the move of focus. It has no entry for
        // setText, and the question about ending comes before the notice.
        QTRY_COMPARE(full.events, (QStringList{"shouldBegin", "didBegin", "change:r", "change:ro", "search", "search",
                                               "shouldEnd", "didEnd"}));
    }
};

QTEST_MAIN(TestLibraryCells)
#include "tst_librarycells.moc"
