#pragma once
// Turns an M4A recording into an MP3 file with ID3 tags: the recording is decoded into a
// temporary 16-bit PCM WAV file, LAME encodes it as variable-bit-rate MP3 (with the VBR
// information frame, so players show the real duration), and the recording's name,
// artist, album, comments and genre items become the frames of an ID3v1 and an ID3v2.3
// tag.
//
// The MP3 is written into a hidden file beside the target and renamed over the target only
// when it is complete, tags included: a failed export leaves an existing target as it was
// and no partial file.
//
// One process-wide object (sharedExporter()); runs on the calling thread (the
// file-processing thread), which also receives the delegate's progress.

#include "Mp3ExporterDelegate.h"

#include <QString>

class Mp3Exporter {
public:
    static Mp3Exporter& sharedExporter();

    // The whole export of M4A path `m4a` to MP3 path `mp3`.
    bool exportM4A(const QString& m4a, const QString& mp3);
    // The encoding of a 16-bit PCM WAV file into `mp3` (written beside it, then renamed).
    bool convertWav(const QString& wav, const QString& mp3);
    // The tags of the M4A file written into the MP3 file (no report).
    void copyTagsFrom(const QString& m4a, const QString& mp3);

    Mp3ExporterDelegate* delegate() const { return m_delegate; }
    void setDelegate(Mp3ExporterDelegate* delegate) { m_delegate = delegate; }

    // The decoder's progress (0 to 1); answers whether to go on.
    bool movieShouldContinueOperation(double percent);

    Mp3Exporter() = default;

private:
    // Encodes the WAV straight into `mp3` (created or emptied).
    bool encodeWav(const QString& wav, const QString& mp3);

    Mp3ExporterDelegate* m_delegate = nullptr;
};
