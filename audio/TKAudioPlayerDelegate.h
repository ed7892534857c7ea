#pragma once
// The player's one listener (the recorder screen). Every operation is optional; all are
// called on the main thread.

class TKAudioPlayer;

class TKAudioPlayerDelegate {
public:
    virtual ~TKAudioPlayerDelegate() = default;

    // Playback started by play().
    virtual void playingStarted() {}
    // play() failed to start playback.
    virtual void playingFailed() {}
    // Playback paused by stop(), or the file played to its end.
    virtual void playingStopped() {}
    // After every slider update and every seek.
    virtual void offsetChanged(TKAudioPlayer* player) { (void)player; }
};
