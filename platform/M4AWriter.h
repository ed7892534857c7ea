#pragma once
// Writes encoded audio packets into an M4A file (FFmpeg's "ipod" muxer), plain or
// fragmented.
//
// Plain: the index (moov) is written after the audio at finish(); until then the file
// cannot be opened. Fragmented (for recordings in progress): an empty index goes first,
// then each cutFragment() writes the packets since the last cut as one fragment (moof +
// mdat) and flushes it to the file, so a file whose writer died holds every fragment cut
// before and opens as it is. finaliseFragmented() turns such a file into a plain one.
//
// Packets carry their timestamps in frames (1/sample rate); the first packet may start
// below 0 (the encoder's priming), which the file's edit list hides from players.

#include "AudioFormat.h"

#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>

struct AVFormatContext;
struct AVPacket;
struct AVStream;

class M4AWriter {
public:
    struct Options {
        bool fragmented = false;
        // Container metadata in FFmpeg's names ("title", "comment", "genre", "synopsis" for
        // the long description, "artist", "album", ...), written into the index.
        QList<QPair<QByteArray, QByteArray>> metadata;
    };

    M4AWriter();
    ~M4AWriter(); // abandons an unfinished file (no trailer)
    M4AWriter(const M4AWriter&) = delete;
    M4AWriter& operator=(const M4AWriter&) = delete;

    // Creates (or replaces) the file at path for one stream of the given configuration and
    // writes its header. Only AAC streams are written.
    bool open(const QString& path, const AudioCodecConfig& config, const Options& options, QString* error = nullptr);
    bool isOpen() const { return m_ctx != nullptr; }
    QString path() const { return m_path; }

    // Writes one packet. false on a write error (the file system's error, such as a full
    // disk, included); the writer is then failed and writes nothing more.
    bool writePacket(const AudioPacket& packet, QString* error = nullptr);
    // Fragmented files: writes the packets since the last cut as one fragment and flushes
    // them to the file. Plain files: flushes the buffered bytes.
    bool cutFragment(QString* error = nullptr);
    // Writes the trailer (the index of a plain file, the last fragment of a fragmented
    // one), flushes and closes. false when anything failed on the way.
    bool finish(QString* error = nullptr);
    // Closes without a trailer.
    void abandon();

    bool failed() const { return m_failed; }
    int64_t packetsWritten() const { return m_packets; }
    // The timestamp after the last packet written (frames).
    int64_t endPts() const { return m_endPts; }
    // fsync of the file written so far.
    bool sync();

    // Copies every packet of the fragmented (or any readable AAC M4A) file at `source` into
    // a new plain M4A at `target`, keeping timestamps, codec configuration and container
    // metadata. `target` must not be `source`.
    static bool remux(const QString& source, const QString& target, QString* error = nullptr);

    // Finalises the recording at `path`: remuxes it into a plain M4A written beside it,
    // writes `items` (all metadata items; nullopt keeps what the remux carried), flushes
    // it to disk and renames it over `path`, then flushes the folder. On failure `path` is
    // left as it was and the file beside it is removed.
    static bool finaliseFragmented(const QString& path, const std::optional<TagLib::MP4::ItemMap>& items,
                                   QString* error = nullptr);

    // The hidden sibling file names used while recording and finalising: ".<name>.recording"
    // and ".<name>.finishing" beside the file; neither ends in ".m4a", and both begin with
    // a dot, so the library scan and the sync leave them alone.
    static QString recordingSiblingPath(const QString& path);
    static QString finishingSiblingPath(const QString& path);
    static bool isRecorderTemporary(const QString& fileName);

    // Test hook: called before each packet is written; answering false makes that write
    // fail as a full disk would. An empty function removes it.
    using WriteFaultHook = std::function<bool(int64_t packetIndex)>;
    static void setWriteFaultHookForTesting(WriteFaultHook hook);

private:
    bool fail(QString* error, const QString& why);

    AVFormatContext* m_ctx = nullptr;
    AVStream* m_stream = nullptr;
    AVPacket* m_packet = nullptr;
    int m_sampleRate = 0;
    bool m_fragmented = false;
    bool m_failed = false;
    bool m_indexWritten = false;
    int64_t m_packets = 0;
    int64_t m_endPts = 0;
    int64_t m_lastDts = INT64_MIN;
    QString m_path;
};
