#pragma once
// Writes encoded audio packets into an M4A file (FFmpeg's "ipod" muxer), plain or
// fragmented.
//
// Plain: the index (moov) is written after the audio at finish(); until then the file
// cannot be opened. Fragmented (for recordings in progress): an empty index goes first,
// then each cutFragment() writes the packets since the last cut as one fragment (moof +
// mdat) and flushes it to the file, so a file whose writer died holds every fragment cut
// before and opens as it is. finaliseFragmented() turns such a file into a plain one.
// A fragmented file's index is written at the first cut; the writer then adds to it every
// metadata item the caller gave (TagLib items, also those FFmpeg's muxer does not know,
// such as cover art and free-form items) and the priming item, so that a file whose writer
// died keeps its items and plays without the encoder's priming. When a write fails, the
// file is cut back to the end of the last complete fragment: it still reads to its end.
// While a fragmented file is written, a thread of the writer's own flushes its data to
// disk (fdatasync) at a fixed interval, off the caller's thread.
//
// Packets carry their timestamps in frames (1/sample rate); the first packet may start
// below 0 (the encoder's priming), which the file's edit list hides from players.

#include "AudioFormat.h"

#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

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
        // Fragmented files: items set into the index at the first cut (all items of a
        // continued recording, those FFmpeg knows included; they win over `metadata`).
        std::optional<TagLib::MP4::ItemMap> items;
        // Fragmented files: the interval of the data flushes to disk; 0 flushes only at
        // sync() and finish().
        std::chrono::milliseconds dataSyncInterval {0};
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
    // Flushes the file written so far to disk (fdatasync of the file the writer opened,
    // also after it was renamed).
    bool sync();
    // The byte size of the file up to the end of its last complete fragment (fragmented
    // files; 0 before the first cut). A failed file is cut back to it.
    int64_t committedSize() const { return m_committed.load(); }
    // The number of data flushes to disk made so far for this file.
    int64_t dataSyncs() const { return m_dataSyncs.load(); }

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

    // The item that tells readers of a fragmented file how many priming frames to leave
    // out ("----:com.apple.iTunes:iTunSMPB"); a plain file says it with its edit list
    // alone, so the item is the writer's own and is not carried into plain files.
    static TagLib::String primingItemKey();

    // Test hook: called before each packet is written; answering false makes that write
    // fail as a full disk would. An empty function removes it.
    using WriteFaultHook = std::function<bool(int64_t packetIndex)>;
    static void setWriteFaultHookForTesting(WriteFaultHook hook);
    // Test hook: called on the flushing thread after each data flush of a file.
    using DataSyncHook = std::function<void(const QString& path)>;
    static void setDataSyncHookForTesting(DataSyncHook hook);

private:
    bool fail(QString* error, const QString& why);
    bool writeIndexItems(QString* error);
    bool dataSync();
    void startDataSyncThread(std::chrono::milliseconds interval);
    void stopDataSyncThread();
    void closeFile();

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
    int64_t m_firstPts = 0;
    QString m_path;
    std::optional<TagLib::MP4::ItemMap> m_indexItems;
    int m_fd = -1; // the written file, for flushes, the items of the index and the cut-back
    std::atomic<int64_t> m_committed {0};
    std::atomic<int64_t> m_dataSyncs {0};
    int64_t m_synced = 0; // committed size at the last flush; the flushing thread's
    std::thread m_syncThread;
    std::mutex m_syncMutex;
    std::condition_variable m_syncWake;
    bool m_syncStop = false;
};
