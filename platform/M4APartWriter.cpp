/*
 * Cuts a run of samples out of a single-track MP4 audio recording and writes it as a complete M4A
 * file of its own, without decoding anything. read() must succeed first: it expands the source's
 * index into one size, one duration and one file offset for each sample, and keeps the sample
 * description, the timescale and the priming of the edit list. The queries and writePart() work
 * from that state, and they refuse or answer 0 when it is empty. writePart() opens the source
 * again by its path, so the file must still hold the same bytes at the recorded offsets. A part is
 * laid out as ftyp, mdat, then moov, so its index is the last box.
 */
#include "M4APartWriter.h"

#include "M4ABoxes.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using M4ABoxes::Box;
using M4ABoxes::Reader;
using M4ABoxes::find;
using M4ABoxes::inside;
using M4ABoxes::payload;

// MP4 fields are big-endian, so the bytes are made by shifts whatever the host's order: 0x200 is
// appended as 00 00 02 00.
void put32(QByteArray& b, uint32_t v)
{
    const char c[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    b.append(c, 4);
}
void put16(QByteArray& b, uint16_t v)
{
    const char c[2] = {char(v >> 8), char(v)};
    b.append(c, 2);
}
void put64(QByteArray& b, uint64_t v)
{
    put32(b, uint32_t(v >> 32));
    put32(b, uint32_t(v));
}

// The size field counts its own 8 header bytes, so an empty body gives a box of size 8. The type
// must be four characters, and the whole must fit in 32 bits; the mdat header, which may need
// more, is put together by hand in writePart().
QByteArray box(const char* type, const QByteArray& body)
{
    QByteArray b;
    put32(b, uint32_t(8 + body.size()));
    b.append(type, 4);
    b.append(body);
    return b;
}

// The version takes the top byte and the flags the low 24 bits of one word, so version 0 with
// flags 3 gives 00 00 00 03.
QByteArray fullBox(const char* type, uint8_t version, uint32_t flags, const QByteArray& body)
{
    QByteArray head;
    put32(head, (uint32_t(version) << 24) | (flags & 0xffffff));
    return box(type, head + body);
}

// The identity matrix. The first two columns are 16.16 fixed point, where 0x00010000 is 1.0, and
// the third is 2.30, where 0x40000000 is 1.0.
QByteArray matrix()
{
    QByteArray b;
    for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
        put32(b, v);
    return b;
}

// A write may take only a part of the bytes, so the loop goes on from what was taken. A return of
// 0 counts as a failure, as retrying it could loop forever.
bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Copies `length` bytes from `in` at `offset` to the end of `out`.
bool copyRange(int in, uint64_t offset, uint64_t length, int out)
{
    // The kernel moves `from` itself and leaves the position of `in` alone, while `out` is written
    // at its current position, which advances.
    loff_t from = loff_t(offset);
    while (length > 0) {
        const ssize_t n = ::copy_file_range(in, &from, out, nullptr, size_t(length), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // These errors mean that the kernel or the file system cannot copy this way, not that the
        // data is bad. The plain loop takes over from the current `from` and `length`, so bytes
        // already copied are not written twice.
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
            std::vector<char> buffer(1 << 20);
            while (length > 0) {
                const ssize_t got = ::pread(in, buffer.data(), size_t(std::min<uint64_t>(length, buffer.size())), from);
                if (got < 0 && errno == EINTR)
                    continue;
                // A read of 0 bytes means the source ended before the range did, which fails the
                // copy. fromRawData wraps the buffer without copying it, which is enough as
                // writeAll is done with it before the next read.
                if (got <= 0 || !writeAll(out, QByteArray::fromRawData(buffer.data(), got)))
                    return false;
                from += got;
                length -= uint64_t(got);
            }
            return true;
        }
        if (n <= 0)
            return false;
        length -= uint64_t(n);
    }
    return true;
}

} // namespace

// Clearing the timescale and the tables is what makes duration() and writePart() refuse after a
// failed read.
bool M4ASampleTable::read(const QString& path)
{
    const bool ok = readTables(path);
    if (!ok) { // nothing half-read stays usable
        m_sizes.clear();
        m_durations.clear();
        m_offsets.clear();
        m_stsd.clear();
        m_timescale = 0;
    }
    return ok;
}

// Walks down moov, trak, mdia, minf and stbl, and gives up at the first thing it does not support.
// It may leave some members filled when it fails; read() clears them.
bool M4ASampleTable::readTables(const QString& path)
{
    m_path = path;
    m_sizes.clear();
    m_durations.clear();
    m_offsets.clear();
    // Every table is checked against its box and the file before any is expanded, and the
    // sample count is bounded, so that a crafted or sparse file cannot make this allocate
    // without bound.
    const int fd = M4ABoxes::openRegular(QFile::encodeName(path), O_RDONLY);
    if (fd < 0)
        return false;
    M4ABoxes::Layout layout;
    const bool readable = M4ABoxes::readLayout(fd, &layout, nullptr);
    ::close(fd);
    if (!readable || layout.moovBytes.isEmpty()
        || !M4ABoxes::checkIndex(layout.moovBytes, layout.fileSize, nullptr, kMaxSamples))
        return false;
    const qint64 fileSize = layout.fileSize;
    const QByteArray& moov = layout.moovBytes;

    bool ok = true;
    const QList<Box> top = M4ABoxes::children(moov, 0, moov.size(), &ok);
    if (!ok || top.size() != 1)
        return false;
    const QList<Box> moovKids = inside(moov, top.first(), &ok);
    int traks = 0;
    const Box* trak = nullptr;
    // `trak` points into moovKids, so that list must stay alive and unchanged while the pointer is
    // used.
    for (const Box& b : moovKids)
        if (b.type == "trak") {
            ++traks;
            trak = &b;
        }
    // Exactly one track is accepted. An mvex box announces a fragmented file, whose samples are
    // described outside these tables.
    if (!ok || traks != 1 || find(moovKids, "mvex"))
        return false;
    const QList<Box> trakKids = inside(moov, *trak, &ok);
    const Box* mdia = find(trakKids, "mdia");
    if (!ok || !mdia)
        return false;
    // The priming the source's edit list hides (one edit starting at a media time).
    m_mediaTime = 0;
    if (const Box* edts = find(trakKids, "edts")) {
        const QList<Box> edtsKids = inside(moov, *edts, &ok);
        const Box* elst = find(edtsKids, "elst");
        if (!ok || !elst)
            return false;
        Reader r = payload(moov, *elst);
        const uint32_t version = r.u32() >> 24;
        const uint32_t entries = r.u32();
        if (entries != 1)
            return false;
        // Version 1 stores the edit's duration and media time in 64 bits, version 0 in 32. The
        // signed casts matter: an empty edit has media time -1, which the check below refuses.
        if (version == 1) {
            r.u64();
            m_mediaTime = int64_t(r.u64());
        } else {
            r.u32();
            m_mediaTime = int32_t(r.u32());
        }
        if (!r.ok || m_mediaTime < 0)
            return false;
    }
    const QList<Box> mdiaKids = inside(moov, *mdia, &ok);
    const Box* mdhd = find(mdiaKids, "mdhd");
    const Box* hdlr = find(mdiaKids, "hdlr");
    const Box* minf = find(mdiaKids, "minf");
    if (!ok || !mdhd || !hdlr || !minf)
        return false;
    {
        Reader r = payload(moov, *hdlr);
        r.skip(8);
        if (r.u32() != 0x736f756e) // 'soun'
            return false;
        Reader m = payload(moov, *mdhd);
        const uint32_t version = m.u32() >> 24;
        // Skips the creation and modification times, two fields of 8 bytes in version 1 and of 4
        // in version 0.
        m.skip(version == 1 ? 16 : 8);
        m_timescale = m.u32();
        if (!m.ok || !r.ok || m_timescale == 0)
            return false;
    }
    const QList<Box> minfKids = inside(moov, *minf, &ok);
    const Box* stbl = find(minfKids, "stbl");
    if (!ok || !stbl)
        return false;
    const QList<Box> stblKids = inside(moov, *stbl, &ok);
    const Box* stsd = find(stblKids, "stsd");
    const Box* stts = find(stblKids, "stts");
    const Box* stsc = find(stblKids, "stsc");
    const Box* stsz = find(stblKids, "stsz");
    const Box* stco = find(stblKids, "stco");
    const Box* co64 = find(stblKids, "co64");
    if (!ok || !stsd || !stts || !stsc || !stsz || (!stco && !co64))
        return false;
    // Kept as a whole box, because writePart() puts it into the new index unchanged.
    m_stsd = moov.mid(stsd->offset, stsd->size);
    {
        Reader r = payload(moov, *stsd);
        r.u32();
        // A single description is required: the description index in stsc is skipped further down,
        // and writePart() assigns description 1 to its samples.
        if (r.u32() != 1 || !r.ok)
            return false;
        r.u32();
        if (r.u32() != 0x6d703461) // 'mp4a'
            return false;
    }

    // Sample sizes.
    Reader sz = payload(moov, *stsz);
    sz.u32();
    const uint32_t fixedSize = sz.u32();
    const uint32_t count = sz.u32();
    // A fixed size of 0 means that a table with one size for each sample follows, which must fit
    // in the box. Otherwise there is no table to limit the count, so the total is held against the
    // file size, multiplied in 64 bits.
    if (!sz.ok || (fixedSize == 0 && !sz.need(qsizetype(count) * 4))
        || (fixedSize != 0 && uint64_t(count) * fixedSize > uint64_t(fileSize)))
        return false;
    m_sizes.resize(count);
    for (uint32_t i = 0; i < count; ++i)
        m_sizes[i] = fixedSize ? fixedSize : sz.u32();

    // Durations.
    Reader ts = payload(moov, *stts);
    ts.u32();
    const uint32_t runs = ts.u32();
    if (!ts.ok || !ts.need(qsizetype(runs) * 8))
        return false;
    m_durations.reserve(count);
    // The durations are run-length coded: runs (3, 1024) and (1, 500) expand to 1024, 1024, 1024,
    // 500. Runs beyond the sample count are cut off, and too few durations are refused below.
    for (uint32_t i = 0; i < runs && m_durations.size() < count; ++i) {
        const uint32_t n = ts.u32();
        const uint32_t d = ts.u32();
        for (uint32_t k = 0; k < n && m_durations.size() < count; ++k)
            m_durations.push_back(d);
    }
    if (m_durations.size() != count)
        return false;

    // Chunk offsets and the samples of each chunk.
    const Box* co = stco ? stco : co64;
    Reader cr = payload(moov, *co);
    cr.u32();
    const uint32_t chunks = cr.u32();
    if (!cr.ok || !cr.need(qsizetype(chunks) * (stco ? 4 : 8)))
        return false;
    std::vector<uint64_t> chunkOffsets(chunks);
    for (uint32_t i = 0; i < chunks; ++i)
        chunkOffsets[i] = stco ? cr.u32() : cr.u64();
    Reader sc = payload(moov, *stsc);
    sc.u32();
    const uint32_t entries = sc.u32();
    if (!sc.ok || !sc.need(qsizetype(entries) * 12))
        return false;
    std::vector<std::pair<uint32_t, uint32_t>> table; // first chunk (1-based), samples per chunk
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t first = sc.u32();
        const uint32_t perChunk = sc.u32();
        sc.u32();
        // Chunk numbers start at 1 and must rise strictly: a 0 would index before the start of
        // chunkOffsets, and the end of each run is computed from the start of the next.
        if (first == 0 || (!table.empty() && first <= table.back().first))
            return false;
        table.emplace_back(first, perChunk);
    }
    m_offsets.reserve(count);
    // Each entry holds until the next one's first chunk, the last one until the end. With 5
    // chunks, entries (1, 4) and (3, 2) give chunks 1 and 2 four samples each and chunks 3 to 5
    // two each, 14 in all.
    for (size_t e = 0; e < table.size(); ++e) {
        const uint32_t lastChunk = e + 1 < table.size() ? table[e + 1].first - 1 : chunks;
        for (uint32_t c = table[e].first; c <= lastChunk && c <= chunks; ++c) {
            uint64_t offset = chunkOffsets[c - 1];
            for (uint32_t k = 0; k < table[e].second && m_offsets.size() < count; ++k) {
                const uint32_t size = m_sizes[m_offsets.size()];
                if (offset + size > uint64_t(fileSize))
                    return false;
                m_offsets.push_back(offset);
                // Samples lie back to back in a chunk: a chunk at 1000 with sizes 300 and 200
                // gives the offsets 1000 and 1300.
                offset += size;
            }
        }
    }
    return m_offsets.size() == count;
}

bool M4ASampleTable::isAAC() const
{
    // The decoder configuration inside the sample description's esds box: an ES descriptor
    // (tag 3) holding a decoder configuration descriptor (tag 4) whose first byte is the
    // object type.
    const qsizetype esds = m_stsd.indexOf("esds");
    if (esds < 4)
        return false;
    // Starts past the four letters of the type and the four bytes of version and flags.
    Reader r {reinterpret_cast<const uchar*>(m_stsd.constData()), m_stsd.size(), esds + 8};
    auto descriptor = [&r](uint32_t tag) {
        if (r.u8() != tag)
            return false;
        // Steps over the descriptor's length, which takes one to four bytes; a set high bit says
        // that another follows. The value itself is not needed.
        for (int i = 0; i < 4 && (r.u8() & 0x80); ++i) {
        }
        return r.ok;
    };
    if (!descriptor(3))
        return false;
    r.skip(2);
    // The flags tell which optional fields come before the next descriptor: a 2-byte stream
    // reference, a URL led by its length byte, and a 2-byte clock reference.
    const uint32_t flags = r.u8();
    if (flags & 0x80)
        r.skip(2);
    if (flags & 0x40)
        r.skip(r.u8());
    if (flags & 0x20)
        r.skip(2);
    if (!descriptor(4))
        return false;
    const uint32_t objectType = r.u8();
    // 0x40 is MPEG-4 audio, and 0x66 to 0x68 are the MPEG-2 AAC profiles.
    return r.ok && (objectType == 0x40 || (objectType >= 0x66 && objectType <= 0x68));
}

// Answers the most frequent duration, so a shorter last sample does not change it. The map is
// walked upwards and only a higher count wins, so a tie goes to the smaller duration; without
// samples the answer is 0.
uint32_t M4ASampleTable::sampleDuration() const
{
    std::map<uint32_t, size_t> counts;
    for (uint32_t d : m_durations)
        ++counts[d];
    uint32_t common = 0;
    size_t most = 0;
    for (const auto& [d, n] : counts) {
        if (n > most) {
            common = d;
            most = n;
        }
    }
    return common;
}

// Seconds that a part of these samples plays, less the priming that writePart() hides at its
// start. At timescale 48000 with a media time of 2112, 100 samples of 1024 give (102400 - 2112) /
// 48000, about 2.09 s. An invalid range gives 0.
double M4ASampleTable::duration(int64_t first, int64_t count) const
{
    if (first < 0 || count <= 0 || first > sampleCount() || count > sampleCount() - first || m_timescale == 0
        || m_durations.size() != m_sizes.size())
        return 0;
    uint64_t media = 0;
    for (int64_t i = first; i < first + count; ++i)
        media += m_durations[size_t(i)];
    const uint64_t shown = media > uint64_t(m_mediaTime) ? media - uint64_t(m_mediaTime) : 0;
    return double(shown) / double(m_timescale);
}

// Replaces whatever file is at the destination. The old name is unlinked first, so other hard
// links to that file keep their content. The destination must not be the source itself, which is
// opened only after the unlink.
bool M4ASampleTable::writePart(int64_t first, int64_t count, const QString& destination) const
{
    if (first < 0 || count < 0 || first > sampleCount() || count > sampleCount() - first || m_timescale == 0
        || m_durations.size() != m_sizes.size() || m_offsets.size() != m_sizes.size() || m_stsd.isEmpty())
        return false;
    const QByteArray name = QFile::encodeName(destination);
    ::unlink(name.constData());
    const int out = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return false;
    bool ok = writePart(first, count, out);
    // A write error may show up only at the close, so its result counts; a failed part is removed.
    ok = (::close(out) == 0) && ok;
    if (!ok)
        ::unlink(name.constData());
    return ok;
}

// `out` must be a seekable descriptor at position 0, because the chunk offset written into the
// index is counted from the start of the file. The descriptor stays open, and after a failure what
// was written so far is left for the caller to discard.
bool M4ASampleTable::writePart(int64_t first, int64_t count, int out) const
{
    if (first < 0 || count < 0 || first > sampleCount() || count > sampleCount() - first || m_timescale == 0
        || m_durations.size() != m_sizes.size() || m_offsets.size() != m_sizes.size() || m_stsd.isEmpty()
        || out < 0 || ::lseek(out, 0, SEEK_CUR) != 0)
        return false;
    const int in = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // From here on a failure only clears `ok`, so that control still reaches the close of `in`.
    bool ok = true;
    uint64_t dataBytes = 0;
    for (int64_t i = first; i < first + count; ++i)
        dataBytes += m_sizes[size_t(i)];

    QByteArray ftyp;
    ftyp.append("M4A ");
    put32(ftyp, 0x200);
    ftyp.append("M4A isomiso2");
    QByteArray head = box("ftyp", ftyp);
    // mdat, with a 64-bit size in case it is needed
    put32(head, 1);
    head.append("mdat");
    // The size 1 above says that the real size follows the type in 64 bits. It includes these 16
    // header bytes: 1000 bytes of samples give 1016.
    put64(head, 16 + dataBytes);
    ok = writeAll(out, head);
    // ftyp takes 28 bytes and the mdat header 16, so the samples start at 44.
    const uint64_t dataStart = uint64_t(head.size());

    // The samples, in runs of adjacent bytes.
    for (int64_t i = first; ok && i < first + count;) {
        const uint64_t runStart = m_offsets[size_t(i)];
        uint64_t runEnd = runStart + m_sizes[size_t(i)];
        int64_t j = i + 1;
        // Samples of 300 bytes at 1000 and 200 bytes at 1300 go out as one copy of 500 bytes; a
        // next sample at 5000 starts a new run.
        while (j < first + count && m_offsets[size_t(j)] == runEnd)
            runEnd += m_sizes[size_t(j++)];
        ok = copyRange(in, runStart, runEnd - runStart, out);
        i = j;
    }

    // The index.
    uint64_t mediaDuration = 0;
    QByteArray sttsBody;
    {
        QByteArray runs;
        uint32_t entries = 0;
        // Folds equal neighbouring durations back into runs, the reverse of what readTables()
        // does, and sums the media duration on the way.
        for (int64_t i = first; i < first + count;) {
            const uint32_t d = m_durations[size_t(i)];
            int64_t j = i;
            while (j < first + count && m_durations[size_t(j)] == d)
                ++j;
            put32(runs, uint32_t(j - i));
            put32(runs, d);
            mediaDuration += uint64_t(j - i) * d;
            ++entries;
            i = j;
        }
        put32(sttsBody, entries);
        sttsBody.append(runs);
    }
    // The part hides the source's priming at its own start, whatever `first` is. A part no longer
    // than that shows 0.
    const uint64_t shown = mediaDuration > uint64_t(m_mediaTime) ? mediaDuration - uint64_t(m_mediaTime) : 0;
    QByteArray stscBody, stszBody, stcoBody;
    // The samples were written without gaps, so one chunk holds them all: first chunk 1, `count`
    // samples, description 1. An empty part gets tables with no entries.
    if (count > 0) {
        put32(stscBody, 1);
        put32(stscBody, 1);
        put32(stscBody, uint32_t(count));
        put32(stscBody, 1);
        // Decided by the end of the data, not by its start, so co64 is used once the samples reach
        // past 32 bits.
        const bool wide = dataStart + dataBytes > 0xffffffffull;
        put32(stcoBody, 1);
        if (wide)
            put64(stcoBody, dataStart);
        else
            put32(stcoBody, uint32_t(dataStart));
        stcoBody = fullBox(wide ? "co64" : "stco", 0, 0, stcoBody);
    } else {
        put32(stscBody, 0);
        put32(stcoBody, 0);
        stcoBody = fullBox("stco", 0, 0, stcoBody);
    }
    // A fixed size of 0 announces the table of single sizes that follows.
    put32(stszBody, 0);
    put32(stszBody, uint32_t(count));
    for (int64_t i = first; i < first + count; ++i)
        put32(stszBody, m_sizes[size_t(i)]);

    const QByteArray stbl = box("stbl", m_stsd + fullBox("stts", 0, 0, sttsBody) + fullBox("stsc", 0, 0, stscBody)
                                            + fullBox("stsz", 0, 0, stszBody) + stcoBody);
    QByteArray smhd;
    put32(smhd, 0);
    QByteArray dref;
    put32(dref, 1);
    // Flag 1 says that the media is in this same file, so the entry needs no address.
    dref.append(fullBox("url ", 0, 1, QByteArray()));
    const QByteArray minf = box("minf", fullBox("smhd", 0, 0, smhd) + box("dinf", fullBox("dref", 0, 0, dref)) + stbl);
    QByteArray mdhd;
    put32(mdhd, 0);
    put32(mdhd, 0);
    put32(mdhd, m_timescale);
    // Clamped, since a longer duration would wrap around in the 32-bit field.
    put32(mdhd, uint32_t(std::min<uint64_t>(mediaDuration, 0xffffffffu)));
    // Three letters of 5 bits each, counted from a = 1: 21, 14 and 4 pack to 0x55c4.
    put16(mdhd, 0x55c4); // "und"
    put16(mdhd, 0);
    QByteArray hdlr;
    put32(hdlr, 0);
    hdlr.append("soun");
    put32(hdlr, 0);
    put32(hdlr, 0);
    put32(hdlr, 0);
    // The length 13 takes in the terminating zero byte after the 12 letters.
    hdlr.append("SoundHandler", 13);
    const QByteArray mdia = box("mdia", fullBox("mdhd", 0, 0, mdhd) + fullBox("hdlr", 0, 0, hdlr) + minf);
    // Movie timescale = media timescale.
    QByteArray tkhd;
    put32(tkhd, 0);
    put32(tkhd, 0);
    put32(tkhd, 1); // track ID
    put32(tkhd, 0);
    // Track, edit and movie durations are counted in the movie's timescale. As it equals the
    // media's, `shown` is used without conversion.
    put32(tkhd, uint32_t(std::min<uint64_t>(shown, 0xffffffffu)));
    put64(tkhd, 0);
    put16(tkhd, 0); // layer
    put16(tkhd, 1); // alternate group
    // Volume 1.0 in 8.8 fixed point.
    put16(tkhd, 0x0100);
    put16(tkhd, 0);
    tkhd.append(matrix());
    put32(tkhd, 0);
    put32(tkhd, 0);
    // Flags 3 mark the track as enabled and used in the movie.
    QByteArray trak = fullBox("tkhd", 0, 3, tkhd);
    if (count > 0) {
        QByteArray elst;
        // One edit that starts playback at the media time, at rate 1.0 in 16.16. This is the form
        // that readTables() accepts, so a part can be read and cut again.
        put32(elst, 1);
        put32(elst, uint32_t(std::min<uint64_t>(shown, 0xffffffffu)));
        put32(elst, uint32_t(m_mediaTime));
        put32(elst, 0x00010000);
        trak += box("edts", fullBox("elst", 0, 0, elst));
    }
    trak = box("trak", trak + mdia);
    QByteArray mvhd;
    put32(mvhd, 0);
    put32(mvhd, 0);
    put32(mvhd, m_timescale);
    put32(mvhd, uint32_t(std::min<uint64_t>(shown, 0xffffffffu)));
    put32(mvhd, 0x00010000);
    put16(mvhd, 0x0100);
    mvhd.append(QByteArray(10, '\0'));
    mvhd.append(matrix());
    mvhd.append(QByteArray(24, '\0'));
    put32(mvhd, 2); // next track ID
    const QByteArray moov = box("moov", fullBox("mvhd", 0, 0, mvhd) + trak);
    // Hand the samples to the disk now (without waiting), so that a flush of the part later
    // finds most of it written. The pages of the index are left alone: the caller may still
    // add items to it, and a page being written out cannot be changed until it is written.
    const uint64_t indexAt = dataStart + dataBytes;
    // Rounded down to whole 4096-byte pages: an index at 10000 gives 8192, so the page shared by
    // the last samples and the index is left out. The result is ignored, as this only starts the
    // writing early and a later flush is still needed.
    if (ok && indexAt >= 4096)
        ::sync_file_range(out, 0, off64_t(indexAt & ~uint64_t(4095)), SYNC_FILE_RANGE_WRITE);
    ok = ok && writeAll(out, moov);
    ::close(in);
    return ok;
}
