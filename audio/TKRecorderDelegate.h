#pragma once
// The recorder's one listener (the recorder screen while recording, the preferences screen
// while metering). Every operation is optional; all are called on the main thread.

#include <QString>

class TKRecorderDelegate {
public:
    virtual ~TKRecorderDelegate() = default;

    // After a recording has started.
    virtual void recordingStarted() {}
    // After a recording has stopped (by stop, by another path, or because writing failed).
    virtual void recordingStopped() {}
    // A start failed (also one that waited for the file lock, or one refused while level
    // metering), or, after recordingStopped, a running recording stopped because writing or
    // capture failed. `reason` is a short text for the user, already translated.
    virtual void recordingFailed(const QString& reason) { (void)reason; }
    // Only while level metering, once per 0.1-second buffer: the peak power of the first
    // input channel in dB.
    virtual void recordingLevel(float peakPower) { (void)peakPower; }
};
