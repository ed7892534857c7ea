#pragma once
// What TKAudioFileConverter tells its delegate, on the converting thread. Both operations
// are optional (empty by default).

class TKAudioFileConverterDelegate {
public:
    virtual ~TKAudioFileConverterDelegate() = default;

    // The percentage (0 to 100) of the current conversion step done so far.
    virtual void setProgress(int progress) { (void)progress; }
    // A step of a two-step conversion has ended.
    virtual void nextOperation() {}
};
