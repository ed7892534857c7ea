#pragma once
// The recorder's one listener (the recorder screen while recording, the preferences screen
// while metering). Every operation is optional; all are called on the main thread.

class TKRecorderDelegate {
public:
    virtual ~TKRecorderDelegate() = default;

    // After a recording has started.
    virtual void recordingStarted() {}
    // After a recording has stopped (by stop, by another path, or because writing failed).
    virtual void recordingStopped() {}
    // Only while level metering, once per 0.1-second buffer: the peak power of the first
    // input channel in dB.
    virtual void recordingLevel(float peakPower) { (void)peakPower; }
};
