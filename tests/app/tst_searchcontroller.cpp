// The search controller between a real search field and its listeners: the debounce of
// typing, the search button, the forwarding of the field's editing events, listeners that
// go away, and the field it makes or takes.
#include "TKSearchController.h"
#include "TKSearchField.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest>

namespace {

class Listener : public TKSearchControllerDelegate {
public:
    void searchField(TKSearchField* field, const QString& text) override
    {
        fields.append(field);
        texts.append(text);
        if (onAnnounce)
            onAnnounce();
    }
    void searchFieldShouldBeginEditing(TKSearchField*) override { events.append("begin"); }
    void searchFieldShouldEndEditing(TKSearchField*) override { events.append("shouldEnd"); }
    void searchBarTextDidEndEditing(TKSearchField*) override { events.append("didEnd"); }

    QList<TKSearchField*> fields;
    QStringList texts;
    QStringList events;
    std::function<void()> onAnnounce;
};

// A window with the field and a second widget to move the focus to.
struct Window {
    Window()
    {
        auto* layout = new QVBoxLayout(&widget);
        field = new TKSearchField(&widget);
        other = new QLineEdit(&widget);
        layout->addWidget(field);
        layout->addWidget(other);
        widget.show();
    }
    QWidget widget;
    TKSearchField* field;
    QLineEdit* other;
};

} // namespace

class TestSearchController : public QObject {
    Q_OBJECT
private slots:
    void quickEditsMakeOneAnnouncement()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowActive(&w.widget));
        TKSearchController controller;
        controller.setSearchField(w.field);
        Listener listener;
        controller.addDelegate(&listener);
        controller.addDelegate(&listener); // duplicates are ignored
        controller.addDelegate(nullptr);

        w.field->setFocus();
        QElapsedTimer sinceLastEdit;
        for (const char* key : {"m", "e", "e"}) {
            QTest::keyClicks(w.field, key);
            sinceLastEdit.start();
            QVERIFY(controller.announcementPending());
            QVERIFY(listener.texts.isEmpty());
        }
        QTRY_COMPARE_WITH_TIMEOUT(listener.texts.size(), 1, 5000);
        QVERIFY2(sinceLastEdit.elapsed() >= TKSearchController::kSearchDelayMs,
                 "announced before the pause after the last edit");
        QCOMPARE(listener.texts, QStringList{"mee"});
        QCOMPARE(listener.fields.first(), w.field);
        QVERIFY(!controller.announcementPending());
        QCOMPARE(controller.text(), QString("mee"));

        // Text set from code is no edit by the user.
        w.field->setText("other");
        QVERIFY(!controller.announcementPending());
    }

    void searchButtonAnnouncesAtOnce()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowActive(&w.widget));
        TKSearchController controller;
        controller.setSearchField(w.field);
        Listener listener;
        controller.addDelegate(&listener);
        w.field->setFocus();
        QTest::keyClicks(w.field, "rome");
        QVERIFY(controller.announcementPending());
        QTest::keyClick(w.field, Qt::Key_Return);
        QCOMPARE(listener.texts, QStringList{"rome"});
        QVERIFY2(!controller.announcementPending(), "the pending announcement must be cancelled");
        QVERIFY2(w.widget.focusWidget() != w.field, "the field keeps the focus after the search button");
        // Return with unchanged text announces again, and only once.
        w.field->setFocus();
        QTest::keyClick(w.field, Qt::Key_Return);
        QCOMPARE(listener.texts, (QStringList{"rome", "rome"}));
        QVERIFY(!controller.announcementPending());
    }

    void listenerRemovedWhilePending()
    {
        Window w;
        TKSearchController controller;
        controller.setSearchField(w.field);
        auto gone = std::make_unique<Listener>();
        Listener stays;
        controller.addDelegate(gone.get());
        controller.addDelegate(&stays);
        QTest::keyClicks(w.field, "x");
        controller.removeDelegate(gone.get());
        gone.reset(); // a removed listener may be destroyed
        QTRY_COMPARE_WITH_TIMEOUT(stays.texts.size(), 1, 5000);

        // A listener that removes another while it is told: the other is not told.
        Listener first;
        Listener second;
        TKSearchController c2;
        c2.setSearchField(w.field);
        c2.addDelegate(&first);
        c2.addDelegate(&second);
        first.onAnnounce = [&] { c2.removeDelegate(&second); };
        c2.searchTextChanged();
        QCOMPARE(first.texts.size(), 1);
        QCOMPARE(second.texts.size(), 0);
    }

    void editingEventsForwarded()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowActive(&w.widget));
        w.other->setFocus();
        TKSearchController controller;
        controller.setSearchField(w.field);
        Listener listener;
        controller.addDelegate(&listener);
        w.field->setFocus();
        QTRY_VERIFY(w.field->hasFocus());
        QVERIFY(listener.events.isEmpty()); // the question comes with the first edit
        QTest::keyClicks(w.field, "ab");
        QCOMPARE(listener.events, QStringList{"begin"});
        w.other->setFocus();
        QTRY_COMPARE(listener.events, (QStringList{"begin", "shouldEnd", "didEnd"}));
        // The answers to the questions are YES.
        QVERIFY(controller.searchFieldShouldBeginEditing(w.field));
        QVERIFY(controller.searchFieldShouldEndEditing(w.field));
    }

    void fieldMadeOrTaken()
    {
        TKSearchController controller;
        TKSearchField* made = controller.searchField();
        QVERIFY(made);
        QCOMPARE(made->size(), QSize(100, 45));
        QCOMPARE(made->crossDelegate(), static_cast<TKSearchFieldDelegate*>(&controller));
        QCOMPARE(made->customPlaceholderText(), QString("Search"));
        QCOMPARE(controller.searchField(), made); // made once

        QWidget parent;
        auto* own = new TKSearchField(&parent);
        QPointer<TKSearchField> madeGuard = made;
        controller.setSearchField(own);
        QCOMPARE(own->crossDelegate(), static_cast<TKSearchFieldDelegate*>(&controller));
        QVERIFY2(!madeGuard, "a made field nobody took is not kept");

        auto* second = new TKSearchField(&parent);
        controller.setSearchField(second);
        QCOMPARE(own->crossDelegate(), nullptr);
        controller.setSearchField(nullptr);
        QCOMPARE(second->crossDelegate(), nullptr);
        QCOMPARE(controller.text(), QString());
        QVERIFY(own->parent() == &parent); // not deleted: it belongs to its widget

        // The controller going first leaves no dangling listener in the field.
        {
            TKSearchController shortLived;
            shortLived.setSearchField(own);
        }
        QCOMPARE(own->crossDelegate(), nullptr);
        QTest::keyClicks(own, "safe");
    }
};

QTEST_MAIN(TestSearchController)
#include "tst_searchcontroller.moc"
