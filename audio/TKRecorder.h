#pragma once
// Records speech from an audio input device into an M4A file with AAC audio.
//
// One process-wide object (instance()), driven from the main thread. A recording always
// writes into the file at path(): with no file there a new recording is made at the
// quality's format; with a file there the recording continues it, keeping its data format
// and all its metadata items, the old audio first.
//
// Crash safety: the recording is written as fragmented MP4 into a hidden sibling file
// (".<name>.recording") that the library scan and the sync ignore, the old packets of a
// continued recording first; once capture runs, the sibling is renamed over path(), so that
// path() always holds the whole old recording or a readable superset of it. Each captured
// buffer becomes one fragment, flushed to the file at once. At stop the encoder is
// drained and the trailer written; then a worker thread finalises the file into a plain
// M4A (index at the end, every item carried over) written beside it and renamed over it,
// while the main thread keeps the file's lock until the worker is done (isFinalising()).
// A start on a file still being finalised waits for the end of it like a start waiting
// for the lock. After a crash the file at path() is fragmented and misses at most the last
// buffer; its index holds every item of a continued recording and the priming, so it plays
// aligned and keeps its items before any repair. While recording, the written data is
// flushed to disk every kDataSyncInterval by a thread of the writer (never by the capture
// callback), so a power cut loses at most that much. A write that fails (a full disk)
// stops the recording; the file is cut back to its last complete fragment and finalised
// from there when the disk allows, otherwise left fragmented and readable to its end.
//
// Capture runs on a thread of its own (AudioCapture); its callback shares the state
// marked below with the main thread, through atomics or under the recorder's lock.

#include "AudioCapture.h"
#include "AudioFormat.h"
#include "FFmpegAACEncoder.h"
#include "M4AWriter.h"
#include "TKRecorderDelegate.h"

#include <QList>
#include <QObject>
#include <QThreadPool>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The byte size of one capture buffer of `seconds` for a stream format: frames =
// ceil(seconds × sample rate); frames × bytes per frame when that is known; otherwise
// packets (frames ÷ frames per packet, at least 1) × the largest packet (the format's bytes
// per packet, or `largestOutputPacket` when that is 0).
uint32_t RecordBufferSizeForSeconds(const AudioStreamDescription& format, uint32_t largestOutputPacket, float seconds);

// The file's codec configuration takes the encoder's magic cookie when it has none.
void CopyEncoderCookieToFile(const FFmpegAACEncoder& encoder, AudioCodecConfig& fileConfig);

class TKRecorder {
public:
    static TKRecorder& instance();

    // The recorder on the platform's capture (PulseAudio), or on captures made by `factory`
    // (benchmarks, tests that feed PCM from memory). instance() uses the platform's.
    explicit TKRecorder(AudioCaptureFactory factory = {});
    ~TKRecorder();
    TKRecorder(const TKRecorder&) = delete;
    TKRecorder& operator=(const TKRecorder&) = delete;

    // The recording file. A different path (case-sensitive; null and empty are equal)
    // stops a running recording and withdraws a pending start; the file's duration is
    // read again in every case.
    void setPath(const QString& path);
    QString path() const { return m_path; }

    // Starts a new or continued recording into path() once its file lock is held and its
    // finalising (after an earlier stop) has ended. Until then the recorder is starting: a
    // second start is ignored, and stop() or setPath() withdraws the request. A start that
    // fails, or is refused while level metering, tells the delegate recordingFailed.
    void start();
    // Ends a running recording (or withdraws a pending start). The delegate hears
    // recordingStopped at once; the file's finalising goes on on a worker thread.
    void stop();
    // A stopped recording's file is being finalised (its lock is held until that ends).
    bool isFinalising() const { return !m_finalising.empty(); }
    // Runs fn on the main thread once no finalising runs (queued at once when none runs).
    void runWhenFinalised(std::function<void()> fn);
    // While the capture runs and not level metering.
    bool isRecording() const;
    // A start waits for the file lock.
    bool isStarting() const { return m_starting; }
    // The file's duration, plus while recording the time counted so far (wall-clock time
    // less the dropped silences). While the file is finalised: the length of the audio
    // written, until the finished file is read.
    double duration() const;

    // 0 High (44100 Hz, 128 kb/s), 1 Medium (22050 Hz, 64 kb/s), 2 Low (11025 Hz, 32 kb/s);
    // any other value records like High. New recordings only.
    int quality() const;
    void setQuality(int quality);
    // Take effect at once, also during a recording (from the next buffer).
    bool skipSilence() const { return m_skipSilence; }
    void setSkipSilence(bool skipSilence);
    double threshold() const { return m_threshold; }
    void setThreshold(double threshold);

    // The input device; the server's default input when none was set (fetched on first use).
    QString inputDeviceUID();
    // Ignored while recording; restarts level metering on the new device.
    void setInputDeviceUID(const QString& uid);

    // The input devices as dictionaries "deviceUID", "deviceName", "deviceManufacturer";
    // nullopt when the list cannot be read.
    std::optional<QList<QVariantMap>> scanInputDevices();

    // The metering-only capture: the level of each 0.1-second buffer goes to the delegate
    // (recordingLevel) on the main thread. false while recording or starting.
    bool startLevelMetering();
    void stopLevelMetering();
    bool isLevelMetering() const { return m_isLevelMetering; }

    TKRecorderDelegate* delegate() const { return m_delegate; }
    void setDelegate(TKRecorderDelegate* delegate);

    // The stream format of a new recording of the given quality.
    static AudioStreamDescription formatForQuality(int quality);

    // Buffers: recording 0.5 s, metering 0.1 s; after ten silent buffers in a row further
    // silent ones are dropped.
    static constexpr float kRecordBufferSeconds = 0.5f;
    static constexpr float kMeterBufferSeconds = 0.1f;
    static constexpr int kSilentBuffersKept = 10;

    // How often the recording's data is flushed to disk (under a second); 0 flushes only at
    // the start and the stop (benchmarks compare the two). New recordings only.
    static constexpr std::chrono::milliseconds kDataSyncInterval {900};
    void setDataSyncInterval(std::chrono::milliseconds interval);

private:
    using Clock = std::chrono::steady_clock;

    // The state shared with the capture callback.
    struct CallbackState {
        AudioStreamDescription mDataFormat;
        std::unique_ptr<AudioCapture> queue;
        FFmpegAACEncoder encoder;
        M4AWriter refFile;
        int64_t headOfFile = 0;  // next packet index; callback only while running
        int64_t nextPts = 0;     // timestamp of the next packet; callback only while running
        std::atomic<bool> run {false};
        // Under the recorder's lock:
        double recordingDuration = 0;
        std::optional<Clock::time_point> recordingStarted;
        std::atomic<bool> countPaused {false};
        // Live copies of the settings:
        std::atomic<bool> skipSilence {false};
        std::atomic<double> threshold {-50.0};
        int silenceBlocks = 0;   // callback only
        std::atomic<bool> writeFailed {false};
        int channels = 2;
    };

    bool _start();
    void updateDuration();
    QString defaultInputDeviceUID();
    void RecorderInputCallback(const float* pcm, int frames, uint64_t generation);
    void LevelMeterInputCallback(const float* pcm, int frames, uint64_t generation);
    bool writeEncoded(const float* pcm, int frames);
    void recordingWriteFailed(uint64_t generation, const QString& why);
    void recordingCaptureFailed(uint64_t generation, const QString& why);
    struct FinaliseJob {
        QString path;
        std::optional<TagLib::MP4::ItemMap> items;
        bool ok = false;   // set by the worker
        QString error;
        double duration = 0; // of the finished file, read by the worker
    };
    bool finishRecording();
    void startFinalise(const QString& path);
    void endFinalise(const std::shared_ptr<FinaliseJob>& job);
    bool isFinalisingPath(const QString& path) const;
    void requestStartLock(uint64_t generation);
    void reportFailure(const QString& reason);
    std::unique_ptr<AudioCapture> makeCapture();

    AudioCaptureFactory m_factory;
    CallbackState callbackStruct;
    mutable std::mutex m_lock; // the recorder's lock

    QString m_path;
    double m_fileDuration = 0;
    int m_quality = 0;
    bool m_skipSilence = false;
    double m_threshold = -50.0;
    QString m_inputDeviceUID;
    bool m_isLevelMetering = false;
    TKRecorderDelegate* m_delegate = nullptr;
    TKRecorderDelegate* m_meterDelegate = nullptr;

    std::atomic<bool> m_recording {false};
    bool m_starting = false;
    bool m_startDeferred = false; // the pending start waits for the finalising of its file
    QString m_startPath;          // the path whose lock a pending start waits for
    QString m_startFailure;       // why _start failed, for the delegate
    uint64_t m_generation = 0;    // changes with each start, stop and metering run
    std::optional<TagLib::MP4::ItemMap> m_items; // the continued file's items, for the finaliser
    bool m_continued = false;     // the running recording continues a file
    std::chrono::milliseconds m_dataSyncInterval = kDataSyncInterval;
    QString m_writeError;

    std::vector<std::shared_ptr<FinaliseJob>> m_finalising;
    std::vector<std::function<void()>> m_finalisedHooks;

    QObject m_context; // main-thread receiver of the capture thread's and finaliser's notices
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    QThreadPool m_finalisePool; // destroyed first: waits for a running finalise
};
