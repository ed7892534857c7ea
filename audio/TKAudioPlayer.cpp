/*
 * Plays one audio file at a time and keeps a slider and a delegate in step with the position.
 * Loading, playing and dragging ask TKFileLocker for the file and continue in its callback;
 * playback and a drag each keep a lock of their own. The backend may run because of play() or
 * because a drag is scrubbing, and _isPlaying is set for the first alone. A file that changed on
 * disk is noticed by comparing file infos and gets a new backend. A single-shot timer, re-armed
 * while playing, moves the slider.
 */
#include "TKAudioPlayer.h"

#include "TKFileLocker.h"
#include "TKFileManager.h"
#include "TKHelpers.h"
#include "TKLog.h"

#include <QFileInfo>

#include <cmath>

TKAudioPlayer& TKAudioPlayer::instance()
{
    // Created on first use and not deleted, so the destructor does not run for this object at
    // program exit.
    static TKAudioPlayer* player = new TKAudioPlayer();
    return *player;
}

TKAudioPlayer::TKAudioPlayer()
    : _updateSliderTimer(std::make_unique<QTimer>())
{
    _updateSliderTimer->setSingleShot(true);
    _updateSliderTimer->setInterval(kSliderUpdateMs);
    QObject::connect(_updateSliderTimer.get(), &QTimer::timeout, [this] { updateSliderTimerFire(); });
}

TKAudioPlayer::~TKAudioPlayer()
{
    *m_alive = false;
    _delegate = nullptr; // it may be gone already
    if (_slider)
        _slider->removeDelegate(this);
    // Needs _player and the lock state still in place: it pauses the playback and gives back its
    // lock, or withdraws a request that is still waiting.
    stop();
    releaseDragLock();
    _player.reset();
}

QString TKAudioPlayer::snapshotPath() const
{
    return _fileInfo ? _fileInfo->path() : QString();
}

// ---- Loading ----------------------------------------------------------------------------

void TKAudioPlayer::load(const QString& path)
{
    std::weak_ptr<bool> alive = m_alive;
    TKFileLocker::instance().lockFile(path, [this, alive, path](const QString& locked) {
        if (alive.lock())
            _loadUnlockedFile(path);
        // Outside the check on purpose: the lock was granted and must be given back even when the
        // player is gone. It uses the locker's own instance and the callback's argument, not this
        // object.
        TKFileLocker::instance().unlockFile(locked);
    });
}

// Expects the caller to hold the file's lock. An unchanged file keeps its backend and position. An
// empty path gives no file info, which counts as a change: playback stops, the old file is dropped
// and the result is false.
bool TKAudioPlayer::_loadUnlockedFile(const QString& path)
{
    TKFileInfoPtr fresh = path.isEmpty() ? nullptr : TKFileManager::instance().fileInfoForPath(path, {}, 0);
    const bool changed = !(fresh && _fileInfo && fresh->isEqualToFileInfo(_fileInfo));
    const bool samePath = isEqualStrings(_fileInfo ? _fileInfo->path() : QString(), fresh ? fresh->path() : QString(), true);
    // Taken before stop(), which clears the playing state. It holds only when the same path is
    // loaded again, so loading another file does not start it.
    const bool wasPlaying = !path.isEmpty() && _fileInfo && path == _fileInfo->path() && isPlaying();
    bool result = true;
    if (changed) {
        stop();
        _fileInfo = fresh;
        // Still answered by the old backend, which reload() discards; reading these later would
        // give the new file's values.
        const double oldTell = tell();
        const double oldDuration = duration();
        result = reload();
        // The position carries over only if the path and length are the same. A file that went
        // from 180 to 150 seconds starts again at 0.
        if (samePath && duration() == oldDuration)
            seek(oldTell);
        if (wasPlaying)
            play();
    } else {
        _fileInfo = fresh;
    }
    updateSlider();
    return result;
}

bool TKAudioPlayer::reload()
{
    const bool ok = _reload();
    const QString path = snapshotPath();
    if (!path.isEmpty()) {
        if (ok)
            TKLog::log("PLAYER::Audio file loaded successfully: %@", QFileInfo(path).fileName());
        else
            TKLog::log("PLAYER::!!!Unable to load file!!! \n\t%@", path);
    }
    return ok;
}

bool TKAudioPlayer::_reload()
{
    _player.reset();
    const QString path = snapshotPath();
    if (path.isEmpty() || !QFileInfo::exists(path))
        return false;
    QString error;
    _player = AudioPlayerBackend::create(path, &error);
    if (!_player)
        return false;
    _player->setNumberOfLoops(0);
    std::weak_ptr<bool> alive = m_alive;
    _player->setFinishedHandler([this, alive](AudioPlayerBackend* p, bool ok) {
        if (alive.lock())
            audioPlayerDidFinishPlaying(p, ok);
    });
    _player->setCurrentTime(0);
    _player->setVolume(1.0f);
    _player->prepareToPlay();
    return true;
}

// Compares with the file's present state on disk, so a file changed since loading counts as not
// loaded and playerPlay() loads it again.
bool TKAudioPlayer::isLoaded() const
{
    const QString path = snapshotPath();
    if (path.isEmpty() || !_player)
        return false;
    TKFileInfoPtr fresh = TKFileManager::instance().fileInfoForPath(path, {}, 0);
    return fresh && fresh->isEqualToFileInfo(_fileInfo);
}

// ---- Playing ----------------------------------------------------------------------------

void TKAudioPlayer::play()
{
    const QString path = snapshotPath();
    if (path.isEmpty() || m_playPending)
        return;
    // Set before the request so the callback finds it even if it is called at once. It also makes
    // further play() calls do nothing while one is waiting, and stop() clears it to cancel.
    m_playPending = true;
    m_playLockPath = path;
    std::weak_ptr<bool> alive = m_alive;
    TKFileLocker::instance().lockFile(path, [this, alive](const QString& locked) {
        if (!alive.lock() || !m_playPending) {
            TKFileLocker::instance().unlockFile(locked);
            return;
        }
        m_playPending = false;
        if (!_playUnlockedFile()) {
            TKFileLocker::instance().unlockFile(locked);
        } else if (m_playLockHeld) {
            // Already playing with the lock held: keep one level.
            TKFileLocker::instance().unlockFile(locked);
        } else {
            m_playLockHeld = true;
        }
    });
}

bool TKAudioPlayer::_playUnlockedFile()
{
    const bool started = playerPlay();
    _isPlaying = started;
    if (started)
        TKLog::log("PLAYER::Started/continued playing file: %@", QFileInfo(snapshotPath()).fileName());
    else
        TKLog::log("ERROR::!!!Unable to start/continue playing file!!! \n\t%@", snapshotPath());
    updateSlider();
    if (_delegate) {
        if (started)
            _delegate->playingStarted();
        else
            _delegate->playingFailed();
    }
    return started;
}

// Starts the backend without touching _isPlaying. _playUnlockedFile() sets that flag afterwards,
// while a drag leaves it alone, which is how scrubbing stays distinct from real playback.
bool TKAudioPlayer::playerPlay()
{
    if (!isLoaded() && !_loadUnlockedFile(snapshotPath()))
        return false;
    if (!_player)
        return false;
    if (isPlaying())
        return true;
    if (!_player->play()) {
        TKLog::log("PLAYER::!!!Unable to start/continue playing file:\n\t%@", snapshotPath());
        return false;
    }
    // The slider may have been moved while nothing played, so playback takes up its value.
    if (_slider)
        seek(_slider->currentValue());
    return true;
}

void TKAudioPlayer::releasePlayLock()
{
    if (!m_playLockHeld)
        return;
    // Cleared before unlocking, so a second call finds nothing to release; each lock is given back
    // once.
    m_playLockHeld = false;
    TKFileLocker::instance().unlockFile(m_playLockPath);
}

void TKAudioPlayer::stop()
{
    if (m_playPending) {
        // Withdraw a play that still waits for the file.
        m_playPending = false;
        TKFileLocker::instance().unlockFile(m_playLockPath);
    }
    if (_player && isPlaying()) {
        _player->pause();
        _isPlaying = false;
        releasePlayLock();
        TKLog::log("PLAYER::Paused playing");
        if (_delegate)
            _delegate->playingStopped();
    } else {
        _isPlaying = false;
        // Nothing plays any more (its player is gone or has ended): the lock goes too.
        if (!(_player && _player->isPlaying()))
            releasePlayLock();
    }
}

// Both parts are needed: the backend alone also runs while scrubbing, and the flag alone can
// outlast a backend that has ended.
bool TKAudioPlayer::isPlaying() const
{
    return _player && _player->isPlaying() && _isPlaying;
}

double TKAudioPlayer::tell() const
{
    return _player ? _player->currentTime() : 0.0;
}

double TKAudioPlayer::duration() const
{
    return _player ? _player->duration() : 0.0;
}

void TKAudioPlayer::seek(double seconds)
{
    if (!_player)
        return;
    // Tiny moves are dropped, which avoids restarting the backend for a position it already has.
    if (std::fabs(tell() - seconds) < kMinSeekDistance)
        return;
    // The upper limit comes first and zero last: for a file shorter than kEndMargin the first line
    // gives a negative time, and the second brings it back to 0.
    double t = std::min(seconds, duration() - kEndMargin);
    t = std::max(t, 0.0);
    if (_player->isPlaying()) {
        _player->stop();
        _player->setCurrentTime(t);
        _player->prepareToPlay();
        _player->play();
    } else {
        _player->setCurrentTime(t);
    }
    updateSlider();
    if (_delegate)
        _delegate->offsetChanged(this);
}

// ---- The slider -------------------------------------------------------------------------

void TKAudioPlayer::updateSlider()
{
    // During a drag the user owns the slider, so the playback position must not pull it back. The
    // delegate is still told.
    if (_slider && !m_dragging) {
        _slider->setMinValue(0);
        _slider->setMaxValue(_player ? duration() : 0.0);
        _slider->setCurrentValue(tell());
    }
    if (_delegate)
        _delegate->offsetChanged(this);
    // Each tick comes back here and starts the next one, so the ticking ends by itself once
    // isPlaying() is false.
    if (isPlaying() && !_updateSliderTimer->isActive())
        _updateSliderTimer->start();
}

void TKAudioPlayer::updateSliderTimerFire()
{
    updateSlider();
}

void TKAudioPlayer::setSlider(TKSliderControl* slider)
{
    if (slider == _slider)
        return;
    // A drag on the old slider can no longer end with its release: end it here, so its
    // lock is given back and the new slider is followed and can be dragged.
    if (m_dragging && _slider)
        endChangingSliderValue(_slider);
    if (_slider)
        _slider->removeDelegate(this);
    // Changed only after the drag has ended, since endChangingSliderValue() ignores a slider that
    // is not the current one.
    _slider = slider;
    if (_slider) {
        _slider->addDelegate(this);
        _slider->setContinuous(true);
    }
    updateSlider();
}

void TKAudioPlayer::sliderValueChanged(TKSliderControl* slider)
{
    if (slider != _slider || !slider)
        return;
    // Scrubbing starts only when the drag has its lock and the backend runs; until then a move is
    // a plain seek.
    if (_scrubbingNow)
        scrubAudio();
    else
        seek(_slider->currentValue());
}

void TKAudioPlayer::scrubAudio()
{
    const double cur = _slider->currentValue();
    const double prev = _prevScrubPos;
    const double max = _slider->maxValue();
    // The step is relative to the slider's range: on a 200-second file a move of 1 second is
    // 0.005. A range of 0 skips the test and so avoids dividing by zero.
    if (max != 0 && std::fabs(cur - prev) / max < kScrubStep)
        return;
    _prevScrubPos = cur;
    seek(cur);
    if (_scrubbingNow)
        playerPlay();
}

void TKAudioPlayer::beginChangingSliderValue(TKSliderControl* slider)
{
    if (slider != _slider || !slider || m_dragging)
        return;
    // Set even with no file loaded, so updateSlider() leaves the slider alone until the drag ends.
    m_dragging = true;
    const QString path = snapshotPath();
    if (path.isEmpty())
        return;
    m_dragPending = true;
    m_dragLockPath = path;
    std::weak_ptr<bool> alive = m_alive;
    TKFileLocker::instance().lockFile(path, [this, alive](const QString& locked) {
        if (!alive.lock() || !m_dragPending) {
            TKFileLocker::instance().unlockFile(locked);
            return;
        }
        m_dragPending = false;
        if (playerPlay()) {
            _scrubbingNow = true;
            m_dragLockHeld = true;
        } else {
            TKFileLocker::instance().unlockFile(locked);
        }
    });
}

void TKAudioPlayer::releaseDragLock()
{
    if (m_dragLockHeld) {
        m_dragLockHeld = false;
        TKFileLocker::instance().unlockFile(m_dragLockPath);
    } else if (m_dragPending) {
        // The begin's request still waits for the file: withdraw it.
        m_dragPending = false;
        TKFileLocker::instance().unlockFile(m_dragLockPath);
    }
}

void TKAudioPlayer::endChangingSliderValue(TKSliderControl* slider)
{
    if (slider != _slider || !slider)
        return;
    _scrubbingNow = false;
    m_dragging = false;
    // Only scrubbing kept the backend running, so it is paused and then placed at the final value,
    // which scrubAudio() may have skipped as too small a step. Playback begun by play() simply
    // goes on.
    if (!_isPlaying) {
        if (_player)
            _player->pause();
        seek(_slider->currentValue());
    }
    releaseDragLock();
}

void TKAudioPlayer::audioPlayerDidFinishPlaying(AudioPlayerBackend* player, bool successfully)
{
    (void)successfully;
    // A late notice from a backend that has since been replaced must not end the new file's
    // playback.
    if (player != _player.get())
        return;
    // During a drag the notice matters only to a playback started by play(): its lock is
    // released and the delegate told, once; the drag keeps its own lock.
    if (_scrubbingNow && !_isPlaying)
        return;
    _isPlaying = false;
    TKLog::log("PLAYER::Stopped playing");
    releasePlayLock();
    if (_delegate)
        _delegate->playingStopped();
}
