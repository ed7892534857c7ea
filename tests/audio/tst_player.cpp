// The player on the real playback path (FFmpeg decoding into the private PulseAudio
// daemon's null sink) with real files and the real file locker. The slider widget comes
// with the user interface; a plain slider with the same rules stands in for it here.
#include "TKAudioPlayer.h"
#include "TKFileLocker.h"
#include "TKLog.h"
#include "tests/support/TestMedia.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cmath>

namespace {

// The slider's rules that the player relies on: clamping, single-precision comparison,
// every listener told of a changed value.
class PlainSlider : public TKSliderControl {
public:
    double minValue() const override { return m_min; }
    double maxValue() const override { return m_max; }
    double currentValue() const override { return m_value; }
    void setMinValue(double v) override { m_min = v; }
    void setMaxValue(double v) override { m_max = v; }
    void setCurrentValue(double v) override
    {
        v = std::max(std::min(v, m_max), m_min);
        if (float(v) == float(m_value))
            return;
        m_value = v;
        for (TKSliderDelegate* d : QList<TKSliderDelegate*>(m_delegates))
            d->sliderValueChanged(this);
    }
    void addDelegate(TKSliderDelegate* d) override
    {
        if (d && !m_delegates.contains(d))
            m_delegates << d;
    }
    void removeDelegate(TKSliderDelegate* d) override { m_delegates.removeAll(d); }
    void setContinuous(bool c) override { continuous = c; }

    // The user's hand on the knob.
    void press()
    {
        for (TKSliderDelegate* d : QList<TKSliderDelegate*>(m_delegates))
            d->beginChangingSliderValue(this);
    }
    void dragTo(double v)
    {
        m_value = std::max(std::min(v, m_max), m_min);
        for (TKSliderDelegate* d : QList<TKSliderDelegate*>(m_delegates))
            d->sliderValueChanged(this);
    }
    void release()
    {
        for (TKSliderDelegate* d : QList<TKSliderDelegate*>(m_delegates))
            d->endChangingSliderValue(this);
    }

    bool continuous = false;
    QList<TKSliderDelegate*> m_delegates;

private:
    double m_min = 0, m_max = 0, m_value = 0;
};

class Listener : public TKAudioPlayerDelegate {
public:
    int started = 0, failed = 0, stopped = 0, offsets = 0;
    double furthestSlider = 0;
    bool onMainThread = true;
    void check()
    {
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            onMainThread = false;
    }
    void playingStarted() override { ++started; check(); }
    void playingFailed() override { ++failed; check(); }
    void playingStopped() override { ++stopped; check(); }
    void offsetChanged(TKAudioPlayer* player) override
    {
        ++offsets;
        check();
        if (player->slider())
            furthestSlider = std::max(furthestSlider, player->slider()->currentValue());
    }
};

} // namespace

class TestPlayer : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_two;   // 2 s
    QString m_three; // 3 s

private slots:
    void initTestCase()
    {
        QVERIFY2(qEnvironmentVariableIsSet("PULSE_SERVER"), "run under scripts/with-test-services.sh");
        m_two = m_dir.filePath("two.m4a");
        m_three = m_dir.filePath("three.m4a");
        QVERIFY2(TestMedia::makeTone(m_two, 2.0), qPrintable(TestMedia::lastError()));
        QVERIFY2(TestMedia::makeTone(m_three, 3.0), qPrintable(TestMedia::lastError()));
    }

    // The locker holds nothing after each case.
    void cleanup()
    {
        TestMedia::LockThread other;
        QVERIFY(other.isFree(m_two));
        QVERIFY(other.isFree(m_three));
    }

    void playsToTheEndAndReleasesTheFile()
    {
        PlainSlider slider; // outlives the player
        TKAudioPlayer player;
        Listener listener;
        player.setDelegate(&listener);
        player.setSlider(&slider);
        QVERIFY(slider.continuous);
        QVERIFY(slider.m_delegates.contains(&player));
        player.load(m_two);
        QVERIFY(std::fabs(player.duration() - 2.0) < 0.05);
        QCOMPARE(slider.maxValue(), player.duration());
        slider.setCurrentValue(1.4);
        QVERIFY(std::fabs(player.tell() - 1.4) < 0.01);
        player.play();
        QVERIFY(player.isPlaying());
        QCOMPARE(listener.started, 1);
        TestMedia::LockThread other;
        QVERIFY(!other.tryLock(m_two)); // held while playing
        QVERIFY(player.updateSliderTimer());
        QTRY_COMPARE_WITH_TIMEOUT(listener.stopped, 1, 5000);
        QVERIFY(listener.onMainThread);
        QVERIFY(!player.isPlaying());
        QVERIFY2(listener.furthestSlider > 1.6, qPrintable(QString::number(listener.furthestSlider))); // it followed playback
        QVERIFY(other.isFree(m_two));
        QTest::qWait(150);
        QCOMPARE(listener.stopped, 1);
        QVERIFY(!player.updateSliderTimer());
    }

    void seekRules_data()
    {
        QTest::addColumn<double>("target");
        QTest::addColumn<double>("expected");
        QTest::newRow("within 0.3 s: ignored") << 1.25 << 1.0;
        QTest::newRow("0.3 s away: taken") << 1.3 << 1.3;
        QTest::newRow("past the end: 0.05 s before it") << 10.0 << -0.05;
        QTest::newRow("below 0: 0") << -3.0 << 0.0;
    }
    void seekRules()
    {
        QFETCH(double, target);
        QFETCH(double, expected);
        TKAudioPlayer player;
        Listener listener;
        player.setDelegate(&listener);
        player.load(m_two);
        player.seek(1.0);
        QVERIFY(std::fabs(player.tell() - 1.0) < 0.001);
        const int offsets = listener.offsets;
        player.seek(target);
        if (expected < 0)
            expected = player.duration() - 0.05;
        QVERIFY2(std::fabs(player.tell() - expected) < 0.001, qPrintable(QString::number(player.tell())));
        QCOMPARE(listener.offsets > offsets, expected != 1.0);
    }

    void seekWhilePlayingGoesOn()
    {
        TKAudioPlayer player;
        Listener listener;
        player.setDelegate(&listener);
        player.load(m_three);
        player.play();
        QTest::qWait(200);
        player.seek(2.0);
        QVERIFY(player.isPlaying());
        QTest::qWait(300);
        QVERIFY2(player.tell() >= 2.0 && player.tell() < 2.9, qPrintable(QString::number(player.tell())));
        player.stop();
        QCOMPARE(listener.stopped, 1);
        const double paused = player.tell();
        QTest::qWait(200);
        QCOMPARE(player.tell(), paused);
        TestMedia::LockThread other;
        QVERIFY(other.isFree(m_three));
    }

    // load of the loaded file: unchanged keeps player, position and playing; changed on
    // disk reloads (position kept when the duration is the same, playing goes on); another
    // file pauses and starts at 0.
    void loadReloadsOnlyChangedFiles()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("rec.m4a");
        QVERIFY(QFile::copy(m_two, path));
        TKAudioPlayer player;
        Listener listener;
        player.setDelegate(&listener);
        TKLogCapture log;
        auto loads = [&] { return log.lines().filter("PLAYER::Audio file loaded successfully: rec.m4a").size(); };
        player.load(path);
        QVERIFY(player.player());
        QCOMPARE(loads(), 1);
        player.play();
        player.seek(1.0);
        player.load(path);
        QCOMPARE(loads(), 1); // unchanged: the same player goes on
        QVERIFY(player.isPlaying());

        // Same duration, new content (a continued recording that gained nothing): reloaded,
        // position kept, still playing.
        QVERIFY(QFile::remove(path));
        QVERIFY(TestMedia::makeTone(path, 2.0, 44100, 2, "m4a", 880));
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        f.write("x"); // a different size, so the snapshot differs
        f.close();
        const double before = player.tell();
        player.load(path);
        QCOMPARE(loads(), 2);
        QVERIFY(player.isPlaying());
        QVERIFY2(std::fabs(player.tell() - before) < 0.35, qPrintable(QString::number(player.tell())));

        player.load(m_three);
        QVERIFY(!player.isPlaying());
        QCOMPARE(player.tell(), 0.0);
        QVERIFY(std::fabs(player.duration() - 3.0) < 0.05);
        TestMedia::LockThread other;
        QVERIFY(other.isFree(path));
        QVERIFY(other.isFree(m_three));

        player.load(QString());
        QVERIFY(!player.player());
        QCOMPARE(player.duration(), 0.0);
    }

    // Dragging plays along; moves below 1 % of the range do not seek; a drag without
    // playback leaves the player paused at the slider's value.
    void scrubbing()
    {
        PlainSlider slider; // outlives the player
        TKAudioPlayer player;
        Listener listener;
        player.setDelegate(&listener);
        player.setSlider(&slider);
        player.load(m_three);
        slider.press();
        QVERIFY(player.scrubbingNow());
        QVERIFY(!player.isPlaying()); // playing along alone does not count
        slider.dragTo(1.0);
        QCOMPARE(player.prevScrubPos(), 1.0);
        QVERIFY(std::fabs(player.tell() - 1.0) < 0.1);
        slider.dragTo(1.02); // below 1 % of 3 s
        QCOMPARE(player.prevScrubPos(), 1.0);
        slider.dragTo(2.0);
        QCOMPARE(player.prevScrubPos(), 2.0);
        QVERIFY(player.player()->isPlaying());
        player.stop(); // only dragging: changes nothing but the playing flag
        QCOMPARE(listener.stopped, 0);
        QVERIFY(player.player()->isPlaying());
        slider.dragTo(2.5);
        slider.release();
        QVERIFY(!player.scrubbingNow());
        QVERIFY(!player.player()->isPlaying());
        QVERIFY(std::fabs(player.tell() - 2.5) < TKAudioPlayer::kMinSeekDistance); // paused there
        TestMedia::LockThread other;
        QVERIFY(other.isFree(m_three));
        QCOMPARE(listener.started, 0);
    }

    // The file ends while the user drags: the play lock is released once and the delegate
    // hears playingStopped; the drag's own lock goes at the release.
    void endDuringADrag()
    {
        PlainSlider slider; // outlives the player
        TKAudioPlayer player;
        Listener listener;
        player.setDelegate(&listener);
        player.setSlider(&slider);
        player.load(m_two);
        slider.setCurrentValue(1.5);
        player.play();
        QVERIFY(player.isPlaying());
        slider.press();
        QVERIFY(player.scrubbingNow());
        QTRY_COMPARE_WITH_TIMEOUT(listener.stopped, 1, 5000);
        QVERIFY(!player.isPlaying());
        TestMedia::LockThread other;
        QVERIFY(!other.tryLock(m_two)); // the drag still holds it
        slider.release();
        QVERIFY(other.isFree(m_two));
        QCOMPARE(listener.stopped, 1);
        player.stop();
        QVERIFY(other.isFree(m_two));
    }

    // Detaching the slider while the user drags it ends the drag: its lock is given back,
    // and the next slider is followed and can be dragged.
    void detachingEndsADrag()
    {
        PlainSlider first, second; // outlive the player
        TKAudioPlayer player;
        Listener listener;
        player.setDelegate(&listener);
        player.setSlider(&first);
        player.load(m_three);
        first.press();
        QVERIFY(player.scrubbingNow());
        first.dragTo(1.0);
        player.setSlider(nullptr);
        QVERIFY(!player.scrubbingNow());
        QVERIFY(!player.player()->isPlaying());
        TestMedia::LockThread other;
        QVERIFY(other.isFree(m_three));
        first.release(); // no longer bound: ignored
        player.setSlider(&second);
        QCOMPARE(second.maxValue(), player.duration());
        QVERIFY(std::fabs(second.currentValue() - player.tell()) < 0.001);
        second.press();
        QVERIFY(player.scrubbingNow());
        second.dragTo(2.0);
        QVERIFY(std::fabs(player.tell() - 2.0) < 0.1);
        second.release();
        QVERIFY(!player.scrubbingNow());
        QVERIFY(other.isFree(m_three));
        QCOMPARE(listener.started, 0);
    }

    void noticesFromAnotherSliderAreIgnored()
    {
        PlainSlider bound, stranger;
        TKAudioPlayer player;
        player.setSlider(&bound);
        player.load(m_three);
        stranger.setMaxValue(3);
        stranger.addDelegate(&player);
        stranger.press();
        QVERIFY(!player.scrubbingNow());
        stranger.dragTo(2.0);
        QCOMPARE(player.tell(), 0.0);
        stranger.release();
        player.setSlider(nullptr);
        QVERIFY(!bound.m_delegates.contains(&player));
        TestMedia::LockThread other;
        QVERIFY(other.isFree(m_three));
    }

    // A play that waits for the file is withdrawn by stop: it never starts later.
    void stopWithdrawsAWaitingPlay()
    {
        TKAudioPlayer player;
        Listener listener;
        player.setDelegate(&listener);
        player.load(m_two);
        TestMedia::LockThread other;
        QVERIFY(other.tryLock(m_two));
        player.play();
        QVERIFY(!player.isPlaying());
        player.stop();
        other.unlock(m_two);
        QTest::qWait(200);
        QVERIFY(!player.isPlaying());
        QCOMPARE(listener.started, 0);
        QVERIFY(other.isFree(m_two));
    }

    void unloadableFileFails()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("broken.m4a");
        QVERIFY(TestMedia::writeFile(path, "not audio"));
        PlainSlider slider; // outlives the player
        TKAudioPlayer player;
        Listener listener;
        player.setDelegate(&listener);
        player.setSlider(&slider);
        TKLogCapture log;
        player.load(path);
        QVERIFY(log.contains("PLAYER::!!!Unable to load file!!!"));
        QCOMPARE(slider.maxValue(), 0.0);
        player.play();
        QCOMPARE(listener.failed, 1);
        QVERIFY(log.contains("ERROR::!!!Unable to start/continue playing file!!!"));
        TestMedia::LockThread other;
        QVERIFY(other.isFree(path));
    }

    void playTwiceHoldsOneLevel()
    {
        TKAudioPlayer player;
        player.load(m_three);
        player.play();
        player.play();
        QVERIFY(player.isPlaying());
        player.stop();
        TestMedia::LockThread other;
        QVERIFY(other.isFree(m_three));
    }
};

QTEST_GUILESS_MAIN(TestPlayer)
#include "tst_player.moc"
