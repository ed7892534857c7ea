#pragma once
// The MP3 exporter's progress, on the exporting thread.

class Mp3ExporterDelegate {
public:
    virtual ~Mp3ExporterDelegate() = default;
    // The percentage of the export done: the decoding to WAV covers 0 to 30, then the
    // encoding reports the share of the WAV file read (0 to 100).
    virtual void exportProgress(int percent) = 0;
};
