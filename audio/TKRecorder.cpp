/*
 * Records audio input into a fragmented M4A file, or measures its level through the same capture
 * slot, so the two exclude each other. start() asks for the file's lock, and the grant runs
 * _start(), which copies old audio into a sibling file, starts capture and renames the sibling
 * over the path. Capture callbacks then encode and append buffers until stop() flushes the encoder
 * and hands the file, still locked, to a pool job whose end releases the lock. callbackStruct is
 * shared with the callbacks: run gates them and m_lock guards the time count. m_generation rises
 * with each start, stop and metering change, so calls queued by an earlier session are recognised
 * and ignored.
 */
#include "TKRecorder.h"

#include "AudioDevices.h"
#include "FFmpegPacketReader.h"
#include "M4AMetadata.h"
#include "TKFileLocker.h"
#include "TKFileOps.h"
#include "TKHelpers.h"
#include "TKLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>

#include <cmath>
#include <cstdio>

// Rounds the duration up to whole frames, then sizes by frame when frames have a fixed size and by
// packet otherwise. For 0.5 s at 44100 Hz that is 22050 frames: 88200 bytes at 4 bytes per frame,
// or 22050 / 1024 = 21 packets of the largest size when a packet holds 1024 frames.
uint32_t RecordBufferSizeForSeconds(const AudioStreamDescription& format, uint32_t largestOutputPacket, float seconds)
{
    const int frames = int(std::ceil(double(seconds) * format.sampleRate));
    if (format.bytesPerFrame > 0)
        return uint32_t(frames) * format.bytesPerFrame;
    const uint32_t largest = format.bytesPerPacket > 0 ? format.bytesPerPacket : largestOutputPacket;
    int packets = format.framesPerPacket > 0 ? frames / int(format.framesPerPacket) : frames;
    // An interval shorter than one packet divides down to zero, for example 441 frames / 1024, and
    // would give a buffer of no bytes; one packet is the minimum.
    if (packets == 0)
        packets = 1;
    return uint32_t(packets) * largest;
}

// Fills in the encoder's cookie only where the file has none. A continued file keeps its own,
// because its old packets were encoded under that configuration.
void CopyEncoderCookieToFile(const FFmpegAACEncoder& encoder, AudioCodecConfig& fileConfig)
{
    const QByteArray cookie = encoder.codecConfig().cookie;
    if (cookie.isEmpty() || !fileConfig.cookie.isEmpty())
        return;
    fileConfig.cookie = cookie;
}

namespace {

// Container metadata FFmpeg makes itself; not carried from an old file.
bool isContainerOwnMetadata(const QByteArray& key)
{
    return key == "major_brand" || key == "minor_version" || key == "compatible_brands" || key == "encoder";
}

// Bounds how much old audio goes into one fragment while it is copied. At 1024 samples per packet
// and 44100 Hz, 1024 packets are about 23.8 s.
constexpr int kCopyPacketsPerFragment = 1024;

// The sink for what the encoder gives: each packet stamped with the recording's running
// time and appended to the open file; false (with `error` set) when the write fails.
template <typename State>
auto encodedPacketSink(State& cs, QString* error)
{
    // The lambda holds references to the state and the error string, so it must not outlive the
    // encode or flush call it is passed to.
    return [&cs, error](const AudioPacket& encoded) {
        AudioPacket p = encoded;
        // The encoder's own timestamps are replaced, because it starts anew with each recording
        // while the file's time line may continue after old audio.
        p.pts = p.dts = cs.nextPts;
        if (!cs.refFile.writePacket(p, error))
            return false;
        // The clock moves only after a successful write, so nextPts stays equal to the end of what
        // was written.
        cs.nextPts += p.duration;
        ++cs.headOfFile;
        return true;
    };
}

// Ends the capture that feeds the recorder or the level meter: the callbacks stop taking
// buffers, then the capture stops and goes.
template <typename State>
void stopCapture(State& cs)
{
    cs.run = false;
    if (cs.queue) {
        cs.queue->stop();
        cs.queue.reset();
    }
}

} // namespace

// The object is allocated once and not deleted here, so its destructor does not run during static
// destruction at exit.
TKRecorder& TKRecorder::instance()
{
    static TKRecorder* recorder = new TKRecorder();
    return *recorder;
}

TKRecorder::TKRecorder(AudioCaptureFactory factory)
    : m_factory(std::move(factory))
{
    callbackStruct.threshold = m_threshold;
    // Callbacks from other threads are queued to m_context. Moving it to the application's thread
    // makes them run there even if the recorder was created elsewhere; without an application it
    // stays on the creating thread.
    if (QCoreApplication* app = QCoreApplication::instance())
        m_context.moveToThread(app->thread());
}

TKRecorder::~TKRecorder()
{
    *m_alive = false;
    m_delegate = nullptr; // it may be gone already
    m_meterDelegate = nullptr;
    if (m_isLevelMetering)
        stopLevelMetering();
    // stop() may itself queue a finalise, which is why the wait for the pool comes after it.
    if (m_recording || m_starting)
        stop();
    // A finalise under way completes: the file is left plain, and its lock is given back.
    m_finalisePool.waitForDone();
    // Jobs still in the list are those endFinalise() has not handled, so their locks are still
    // held and are released here instead.
    for (const auto& job : std::exchange(m_finalising, {})) {
        if (!job->ok)
            TKLog::log("ERROR::!!!Unable to finalise recording!!! %@ \n\t%@", job->error, job->path);
        TKFileLocker::instance().unlockFile(job->path);
    }
}

// An empty factory selects the platform's capture; a given one lets the creator supply another
// source.
std::unique_ptr<AudioCapture> TKRecorder::makeCapture()
{
    return m_factory ? m_factory() : makePlatformAudioCapture();
}

// The format for new recordings is stereo AAC: quality 1 gives 22050 Hz, 2 gives 11025 Hz and any
// other value 44100 Hz.
AudioStreamDescription TKRecorder::formatForQuality(int quality)
{
    AudioStreamDescription f;
    f.formatID = AudioFormatID::AAC;
    f.channelsPerFrame = 2;
    f.sampleRate = quality == 1 ? 22050 : quality == 2 ? 11025 : 44100;
    return f;
}

// ---- Settings ---------------------------------------------------------------------------

int TKRecorder::quality() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_quality;
}

// Takes effect with the next new recording. A running one keeps its format, and a continued one
// takes the format of its file.
void TKRecorder::setQuality(int quality)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_quality = quality;
    }
    TKLog::log("RECORDER::Quality: %@", quality == 0 ? "High" : quality == 1 ? "Medium" : "Low");
}

void TKRecorder::setSkipSilence(bool skipSilence)
{
    if (skipSilence == m_skipSilence)
        return;
    m_skipSilence = skipSilence;
    // Written to the shared state as well, so that a running capture follows the change from its
    // next buffer on.
    callbackStruct.skipSilence = skipSilence;
    TKLog::log("RECORDER::Skip silence: %@", skipSilence ? "Enabled" : "Disabled");
}

void TKRecorder::setDataSyncInterval(std::chrono::milliseconds interval)
{
    // Read when a recording starts, so a running one keeps the interval it began with.
    m_dataSyncInterval = interval;
}

void TKRecorder::setThreshold(double threshold)
{
    if (threshold == m_threshold)
        return;
    m_threshold = threshold;
    callbackStruct.threshold = threshold;
    TKLog::log("RECORDER::Threshold: %f", threshold);
}

QString TKRecorder::defaultInputDeviceUID()
{
    return AudioDevices::defaultInputDeviceUID();
}

QString TKRecorder::inputDeviceUID()
{
    // A null UID means that no device was chosen. The default found now is kept, so a later change
    // of the system default is not followed until a null UID is set again. An empty but non-null
    // UID is returned as it is.
    if (m_inputDeviceUID.isNull()) {
        m_inputDeviceUID = defaultInputDeviceUID();
        TKLog::log("RECORDER::Input device: %@", m_inputDeviceUID);
    }
    return m_inputDeviceUID;
}

void TKRecorder::setInputDeviceUID(const QString& uid)
{
    if (isRecording())
        return;
    // Qt compares null and empty strings as equal, but here only null asks for the default device,
    // so nullness is compared too.
    if (uid == m_inputDeviceUID && uid.isNull() == m_inputDeviceUID.isNull())
        return;
    const bool metering = m_isLevelMetering;
    // The device is read when capture starts, so running metering has to be restarted to move to
    // the new one.
    if (metering)
        stopLevelMetering();
    m_inputDeviceUID = uid;
    TKLog::log("RECORDER::Input device: %@", uid);
    if (metering)
        startLevelMetering();
}

// Returns nullopt when the device listing gives no result, which callers can tell from an empty
// list.
std::optional<QList<QVariantMap>> TKRecorder::scanInputDevices()
{
    const auto devices = AudioDevices::inputDevices();
    if (!devices)
        return std::nullopt;
    QList<QVariantMap> list;
    for (const AudioInputDevice& d : *devices) {
        QVariantMap entry;
        entry.insert(QStringLiteral("deviceUID"), d.uid);
        entry.insert(QStringLiteral("deviceName"), d.name);
        entry.insert(QStringLiteral("deviceManufacturer"), d.manufacturer);
        list.append(entry);
    }
    return list;
}

void TKRecorder::setDelegate(TKRecorderDelegate* delegate)
{
    // A delegate that goes away must not hear queued levels later.
    if (m_meterDelegate == m_delegate && delegate != m_delegate && !delegate)
        m_meterDelegate = nullptr;
    m_delegate = delegate;
}

// ---- Path and duration ------------------------------------------------------------------

void TKRecorder::setPath(const QString& path)
{
    // stop() must run while m_path still names the old file, because it finalises and unlocks by
    // that path. It also withdraws a start still waiting for the old path. Setting the same path
    // again leaves a recording running.
    if (!isEqualStrings(path, m_path, true)) {
        stop();
        m_path = path;
    }
    updateDuration();
}

void TKRecorder::updateDuration()
{
    const QString path = m_path;
    if (isFinalisingPath(path))
        return; // the end of the finalise reads the finished file
    std::weak_ptr<bool> alive = m_alive;
    // The unlock stands outside the alive check, because a granted lock has to be given back even
    // when the recorder has gone.
    TKFileLocker::instance().lockFile(path, [this, alive](const QString& locked) {
        if (alive.lock())
            m_fileDuration = audioFileDuration(locked);
        TKFileLocker::instance().unlockFile(locked);
    });
}

bool TKRecorder::isRecording() const
{
    return m_recording.load() && !m_isLevelMetering;
}

// While recording, adds the length of the file before this session, the spans already closed by
// skipped silence and the span now running. With 60 s of old audio, 10 s closed and a span begun
// 2.5 s ago, the result is 72.5 s. The lock is needed because the capture thread opens and closes
// spans.
double TKRecorder::duration() const
{
    if (!isRecording())
        return m_fileDuration;
    std::lock_guard<std::mutex> lock(m_lock);
    double d = m_fileDuration + callbackStruct.recordingDuration;
    if (callbackStruct.recordingStarted)
        d += std::chrono::duration<double>(Clock::now() - *callbackStruct.recordingStarted).count();
    return d;
}

// ---- Start ------------------------------------------------------------------------------

void TKRecorder::start()
{
    if (m_isLevelMetering) {
        reportFailure(QCoreApplication::translate("TKRecorder", "A recording cannot start while the input level is being measured."));
        return;
    }
    if (isRecording() || m_starting)
        return;
    m_starting = true;
    m_startPath = m_path;
    // The number travels with the lock request. If the user cancels and starts again before the
    // grant, the first grant finds a newer number and cannot start the recording.
    const uint64_t generation = ++m_generation;
    // The main thread holds the lock of a file being finalised, and the lock is reentrant
    // for it: wait for the end of the finalise instead.
    m_startDeferred = isFinalisingPath(m_startPath);
    // A deferred start asks for no lock yet; endFinalise() makes the request once the file is
    // finished.
    if (!m_startDeferred)
        requestStartLock(generation);
}

void TKRecorder::requestStartLock(uint64_t generation)
{
    std::weak_ptr<bool> alive = m_alive;
    TKFileLocker::instance().lockFile(m_startPath, [this, alive, generation](const QString& locked) {
        if (!alive.lock() || !m_starting || generation != m_generation) {
            // Withdrawn after the grant was made: give the lock back.
            TKFileLocker::instance().unlockFile(locked);
            return;
        }
        m_starting = false;
        m_startFailure.clear();
        // On success the lock is kept for the whole recording and released by endFinalise(), or by
        // stop() when nothing is left to finalise. On failure it is given back here, before the
        // delegate hears of it, and an empty m_startFailure selects the general message.
        if (!_start()) {
            TKLog::log("RECORDER::!!!Unable to start/continue recording!!! %@", QFileInfo(m_path).fileName());
            TKFileLocker::instance().unlockFile(locked);
            reportFailure(m_startFailure.isEmpty()
                              ? QCoreApplication::translate("TKRecorder", "The recording could not be started.")
                              : m_startFailure);
        }
    });
}

void TKRecorder::reportFailure(const QString& reason)
{
    if (m_delegate)
        m_delegate->recordingFailed(reason);
}

// Runs with the file's lock held. The steps that can fail come before or at the rename and work on
// the sibling, so a failed start leaves an existing recording as it was. A false return may leave
// a specific reason in m_startFailure.
bool TKRecorder::_start()
{
    CallbackState& cs = callbackStruct;
    if (m_path.isEmpty() || m_isLevelMetering)
        return false;
    const QString path = m_path;
    const QString sibling = M4AWriter::recordingSiblingPath(path);
    QString error;

    // The old recording, read in place: it stays untouched until its superset replaces it.
    FFmpegPacketReader old;
    const bool continuing = QFileInfo::exists(path);
    AudioCodecConfig fileConfig;
    M4AWriter::Options options;
    options.fragmented = true;
    m_items.reset();
    if (continuing) {
        if (!old.open(path, &error)) {
            m_startFailure = QCoreApplication::translate("TKRecorder", "The recording to continue could not be read.");
            TKLog::log("ERROR::!!!Unable to read the recording to continue!!! %@ \n\t%@", error, path);
            return false;
        }
        fileConfig = old.codecConfig();
        const int objectType = aacAudioObjectType(fileConfig.cookie);
        // New packets are appended to the old ones under one configuration, so the old audio must
        // be of the kind this encoder makes. Object type 2 is AAC-LC; 0 is let through as well.
        if (fileConfig.format.formatID != AudioFormatID::AAC || (objectType != 0 && objectType != 2)) {
            m_startFailure = QCoreApplication::translate("TKRecorder", "The recording to continue could not be read.");
            TKLog::log("ERROR::!!!The recording to continue is not AAC-LC audio!!! \n\t%@", path);
            return false;
        }
        for (const auto& entry : old.metadata())
            if (!isContainerOwnMetadata(entry.first))
                options.metadata.append(entry);
        // Every item of the file travels in the fragmented file's index and comes back at
        // the finalise; the priming item is the writer's own.
        m_items = M4AMetadata::readItems(path);
        if (m_items) {
            m_items->erase(M4AWriter::primingItemKey());
            options.items = m_items;
        }
    } else {
        fileConfig.format = formatForQuality(quality());
    }
    // Remembered for stop(), which may delete a file without new audio only if it held no old
    // audio.
    m_continued = continuing;
    options.dataSyncInterval = m_dataSyncInterval;
    // The rate and channel count come from the file when continuing, not from the quality setting,
    // so that encoder, capture and old packets agree.
    cs.mDataFormat = completeAudioStreamDescription(fileConfig.format);
    const int rate = int(cs.mDataFormat.sampleRate);
    const int channels = int(cs.mDataFormat.channelsPerFrame);
    if (rate <= 0 || channels <= 0)
        return false;

    if (!cs.encoder.open(rate, channels, FFmpegAACEncoder::bitRateForSampleRate(rate), 0, &error)) {
        TKLog::log("ERROR::!!!Unable to open the AAC encoder!!! %@", error);
        return false;
    }
    if (!continuing) {
        // A new file takes the encoder's configuration. With the cookie cleared, the call below
        // fills it in, while a continued file that has a cookie keeps it.
        fileConfig = cs.encoder.codecConfig();
        fileConfig.cookie.clear();
    }
    CopyEncoderCookieToFile(cs.encoder, fileConfig);

    QFile::remove(sibling);
    // Common clean-up for failures from here on: it removes the sibling and does not touch the
    // file at path. If capture was started, it must be stopped first, because its callbacks use
    // the encoder and the file.
    auto abandon = [&] {
        cs.encoder.close();
        cs.refFile.abandon();
        QFile::remove(sibling);
    };
    if (!cs.refFile.open(sibling, fileConfig, options, &error)) {
        m_startFailure = QCoreApplication::translate("TKRecorder", "The recording file could not be created.");
        TKLog::log("ERROR::!!!Unable to create the recording file!!! %@ \n\t%@", error, sibling);
        abandon();
        return false;
    }

    // The old audio first, with its own timestamps, to its very end.
    int64_t head = 0;
    // A new recording starts below zero by the encoder's padding, so that real sound begins at
    // time 0. With a padding of 1024, the first packet is stamped -1024 and the next, if 1024
    // long, 0.
    int64_t nextPts = -cs.encoder.codecConfig().initialPadding;
    if (continuing) {
        nextPts = 0;
        AudioPacket packet;
        for (;;) {
            const auto status = old.readPacket(packet, &error);
            if (status == FFmpegPacketReader::Status::End)
                break;
            if (status == FFmpegPacketReader::Status::Error) {
                m_startFailure = QCoreApplication::translate("TKRecorder", "The recording to continue could not be read.");
                TKLog::log("ERROR::!!!Unable to read the old audio!!! %@ \n\t%@", error, path);
                abandon();
                return false;
            }
            // The count rises only after a successful write, and each 1024th packet closes a
            // fragment, so a long old recording is not gathered into a single one.
            if (!cs.refFile.writePacket(packet, &error)
                || (++head % kCopyPacketsPerFragment == 0 && !cs.refFile.cutFragment(&error))) {
                TKLog::log("ERROR::!!!Unable to copy the old audio!!! %@ \n\t%@", error, sibling);
                abandon();
                return false;
            }
            // Keeps the furthest end seen, so a packet that ends earlier than one before it cannot
            // move the clock back. A packet at 2048 with a duration of 1024 gives 3072, where the
            // new audio begins.
            nextPts = std::max(nextPts, std::max(packet.pts, packet.dts) + packet.duration);
        }
        old.close();
        // The copy is closed and synced before the rename, so the old recording is not replaced by
        // a file whose copied audio has yet to reach the disk.
        if (!cs.refFile.cutFragment(&error) || !cs.refFile.sync()) {
            TKLog::log("ERROR::!!!Unable to copy the old audio!!! %@ \n\t%@", error, sibling);
            abandon();
            return false;
        }
    }

    // The callbacks read this state from their first buffer on, so it has to be complete before
    // capture starts.
    cs.headOfFile = head;
    cs.nextPts = nextPts;
    cs.skipSilence = m_skipSilence;
    cs.threshold = m_threshold;
    cs.silenceBlocks = 0;
    cs.channels = channels;
    cs.writeFailed = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        cs.recordingDuration = 0;
        cs.recordingStarted.reset();
        cs.countPaused = false;
    }

    cs.queue = makeCapture();
    AudioCapture::Config config;
    config.sampleRate = rate;
    config.channels = channels;
    config.bufferFrames = captureBufferFrames(rate, cs.mDataFormat.framesPerPacket, kRecordBufferSeconds);
    config.deviceUID = inputDeviceUID();
    const uint64_t generation = m_generation;
    std::weak_ptr<bool> alive = m_alive;
    // The handler may be called on another thread, so it only queues the report; the generation
    // lets the receiver drop one that belongs to an earlier recording.
    cs.queue->setFailureHandler([this, alive, generation](const QString& why) {
        QMetaObject::invokeMethod(&m_context, [this, alive, generation, why] {
            if (alive.lock())
                recordingCaptureFailed(generation, why);
        }, Qt::QueuedConnection);
    });
    // Set before start(), because the first buffer may arrive before start() returns and would
    // otherwise be dropped.
    cs.run = true;
    if (!cs.queue->start(config, [this, generation](const float* pcm, int frames) {
            RecorderInputCallback(pcm, frames, generation);
        }, &error)) {
        cs.run = false;
        cs.queue.reset();
        m_startFailure = QCoreApplication::translate("TKRecorder", "The audio input could not be opened.");
        TKLog::log("ERROR::!!!Unable to start audio capture!!! %@", error);
        abandon();
        return false;
    }
    // An empty UID asked for no particular device, so a fallback is worth a warning only when one
    // was named.
    if (!config.deviceUID.isEmpty() && cs.queue->usedFallbackDevice())
        TKLog::log("WARNING::Unable to setup input device");

    // Capture runs: the superset replaces the old recording.
    if (continuing)
        QFile::setPermissions(sibling, QFileInfo(path).permissions());
    // rename() replaces the old file in one step, so the path names either the old recording or
    // its superset, and a file open for writing stays the same file under its new name.
    if (::rename(QFile::encodeName(sibling).constData(), QFile::encodeName(path).constData()) != 0) {
        // errno is read before the clean-up, whose system calls could overwrite it.
        const QString why = QString::fromLocal8Bit(strerror(errno));
        stopCapture(cs);
        TKLog::log("ERROR::!!!Unable to put the recording in place!!! %@ \n\t%@", why, path);
        abandon();
        return false;
    }
    // Syncing the folder makes the rename itself last through a power loss; syncing the file alone
    // does not cover its directory entry.
    TKFileOps::fsyncParentFolder(path);

    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The count begins here although callbacks may already have written buffers since capture
        // started. When the recording is finalised, stop() replaces it with the length of the
        // audio written.
        cs.recordingDuration = 0;
        cs.recordingStarted = Clock::now();
        cs.countPaused = false;
    }
    m_recording = true;
    TKLog::log("RECORDER::Recording started to file: \n\t%@", path);
    if (m_delegate)
        m_delegate->recordingStarted();
    return true;
}

// ---- The capture thread -----------------------------------------------------------------

void TKRecorder::RecorderInputCallback(const float* pcm, int frames, uint64_t generation)
{
    CallbackState& cs = callbackStruct;
    // After a failed write, further buffers are dropped until the queued report reaches the main
    // thread and stops the recording.
    if (!cs.run.load() || cs.writeFailed.load())
        return;
    const bool skip = cs.skipSilence.load();
    if (skip) {
        const AudioLevel level = measureAudioLevel(pcm, frames, cs.channels);
        // A block is silent when even its peak lies below the threshold: with a threshold of -30,
        // a peak of -42 is silent and one of exactly -30 is not.
        const bool silent = cs.threshold.load() > double(level.peakPower);
        cs.silenceBlocks = silent ? cs.silenceBlocks + 1 : 0;
        // Held for the bookkeeping only and released before the buffer is encoded, so duration()
        // does not wait for encoding or disk writes.
        std::lock_guard<std::mutex> lock(m_lock);
        // The first kSilentBuffersKept silent blocks in a row are still written, so short pauses
        // survive. If the constant were 2, the third block would be the first one dropped.
        if (cs.silenceBlocks > kSilentBuffersKept) {
            // Only the first dropped block closes the running span; for later ones
            // recordingStarted is already empty and the count stands still.
            if (cs.recordingStarted) {
                cs.recordingDuration += std::chrono::duration<double>(Clock::now() - *cs.recordingStarted).count();
                cs.recordingStarted.reset();
                cs.countPaused = true;
            }
            return; // dropped
        }
        // Sound is back, or a silent block is still within the kept number: a new span opens and
        // the earlier ones stay in recordingDuration.
        if (!cs.recordingStarted) {
            cs.recordingStarted = Clock::now();
            cs.countPaused = false;
        }
    } else if (cs.countPaused.load()) {
        // Skip-silence was switched off while buffers were dropped: the count resumes.
        std::lock_guard<std::mutex> lock(m_lock);
        if (!cs.recordingStarted)
            cs.recordingStarted = Clock::now();
        cs.countPaused = false;
    }
    if (!writeEncoded(pcm, frames)) {
        // Set before the report is queued, so later buffers return early and one failure is
        // reported once.
        cs.writeFailed = true;
        const QString why = m_writeError;
        std::weak_ptr<bool> alive = m_alive;
        QMetaObject::invokeMethod(&m_context, [this, alive, generation, why] {
            if (alive.lock())
                recordingWriteFailed(generation, why);
        }, Qt::QueuedConnection);
    }
}

bool TKRecorder::writeEncoded(const float* pcm, int frames)
{
    CallbackState& cs = callbackStruct;
    QString error;
    auto sink = encodedPacketSink(cs, &error);
    // Each buffer ends with a fragment cut, so a later failure leaves the fragments completed
    // before it usable.
    if (!cs.encoder.encode(pcm, frames, sink, &error) || !cs.refFile.cutFragment(&error)) {
        m_writeError = error;
        return false;
    }
    return true;
}

void TKRecorder::recordingWriteFailed(uint64_t generation, const QString& why)
{
    // A report can arrive after the user has stopped, or even started again; it must not end the
    // newer recording.
    if (!m_recording || generation != m_generation)
        return;
    TKLog::log("ERROR::!!!Unable to write recording, recording stopped!!! %@ \n\t%@", why, m_path);
    // Stopping first means the delegate hears recordingStopped and then the reason, with the
    // recorder already idle.
    stop();
    reportFailure(QCoreApplication::translate("TKRecorder", "The recording stopped because it could not be written to the disk."));
}

void TKRecorder::recordingCaptureFailed(uint64_t generation, const QString& why)
{
    if (!m_recording || generation != m_generation)
        return;
    TKLog::log("ERROR::!!!Audio input lost, recording stopped!!! %@ \n\t%@", why, m_path);
    stop();
    reportFailure(QCoreApplication::translate("TKRecorder", "The recording stopped because the audio input was lost."));
}

void TKRecorder::LevelMeterInputCallback(const float* pcm, int frames, uint64_t generation)
{
    if (!callbackStruct.run.load())
        return;
    // The level is measured on the capture thread because the sample buffer belongs to the
    // callback; only the resulting number is queued.
    const float peak = measureAudioLevel(pcm, frames, callbackStruct.channels).peakPower;
    std::weak_ptr<bool> alive = m_alive;
    QMetaObject::invokeMethod(&m_context, [this, alive, generation, peak] {
        if (!alive.lock() || !m_isLevelMetering || generation != m_generation || !m_meterDelegate)
            return;
        m_meterDelegate->recordingLevel(peak);
    }, Qt::QueuedConnection);
}

// ---- Stop -------------------------------------------------------------------------------

bool TKRecorder::finishRecording()
{
    CallbackState& cs = callbackStruct;
    QString error;
    bool complete = !cs.writeFailed.load();
    // After a failed write nothing more is flushed or finished. Otherwise the flush must come
    // first, because it appends the encoder's last packets to the file that finish() then
    // completes.
    if (complete) {
        auto sink = encodedPacketSink(cs, &error);
        complete = cs.encoder.flush(sink, &error) && cs.refFile.finish(&error);
    }
    cs.encoder.close();
    // Still open means that finish() did not run or did not succeed, so the writer is told to give
    // up the unfinished part.
    if (cs.refFile.isOpen())
        cs.refFile.abandon();
    if (!complete)
        TKLog::log("ERROR::!!!Unable to complete recording!!! %@ \n\t%@", error, m_path);
    return complete;
}

void TKRecorder::stop()
{
    if (m_starting) {
        // Withdraw the pending request: a start the user cancelled never begins later.
        m_starting = false;
        ++m_generation;
        // A deferred start has not asked for the lock yet, and unlocking here would release a
        // level that the finalise under way still needs.
        if (!std::exchange(m_startDeferred, false))
            TKFileLocker::instance().unlockFile(m_startPath);
        // No recording had begun, so the delegate is not told recordingStopped.
        return;
    }
    if (!isRecording())
        return;
    CallbackState& cs = callbackStruct;
    // Capture must be over before the flush in finishRecording(), because callbacks use the same
    // encoder, file and nextPts.
    stopCapture(cs);
    ++m_generation;
    const bool complete = finishRecording();
    m_recording = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        cs.recordingDuration = 0;
        cs.recordingStarted.reset();
        cs.countPaused = false;
    }
    // A failed write left the file cut back to its last complete fragment: that much is
    // finalised too. A new recording without any complete fragment holds no audio.
    if (complete || cs.refFile.committedSize() > 0) {
        // Until the finished file is read: the length of the audio written.
        m_fileDuration = cs.mDataFormat.sampleRate > 0 ? std::max<int64_t>(cs.nextPts, 0) / cs.mDataFormat.sampleRate : 0;
        startFinalise(m_path); // keeps the lock until it ends
    } else {
        // A new file without audio is removed, but a continued one still holds the old recording
        // and stays.
        if (!m_continued)
            QFile::remove(m_path);
        m_items.reset();
        updateDuration();
        TKFileLocker::instance().unlockFile(m_path);
    }
    TKLog::log("RECORDER::Recording stopped");
    // The recorder is idle by now, so the delegate may call start() from here; if the file is
    // still being finalised, that start waits for its end.
    if (m_delegate)
        m_delegate->recordingStopped();
}

// ---- Finalise ---------------------------------------------------------------------------

bool TKRecorder::isFinalisingPath(const QString& path) const
{
    for (const auto& job : m_finalising)
        if (isEqualPaths(job->path, path))
            return true;
    return false;
}

void TKRecorder::startFinalise(const QString& path)
{
    auto job = std::make_shared<FinaliseJob>();
    job->path = path;
    // The items go with the job, so a recording started on another path meanwhile can set its own
    // m_items.
    job->items = std::move(m_items);
    m_items.reset();
    m_finalising.push_back(job);
    std::weak_ptr<bool> alive = m_alive;
    QObject* context = &m_context;
    m_finalisePool.start([this, job, alive, context] {
        // The pool thread works on the job alone; recorder members change later in endFinalise(),
        // on the context's thread. That is why m_finalising needs no lock.
        job->ok = M4AWriter::finaliseFragmented(job->path, job->items, &job->error);
        job->duration = audioFileDuration(job->path); // off the main thread too: it grows with the file
        QMetaObject::invokeMethod(context, [this, job, alive] {
            if (alive.lock())
                endFinalise(job);
        }, Qt::QueuedConnection);
    });
}

void TKRecorder::endFinalise(const std::shared_ptr<FinaliseJob>& job)
{
    const auto it = std::find(m_finalising.begin(), m_finalising.end(), job);
    // A job no longer in the list has been dealt with and its lock given back, so it must not be
    // unlocked twice.
    if (it == m_finalising.end())
        return;
    m_finalising.erase(it);
    if (!job->ok) {
        // The fragmented file stays: it opens as it is and the repair makes it plain.
        TKLog::log("ERROR::!!!Unable to finalise recording!!! %@ \n\t%@", job->error, job->path);
    }
    // The user may have chosen another file meanwhile, whose duration this result must not
    // overwrite.
    if (isEqualPaths(job->path, m_path))
        m_fileDuration = job->duration;
    TKFileLocker::instance().unlockFile(job->path);
    // A start deferred for this file can now ask for the lock. The current generation is right for
    // it, because stop() would have cleared m_starting.
    if (m_starting && m_startDeferred && isEqualPaths(job->path, m_startPath)) {
        m_startDeferred = false;
        requestStartLock(m_generation);
    }
    // The hooks wait for the last job. The list is emptied before they run, so a hook that calls
    // runWhenFinalised() does not change the list being walked.
    if (!m_finalising.empty())
        return;
    for (const auto& hook : std::exchange(m_finalisedHooks, {}))
        hook();
}

void TKRecorder::runWhenFinalised(std::function<void()> fn)
{
    if (!fn)
        return;
    if (m_finalising.empty()) {
        // With nothing to wait for, the function is still queued rather than called in place, so
        // the caller returns before it runs.
        QMetaObject::invokeMethod(&m_context, std::move(fn), Qt::QueuedConnection);
        return;
    }
    m_finalisedHooks.push_back(std::move(fn));
}

// ---- Level metering ---------------------------------------------------------------------

bool TKRecorder::startLevelMetering()
{
    // A pending start counts as well, since its grant would find the capture slot in use.
    if (isRecording() || m_starting)
        return false;
    if (m_isLevelMetering)
        return true;
    CallbackState& cs = callbackStruct;
    AudioStreamDescription f;
    f.sampleRate = 44100;
    f.formatID = AudioFormatID::AAC;
    f.channelsPerFrame = 2;
    cs.mDataFormat = completeAudioStreamDescription(f);
    cs.channels = 2;
    // Levels go to the delegate set at this moment, not to one that replaces it while metering
    // runs.
    m_meterDelegate = m_delegate;
    cs.queue = makeCapture();
    AudioCapture::Config config;
    config.sampleRate = 44100;
    config.channels = 2;
    config.bufferFrames = captureBufferFrames(44100, cs.mDataFormat.framesPerPacket, kMeterBufferSeconds);
    config.deviceUID = inputDeviceUID();
    const uint64_t generation = ++m_generation;
    cs.run = true;
    // Both flags are set before start(), because a level may be queued before it returns; a failed
    // start takes them back below.
    m_isLevelMetering = true;
    QString error;
    if (!cs.queue->start(config, [this, generation](const float* pcm, int frames) {
            LevelMeterInputCallback(pcm, frames, generation);
        }, &error)) {
        cs.run = false;
        cs.queue.reset();
        m_isLevelMetering = false;
        m_meterDelegate = nullptr;
        return false;
    }
    if (!config.deviceUID.isEmpty() && cs.queue->usedFallbackDevice())
        TKLog::log("WARNING::Unable to setup input device");
    TKLog::log("RECORDER::Started level metering (Device: %@)", config.deviceUID);
    return true;
}

void TKRecorder::stopLevelMetering()
{
    if (!m_isLevelMetering || m_recording)
        return;
    CallbackState& cs = callbackStruct;
    stopCapture(cs);
    // Levels already queued carry the old number and are dropped, even if metering starts again
    // before they arrive.
    ++m_generation;
    m_isLevelMetering = false;
    m_meterDelegate = nullptr;
    TKLog::log("RECORDER::Stopped level metering");
}
