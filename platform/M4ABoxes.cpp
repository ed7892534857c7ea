/*
 * Walks MP4 boxes with a bounds-checked cursor and turns a size or count that does not fit into
 * false with a reason. readLayout reads the top-level headers from disk, loads the index box and
 * passes it to checkIndex, whose Checker descends through the containers to the sample tables.
 * checkFile opens a path, runs readLayout, and checks the index again only when a sample limit is
 * given. Failure is sticky along the way: a Reader's ok and the ok flag passed to children are
 * cleared but not set again by them, so a caller can do several steps and test once.
 */
#include "M4ABoxes.h"

#include "TKFileOps.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace M4ABoxes {

// Tests that n bytes remain without moving. Comparing n with size - at, once at is known not to
// exceed size, avoids the overflow that at + n could have: with size 10 and at 8, need(4) fails
// because 4 > 2. After one failure all later reads answer 0 and stay in place.
bool Reader::need(qint64 n)
{
    if (!ok || n < 0 || at > size || n > size - at)
        ok = false;
    return ok;
}

uint32_t Reader::u8()
{
    return need(1) ? p[at++] : 0;
}

uint32_t Reader::u32()
{
    if (!need(4))
        return 0;
    // A uchar promotes to int, where a high byte shifted by 24 would not fit; hence the casts.
    const uint32_t v = uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
    at += 4;
    return v;
}

uint64_t Reader::u64()
{
    // The high half is read in its own statement because the operands of | have no fixed order of
    // evaluation.
    const uint64_t hi = u32();
    return hi << 32 | u32();
}

void Reader::skip(qint64 n)
{
    if (need(n))
        at += n;
}

// The caller sets *ok to true and keeps [from, to) within data. On a failure the boxes read so far
// are returned, so the list means little until ok is tested.
QList<Box> children(const QByteArray& data, qint64 from, qint64 to, bool* ok)
{
    QList<Box> list;
    qint64 at = from;
    while (at + 8 <= to) {
        Reader r {reinterpret_cast<const uchar*>(data.constData()), to, at};
        Box box;
        box.offset = at;
        uint64_t size = r.u32();
        box.type = data.mid(at + 4, 4);
        r.skip(4);
        // A size of 1 announces a 64-bit size after the type, making the header 16 bytes; 0 means
        // the box runs to the end of the range.
        if (size == 1) {
            size = r.u64();
            box.header = 16;
        } else if (size == 0) {
            size = uint64_t(to - at);
        }
        // The lower bound also guarantees that the loop advances: a size below the header could
        // leave it standing still.
        if (!r.ok || size < uint64_t(box.header) || size > uint64_t(to - at)) {
            *ok = false;
            return list;
        }
        box.size = qint64(size);
        list.append(box);
        at += box.size;
    }
    // Fewer than 8 bytes are left over: a box of 16 in a range of 20 leaves 4, and the range is
    // refused.
    if (at != to)
        *ok = false;
    return list;
}

QList<Box> inside(const QByteArray& data, const Box& box, bool* ok, qint64 extra)
{
    if (box.payloadSize() < extra) {
        *ok = false;
        return {};
    }
    return children(data, box.payloadOffset() + extra, box.end(), ok);
}

// The first match, pointing into the list: it is valid only while the list lives unchanged.
const Box* find(const QList<Box>& boxes, const char* type)
{
    for (const Box& b : boxes) {
        if (b.type == type)
            return &b;
    }
    return nullptr;
}

// The reader borrows the buffer, so data must outlive it and stay unmodified; box must have been
// parsed from the same buffer.
Reader payload(const QByteArray& data, const Box& box)
{
    return Reader {reinterpret_cast<const uchar*>(data.constData()), box.end(), box.payloadOffset()};
}

int openRegular(const QByteArray& path, int flags)
{
    return TKFileOps::openRegularFile(path, flags);
}

bool readAt(int fd, char* data, qint64 size, qint64 offset)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size_t(size - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of 0 is the end of the file and sets no errno, so one is supplied for
            // callers that report it.
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

// On failure, earlier parts of the range may already have been written.
bool writeAt(int fd, const char* data, qint64 size, qint64 offset)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size_t(size - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

bool Layout::indexIsLast() const
{
    // With a file of 1000 bytes and an index of 100 at 900, a highest chunk at 850 passes and one
    // at 950 does not. A file without an index answers false.
    return !moovBytes.isEmpty() && moov.end() == fileSize && highestChunkOffset < uint64_t(moov.offset);
}

namespace {

// Entry tables: the box's entry count must be backed by its payload.
bool tableFits(const QByteArray& data, const Box& box, qint64 headBytes, qint64 entryBytes, uint32_t* count)
{
    Reader r = payload(data, box);
    // The count is the last 4 bytes of the head, so a head of 8 skips 4 first. A count of 3 with
    // entries of 8 bytes then needs 24 more bytes; spare bytes after the table are accepted.
    r.skip(headBytes - 4);
    *count = r.u32();
    return r.ok && r.need(qint64(*count) * entryBytes);
}

// Serves one index: it refers to the caller's buffer, keeps the first error and gathers the
// highest chunk offset over all tracks.
struct Checker {
    const QByteArray& moov;
    qint64 fileSize;
    int64_t maxSamples;
    QString error;
    uint64_t highestChunkOffset = 0;

    bool fail(const QString& reason)
    {
        if (error.isEmpty())
            error = reason;
        return false;
    }

    bool checkSampleTable(const Box& stbl)
    {
        bool ok = true;
        const QList<Box> tables = inside(moov, stbl, &ok);
        if (!ok)
            return fail(QStringLiteral("broken sample table"));
        uint64_t samples = 0;
        for (const Box& t : tables) {
            const QString name = QString::fromLatin1(t.type);
            uint32_t count = 0;
            if (t.type == "stts" || t.type == "ctts") {
                if (!tableFits(moov, t, 8, 8, &count))
                    return fail(QStringLiteral("%1 announces %2 entries that do not fit its box").arg(name).arg(count));
                if (t.type == "stts") {
                    Reader r = payload(moov, t);
                    r.skip(8);
                    // Each entry is a sample count and a duration, of which only the counts are
                    // added: 1000 and 1 give 1001. 64 bits hold the sum of even the largest
                    // possible table.
                    uint64_t total = 0;
                    for (uint32_t i = 0; i < count; ++i) {
                        total += r.u32();
                        r.skip(4);
                    }
                    if (maxSamples >= 0 && total > uint64_t(maxSamples))
                        return fail(QStringLiteral("stts announces %1 samples").arg(total));
                }
            } else if (t.type == "stsc") {
                if (!tableFits(moov, t, 8, 12, &count))
                    return fail(QStringLiteral("stsc announces %1 entries that do not fit its box").arg(count));
            } else if (t.type == "stss" || t.type == "stps") {
                if (!tableFits(moov, t, 8, 4, &count))
                    return fail(QStringLiteral("%1 announces %2 entries that do not fit its box").arg(name).arg(count));
            } else if (t.type == "stsz") {
                Reader r = payload(moov, t);
                r.skip(4);
                const uint32_t fixed = r.u32();
                count = r.u32();
                // A fixed size of 0 means that a table with one size per sample follows; otherwise
                // there is no table, and the total is measured against the file instead.
                if (!r.ok || (fixed == 0 && !r.need(qint64(count) * 4)))
                    return fail(QStringLiteral("stsz announces %1 entries that do not fit its box").arg(count));
                if (fixed != 0 && uint64_t(count) * fixed > uint64_t(fileSize))
                    return fail(QStringLiteral("stsz announces %1 samples of %2 bytes, more than the file holds")
                                    .arg(count).arg(fixed));
                samples = count;
            } else if (t.type == "stz2") {
                Reader r = payload(moov, t);
                r.skip(7);
                const uint32_t field = r.u8();
                count = r.u32();
                // Entries may be half a byte, so the length is rounded up: 5 entries of 4 bits are
                // (20 + 7) / 8 = 3 bytes.
                if (!r.ok || (field != 4 && field != 8 && field != 16) || !r.need((qint64(count) * field + 7) / 8))
                    return fail(QStringLiteral("stz2 announces %1 entries that do not fit its box").arg(count));
                samples = count;
            } else if (t.type == "stco" || t.type == "co64") {
                const bool wide = t.type == "co64";
                if (!tableFits(moov, t, 8, wide ? 8 : 4, &count))
                    return fail(QStringLiteral("%1 announces %2 entries that do not fit its box").arg(name).arg(count));
                Reader r = payload(moov, t);
                r.skip(8);
                for (uint32_t i = 0; i < count; ++i) {
                    const uint64_t offset = wide ? r.u64() : r.u32();
                    if (offset >= uint64_t(fileSize))
                        return fail(QStringLiteral("%1 points past the end of the file").arg(name));
                    highestChunkOffset = std::max(highestChunkOffset, offset);
                }
            } else if (t.type == "stsd") {
                // Sample descriptions are boxes of varying length, so 8 bytes, a bare header, is
                // only the least each can take.
                if (!tableFits(moov, t, 8, 8, &count))
                    return fail(QStringLiteral("stsd announces %1 entries that do not fit its box").arg(count));
            }
        }
        // The count is local to this sample table, so the limit applies to each table separately,
        // not to their sum.
        if (maxSamples >= 0 && samples > uint64_t(maxSamples))
            return fail(QStringLiteral("the index announces %1 samples").arg(samples));
        return true;
    }

    bool walk(const Box& box, int depth)
    {
        // A nested box costs only 8 bytes, so without a limit a small index could recurse until
        // the stack runs out.
        if (depth > 16)
            return fail(QStringLiteral("boxes nested too deeply"));
        bool ok = true;
        if (box.type == "stbl")
            return checkSampleTable(box);
        if (box.type == "elst") {
            Reader r = payload(moov, box);
            // The version is the top byte of the first word; it decides between 64-bit and 32-bit
            // times, hence entries of 20 or 12 bytes.
            const uint32_t version = r.u32() >> 24;
            uint32_t count = 0;
            if (!tableFits(moov, box, 8, version == 1 ? 20 : 12, &count))
                return fail(QStringLiteral("elst announces %1 entries that do not fit its box").arg(count));
            return true;
        }
        static const char* const containers[] = {"moov", "trak", "edts", "mdia", "minf", "dinf", "mvex", "udta", "ilst"};
        // Bytes to skip before the children; -1 marks a box that is not descended into and passes
        // unchecked.
        qint64 extra = -1;
        for (const char* c : containers) {
            if (box.type == c)
                extra = 0;
        }
        if (box.type == "meta")
            extra = 4;
        if (extra < 0)
            return true;
        QList<Box> kids;
        if (box.type == "udta") {
            // Some writers end the user data with a 32-bit zero: the boxes before it count.
            qint64 end = box.end();
            if (box.payloadSize() >= 4) {
                Reader r = payload(moov, box);
                r.skip(box.payloadSize() - 4);
                if (r.u32() == 0)
                    end -= 4;
            }
            kids = children(moov, box.payloadOffset(), end, &ok);
            // The last four bytes may be zero yet belong to the last box: a 12-byte box ending in
            // zeros no longer fits once 4 are cut off. The whole payload is then tried.
            if (!ok && end != box.end()) {
                ok = true;
                kids = children(moov, box.payloadOffset(), box.end(), &ok);
            }
        } else {
            kids = inside(moov, box, &ok, extra);
            if (!ok && box.type == "meta") { // the QuickTime form, without version and flags
                ok = true;
                kids = inside(moov, box, &ok, 0);
            }
        }
        if (!ok)
            return fail(QStringLiteral("broken %1 box").arg(QString::fromLatin1(box.type)));
        for (const Box& kid : kids) {
            if (!walk(kid, depth + 1))
                return false;
        }
        return true;
    }
};

} // namespace

// Box offsets here count from the start of the buffer, while chunk offsets count from the start of
// the file. highestChunkOffset is written only on success.
bool checkIndex(const QByteArray& moov, qint64 fileSize, QString* error, int64_t maxSamples,
                uint64_t* highestChunkOffset)
{
    bool ok = true;
    const QList<Box> top = children(moov, 0, moov.size(), &ok);
    if (!ok || top.size() != 1 || top.first().type != "moov") {
        if (error)
            *error = QStringLiteral("broken index box");
        return false;
    }
    Checker checker {moov, fileSize, maxSamples, QString()};
    if (!checker.walk(top.first(), 0)) {
        if (error)
            *error = checker.error;
        return false;
    }
    if (highestChunkOffset)
        *highestChunkOffset = checker.highestChunkOffset;
    return true;
}

// A file without an index succeeds with moovBytes empty. On failure the layout may be partly
// filled, but moovBytes stays empty, as it is set only after the check.
bool readLayout(int fd, Layout* layout, QString* error)
{
    auto fail = [error](const QString& reason) {
        if (error)
            *error = reason;
        return false;
    };
    *layout = Layout();
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(QStringLiteral("not a regular file"));
    const qint64 fileSize = st.st_size;
    layout->fileSize = fileSize;
    // The top-level boxes, from their headers alone (the audio is not read).
    qint64 at = 0;
    bool haveMoov = false;
    while (at + 8 <= fileSize) {
        uchar head[16];
        const ssize_t got = ::pread(fd, head, sizeof head, at);
        if (got < 8)
            return fail(QStringLiteral("unreadable box at %1").arg(at));
        // The range is what was really read: near the end of the file a 64-bit size may be cut
        // off, and the read then clears ok.
        Reader r {head, got, 0};
        Box box;
        box.offset = at;
        uint64_t size = r.u32();
        box.type = QByteArray(reinterpret_cast<const char*>(head) + 4, 4);
        r.skip(4);
        if (size == 1) {
            size = r.u64();
            box.header = 16;
        } else if (size == 0) {
            size = uint64_t(fileSize - at);
        }
        if (!r.ok || size < uint64_t(box.header) || size > uint64_t(fileSize - at))
            return fail(QStringLiteral("box \"%1\" at %2 does not fit the file").arg(QString::fromLatin1(box.type)).arg(at));
        box.size = qint64(size);
        if (at == 0)
            layout->first = box;
        if (box.type == "moov") {
            if (haveMoov)
                return fail(QStringLiteral("more than one index box"));
            haveMoov = true;
            layout->moov = box;
        }
        at += box.size;
    }
    if (!haveMoov)
        return true;
    // Tested before the buffer is allocated, since the size comes from the file.
    if (layout->moov.size > kMaxIndexSize)
        return fail(QStringLiteral("index box of %1 bytes").arg(layout->moov.size));
    QByteArray moov(layout->moov.size, Qt::Uninitialized);
    if (!readAt(fd, moov.data(), moov.size(), layout->moov.offset))
        return fail(QStringLiteral("unreadable index box"));
    if (!checkIndex(moov, fileSize, error, -1, &layout->highestChunkOffset))
        return false;
    layout->moovBytes = moov;
    return true;
}

bool checkFile(const QString& path, QString* error, int64_t maxSamples)
{
    const int fd = openRegular(QFile::encodeName(path), O_RDONLY);
    if (fd < 0) {
        if (error)
            *error = errno == EINVAL ? QStringLiteral("not a regular file") : QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    Layout layout;
    bool ok = readLayout(fd, &layout, error);
    ::close(fd);
    // readLayout checks without a sample limit, so a limit needs this second pass, over the bytes
    // already in memory.
    if (ok && maxSamples >= 0 && !layout.moovBytes.isEmpty())
        ok = checkIndex(layout.moovBytes, layout.fileSize, error, maxSamples);
    return ok;
}

} // namespace M4ABoxes
