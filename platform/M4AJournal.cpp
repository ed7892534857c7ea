#include "M4AJournal.h"

#include "M4ABoxes.h"
#include "TKFileOps.h"
#include "TKLog.h"
#include "TKParallel.h"

#include <QCryptographicHash>
#include <QFile>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace M4AJournal {

namespace {

const char kSuffix[] = ".journal";
// Version 2 records the new bytes' length and checksum, and is checked by a CRC-32 (torn
// writes are what it must catch; a SHA-256 of an hour's index costs milliseconds). A version 1
// journal (checked by a SHA-256, without the new bytes' check) is always rolled back.
const char kMagic[8] = {'M', 'U', 'R', 'M', 'J', 'R', 'N', '2'};
const char kMagicV1[8] = {'M', 'U', 'R', 'M', 'J', 'R', 'N', '1'};
// A batch journal: a count, then as many entries as a version 2 journal holds one, then the
// CRC-32 of it all.
const char kMagicBatch[8] = {'M', 'U', 'R', 'M', 'J', 'R', 'B', '1'};
const char kBatchName[] = ".murmelo-batch.journal";
constexpr qint64 kCheckSize = 4;    // CRC-32
constexpr qint64 kCheckSizeV1 = 32; // SHA-256
// The kept bytes are an index box (at most M4ABoxes::kMaxIndexSize); the name a file name.
constexpr qint64 kMaxJournalSize = M4ABoxes::kMaxIndexSize + 4096;
constexpr qint64 kMaxBatchJournalSize = kMaxBatchBytes + (qint64(1) << 20) * 4;

QByteArray crc32Of(QByteArrayView bytes)
{
    const uLong crc = ::crc32_z(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), size_t(bytes.size()));
    QByteArray out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char(crc >> shift));
    return out;
}

// The journals of the saves running now, by device and inode: a recovery never rolls one
// back under its save. Creation and registration, and a recovery's check and work, happen
// under the mutex.
std::mutex g_activeMutex;
std::set<std::pair<dev_t, ino_t>> g_active;
// The recordings of the batches running now, by device and inode.
std::set<std::pair<dev_t, ino_t>> g_activeRecordings;

QByteArray nameOf(const QByteArray& path)
{
    const int slash = path.lastIndexOf('/');
    return slash >= 0 ? path.mid(slash + 1) : path;
}

void put64(QByteArray& b, uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        b.append(char(v >> shift));
}

uint64_t get64(const QByteArray& b, qint64 at)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | uchar(b.at(at + i));
    return v;
}

// What a journal keeps of a recording's old bytes: the pieces that the new bytes do not
// repeat (where the two differ, and all that lies beyond the new bytes' end), each at its
// offset from the start of the old bytes. The rest is the same before and after the save,
// whatever part of the new bytes reached the disk. An index's items are usually its last
// box, so a save keeps a few bytes of a size field and the old items.
std::vector<Piece> piecesOf(const QByteArray& oldTail, const QByteArray& newTail)
{
    // Pieces closer than this are kept as one.
    constexpr qint64 kJoin = 64;
    std::vector<Piece> pieces;
    const qint64 common = std::min(oldTail.size(), newTail.size());
    const char* o = oldTail.constData();
    const char* n = newTail.constData();
    qint64 i = 0;
    while (i < common) {
        // Equal runs are skipped a block at a time.
        constexpr qint64 kBlock = 64;
        while (i + kBlock <= common && std::memcmp(o + i, n + i, kBlock) == 0)
            i += kBlock;
        if (i >= common)
            break;
        if (o[i] == n[i]) {
            ++i;
            continue;
        }
        qint64 end = i + 1;
        for (qint64 same = 0; end < common && same < kJoin; ++end)
            same = o[end] == n[end] ? same + 1 : 0;
        while (end > i + 1 && end <= common && o[end - 1] == n[end - 1])
            --end;
        if (!pieces.empty() && i - (pieces.back().at + pieces.back().bytes.size()) < kJoin)
            pieces.back().bytes = oldTail.mid(pieces.back().at, end - pieces.back().at);
        else
            pieces.push_back({i, oldTail.mid(i, end - i)});
        i = end;
    }
    if (oldTail.size() > common) {
        if (!pieces.empty() && common - (pieces.back().at + pieces.back().bytes.size()) < kJoin)
            pieces.back().bytes = oldTail.mid(pieces.back().at);
        else
            pieces.push_back({common, oldTail.mid(common)});
    }
    return pieces;
}

// One recording's part of a journal: its device, inode, size, the offset of the old bytes,
// its name, the length and CRC-32 of the new bytes, and the kept pieces of the old bytes
// (count, then offset, length and bytes of each).
QByteArray entryBytes(const struct stat& st, qint64 offset, const QByteArray& name, const QByteArray& newTail,
                      const std::vector<Piece>& pieces)
{
    QByteArray bytes;
    put64(bytes, uint64_t(st.st_dev));
    put64(bytes, uint64_t(st.st_ino));
    put64(bytes, uint64_t(st.st_size));
    put64(bytes, uint64_t(offset));
    put64(bytes, uint64_t(name.size()));
    put64(bytes, uint64_t(newTail.size()));
    put64(bytes, uint64_t(pieces.size()));
    bytes += name;
    bytes += crc32Of(newTail);
    for (const Piece& p : pieces) {
        put64(bytes, uint64_t(p.at));
        put64(bytes, uint64_t(p.bytes.size()));
        bytes += p.bytes;
    }
    return bytes;
}

struct Entry {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t oldSize = 0;
    uint64_t offset = 0;
    uint64_t newSize = 0;
    bool hasNew = false; // version 1 journals do not know the new bytes
    QByteArray name;
    QByteArray newCheck;
    std::vector<Piece> pieces;
};

// Reads the entry at `pos` (moved past it), within `end`. A version 1 entry keeps all the
// old bytes as one piece. False when it does not fit or names no file of the journal's
// folder.
bool parseEntry(const QByteArray& bytes, qint64& pos, qint64 end, bool v2, Entry& e)
{
    const qint64 head = v2 ? 7 * 8 : 5 * 8;
    if (end - pos < head)
        return false;
    e.dev = get64(bytes, pos);
    e.ino = get64(bytes, pos + 8);
    e.oldSize = get64(bytes, pos + 16);
    e.offset = get64(bytes, pos + 24);
    const uint64_t nameSize = get64(bytes, pos + 32);
    e.hasNew = v2;
    e.newSize = v2 ? get64(bytes, pos + 40) : 0;
    const uint64_t count = v2 ? get64(bytes, pos + 48) : 1;
    pos += head;
    const qint64 newCheckSize = v2 ? kCheckSize : 0;
    if (nameSize == 0 || nameSize > 255 || e.offset > e.oldSize || e.oldSize - e.offset > uint64_t(M4ABoxes::kMaxIndexSize)
        || e.newSize > uint64_t(M4ABoxes::kMaxIndexSize) || count > uint64_t(end - pos))
        return false;
    const qint64 oldLength = qint64(e.oldSize - e.offset);
    if (end - pos < qint64(nameSize) + newCheckSize)
        return false;
    e.name = bytes.mid(pos, qsizetype(nameSize));
    e.newCheck = bytes.mid(pos + qint64(nameSize), qsizetype(newCheckSize));
    pos += qint64(nameSize) + newCheckSize;
    if (!v2) {
        if (end - pos < oldLength)
            return false;
        e.pieces.push_back({0, bytes.mid(pos, qsizetype(oldLength))});
        pos += oldLength;
    } else {
        for (uint64_t k = 0; k < count; ++k) {
            if (end - pos < 16)
                return false;
            const uint64_t at = get64(bytes, pos);
            const uint64_t size = get64(bytes, pos + 8);
            pos += 16;
            if (at > uint64_t(oldLength) || size > uint64_t(oldLength) - at || qint64(size) > end - pos)
                return false;
            e.pieces.push_back({qint64(at), bytes.mid(pos, qsizetype(size))});
            pos += qint64(size);
        }
    }
    return !e.name.contains('/') && !e.name.contains('\0') && e.name != "." && e.name != "..";
}

// Puts the kept pieces back at `offset` of `fd` and cuts the file to `oldSize`, flushed.
bool restore(int fd, const std::vector<Piece>& pieces, qint64 offset, qint64 oldSize)
{
    for (const Piece& p : pieces) {
        if (!M4ABoxes::writeAt(fd, p.bytes.constData(), p.bytes.size(), offset + p.at))
            return false;
    }
    return ::ftruncate(fd, oldSize) == 0 && ::fdatasync(fd) == 0;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Writes the first `size` bytes of a new journal into `out` (open at `path`), flushed with its
// folder when `flush`, and closes it. A write cut short fails as on a full disk. On failure
// the file is removed, `path` cleared and `error` set.
bool writeJournalFile(int out, const QByteArray& bytes, qint64 size, bool flush, QByteArray& path, int& error)
{
    bool ok = M4ABoxes::writeAt(out, bytes.constData(), size, 0);
    if (ok && size < bytes.size()) {
        errno = ENOSPC;
        ok = false;
    }
    if (flush)
        ok = ok && ::fsync(out) == 0;
    error = ok ? 0 : errno;
    ok = (::close(out) == 0) && ok;
    if (flush)
        ok = ok && TKFileOps::fsyncParentFolder(QFile::decodeName(path));
    if (!ok) {
        if (!error)
            error = errno;
        ::unlink(path.constData());
        path.clear();
    }
    return ok;
}

// Creates a new journal file at `path`, open for writing, and registers it as the journal of
// a save running now (by device and inode in `dev`, `ino`), so that no recovery touches it.
// The caller holds g_activeMutex. -1 with `error` set when it cannot be made.
int createActiveJournal(const QByteArray& path, dev_t& dev, ino_t& ino, int& error)
{
    const int out = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        error = errno;
        return -1;
    }
    struct stat js;
    if (::fstat(out, &js) == 0) {
        dev = js.st_dev;
        ino = js.st_ino;
        g_active.insert({dev, ino});
    }
    return out;
}

// Removes a journal's file (not flushed); `path` is cleared once it is gone.
bool removeJournalFile(QByteArray& path, int& error)
{
    if (path.isEmpty())
        return true;
    if (::unlink(path.constData()) != 0 && errno != ENOENT) {
        error = errno;
        return false;
    }
    path.clear();
    return true;
}

} // namespace

QByteArray pathFor(const QByteArray& recordingPath)
{
    QByteArray name = nameOf(recordingPath);
    // ".<name>.journal" must stay within NAME_MAX (255 bytes): long names are cut on a UTF-8
    // boundary (the journal names its recording in full).
    if (name.size() > 240) {
        int cut = 240;
        while (cut > 0 && (uchar(name.at(cut)) & 0xC0) == 0x80)
            --cut;
        name.truncate(cut);
    }
    const int slash = recordingPath.lastIndexOf('/');
    return recordingPath.left(slash + 1) + '.' + name + kSuffix;
}

bool isJournalName(const QString& fileName)
{
    return fileName.startsWith(QLatin1Char('.')) && fileName.endsWith(QLatin1String(kSuffix))
        && fileName.size() > qsizetype(sizeof(kSuffix));
}

Journal::~Journal()
{
    if (m_dev || m_ino) {
        std::lock_guard<std::mutex> guard(g_activeMutex);
        g_active.erase({m_dev, m_ino});
    }
}

bool Journal::create(const QByteArray& recordingPath, int fd, qint64 offset, const QByteArray& newTail, qint64 writeLimit)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || offset < 0 || offset > st.st_size || st.st_size - offset > M4ABoxes::kMaxIndexSize) {
        m_error = EINVAL;
        return false;
    }
    m_offset = offset;
    m_oldSize = st.st_size;
    QByteArray tail(st.st_size - offset, Qt::Uninitialized);
    if (!M4ABoxes::readAt(fd, tail.data(), tail.size(), offset)) {
        m_error = errno;
        return false;
    }
    m_pieces = piecesOf(tail, newTail);
    QByteArray bytes(kMagic, sizeof kMagic);
    bytes += entryBytes(st, offset, nameOf(recordingPath), newTail, m_pieces);
    bytes += crc32Of(bytes);

    const QByteArray path = pathFor(recordingPath);
    int out = -1;
    {
        std::lock_guard<std::mutex> guard(g_activeMutex);
        out = createActiveJournal(path, m_dev, m_ino, m_error);
        if (out < 0)
            return false;
    }
    m_path = path;
    const qint64 size = writeLimit >= 0 ? std::min<qint64>(writeLimit, bytes.size()) : bytes.size();
    return writeJournalFile(out, bytes, size, true, m_path, m_error);
}

bool Journal::rollBack(int fd)
{
    if (m_path.isEmpty())
        return false;
    if (!restore(fd, m_pieces, m_offset, m_oldSize)) {
        m_error = errno;
        TKLog::log("SAVE::!!!Unable to roll back %@ (%@)", QFile::decodeName(m_path), errnoText(m_error));
        return false;
    }
    return remove();
}

bool Journal::remove()
{
    return removeJournalFile(m_path, m_error);
}

void Journal::abandon()
{
    m_path.clear();
}

// BatchJournal

QByteArray batchPathFor(const QByteArray& recordingPath)
{
    const int slash = recordingPath.lastIndexOf('/');
    return recordingPath.left(slash + 1) + kBatchName;
}

BatchJournal::~BatchJournal()
{
    std::lock_guard<std::mutex> guard(g_activeMutex);
    if (m_dev || m_ino)
        g_active.erase({m_dev, m_ino});
    for (const auto& id : m_recordings)
        g_activeRecordings.erase(id);
}

bool BatchJournal::create(const std::vector<BatchEntry>& entries, Flush flush, bool writeHalf)
{
    if (entries.empty()) {
        m_error = EINVAL;
        return false;
    }
    const QByteArray path = batchPathFor(entries.front().recordingPath);
    // Each entry's pieces and bytes are made on a few threads, then put together.
    std::vector<QByteArray> parts(entries.size());
    std::vector<int> errors(entries.size(), 0);
    std::vector<std::pair<dev_t, ino_t>> recordings(entries.size());
    m_kept.assign(entries.size(), Kept());
    TKParallel::forEach(int(entries.size()), [&](int i) {
        const BatchEntry& e = entries[size_t(i)];
        struct stat st;
        if (batchPathFor(e.recordingPath) != path || ::fstat(e.fd, &st) != 0 || e.offset < 0 || e.offset > st.st_size
            || st.st_size - e.offset > M4ABoxes::kMaxIndexSize) {
            errors[size_t(i)] = EINVAL;
            return;
        }
        if (st.st_size - e.offset != e.oldTail.size()) {
            errors[size_t(i)] = EAGAIN; // changed since it was read
            return;
        }
        Kept& kept = m_kept[size_t(i)];
        kept.offset = e.offset;
        kept.oldSize = st.st_size;
        kept.pieces = piecesOf(e.oldTail, e.newTail);
        parts[size_t(i)] = entryBytes(st, e.offset, nameOf(e.recordingPath), e.newTail, kept.pieces);
        recordings[size_t(i)] = {st.st_dev, st.st_ino};
    });
    for (int error : errors) {
        if (error) {
            m_kept.clear();
            m_error = error;
            return false;
        }
    }
    qint64 total = 16 + kCheckSize;
    for (const QByteArray& part : parts)
        total += part.size();
    QByteArray bytes(kMagicBatch, sizeof kMagicBatch);
    bytes.reserve(total);
    put64(bytes, uint64_t(entries.size()));
    for (const QByteArray& part : parts)
        bytes += part;
    bytes += crc32Of(bytes);
    if (bytes.size() > kMaxBatchJournalSize) {
        m_kept.clear();
        m_error = EFBIG;
        return false;
    }
    int out = -1;
    {
        std::lock_guard<std::mutex> guard(g_activeMutex);
        out = createActiveJournal(path, m_dev, m_ino, m_error);
        if (out < 0) {
            m_kept.clear();
            return false;
        }
        for (const auto& id : recordings) {
            if (g_activeRecordings.insert(id).second)
                m_recordings.push_back(id);
        }
    }
    m_path = path;
    const bool ok = writeJournalFile(out, bytes, writeHalf ? bytes.size() / 2 : bytes.size(),
                                     flush == Flush::Now, m_path, m_error);
    if (!ok)
        m_kept.clear();
    return ok;
}

bool BatchJournal::rollBack(int index, int fd)
{
    if (m_path.isEmpty() || index < 0 || size_t(index) >= m_kept.size())
        return false;
    const Kept& kept = m_kept[size_t(index)];
    if (!restore(fd, kept.pieces, kept.offset, kept.oldSize)) {
        const int error = errno;
        m_keep = true; // the next recovery puts it back
        TKLog::log("SAVE::!!!Unable to roll back a recording of %@ (%@)", QFile::decodeName(m_path), errnoText(error));
        return false;
    }
    return true;
}

bool BatchJournal::remove()
{
    if (m_path.isEmpty())
        return true;
    if (m_keep) {
        m_path.clear();
        return false;
    }
    return removeJournalFile(m_path, m_error);
}

void BatchJournal::abandon()
{
    m_keep = true;
}

// Recovery

namespace {

void removeFile(const QByteArray& path, bool flushFolder)
{
    ::unlink(path.constData());
    if (flushFolder)
        TKFileOps::fsyncParentFolder(QFile::decodeName(path));
}

// Brings one recording of a journal in `folder` (ending in '/') to its old or its new
// index: RolledForward when the file ends in the new bytes, RolledBack when the kept ones
// were written back, Removed when the recording is not the one journaled (replaced since),
// Failed when the roll-back could not be written.
Recovery recoverEntry(const QByteArray& folder, const Entry& e)
{
    const QByteArray recording = folder + e.name;
    const int fd = M4ABoxes::openRegular(recording, O_RDWR);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || uint64_t(st.st_dev) != e.dev || uint64_t(st.st_ino) != e.ino) {
        if (fd >= 0)
            ::close(fd);
        return Recovery::Removed;
    }
    if (e.hasNew && uint64_t(st.st_size) == e.offset + e.newSize) {
        QByteArray now(qsizetype(e.newSize), Qt::Uninitialized);
        if (M4ABoxes::readAt(fd, now.data(), now.size(), qint64(e.offset)) && crc32Of(now) == e.newCheck) {
            ::close(fd);
            TKLog::log("FILES::Completed an interrupted metadata save of \"%@\"", QFile::decodeName(e.name));
            return Recovery::RolledForward;
        }
    }
    const bool restored = restore(fd, e.pieces, qint64(e.offset), qint64(e.oldSize));
    const int error = errno;
    ::close(fd);
    if (!restored) {
        TKLog::log("FILES::!!!Unable to roll back \"%@\" (%@)", QFile::decodeName(recording), errnoText(error));
        return Recovery::Failed;
    }
    TKLog::log("FILES::Rolled back an interrupted metadata save of \"%@\"", QFile::decodeName(e.name));
    return Recovery::RolledBack;
}

} // namespace

Recovery recover(const QByteArray& journalPath)
{
    if (!isJournalName(QFile::decodeName(nameOf(journalPath))))
        return Recovery::NotAJournal;
    std::lock_guard<std::mutex> guard(g_activeMutex);
    struct stat js;
    if (::lstat(journalPath.constData(), &js) != 0 || !S_ISREG(js.st_mode))
        return Recovery::NotAJournal;
    if (g_active.count({js.st_dev, js.st_ino}))
        return Recovery::Busy;
    const bool batchName = nameOf(journalPath) == kBatchName;
    if (js.st_size > (batchName ? kMaxBatchJournalSize : kMaxJournalSize))
        return Recovery::NotAJournal;
    QByteArray bytes;
    {
        const int in = M4ABoxes::openRegular(journalPath, O_RDONLY);
        if (in < 0)
            return Recovery::NotAJournal;
        bytes = QByteArray(js.st_size, Qt::Uninitialized);
        const bool read = M4ABoxes::readAt(in, bytes.data(), bytes.size(), 0);
        ::close(in);
        if (!read)
            return Recovery::Failed;
    }
    if (bytes.size() < 8)
        return Recovery::NotAJournal;
    const bool batch = batchName && std::memcmp(bytes.constData(), kMagicBatch, 8) == 0;
    const bool v2 = batch || std::memcmp(bytes.constData(), kMagic, 8) == 0;
    if (!batch && !v2 && std::memcmp(bytes.constData(), kMagicV1, 8) != 0)
        return Recovery::NotAJournal;

    auto removeJournal = [&journalPath](const char* why) {
        TKLog::log("FILES::Removed %@ journal \"%@\"", QString::fromLatin1(why), QFile::decodeName(journalPath));
        removeFile(journalPath, true);
        return Recovery::Removed;
    };
    // A journal cut short or damaged was never complete: its save had not begun to write.
    const qint64 checkSize = v2 ? kCheckSize : kCheckSizeV1;
    if (bytes.size() < 8 + checkSize)
        return removeJournal("incomplete");
    const QByteArrayView body(bytes.constData(), bytes.size() - checkSize);
    if ((v2 ? crc32Of(body) : QCryptographicHash::hash(body, QCryptographicHash::Sha256)) != bytes.right(checkSize))
        return removeJournal("incomplete");
    const QByteArray folder = journalPath.left(journalPath.lastIndexOf('/') + 1);
    const qint64 end = bytes.size() - checkSize;
    qint64 pos = 8;

    if (!batch) {
        Entry e;
        if (!parseEntry(bytes, pos, end, v2, e) || pos != end || pathFor(folder + e.name) != journalPath)
            return removeJournal("damaged");
        const Recovery result = recoverEntry(folder, e);
        if (result == Recovery::Removed)
            return removeJournal("stale");
        if (result != Recovery::Failed)
            removeFile(journalPath, false);
        return result;
    }

    if (end - pos < 8)
        return removeJournal("damaged");
    const uint64_t count = get64(bytes, pos);
    pos += 8;
    std::vector<Entry> entries;
    for (uint64_t i = 0; i < count; ++i) {
        Entry e;
        if (!parseEntry(bytes, pos, end, true, e))
            return removeJournal("damaged");
        entries.push_back(std::move(e));
    }
    if (pos != end)
        return removeJournal("damaged");
    bool failed = false;
    bool rolledBack = false;
    bool rolledForward = false;
    bool stale = false;
    for (const Entry& e : entries) {
        const Recovery result = recoverEntry(folder, e);
        failed = failed || result == Recovery::Failed;
        rolledBack = rolledBack || result == Recovery::RolledBack;
        rolledForward = rolledForward || result == Recovery::RolledForward;
        stale = stale || result == Recovery::Removed;
    }
    if (failed)
        return Recovery::Failed; // kept for the recordings it could not put back
    // Flushed when an entry was stale: its inode may be given to a new file, which the
    // journal, found again after a crash, must never be written into.
    removeFile(journalPath, stale);
    return rolledBack ? Recovery::RolledBack : rolledForward ? Recovery::RolledForward : Recovery::Removed;
}

bool isResolved(Recovery recovery)
{
    return recovery == Recovery::RolledBack || recovery == Recovery::RolledForward || recovery == Recovery::Removed;
}

bool recoverFor(const QByteArray& recordingPath)
{
    struct stat st;
    const QByteArray journal = pathFor(recordingPath);
    if (::lstat(journal.constData(), &st) == 0 && !isResolved(recover(journal)))
        return false;
    const QByteArray batch = batchPathFor(recordingPath);
    if (::lstat(batch.constData(), &st) != 0)
        return true;
    const Recovery result = recover(batch);
    if (result != Recovery::Busy)
        return isResolved(result);
    // A batch running now: it concerns this recording only when the recording is in it.
    struct stat rs;
    std::lock_guard<std::mutex> guard(g_activeMutex);
    return ::stat(recordingPath.constData(), &rs) != 0 || !g_activeRecordings.count({rs.st_dev, rs.st_ino});
}

bool hasJournal(const QByteArray& recordingPath)
{
    struct stat st;
    return ::lstat(pathFor(recordingPath).constData(), &st) == 0 || ::lstat(batchPathFor(recordingPath).constData(), &st) == 0;
}

} // namespace M4AJournal
