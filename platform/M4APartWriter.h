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
    bool read(const QString& path);

    int64_t sampleCount() const { return int64_t(m_sizes.size()); }
    uint32_t timescale() const { return m_timescale; }
    // The media time at which the source's presentation starts (its priming), in the
    // media's timescale.
    int64_t mediaTime() const { return m_mediaTime; }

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
