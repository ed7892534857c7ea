#pragma once
// Fast copies of a run of AAC samples of a plain M4A file into a new M4A file: the sample
// bytes are copied by the kernel (a reflink or an in-kernel copy where the file system
// allows it) and a new index is written after them. The new file carries the source's own
// sample description (codec configuration), the samples' sizes and durations, and an edit
// list that hides the encoder priming at its start as the source's does.
//
// Only plain files with one audio track and a complete index are read; anything else
// (fragmented files, several tracks, broken tables) makes read() answer false, and the
// caller copies packet by packet instead. Every table is checked against the file's size:
// the file may come from outside.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

class M4ASampleTable {
public:
    // The most samples a source may hold (about 100 hours of AAC at 44.1 kHz): more makes
    // read() answer false.
    static constexpr int64_t kMaxSamples = int64_t(1) << 24;

    bool read(const QString& path);

    int64_t sampleCount() const { return int64_t(m_sizes.size()); }
    // Whether the samples are AAC (the sample description's decoder configuration says
    // MPEG-4 or MPEG-2 AAC).
    bool isAAC() const;
    // The duration most samples have, in the media's timescale (0 without samples).
    uint32_t sampleDuration() const;
    uint32_t timescale() const { return m_timescale; }
    // The media time at which the source's presentation starts (its priming), in the
    // media's timescale.
    int64_t mediaTime() const { return m_mediaTime; }

    // The presented length in seconds of a part made of samples [first, first + count): its
    // samples' durations less the priming its edit list hides; 0 for no samples.
    double duration(int64_t first, int64_t count) const;

    // Writes samples [first, first + count) of the source into a new file at `destination`
    // (replaced). count may be 0 (a file whose audio track holds no sample).
    bool writePart(int64_t first, int64_t count, const QString& destination) const;
    // The same into `out`, an empty file open for writing at its start (left open; the
    // caller flushes and closes it).
    bool writePart(int64_t first, int64_t count, int out) const;

private:
    bool readTables(const QString& path);

    QString m_path;
    uint32_t m_timescale = 0;
    int64_t m_mediaTime = 0;
    QByteArray m_stsd; // the whole sample description box
    std::vector<uint32_t> m_sizes;
    std::vector<uint32_t> m_durations;
    std::vector<uint64_t> m_offsets;
};
