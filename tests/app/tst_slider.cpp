// The position slider: value rules, the user's moves, marker knobs, and marker notes.

#include "AttachedWindow.h"
#include "Document.h"
#include "TKSlider.h"

#include <QCursor>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

namespace {

// Records what the slider tells its listeners, with the state seen at that moment.
class RecordingDelegate : public TKSliderDelegate {
public:
    QStringList events;
    // Must be set before watchedKnob is given an id, since the callback then uses it without a
    // null check.
    TKSlider* slider = nullptr;
    // Marker id whose knob image is sampled at each value change. While empty, the entries stay
    // plain, such as "changed:50".
    QString watchedKnob;

    void sliderValueChanged(TKSliderControl* s) override
    {
        QString e = QStringLiteral("changed:%1").arg(s->currentValue());
        if (!watchedKnob.isEmpty()) {
            // The image is read inside the callback, so the entry shows whether the knob had
            // already been redrawn as selected when the listener was called. Pixmaps have no
            // comparison of their own, hence the conversion to images.
            const bool selected = slider->knobForMarker(watchedKnob)->stretchableImage().toImage()
                == QPixmap(":/icons/marker_selected").toImage();
            e += selected ? ":selected" : ":plain";
        }
        events << e;
    }
    void beginChangingSliderValue(TKSliderControl*) override { events << "begin"; }
    void endChangingSliderValue(TKSliderControl*) override { events << "end"; }
    void markerSelected(const QString& id) override { events << "marker:" + id; }
};

// A window holding the slider at (10, 20), 213 x 20, with room below it for the knobs.
struct Rig {
    QWidget window;
    // A child of window, which deletes it, so Rig holds a plain pointer.
    TKSlider* slider;
    // Declared before markers because members are initialised in declaration order and markers is
    // taken from doc.
    DocumentPtr doc = Document::doc();
    TKMarkerPtr markers = doc->markers();
    RecordingDelegate delegate;

    Rig()
    {
        window.resize(400, 120);
        window.move(100, 100);
        slider = new TKSlider(&window);
        slider->setGeometry(10, 20, 213, 20);
        slider->setMaxValue(100);
        // Set before the delegate is attached, so that no callback can find it null. The maximum
        // was set earlier still and leaves nothing in the events.
        delegate.slider = slider;
        slider->addDelegate(&delegate);
        slider->setMarkers(markers);
    }

    // Adds a marker and lays the knobs out at once through showChanges, so the caller can pass the
    // returned id straight to knobForMarker.
    QString addMarker(double offset, const QString& title = QString())
    {
        const QString id = markers->addMarkerAtOffset(offset, title)->ID();
        slider->showChanges();
        return id;
    }

    // Looks the marker up in the list itself, so a test reads the stored title and not the text in
    // the note view. The result is null if the item is not a TKMarker.
    TKMarkerPtr marker(const QString& id) const
    {
        return std::dynamic_pointer_cast<TKMarker>(markers->itemByID(id));
    }

    // Returns false if the window is not exposed before the wait times out. Callers wrap it in
    // QVERIFY, which ends the test there.
    bool showAndWait()
    {
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }
};

} // namespace

// QTest runs the private slots in the order declared, and runs a slot once per row when another
// slot has its name plus "_data". Renaming one of such a pair means renaming both.
class TestSlider : public QObject {
    Q_OBJECT

private slots:
    void setCurrentValue_data();
    void setCurrentValue();
    void rangeChangeKeepsValueInside();
    void listeners();
    void userMoves();
    void knobX_data();
    void knobX();
    void knobsFollow();
    void clickOrder();
    void positionText_data();
    void positionText();
    void noteOpensAndCommits();
    void noteKeptUnderPointer();
    void buttonHover();
};

void TestSlider::setCurrentValue_data()
{
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("expected");
    // True stands for exactly one event from the final setCurrentValue, false for none.
    QTest::addColumn<bool>("notified");
    // The slider starts at 10 in every case.
    QTest::newRow("beyond max") << 0.0 << 100.0 << 150.0 << 100.0 << true;
    QTest::newRow("inside") << 0.0 << 100.0 << 42.5 << 42.5 << true;
    QTest::newRow("same value") << 0.0 << 100.0 << 10.0 << 10.0 << false;
    // Neighbouring floats near 10 lie about 0.000001 apart, so 10.0000001 rounds to 10 and counts
    // as the value already held.
    QTest::newRow("below float precision") << 0.0 << 100.0 << 10.0000001 << 10.0 << false;
    QTest::newRow("below min") << 5.0 << 100.0 << -3.0 << 5.0 << true;
    // NaN compares false with every number, so an ordinary clamp could let it through; the slider
    // must end at the minimum, here 5.
    QTest::newRow("NaN gives min") << 5.0 << 100.0 << qQNaN() << 5.0 << true;
    // The range change already moved the value to 50, silently.
    QTest::newRow("min above max wins") << 50.0 << 20.0 << 30.0 << 50.0 << false;
}

void TestSlider::setCurrentValue()
{
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(double, value);
    QFETCH(double, expected);
    QFETCH(bool, notified);
    TKSlider slider;
    // The maximum is raised first because a value is held to the range in force when it is set.
    slider.setMaxValue(100);
    slider.setCurrentValue(10);
    // The order matters for the crossed range: minimum 50 lifts the value from 10 to 50, then
    // maximum 20 falls below the minimum, which wins. Setting 30 afterwards gives 50 again, so
    // nothing is reported.
    slider.setMinValue(min);
    slider.setMaxValue(max);
    RecordingDelegate delegate;
    // Attached after the range is set, so the count covers the last setCurrentValue alone.
    slider.addDelegate(&delegate);
    slider.setCurrentValue(value);
    // QCOMPARE lets doubles differ by a relative 1e-12 or so. A stored 10.0000001 would differ
    // from 10 by 1e-8 and still fail.
    QCOMPARE(slider.currentValue(), expected);
    QCOMPARE(delegate.events.size(), notified ? 1 : 0);
}

void TestSlider::rangeChangeKeepsValueInside()
{
    TKSlider slider;
    RecordingDelegate delegate;
    slider.addDelegate(&delegate);
    slider.setMaxValue(100);
    slider.setCurrentValue(80);
    // Drops the event from setting 80, so that the check below sees just the range change, which
    // pulls the value from 80 to 50 without a notice.
    delegate.events.clear();
    slider.setMaxValue(50);
    QCOMPARE(slider.currentValue(), 50.0);
    QVERIFY(delegate.events.isEmpty());
    // A change below single precision is no change.
    slider.setMaxValue(50.0000001);
    QCOMPARE(slider.maxValue(), 50.0);
}

void TestSlider::listeners()
{
    TKSlider slider;
    slider.setMaxValue(100);
    RecordingDelegate a;
    RecordingDelegate b;
    QStringList order;
    // Both listeners write into one shared list, which makes the order of the calls between them
    // visible.
    struct Named : TKSliderDelegate {
        QStringList* order;
        QString name;
        void sliderValueChanged(TKSliderControl*) override { *order << name; }
    } first, second;
    first.order = second.order = &order;
    first.name = "first";
    second.name = "second";
    slider.addDelegate(&first);
    slider.addDelegate(&second);
    // Adding a listener twice must not register it twice, or "first" would appear again after
    // "second". The null added next is ignored.
    slider.addDelegate(&first);
    slider.addDelegate(nullptr);
    slider.setCurrentValue(1);
    QCOMPARE(order, QStringList({"first", "second"}));
    // One removal is enough even though the listener was added twice.
    slider.removeDelegate(&first);
    slider.removeDelegate(nullptr);
    // The value has to differ from 1, since setting the same value notifies nobody. The list is
    // not cleared, so just its third entry comes from this call.
    slider.setCurrentValue(2);
    QCOMPARE(order, QStringList({"first", "second", "second"}));
}

void TestSlider::userMoves()
{
    Rig rig;
    QVERIFY(rig.showAndWait());
    TKSlider* s = rig.slider;
    s->setContinuous(true);
    // A press on the track jumps there: begin, then the new value.
    const QPoint press(s->width() * 3 / 4, s->height() / 2);
    // The press is at x = 213 * 3 / 4 = 159 in integer arithmetic, about three quarters along. The
    // bounds of 60 and 90 below leave room for the margins at the ends of the track.
    QTest::mousePress(s, Qt::LeftButton, {}, press);
    QVERIFY(s->isDragging());
    QCOMPARE(rig.delegate.events.size(), 2);
    QCOMPARE(rig.delegate.events.at(0), QString("begin"));
    QVERIFY(rig.delegate.events.at(1).startsWith("changed:"));
    const double atPress = s->currentValue();
    QVERIFY2(atPress > 60 && atPress < 90, qPrintable(QString::number(atPress)));

    rig.delegate.events.clear();
    // Built by hand so that the event carries the left button as held, which makes it a drag. The
    // button argument stays NoButton, as a move is not caused by a button. The target is x = 213 /
    // 4 = 53.
    QMouseEvent move(QEvent::MouseMove, QPointF(s->width() / 4, s->height() / 2), s->mapToGlobal(QPointF(s->width() / 4, s->height() / 2)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers before it returns, so the result can be checked without waiting.
    QApplication::sendEvent(s, &move);
    QCOMPARE(rig.delegate.events.size(), 1);
    QVERIFY(s->currentValue() < atPress);

    rig.delegate.events.clear();
    // The release is at the point of the last move, yet it still reports a value after "end". A
    // user's release is thus reported even when the value stays put, unlike a repeated
    // setCurrentValue.
    QTest::mouseRelease(s, Qt::LeftButton, {}, QPoint(s->width() / 4, s->height() / 2));
    QVERIFY(!s->isDragging());
    QCOMPARE(rig.delegate.events.size(), 2);
    QCOMPARE(rig.delegate.events.at(0), QString("end"));
    QVERIFY(rig.delegate.events.at(1).startsWith("changed:"));

    // Not continuous: the release alone reports.
    s->setContinuous(false);
    rig.delegate.events.clear();
    // Without continuous reporting the press gives neither "begin" nor a change.
    QTest::mousePress(s, Qt::LeftButton, {}, press);
    QVERIFY(rig.delegate.events.isEmpty());
    QTest::mouseRelease(s, Qt::LeftButton, {}, press);
    QCOMPARE(rig.delegate.events.size(), 1);
    // The same spot as the first press must give nearly the same value, whichever reporting mode
    // is on.
    QVERIFY(qAbs(s->currentValue() - atPress) < 1);
}

void TestSlider::knobX_data()
{
    QTest::addColumn<double>("max");
    QTest::addColumn<double>("offset");
    QTest::addColumn<int>("x");
    // 213 wide at x 10: t = offset * 200 / max, x = int(t + 10 + 2 + 0.5).
    QTest::newRow("middle") << 100.0 << 50.0 << 112;
    QTest::newRow("start") << 100.0 << 0.0 << 12;
    // Traced: t = 100 * 200 / 100 = 200, and 200 + 10 + 2 + 0.5 = 212.5, cut to 212.
    QTest::newRow("end") << 100.0 << 100.0 << 212;
    // A maximum of 0 would divide by zero, so t is taken as 0 and the knob sits at the start, at
    // 12.
    QTest::newRow("max 0") << 0.0 << 50.0 << 12;
}

void TestSlider::knobX()
{
    QFETCH(double, max);
    QFETCH(double, offset);
    QFETCH(int, x);
    Rig rig;
    const QString id = rig.addMarker(offset);
    // Set after the knob exists, so the test also relies on a range change placing existing knobs
    // again.
    rig.slider->setMaxValue(max);
    TKButton* knob = rig.slider->knobForMarker(id);
    QVERIFY(knob);
    // The knob is a child of the window and not of the slider, because a child is clipped to its
    // parent and the knob hangs below the slider. Its position is therefore in window coordinates.
    QCOMPARE(knob->parentWidget(), &rig.window);
    QCOMPARE(knob->objectName(), QString("markerKnob"));
    QCOMPARE(knob->x(), x);
    // Its top 5 pixels reach up over the slider's bottom edge.
    QCOMPARE(knob->y(), rig.slider->y() + rig.slider->height() - 5);
    QCOMPARE(knob->size(), QPixmap(":/icons/marker").size());
}

void TestSlider::knobsFollow()
{
    Rig rig;
    // Shown: a hidden widget's moves reach it only when it is shown.
    QVERIFY(rig.showAndWait());
    const QString a = rig.addMarker(10);
    const QString b = rig.addMarker(50);
    QVERIFY(rig.slider->knobForMarker(a));
    QVERIFY(rig.slider->knobForMarker(b));
    // Counts the real widgets by object name, which would reveal a duplicate or leftover knob that
    // knobForMarker cannot show.
    QCOMPARE(rig.window.findChildren<TKButton*>("markerKnob").size(), 2);

    // The slider's move carries the knobs; a new range re-places them.
    rig.slider->move(30, 40);
    // x is int(100 + 30 + 2.5) = 132, and y is 40 + 20 - 5 = 55.
    QCOMPARE(rig.slider->knobForMarker(b)->pos(), QPoint(132, 55));
    rig.slider->setMaxValue(200);
    // With the range doubled, t = 50 * 200 / 200 = 50.
    QCOMPARE(rig.slider->knobForMarker(b)->x(), 30 + 50 + 2);

    // The selected marker deleted: its knob goes at the next layout.
    rig.slider->setSelectedMarkerID(b);
    // A QPointer turns null when its widget is destroyed, so it can be tested after the knob is
    // gone.
    QPointer<TKButton> gone = rig.slider->knobForMarker(b);
    rig.markers->deleteItemWithID(b);
    rig.slider->showChanges();
    QVERIFY(!rig.slider->knobForMarker(b));
    QVERIFY(rig.slider->knobForMarker(a));
    // The lookup forgets the knob at once, but the widget may be destroyed later from the event
    // loop, hence the wait.
    QTRY_VERIFY(!gone);

    // A new marker list replaces all knobs.
    rig.slider->setMarkers(nullptr);
    QVERIFY(!rig.slider->knobForMarker(a));
}

void TestSlider::clickOrder()
{
    Rig rig;
    const QString a = rig.addMarker(20);
    const QString b = rig.addMarker(50);
    // Selects a without adding an event: the list compared below holds the click's events alone.
    rig.slider->setSelectedMarkerID(a, false);
    QVERIFY(rig.showAndWait());
    rig.delegate.watchedKnob = b;
    // The click lands somewhere on the knob, yet the value reported is exactly 50, the marker's
    // own offset.
    QTest::mouseClick(rig.slider->knobForMarker(b), Qt::LeftButton);
    // Selection first (the image), then the jump, then the marker notice.
    QCOMPARE(rig.delegate.events, QStringList({"changed:50:selected", "marker:" + b}));
    QCOMPARE(rig.slider->selectedMarkerID(), b);
    // Selecting b must also give a its plain image back.
    QCOMPARE(rig.slider->knobForMarker(a)->stretchableImage().toImage(), QPixmap(":/icons/marker").toImage());
    QVERIFY(!rig.slider->knobForMarker(b)->isPressed());
}

void TestSlider::positionText_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("hours") << 3725 << "Position: 1h 2m 5s";
    // Once a larger unit is present the smaller ones are shown even when zero. Leading zero units
    // are left out, and the seconds remain in every case.
    QTest::newRow("an hour") << 3600 << "Position: 1h 0m 0s";
    QTest::newRow("minutes") << 60 << "Position: 1m 0s";
    QTest::newRow("seconds") << 59 << "Position: 59s";
    QTest::newRow("zero") << 0 << "Position: 0s";
}

void TestSlider::positionText()
{
    QFETCH(int, seconds);
    QFETCH(QString, text);
    NoteView view;
    view.setOffset(seconds);
    QCOMPARE(view.positionField->text(), text);
    QCOMPARE(view.noteField->placeholderText(), QString("Type note here..."));
    // The object names must match the public members, so that the fields can also be found by
    // name.
    QCOMPARE(view.findChild<QLineEdit*>("noteField"), view.noteField);
    QCOMPARE(view.findChild<QLabel*>("positionField"), view.positionField);
}

void TestSlider::noteOpensAndCommits()
{
    Rig rig;
    const QString id = rig.addMarker(50, "old note");
    QVERIFY(rig.showAndWait());
    TKButton* knob = rig.slider->knobForMarker(id);

    // The real pointer is moved, so the note opens through the knob's hover handling. That arrives
    // through the event loop, hence the wait on the next line.
    QCursor::setPos(knob->mapToGlobal(knob->rect().center()));
    QTRY_VERIFY(rig.slider->noteWindow());
    NoteWindow* note = rig.slider->noteWindow();
    QCOMPARE(note->side(), 3);
    QCOMPARE(note->distance(), 5.0f);
    QVERIFY(note->windowFlags() & Qt::WindowStaysOnTopHint);
    // Above the point 20 pixels up from the knob's bottom-left corner, 5 in.
    const QPoint point = rig.window.mapToGlobal(QPoint(knob->x() + 5, knob->y() + knob->height() - 20));
    QCOMPARE(note->geometry().y() + note->height(), point.y() - 5);
    // Halving an odd width loses half a pixel, so the centre may be off by one.
    QVERIFY(qAbs(note->geometry().x() + note->width() / 2 - point.x()) <= 1);
    NoteView* view = rig.slider->noteView();
    QCOMPARE(view->text(), QString("old note"));
    QCOMPARE(view->positionField->text(), QString("Position: 50s"));
    QCOMPARE(view->markerID(), id);

    // Key presses need a focused field, and a field gets the focus only in an active window.
    QVERIFY(QTest::qWaitForWindowActive(note));
    QTRY_VERIFY(view->noteField->hasFocus());
    // Selects the old text so that typing replaces it. The spaces typed around the new text are
    // there to test the trimming.
    view->noteField->selectAll();
    QTest::keyClicks(view->noteField, "  new note  ");

    // Leaving the knob for a spot away from the note closes it at a tick; the text is kept,
    // trimmed.
    QCursor::setPos(rig.window.mapToGlobal(QPoint(390, 110)));
    QTRY_VERIFY(rig.slider->hidingTimer()->isActive());
    QCOMPARE(rig.slider->hidingTimer()->interval(), 500);
    QTRY_VERIFY(!rig.slider->noteWindow());
    QVERIFY(!rig.slider->hidingTimer()->isActive());
    QCOMPARE(rig.marker(id)->title(), QString("new note"));
    // The view is detached before its window goes, since a child would be destroyed along with it.
    // This is what allows the reuse below.
    QCOMPARE(view->parentWidget(), nullptr);

    // The view is reused for the next note.
    rig.slider->showMarkerNote(id);
    QVERIFY(rig.slider->noteWindow());
    QCOMPARE(rig.slider->noteView(), view);
    QCOMPARE(view->text(), QString("new note"));
    // Closes the note at once, without waiting for a tick of the timer.
    rig.slider->hideNote();
    QVERIFY(!rig.slider->noteWindow());

    // Unknown markers open nothing.
    rig.slider->showMarkerNote("no such marker");
    rig.slider->showMarkerNote(QString());
    QVERIFY(!rig.slider->noteWindow());
}

void TestSlider::noteKeptUnderPointer()
{
    Rig rig;
    const QString id = rig.addMarker(50, "note");
    QVERIFY(rig.showAndWait());
    rig.slider->showMarkerNote(id);
    NoteWindow* note = rig.slider->noteWindow();
    QVERIFY(note);
    QVERIFY(QTest::qWaitForWindowExposed(note));

    // The pointer rests on the note: ticks keep it open.
    QCursor::setPos(note->mapToGlobal(note->rect().center()));
    rig.slider->startHidingTimer(0.05);
    QSignalSpy ticks(rig.slider->hidingTimer(), &QTimer::timeout);
    // Several ticks must pass, which shows that the note survived the check made at a tick and was
    // not merely looked at too early.
    QTRY_VERIFY(ticks.count() >= 3);
    QCOMPARE(rig.slider->noteWindow(), note);

    // A modal dialog holds the ticks off even with the pointer elsewhere.
    QCursor::setPos(rig.window.mapToGlobal(QPoint(390, 110)));
    QDialog dialog;
    // Modality has to be set before show, as it does not change on a visible widget. show is used
    // because exec would block the test.
    dialog.setModal(true);
    dialog.show();
    QTRY_COMPARE(QApplication::activeModalWidget(), &dialog);
    // Forgets earlier ticks, so the three counted next all fall while the dialog is open.
    ticks.clear();
    QTRY_VERIFY(ticks.count() >= 3);
    QCOMPARE(rig.slider->noteWindow(), note);
    // Once the dialog is closed, the next tick finds the pointer away from the note and hides it.
    dialog.close();
    QTRY_VERIFY(!rig.slider->noteWindow());
}

void TestSlider::buttonHover()
{
    struct Hover : TKButtonDelegate {
        QStringList events;
        void mouseEnteredInBtn(TKButton*) override { events << "enter"; }
        void mouseExitFromBtn(TKButton*) override { events << "exit"; }
    } hover;
    QWidget window;
    window.resize(200, 100);
    auto* button = new TKButton(&window);
    button->setGeometry(10, 10, 50, 30);
    button->setDelegate(&hover);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Starts outside the button, so that the next move crosses its edge and gives an enter.
    QCursor::setPos(window.mapToGlobal(QPoint(150, 80)));
    QCursor::setPos(button->mapToGlobal(QPoint(25, 15)));
    QTRY_COMPARE(hover.events, QStringList({"enter"}));
    QCursor::setPos(window.mapToGlobal(QPoint(150, 80)));
    QTRY_COMPARE(hover.events, QStringList({"enter", "exit"}));

    // Pressed until it fires, or until the mouse leaves it.
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(25, 15));
    QVERIFY(button->isPressed());
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(25, 15));
    QVERIFY(!button->isPressed());
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(25, 15));
    QVERIFY(button->isPressed());
    // Sent by hand, because the real pointer already rests outside the button and would cause no
    // further leave.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    QVERIFY(!button->isPressed());
    QCOMPARE(hover.events.last(), QString("exit"));
    // Completes the press begun above, after the leave has already cleared the pressed state.
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(25, 15));
    QCOMPARE(button->palette().color(QPalette::ButtonText), QColor(Qt::black));
}

// Creates the QApplication that the widgets need and runs the slots. The moc include after it is
// required because a Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestSlider)
#include "tst_slider.moc"
