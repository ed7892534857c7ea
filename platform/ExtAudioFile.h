#pragma once
// Audio files as the converters see them: opening a file to learn its type and its list of
// data formats, the format services (decodable formats, completing a format description,
// the extensions of a container type), and a reader and a writer that convert between a
// file's data format and an interleaved linear-PCM client format.
//
// Reading decodes with FFmpeg (FFmpegAudioDecoder: file protocol and the audio demuxers of
// the whitelist only, so a playlist, concatenation list or image pattern never makes FFmpeg
// read another file or the network). Writing makes CAF (linear PCM, big- or little-endian,
// or IMA 4:1 ADPCM 'ima4' with FFmpeg's adpcm_ima_qt encoder and a packet table), WAV (16-bit little-endian PCM with the plain 44-byte header) and M4A (AAC, FFmpeg's
// encoder and M4AWriter).
//
// Failures are status codes: 0 is success; four-character codes such as 'fmt?' and 'typ?'
// name the kind of failure; negative numbers are FFmpeg's or the system's error codes.
// The writer never leaves a partial file: it writes a hidden file beside the target and
// renames it into place only when finish() succeeds; dispose() without finish() removes it.

#include "AudioFormat.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

namespace AudioStatus {
constexpr int32_t NoErr = 0;
constexpr int32_t Param = -50;
constexpr int32_t FileNotFound = -43;
constexpr int32_t UnsupportedDataFormat = int32_t(fourCharCode("fmt?"));
constexpr int32_t UnsupportedFileType = int32_t(fourCharCode("typ?"));
constexpr int32_t InvalidFile = int32_t(fourCharCode("dta?"));
constexpr int32_t Unspecified = int32_t(fourCharCode("wht?"));
constexpr int32_t NotOpen = int32_t(fourCharCode("open"));
constexpr int32_t WriteFailed = int32_t(fourCharCode("wrt!"));
constexpr int32_t ReadFailed = int32_t(fourCharCode("red!"));
constexpr int32_t Cancelled = int32_t(fourCharCode("cncl"));
}

// One entry of a file's format list: a stream description and a channel layout tag.
struct AudioFormatListItem {
    AudioStreamDescription format;
    uint32_t channelLayoutTag = 0;
};

namespace AudioFileServices {

// The file-name extensions of a container type ('m4af' -> "m4a", 'caff' -> "caf",
// 'WAVE' -> "wav"); UnsupportedFileType for a type we do not write.
int32_t extensionsForFileType(uint32_t fileType, QStringList* extensions);

// The data formats the reader can decode.
int32_t decodableFormatIDs(QList<uint32_t>* formatIDs);

// Completes a description from its format ID, sample rate and channel count (AAC: 1024
// frames per packet; IMA4: 64 frames in 34 bytes per channel; linear PCM: 16 bits packed
// when unset). UnsupportedDataFormat for an unknown format ID, Param without rate or
// channels.
int32_t completeFormatInfo(AudioStreamDescription* format);

// The top-level box types of an MP4-family file, in file order ("ftyp", "moov", "mdat",
// "moof", ...); the walk stops at a box that runs past the end of the file. Empty for a
// file that cannot be read or does not start like an MP4 file.
QList<QByteArray> mp4TopLevelBoxes(const QString& path);

// Decodes any readable audio file into 16-bit interleaved little-endian PCM WAV with the
// 44-byte header, at the file's own sample rate and channel count. `progress` receives the
// share done (0 to 1) after each block and answers whether to go on. On failure (or when
// the progress answers false) nothing is left at `wavPath`.
using ProgressFunction = std::function<bool(double share)>;
bool exportToWav(const QString& source, const QString& wavPath, const ProgressFunction& progress,
                 QString* error = nullptr);

} // namespace AudioFileServices

// A file opened read-only to learn its type and data formats.
class AudioFileHandle {
public:
    AudioFileHandle();
    ~AudioFileHandle();
    AudioFileHandle(const AudioFileHandle&) = delete;
    AudioFileHandle& operator=(const AudioFileHandle&) = delete;

    // Opens the file (no type hint: the content decides).
    int32_t open(const QString& path);
    void close();
    bool isOpen() const { return m_open; }

    // 'm4af' (MP4 family), 'MPG3', 'WAVE', 'AIFF', 'caff', 'flac', 'Oggf', 'adts', 'W64 '.
    uint32_t fileType() const { return m_fileType; }
    // The format list (one entry per audio stream, the best stream first).
    int32_t formatList(QList<AudioFormatListItem>* list) const;
    // An MP4-family file written in fragments (movie fragments after its index), as a
    // recording in progress is.
    bool isFragmented() const { return m_fragmented; }

private:
    bool m_open = false;
    bool m_fragmented = false;
    uint32_t m_fileType = 0;
    QList<AudioFormatListItem> m_formats;
};

// Reads an audio file, decoding it into the client format.
class ExtAudioFileReader {
public:
    ExtAudioFileReader();
    ~ExtAudioFileReader();
    ExtAudioFileReader(const ExtAudioFileReader&) = delete;
    ExtAudioFileReader& operator=(const ExtAudioFileReader&) = delete;

    int32_t open(const QString& path);
    void dispose();
    // The file's own data format.
    AudioStreamDescription fileDataFormat() const { return m_fileFormat; }
    // Interleaved packed linear PCM (signed integer of 8, 16, 24 or 32 bits, either byte
    // order, or 32-bit float) with the file's sample rate and channel count.
    int32_t setClientDataFormat(const AudioStreamDescription& format);
    AudioStreamDescription clientDataFormat() const { return m_client; }
    // The length in frames; an error when the file does not tell it.
    int32_t lengthInFrames(int64_t* frames) const;
    // Reads up to *frames frames into buffer (client format); *frames becomes the frames
    // read, 0 at the end.
    int32_t read(void* buffer, uint32_t* frames);

private:
    struct Private;
    std::unique_ptr<Private> d;
    AudioStreamDescription m_fileFormat;
    AudioStreamDescription m_client;
};

// Writes an audio file of a container type and data format from client-format PCM.
class ExtAudioFileWriter {
public:
    ExtAudioFileWriter();
    ~ExtAudioFileWriter(); // dispose()
    ExtAudioFileWriter(const ExtAudioFileWriter&) = delete;
    ExtAudioFileWriter& operator=(const ExtAudioFileWriter&) = delete;

    // 'caff' with linear PCM or 'ima4', 'WAVE' with 16-bit little-endian linear PCM, 'm4af'
    // with AAC; any other pairing answers UnsupportedDataFormat.
    // The file at `path` is replaced by finish() (the erase flag); until then it is not
    // touched.
    int32_t create(const QString& path, uint32_t fileType, const AudioStreamDescription& format);
    int32_t setClientDataFormat(const AudioStreamDescription& format);
    int32_t write(const void* buffer, uint32_t frames);
    // Completes the file, flushes it to disk and renames it into place.
    int32_t finish();
    // Abandons an unfinished file (nothing is left behind).
    void dispose();
    QString temporaryPath() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Copies the file at `source` into a new file at `target` (which must not exist): a reflink
// clone where the file system allows it, else an in-kernel copy, else read and write. The
// copy is not flushed to disk. On failure nothing is left at `target`.
bool copyFileContents(const QString& source, const QString& target);

// The hidden file beside `target` into which a new file is written before it is renamed
// over `target`: ".<name>.<tag>-XXXXXX.tmp" (a free name), in the target's folder. Such a
// name never ends in an audio extension, so the library scan and the sync leave it alone.
QString hiddenSiblingPath(const QString& target, const QString& tag);
