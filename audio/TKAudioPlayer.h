#pragma once
// Plays the recording the recorder screen shows and keeps the position slider in step.
//
// One process-wide object (instance()), used on the main thread only. Files are loaded
// under their file lock and reloaded only when they changed on disk; while playing the
// player holds the file's lock so that the library's background work leaves it alone;
// while the user drags the slider it plays along audibly (a second lock level).
//
// Every lock level the player takes is released exactly once: a pending request that is
// no longer wanted (stop before the file was handed over, a drag that ends first) is
// withdrawn, a second play() while playing keeps one level, and a file that plays to its
// end during a drag releases the play lock and tells the delegate playingStopped.

#include "AudioPlayerBackend.h"
#include "TKAudioPlayerDelegate.h"
#include "TKFileInfo.h"
#include "TKSliderDelegate.h"

#include <QString>
#include <QTimer>

#include <memory>

class TKAudioPlayer : public TKSliderDelegate {
public:
    static TKAudioPlayer& instance();

    TKAudioPlayer();
    ~TKAudioPlayer() override;
    TKAudioPlayer(const TKAudioPlayer&) = delete;
    TKAudioPlayer& operator=(const TKAudioPlayer&) = delete;

    // Loads the file under its lock, reloading only a changed file; a null or empty path,
    // or a path with no file, unloads.
    void load(const QString& path);
    // Starts or continues playback at the slider's position.
    void play();
    // Pauses; the position stays.
    void stop();
    bool isPlaying() const;
    // Current position and the loaded file's duration in seconds; 0 when nothing is loaded.
    double tell() const;
    double duration() const;
    // Moves the position (seeks within 0.3 s of it are ignored; at most 0.05 s before the
    // end, at least 0).
    void seek(double seconds);

    void setSlider(TKSliderControl* slider);
    TKSliderControl* slider() const { return _slider; }
    void setDelegate(TKAudioPlayerDelegate* delegate) { _delegate = delegate; }
    TKAudioPlayerDelegate* delegate() const { return _delegate; }

    // TKSliderDelegate (markerSelected is not answered).
    void sliderValueChanged(TKSliderControl* slider) override;
    void beginChangingSliderValue(TKSliderControl* slider) override;
    void endChangingSliderValue(TKSliderControl* slider) override;

    // The platform player's notice that a file played to its end (main thread).
    void audioPlayerDidFinishPlaying(AudioPlayerBackend* player, bool successfully);

    // Plain accessors.
    AudioPlayerBackend* player() const { return _player.get(); }
    TKFileInfoPtr fileInfo() const { return _fileInfo; }
    bool scrubbingNow() const { return _scrubbingNow; }
    double prevScrubPos() const { return _prevScrubPos; }
    QTimer* updateSliderTimer() const { return _updateSliderTimer->isActive() ? _updateSliderTimer.get() : nullptr; }

    static constexpr double kMinSeekDistance = 0.3;
    static constexpr double kEndMargin = 0.05;
    static constexpr int kSliderUpdateMs = 50;
    static constexpr double kScrubStep = 0.01;

private:
    bool _loadUnlockedFile(const QString& path);
    bool reload();
    bool _reload();
    bool isLoaded() const;
    bool playerPlay();
    bool _playUnlockedFile();
    void scrubAudio();
    void updateSlider();
    void updateSliderTimerFire();
    QString snapshotPath() const;
    void releasePlayLock();
    void releaseDragLock();

    std::unique_ptr<AudioPlayerBackend> _player;
    TKFileInfoPtr _fileInfo;
    TKSliderControl* _slider = nullptr;
    TKAudioPlayerDelegate* _delegate = nullptr;
    bool _isPlaying = false;
    bool _scrubbingNow = false;
    double _prevScrubPos = -1.0;
    std::unique_ptr<QTimer> _updateSliderTimer;

    // Lock bookkeeping: what was asked for and what is held.
    bool m_playPending = false;
    bool m_playLockHeld = false;
    QString m_playLockPath;
    bool m_dragging = false;
    bool m_dragPending = false;
    bool m_dragLockHeld = false;
    QString m_dragLockPath;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
