// The recorder screen driven through its buttons, with the real recorder on the test
// microphone, the real player on the null sink and a real library manager on a temporary
// folder.
#include "BackgroundView.h"
#include "DocManagerViewController.h"
#include "FakeAlerts.h"
#include "M4AFileConverter.h"
#include "RecorderViewController.h"
#include "TKAudioEditor.h"
#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKMarker.h"
#include "TKRecorder.h"
#include "TKSearchController.h"
#include "TKSearchField.h"
#include "TKSlider.h"
#include "TKTableView.h"
#include "TKTimeCounter.h"
#include "TestEngines.h"
#include "TestLibrary.h"
#include "TestMedia.h"
#include "TestSettings.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

using namespace TestLibrary;

namespace {
// Records what the screen tells the application.
class RecordingDelegate : public RecorderViewControllerDelegate {
public:
    void documentChanged() override { calls << "documentChanged"; }
    void sliderValueChanged() override { ++sliderChanges; }
    void recordingStarted() override { calls << "recordingStarted"; }
    void recordingStopped() override { calls << "recordingStopped"; }
    QStringList calls;
    int sliderChanges = 0;
};

QColor centreColour(QWidget* w)
{
    const QImage image = w->grab().toImage();
    return image.pixelColor(image.width() / 2, 2);
}
} // namespace

class TestRecorderScreen : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TKDocumentManager> m_manager;
    std::unique_ptr<TestEngines> m_engines;
    FakeAlerts m_alerts;
    std::unique_ptr<RecorderViewController> m_screen;
    RecordingDelegate m_delegate;

    QString lib(const QString& relative) const { return m_dir->filePath(relative); }
    template <typename T>
    T* find(const char* name) const
    {
        T* w = m_screen->findChild<T*>(QString::fromLatin1(name));
        if (!w)
            qFatal("no widget %s", name);
        return w;
    }
    QToolButton* button(const char* name) const { return find<QToolButton>(name); }
    DocumentPtr item(const QString& title) const
    {
        for (const TKTreeItemOldPtr& c : m_manager->rawData()->childItems())
            if (c->title() == title)
                return std::dynamic_pointer_cast<Document>(c);
        return nullptr;
    }
    void select(const DocumentPtr& doc)
    {
        m_screen->docManagerViewController()->selectItemsWithIDs({doc->ID()}, true);
        QCOMPARE(m_screen->doc(), doc);
    }
    void click(const char* name) { QTest::mouseClick(button(name), Qt::LeftButton); }

private slots:
    void initTestCase()
    {
        TestSettings::isolate();
        QVERIFY2(!TestMedia::ffmpegPath().isEmpty(), "the ffmpeg tool is needed");
        QVERIFY2(!qgetenv("MURMELO_TESTMIC_FIFO").isEmpty(), "run under scripts/with-test-services.sh");
        TKSearchControllerInterface::setFactory([] { return std::make_unique<TKSearchController>(); });
    }

    void init()
    {
        TestMedia::drainMicrophone();
        QSettings().clear();
        m_alerts.shown.clear();
        m_delegate = {};
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(makeRecording(lib("Interview.m4a"), 3.0));
        QVERIFY(makeRecording(lib("Lecture.m4a"), 6.0));
        QVERIFY(makeRecording(lib("Trips/Rome.m4a"), 1.0));
        m_manager = std::make_unique<TKDocumentManager>(quietConfig(m_dir->path()));
        QVERIFY(waitForScan(*m_manager, 0));
        m_engines = std::make_unique<TestEngines>();
        m_screen = std::make_unique<RecorderViewController>(m_engines->collaborators(*m_manager, m_alerts));
        m_screen->setDelegate(&m_delegate);
        m_screen->resize(340, 520);
        m_screen->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_screen.get()));
    }

    void cleanup()
    {
        if (m_engines) {
            m_engines->recorder.stop();
            QTRY_VERIFY_WITH_TIMEOUT(!m_engines->recorder.isFinalising(), 20000);
        }
        m_screen.reset();
        m_engines.reset();
        m_manager.reset();
        m_dir.reset();
    }

    // Record, stop, continue with a marker, play, pause, jump and seek through the buttons.
    void recordContinuePlay()
    {
        LiveMicrophone mic;
        select(item("Interview"));
        m_delegate.calls.clear();

        click("newRecButton");
        DocumentPtr doc = m_screen->doc();
        QVERIFY(doc);
        QVERIFY(doc->title().startsWith(QStringLiteral("Recording")));
        QTRY_VERIFY_WITH_TIMEOUT(m_engines->recorder.isRecording(), 10000);
        // The new item is bound (the list's selection notices), then the recording starts.
        QVERIFY(m_delegate.calls.contains(QStringLiteral("documentChanged")));
        QCOMPARE(m_delegate.calls.last(), QStringLiteral("recordingStarted"));
        QCOMPARE(button("newRecButton")->property("image").toString(), QStringLiteral("stop"));
        QVERIFY(!button("playButton")->isEnabled());
        QVERIFY(!find<TKSlider>("slider")->isEnabled());
        QVERIFY(button("addMarkerButton")->isEnabled());
        // The counter's background is red while recording.
        QTRY_COMPARE(centreColour(find<BackgroundView>("timerBackRedView")), QColor(221, 99, 79));
        // The slider follows the recorded time.
        QTRY_VERIFY_WITH_TIMEOUT(find<TKSlider>("slider")->maxValue() > 2.5, 10000);
        QCOMPARE(find<TKSlider>("slider")->currentValue(), find<TKSlider>("slider")->maxValue());
        // The user cannot change the selection while recording.
        {
            DocManagerViewController* list = m_screen->docManagerViewController();
            TKTableView* view = find<TKTableView>("docManagerOutlineView");
            const QRect row = view->visualRect(view->indexAtRow(list->rowForItemID(item("Lecture")->ID())));
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, row.center());
            QCOMPARE(m_screen->doc(), doc);
        }

        click("newRecButton");
        QTRY_VERIFY(!m_engines->recorder.isRecording());
        QTRY_VERIFY_WITH_TIMEOUT(doc->duration() > 1.0, 20000);
        QCOMPARE(m_delegate.calls.last(), QStringLiteral("recordingStopped"));
        QCOMPARE(button("newRecButton")->property("image").toString(), QStringLiteral("records"));
        QVERIFY(button("playButton")->isEnabled());
        // The red lasts until the counter's next tick, then clears.
        QTRY_VERIFY(centreColour(find<BackgroundView>("timerBackRedView")) != QColor(221, 99, 79));
        const double firstPart = doc->duration();
        QTRY_VERIFY(qAbs(find<TKSlider>("slider")->maxValue() - firstPart) < 0.01);

        // Continue: the marker goes at the old end once the recording has started.
        click("continueRecButton");
        QTRY_VERIFY_WITH_TIMEOUT(m_engines->recorder.isRecording(), 10000);
        QVERIFY(m_screen->isContinueRecording());
        QCOMPARE(button("continueRecButton")->property("image").toString(), QStringLiteral("stop"));
        QCOMPARE(doc->markers()->childItems().size(), 1);
        auto marker = std::dynamic_pointer_cast<TKMarker>(doc->markers()->childItems().first());
        QVERIFY(marker->title().startsWith(QStringLiteral("Continued (")));
        QVERIFY(qAbs(marker->offset() - firstPart) < 0.01);
        QTRY_VERIFY_WITH_TIMEOUT(m_engines->recorder.duration() > firstPart + 2.5, 10000);
        click("continueRecButton");
        QTRY_VERIFY(!m_engines->recorder.isRecording());
        QTRY_VERIFY_WITH_TIMEOUT(doc->duration() > firstPart + 0.9, 20000);
        QTRY_VERIFY(qAbs(find<TKSlider>("slider")->maxValue() - doc->duration()) < 0.01);

        // Play, pause, jump (clamped at both ends) and seek.
        TKSlider* slider = find<TKSlider>("slider");
        slider->setCurrentValue(0);
        click("playButton");
        QTRY_VERIFY(m_engines->player.isPlaying());
        QCOMPARE(button("playButton")->property("image").toString(), QStringLiteral("stop_play"));
        QTRY_VERIFY(m_engines->player.tell() > 0.2);
        // Red means recording: a red left over from a recording that ended just before the
        // playback started is cleared at the counter's next tick.
        find<BackgroundView>("timerBackRedView")->setColor(QColor(221, 99, 79));
        QTRY_VERIFY(!find<BackgroundView>("timerBackRedView")->color().isValid());
        QVERIFY(m_engines->player.isPlaying());
        click("playButton");
        QTRY_VERIFY(!m_engines->player.isPlaying());
        QCOMPARE(button("playButton")->property("image").toString(), QStringLiteral("play"));
        const double paused = slider->currentValue();
        QVERIFY(paused > 0);
        click("backwardButton");
        QCOMPARE(slider->currentValue(), 0.0);
        click("forwardButton");
        QVERIFY(slider->maxValue() - slider->currentValue() < 0.1); // the player stops just short of the end
        slider->setCurrentValue(1.0);
        QTRY_VERIFY(qAbs(m_engines->player.tell() - 1.0) < 0.05);
        QCOMPARE(find<TKTimeCounter>("timeCounter")->time(), 1.0);
    }

    void continueMarker_data()
    {
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<QVariant>("notAddMarker");
        QTest::addColumn<int>("markers");
        QTest::newRow("existing file, default") << true << QVariant() << 1;
        QTest::newRow("existing file, marker wanted") << true << QVariant(false) << 1;
        QTest::newRow("existing file, no marker wanted") << true << QVariant(true) << 0;
        QTest::newRow("no file yet") << false << QVariant() << 0;
    }
    void continueMarker()
    {
        QFETCH(bool, fileExists);
        QFETCH(QVariant, notAddMarker);
        QFETCH(int, markers);
        if (notAddMarker.isValid())
            QSettings().setValue(QStringLiteral("NotAddMarkerOnContinue"), notAddMarker);
        DocumentPtr doc = item("Interview");
        if (!fileExists)
            QVERIFY(QFile::remove(lib("Interview.m4a")));
        select(doc);
        LiveMicrophone mic;
        click("continueRecButton");
        QTRY_VERIFY_WITH_TIMEOUT(m_engines->recorder.isRecording(), 10000);
        QCOMPARE(m_screen->isContinueRecording(), fileExists);
        QCOMPARE(doc->markers()->childItems().size(), markers);
        if (markers)
            QVERIFY(qAbs(std::dynamic_pointer_cast<TKMarker>(doc->markers()->childItems().first())->offset() - 3.0)
                    < 0.1);
        click("continueRecButton");
        QTRY_VERIFY(!m_engines->recorder.isRecording());
    }

    // Continue with a group or nothing selected does nothing.
    void continueWithoutRecording()
    {
        m_screen->setDoc(std::dynamic_pointer_cast<Document>(item("Trips")));
        click("continueRecButton");
        QVERIFY(!m_engines->recorder.isRecording() && !m_engines->recorder.isStarting());
        m_screen->setDoc(nullptr);
        click("continueRecButton");
        QVERIFY(!m_engines->recorder.isRecording() && !m_engines->recorder.isStarting());
    }

    // A new recording while a search shows results: the search is cleared first, so the new
    // item is shown, selected, bound and recorded into.
    void newRecordingDuringSearch()
    {
        auto* field = find<TKSearchField>("searchField");
        field->setText(QStringLiteral("rome"));
        m_manager->searchField(field, field->text());
        QCOMPARE(m_manager->data()->title(), QStringLiteral("Search results"));
        LiveMicrophone mic;
        click("newRecButton");
        QVERIFY(field->text().isEmpty());
        QCOMPARE(m_manager->data(), std::static_pointer_cast<TKTreeItemOld>(m_manager->rawData()));
        DocumentPtr doc = m_screen->doc();
        QVERIFY(doc);
        QCOMPARE(m_screen->docManagerViewController()->chiefSelectedItem(), std::static_pointer_cast<TKTreeItemOld>(doc));
        QTRY_VERIFY_WITH_TIMEOUT(m_engines->recorder.isRecording(), 10000);
        QCOMPARE(m_engines->recorder.path(), doc->storedPath().isEmpty() ? doc->buildPath() : doc->storedPath());
    }

    // A new recording while the input is metered: the meter stops and the recording runs.
    void newRecordingWhileMetering()
    {
        LiveMicrophone mic;
        QVERIFY(m_engines->recorder.startLevelMetering());
        const int before = m_manager->rawData()->childItems().size();
        click("newRecButton");
        QVERIFY(!m_engines->recorder.isLevelMetering());
        QTRY_VERIFY_WITH_TIMEOUT(m_engines->recorder.isRecording(), 10000);
        QCOMPARE(m_manager->rawData()->childItems().size(), before + 1);
    }

    // A start that fails leaves no empty item and no continue marker, and tells the user.
    void failedStart()
    {
        // The group's folder became a plain file: a new recording cannot be made in it.
        TKTreeItemOldPtr trips = item("Trips");
        DocumentPtr rome = std::dynamic_pointer_cast<Document>(trips->childItems().first());
        m_screen->docManagerViewController()->selectItemsWithIDs({rome->ID()}, true);
        QCOMPARE(m_screen->doc(), rome);
        QVERIFY(QDir().rename(lib("Trips"), lib("Trips moved")));
        QVERIFY(TestMedia::writeFile(lib("Trips"), "not a folder"));
        const int before = trips->childItems().size();
        click("newRecButton");
        QTRY_COMPARE_WITH_TIMEOUT(m_alerts.shown.size(), 1, 10000);
        QCOMPARE(m_alerts.shown.first().text, QStringLiteral("The recording could not be made."));
        QVERIFY(!m_engines->recorder.isRecording() && !m_engines->recorder.isStarting());
        QCOMPARE(trips->childItems().size(), before);
        for (const TKTreeItemOldPtr& c : trips->childItems())
            QVERIFY(!c->title().startsWith(QStringLiteral("Recording")));

        // A continue refused while the input is metered adds no marker.
        m_alerts.shown.clear();
        DocumentPtr interview = item("Interview");
        select(interview);
        LiveMicrophone mic;
        QVERIFY(m_engines->recorder.startLevelMetering());
        m_screen->startRecording();
        QTRY_COMPARE(m_alerts.shown.size(), 1);
        QVERIFY(interview->markers()->childItems().isEmpty());
        m_engines->recorder.stopLevelMetering();
    }

    // A lock granted late for a document that is no longer current is given back and the
    // player is set up for the current one.
    void lateLockGrant()
    {
        TestMedia::LockThread other;
        const QString interview = lib("Interview.m4a");
        QVERIFY(other.tryLock(interview));
        select(item("Interview"));
        QVERIFY(find<TKSlider>("slider")->maxValue() < 0.5); // not loaded: the lock is pending
        select(item("Lecture"));
        QTRY_VERIFY(qAbs(find<TKSlider>("slider")->maxValue() - 6.0) < 0.2);
        other.unlock(interview);
        QTRY_VERIFY(other.isFree(interview));
        QVERIFY(qAbs(find<TKSlider>("slider")->maxValue() - 6.0) < 0.2);
        QCOMPARE(m_screen->doc(), item("Lecture"));
    }

    // Binding the same document again reloads the player but does not say documentChanged.
    void rebindSameDocument()
    {
        select(item("Lecture"));
        m_delegate.calls.clear();
        m_screen->setDoc(item("Lecture"));
        QVERIFY(m_delegate.calls.isEmpty());
    }

    void markers()
    {
        DocumentPtr doc = item("Lecture");
        select(doc);
        TKSlider* slider = find<TKSlider>("slider");
        QTRY_VERIFY(slider->maxValue() > 5.0);
        slider->setCurrentValue(2.0);
        click("addMarkerButton");
        QCOMPARE(doc->markers()->childItems().size(), 1);
        QVERIFY(slider->noteWindow());
        QVERIFY(slider->knobForMarker(doc->markers()->childItems().first()->ID()));
        // A second marker within 0.1 s is refused with an alert.
        slider->setCurrentValue(2.05);
        click("addMarkerButton");
        QCOMPARE(doc->markers()->childItems().size(), 1);
        QCOMPARE(m_alerts.texts(), QStringList({"Another marker already exists here"}));
        // Deleting the selected marker removes it and its knob.
        const QString ID = doc->markers()->childItems().first()->ID();
        slider->hideNote();
        slider->setSelectedMarkerID(ID, false);
        click("delMarkerButton");
        QVERIFY(doc->markers()->childItems().isEmpty());
        QVERIFY(!slider->knobForMarker(ID));
        // Nothing without a recording.
        m_screen->setDoc(std::dynamic_pointer_cast<Document>(item("Trips")));
        click("addMarkerButton");
        QCOMPARE(m_alerts.shown.size(), 1);
    }

    // A new group is made with its title being edited, and neither selected nor recorded.
    void newGroup()
    {
        const int before = m_manager->rawData()->childItems().size();
        click("newGroupButton");
        QCOMPARE(m_manager->rawData()->childItems().size(), before + 1);
        QVERIFY(!m_screen->docManagerViewController()->editingItemID().isEmpty());
        QVERIFY(!m_engines->recorder.isRecording() && !m_engines->recorder.isStarting());
    }
};

QTEST_MAIN(TestRecorderScreen)
#include "tst_recorderscreen.moc"
