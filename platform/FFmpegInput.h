#pragma once
// Opening audio files with FFmpeg safely. Every open of a file goes through here: the
// path is always taken as a local file ("file:" URL, so a name holding ':' is never read
// as another protocol), only the "file" protocol is allowed for the file and for anything
// a demuxer might open from it, and only the audio demuxers of the whitelist may read it
// (no playlists, concatenation lists, image sequences or network formats).

#include <QByteArray>
#include <QString>

struct AVFormatContext;

namespace FFmpegInput {

// The demuxers that may read audio files: MP4/M4A/MOV, MP3, WAV, AIFF, CAF, FLAC, Ogg,
// ADTS AAC, Wave64. A comma-separated list of FFmpeg demuxer names.
QByteArray audioFormatWhitelist();

// The "file:" URL of a local path (made absolute).
QByteArray fileUrl(const QString& path);

// Opens the file and reads its stream information. On success *context holds the opened
// input (close it with avformat_close_input) and the answer is 0; otherwise a negative
// FFmpeg error code, *context is null and *error (when given) tells why.
int openAudioFile(AVFormatContext** context, const QString& path, QString* error = nullptr,
                  const QByteArray& formatWhitelist = audioFormatWhitelist());

// Lowers FFmpeg's own console output to errors (once per process; the opens call it).
void quietLogging();

// FFmpeg's text for an error code.
QString errorText(int code);

} // namespace FFmpegInput
