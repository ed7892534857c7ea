#include "M4AMetadata.h"

#include "M4ABoxes.h"
#include "M4AJournal.h"
#include "TKFileOps.h"
#include "TKLog.h"
#include "TKParallel.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include <taglib/mp4file.h>
#include <taglib/mp4properties.h>
#include <taglib/tfilestream.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <dirent.h>
#include <stdio.h> // renameat2
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace M4AMetadata {

namespace {

const char kTemporaryMarker[] = ".murmelo-tmp-";

std::mutex g_hookMutex;
FaultHook g_faultHook;
JournalHook g_journalHook;

// Temporaries of the writes running now, by device and inode, so that a scan on another
// thread never removes one. Creation and registration happen under the mutex, as do the
// scan's check and removal.
std::mutex g_activeMutex;
std::set<std::pair<dev_t, ino_t>> g_activeTemporaries;

bool faultAt(SafeWriteStep step, const QByteArray& temporaryPath)
{
    FaultHook hook;
    {
        std::lock_guard<std::mutex> guard(g_hookMutex);
        hook = g_faultHook;
    }
    return hook && hook(step, QFile::decodeName(temporaryPath));
}

std::optional<JournalFault> journalFaultAt(JournalStep step)
{
    JournalHook hook;
    {
        std::lock_guard<std::mutex> guard(g_hookMutex);
        hook = g_journalHook;
    }
    return hook ? hook(step) : std::nullopt;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Keeps the bytes of a file name at most `limit` long without cutting a UTF-8 sequence.
QByteArray truncatedName(const QByteArray& name, int limit)
{
    if (name.size() <= limit)
        return name;
    int cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(name.at(cut)) & 0xC0) == 0x80)
        --cut;
    return name.left(cut);
}

// A temporary file that exists from its creation to the end of the write; removed on
// destruction unless released (after the rename).
class Temporary {
public:
    // mode 0: private to the owner (mkostemp; the caller sets the final mode). Otherwise
    // the file is made with that mode less the umask, as any new file.
    explicit Temporary(const QByteArray& originalPath, mode_t mode = 0)
    {
        const int slash = originalPath.lastIndexOf('/');
        const QByteArray folder = slash >= 0 ? originalPath.left(slash + 1) : QByteArray("./");
        const QByteArray name = slash >= 0 ? originalPath.mid(slash + 1) : originalPath;
        // ".<name>.murmelo-tmp-XXXXXX" must stay within NAME_MAX (255 bytes).
        QByteArray pattern = folder + '.' + truncatedName(name, 200) + kTemporaryMarker + "XXXXXX";
        std::lock_guard<std::mutex> guard(g_activeMutex);
        if (mode == 0) {
            m_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        } else {
            static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
            for (int attempt = 0; attempt < 100; ++attempt) {
                for (qsizetype i = pattern.size() - 6; i < pattern.size(); ++i)
                    pattern[i] = letters[QRandomGenerator::global()->bounded(int(sizeof(letters) - 1))];
                m_fd = ::open(pattern.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
                if (m_fd >= 0 || errno != EEXIST)
                    break;
            }
        }
        if (m_fd < 0) {
            m_error = errno;
            return;
        }
        m_path = pattern;
        struct stat st;
        if (::fstat(m_fd, &st) == 0) {
            m_id = {st.st_dev, st.st_ino};
            g_activeTemporaries.insert(m_id);
        }
    }
    ~Temporary()
    {
        closeFd();
        if (!m_path.isEmpty()) {
            std::lock_guard<std::mutex> guard(g_activeMutex);
            if (!m_released)
                ::unlink(m_path.constData());
            g_activeTemporaries.erase(m_id);
        }
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    int error() const { return m_error; }
    const QByteArray& path() const { return m_path; }
    void release() { m_released = true; }
    bool closeFd()
    {
        if (m_fd < 0)
            return true;
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc == 0;
    }

private:
    int m_fd = -1;
    int m_error = 0;
    QByteArray m_path;
    std::pair<dev_t, ino_t> m_id{0, 0};
    bool m_released = false;
};

class FdCloser {
public:
    explicit FdCloser(int fd) : m_fd(fd) {}
    ~FdCloser() { if (m_fd >= 0) ::close(m_fd); }
    int fd() const { return m_fd; }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int m_fd;
};

bool plainCopy(int in, int out, off_t size)
{
    if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0 || ::lseek(in, 0, SEEK_SET) != 0)
        return false;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    off_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(in, buffer.data(), size_t(buffer.size()));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return false; // the file got shorter while it was copied
        ssize_t written = 0;
        while (written < got) {
            const ssize_t n = ::write(out, buffer.constData() + written, size_t(got - written));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            written += n;
        }
        ::sync_file_range(out, done, got, SYNC_FILE_RANGE_WRITE); // a hint; the fsync checks
        done += got;
    }
    return true;
}

// Copies the whole of `in` (of `size` bytes) into the empty file `out`: a reflink clone
// where the file system allows it, else copy_file_range, else read and write.
bool copyContents(int in, int out, off_t size)
{
    if (::ioctl(out, FICLONE, in) == 0)
        return true;
    // In slices, each handed to the disk at once (without waiting), so that the flush at
    // the end finds most of the copy already written.
    const off_t slice = off_t(8) << 20;
    loff_t inOffset = 0;
    loff_t outOffset = 0;
    while (inOffset < size) {
        const off_t start = outOffset;
        const ssize_t n = ::copy_file_range(in, &inOffset, out, &outOffset,
                                            size_t(std::min<off_t>(slice, size - inOffset)), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (inOffset == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
                return plainCopy(in, out, size);
            return false;
        }
        if (n == 0)
            return false;
        ::sync_file_range(out, start, n, SYNC_FILE_RANGE_WRITE); // a hint; the fsync checks
    }
    return true;
}

// Items keep their value in one of several forms; which one depends on the key (TagLib
// renders and parses by key). The scalar forms share storage, so only the key's own form
// is compared (the others hold leftovers).
bool sameItem(const TagLib::String& key, const TagLib::MP4::Item& a, const TagLib::MP4::Item& b)
{
    if (a.isValid() != b.isValid())
        return false;
    // An item made in memory carries no data type until it is rendered; compare the types
    // only where both are known.
    const bool typesKnown = a.atomDataType() != TagLib::MP4::TypeUndefined
        && b.atomDataType() != TagLib::MP4::TypeUndefined;
    if (typesKnown && a.atomDataType() != b.atomDataType())
        return false;
    if (a.toStringList() != b.toStringList() || a.toByteVectorList() != b.toByteVectorList())
        return false;
    const TagLib::MP4::CoverArtList ca = a.toCoverArtList();
    const TagLib::MP4::CoverArtList cb = b.toCoverArtList();
    if (ca.size() != cb.size())
        return false;
    for (auto ia = ca.begin(), ib = cb.begin(); ia != ca.end(); ++ia, ++ib) {
        if (ia->format() != ib->format() || ia->data() != ib->data())
            return false;
    }
    if (!a.toStringList().isEmpty() || !a.toByteVectorList().isEmpty() || !ca.isEmpty())
        return true;
    const std::string k = key.to8Bit(false);
    auto is = [&k](std::initializer_list<const char*> names) {
        for (const char* n : names) {
            if (k == n)
                return true;
        }
        return false;
    };
    if (is({"trkn", "disk"}))
        return a.toIntPair().first == b.toIntPair().first && a.toIntPair().second == b.toIntPair().second;
    if (is({"cpil", "pgap", "pcst"}))
        return a.toBool() == b.toBool();
    if (is({"hdvd", "shwm", "stik", "rtng", "akID"}))
        return a.toByte() == b.toByte();
    if (is({"cnID", "sfID", "atID", "geID", "cmID", "tvsn", "tves"}))
        return a.toUInt() == b.toUInt();
    if (is({"plID"}))
        return a.toLongLong() == b.toLongLong();
    if (is({"tmpo", "\251mvi", "\251mvc"}))
        return a.toInt() == b.toInt();
    return true;
}

// The written file holds what was meant: every item that this write set or changed is
// exactly as written, every item it removed is gone, every other item is still there, and
// the audio has the length it had.
bool verifyItemsIn(TagLib::IOStream* stream, const TagLib::MP4::ItemMap& before, const TagLib::MP4::ItemMap& after,
                   int lengthMs)
{
    TagLib::MP4::File file(stream, true, TagLib::AudioProperties::Fast);
    if (!file.isValid() || !file.tag())
        return false;
    const TagLib::MP4::ItemMap& read = file.tag()->itemMap();
    for (auto it = after.begin(); it != after.end(); ++it) {
        auto found = read.find(it->first);
        if (found == read.end()) {
            TKLog::log("SAVE::!!!Item \"%@\" missing after write", QString::fromStdString(it->first.to8Bit(true)));
            return false;
        }
        auto old = before.find(it->first);
        const bool changed = old == before.end() || !sameItem(it->first, old->second, it->second);
        if (changed && !sameItem(it->first, found->second, it->second)) {
            TKLog::log("SAVE::!!!Item \"%@\" differs after write", QString::fromStdString(it->first.to8Bit(true)));
            return false;
        }
    }
    for (auto it = read.begin(); it != read.end(); ++it) {
        if (after.find(it->first) == after.end()) {
            TKLog::log("SAVE::!!!Removed item \"%@\" still there", QString::fromStdString(it->first.to8Bit(true)));
            return false;
        }
    }
    const int readLength = file.audioProperties() ? file.audioProperties()->lengthInMilliseconds() : 0;
    if (readLength != lengthMs) {
        TKLog::log("SAVE::!!!Audio length %d ms after write, %d ms before", readLength, lengthMs);
        return false;
    }
    return true;
}

bool verifyWritten(const QByteArray& path, const TagLib::MP4::ItemMap& before, const TagLib::MP4::ItemMap& after,
                   int lengthMs)
{
    TagLib::FileStream stream(path.constData(), true);
    return stream.isOpen() && verifyItemsIn(&stream, before, after, lengthMs);
}

enum class EditResult { Saved, GaveUp, Failed };

// Lets `edit` change the items of the file TagLib opened and saves them into it. `before`,
// `after` and `lengthMs` are what verifyWritten checks afterwards.
EditResult editItems(TagLib::MP4::File& mp4, const QString& path, const ItemEdit& edit, TagLib::MP4::ItemMap& before,
                     TagLib::MP4::ItemMap& after, int& lengthMs)
{
    if (!mp4.isValid() || mp4.readOnly() || !mp4.tag()) {
        TKLog::log("SAVE::!!!Not an MP4 file: %@", path);
        return EditResult::Failed;
    }
    lengthMs = mp4.audioProperties() ? mp4.audioProperties()->lengthInMilliseconds() : 0;
    TagLib::MP4::Tag* tag = mp4.tag();
    before = tag->itemMap();
    after = before;
    if (!edit(after))
        return EditResult::GaveUp;
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (after.find(it->first) == after.end())
            tag->removeItem(it->first);
    }
    for (auto it = after.begin(); it != after.end(); ++it)
        tag->setItem(it->first, it->second);
    if (!mp4.save()) {
        TKLog::log("SAVE::!!!Unable to write meta items of %@", path);
        return EditResult::Failed;
    }
    return EditResult::Saved;
}

EditResult editItemsIn(const QByteArray& file, const QString& path, const ItemEdit& edit,
                       TagLib::MP4::ItemMap& before, TagLib::MP4::ItemMap& after, int& lengthMs)
{
    TagLib::MP4::File mp4(file.constData(), true, TagLib::AudioProperties::Fast);
    return editItems(mp4, path, edit, before, after, lengthMs);
}

enum class InPlace { Written, Failed, Unsuitable };

// A recording as TagLib sees it while making the new index: the recording's first box, one
// box standing for everything up to the index (its payload reads as zeros: the audio is
// never read), and the index, all held in memory. The index can be rewritten, grown and
// shrunk; a write anywhere before it spoils the stream, since such an index could not be
// written in place.
class IndexStream : public TagLib::IOStream {
public:
    IndexStream(const QByteArray& name, const QByteArray& head, qint64 indexAt, const QByteArray& index)
        : m_name(name), m_head(head), m_at(indexAt), m_tail(index)
    {
    }

    const QByteArray& index() const { return m_tail; }
    bool spoiled() const { return m_spoiled; }

    TagLib::FileName name() const override { return m_name.constData(); }
    TagLib::ByteVector readBlock(unsigned long length) override
    {
        const qint64 end = std::min<qint64>(m_pos + qint64(std::min<unsigned long>(length, LONG_MAX)), size());
        if (end <= m_pos)
            return TagLib::ByteVector();
        TagLib::ByteVector out(static_cast<unsigned int>(end - m_pos), '\0');
        copyOut(out.data(), m_head, 0, m_pos, end);
        copyOut(out.data(), m_tail, m_at, m_pos, end);
        m_pos = end;
        return out;
    }
    void writeBlock(const TagLib::ByteVector& data) override
    {
        if (!reachable(m_pos))
            return;
        const qint64 at = m_pos - m_at;
        growTo(at);
        m_tail.replace(at, std::min<qint64>(data.size(), m_tail.size() - at), QByteArray(data.data(), data.size()));
        m_pos += data.size();
    }
    void insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) override
    {
        if (!reachable(qint64(start)))
            return;
        const qint64 at = qint64(start) - m_at;
        growTo(at);
        m_tail.replace(at, std::min<qint64>(qint64(replace), m_tail.size() - at), QByteArray(data.data(), data.size()));
        m_pos = qint64(start) + data.size();
    }
    void removeBlock(unsigned long start, unsigned long length) override
    {
        if (!reachable(qint64(start)))
            return;
        const qint64 at = qint64(start) - m_at;
        if (at < m_tail.size())
            m_tail.remove(at, std::min<qint64>(qint64(length), m_tail.size() - at));
    }
    bool readOnly() const override { return false; }
    bool isOpen() const override { return true; }
    void seek(long offset, Position p) override
    {
        const qint64 base = p == Beginning ? 0 : p == Current ? m_pos : size();
        m_pos = std::max<qint64>(0, base + offset);
    }
    long tell() const override { return long(m_pos); }
    long length() override { return long(size()); }
    void truncate(long length) override
    {
        if (!reachable(qint64(length)))
            return;
        const qint64 at = qint64(length) - m_at;
        if (at < m_tail.size())
            m_tail.truncate(at);
        else
            growTo(at);
    }

private:
    qint64 size() const { return m_at + m_tail.size(); }
    bool reachable(qint64 position)
    {
        if (position < m_at)
            m_spoiled = true;
        return !m_spoiled;
    }
    void growTo(qint64 at)
    {
        if (at > m_tail.size())
            m_tail.append(QByteArray(at - m_tail.size(), '\0'));
    }
    // Copies the part of [from, to) that `bytes` (placed at `bytesAt`) holds into `out`
    // (which starts at `from`).
    static void copyOut(char* out, const QByteArray& bytes, qint64 bytesAt, qint64 from, qint64 to)
    {
        const qint64 begin = std::max(from, bytesAt);
        const qint64 end = std::min(to, bytesAt + bytes.size());
        if (begin < end)
            std::memcpy(out + (begin - from), bytes.constData() + (begin - bytesAt), size_t(end - begin));
    }

    QByteArray m_name;
    QByteArray m_head;
    qint64 m_at;
    QByteArray m_tail;
    qint64 m_pos = 0;
    bool m_spoiled = false;
};

// The new index of a recording whose index is its last box, made and checked in memory.
struct NewIndex {
    QByteArray bytes;  // written at `at`, where the old index begins
    qint64 at = 0;
    qint64 oldSize = 0; // the file's size before
};

// Makes the new index: TagLib edits the items in an IndexStream, so the index keeps its
// offset and no chunk offset changes. The result is read back by TagLib from memory and
// checked: one whole index box, its tables within the file, the same chunks. Unsuitable
// (nothing done) where the layout does not allow it; the caller then takes the copy path.
InPlace makeNewIndex(const QString& path, const QByteArray& original, int fd, const M4ABoxes::Layout& layout,
                     const ItemEdit& edit, NewIndex& out)
{
    const M4ABoxes::Box& first = layout.first;
    const qint64 gap = layout.moov.offset - first.end();
    struct stat st;
    if (first.type != "ftyp" || first.size > 4096 || gap < 0 || (gap > 0 && gap < 8) || ::fstat(fd, &st) != 0
        || st.st_nlink != 1)
        return InPlace::Unsuitable;
    QByteArray head(first.size, Qt::Uninitialized);
    if (!M4ABoxes::readAt(fd, head.data(), head.size(), 0))
        return InPlace::Unsuitable;
    if (gap > 0) {
        // One box in place of the audio, so that the boxes fill the file as the recording's do.
        const char big[8] = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
        const char small[4] = {'m', 'd', 'a', 't'};
        if (gap >= 16) {
            head.append(big, 8);
            for (int shift = 56; shift >= 0; shift -= 8)
                head.append(char(uint64_t(gap) >> shift));
        } else {
            for (int shift = 24; shift >= 0; shift -= 8)
                head.append(char(uint32_t(gap) >> shift));
            head.append(small, 4);
        }
    }
    const qint64 at = layout.moov.offset;
    IndexStream stream(original, head, at, layout.moovBytes);
    TagLib::MP4::ItemMap before;
    TagLib::MP4::ItemMap after;
    int lengthMs = 0;
    {
        TagLib::MP4::File mp4(&stream, true, TagLib::AudioProperties::Fast);
        if (editItems(mp4, path, edit, before, after, lengthMs) != EditResult::Saved)
            return InPlace::Failed;
    }
    const QByteArray& index = stream.index();
    QString error;
    uint64_t highest = 0;
    const bool oneBox = index.size() >= 8 && index.mid(4, 4) == "moov"
        && (uint32_t(uchar(index[0])) << 24 | uint32_t(uchar(index[1])) << 16 | uint32_t(uchar(index[2])) << 8
            | uint32_t(uchar(index[3])))
            == uint64_t(index.size());
    if (stream.spoiled() || !oneBox || index.size() > M4ABoxes::kMaxIndexSize
        || !M4ABoxes::checkIndex(index, at + index.size(), &error, -1, &highest) || highest != layout.highestChunkOffset) {
        TKLog::log("SAVE::!!!Unable to make the new index of %@ %@", path, error);
        return InPlace::Failed;
    }
    IndexStream written(original, head, at, index);
    if (!verifyItemsIn(&written, before, after, lengthMs)) {
        TKLog::log("SAVE::!!!The new index of %@ does not read back", path);
        return InPlace::Failed;
    }
    out.bytes = index;
    out.at = at;
    out.oldSize = layout.fileSize;
    return InPlace::Written;
}

// One recording's in-place save, step by step: the journal, the new index written over the
// old one, the flush, the read-back, the journal's removal. A save alone has its own journal
// and flushes at each step; the saves of a batch share their folder's batch journal and
// leave the flushes to the batch, which flushes the file system once for all the journals
// and once for all the indexes.
class JournaledWrite {
public:
    JournaledWrite(const QString& path, const QByteArray& original, int fd, NewIndex index)
        : m_path(path), m_original(original), m_fd(fd), m_index(std::move(index))
    {
    }

    const QByteArray& original() const { return m_original; }
    int fd() const { return m_fd; }
    const NewIndex& index() const { return m_index; }

    // Makes this save part of a batch: its old index is entry `entry` of `batch`.
    void joinBatch(M4AJournal::BatchJournal* batch, int entry)
    {
        m_batch = batch;
        m_entry = entry;
    }

    // Writes the journal of a save alone. Unsuitable when another save's journal is there.
    InPlace writeJournal()
    {
        std::optional<JournalFault> fault = journalFaultAt(JournalStep::JournalWrite);
        if (fault == JournalFault::Crash) {
            // What a crash in the middle of the journal's write leaves behind.
            m_journal.create(m_original, m_fd, m_index.at, m_index.bytes);
            QFile(QFile::decodeName(m_journal.path())).resize(QFileInfo(QFile::decodeName(m_journal.path())).size() / 2);
            m_journal.abandon();
            return InPlace::Failed;
        }
        const qint64 oldIndexSize = m_index.oldSize - m_index.at;
        if (!m_journal.create(m_original, m_fd, m_index.at, m_index.bytes, fault ? oldIndexSize / 2 : -1)) {
            if (m_journal.error() == EEXIST)
                return InPlace::Unsuitable;
            TKLog::log("SAVE::!!!Unable to write the journal of %@ (%@)", m_path, errnoText(m_journal.error()));
            return InPlace::Failed;
        }
        return checkSingleName();
    }

    // A file with a second name is replaced, never written into (the audio editor reads a
    // recording through a second name, and a hard link elsewhere keeps what it had). The
    // names are looked at once the journal exists: a second name made from now on finds
    // the journal there.
    InPlace checkSingleName()
    {
        struct stat st;
        if (::fstat(m_fd, &st) != 0 || st.st_nlink != 1) {
            if (!m_batch)
                m_journal.remove();
            return InPlace::Unsuitable;
        }
        return InPlace::Written;
    }

    // Writes the new index over the old one (and, unless the batch flushes, flushes it).
    InPlace writeIndex(bool flush)
    {
        std::optional<JournalFault> fault = journalFaultAt(JournalStep::JournalSynced);
        if (fault == JournalFault::Crash)
            return crashed();
        if (fault)
            return rollBack("write the index of", EIO);
        const QByteArray& index = m_index.bytes;
        const qint64 at = m_index.at;
        fault = journalFaultAt(JournalStep::IndexWrite);
        if (fault) {
            // Half of the new index is written, then the disk is full (or the process dies).
            M4ABoxes::writeAt(m_fd, index.constData(), index.size() / 2, at);
            if (fault == JournalFault::Crash)
                return crashed();
            return rollBack("write the index of", ENOSPC);
        }
        if (!M4ABoxes::writeAt(m_fd, index.constData(), index.size(), at))
            return rollBack("write the index of", errno);
        if (at + index.size() < m_index.oldSize && ::ftruncate(m_fd, at + index.size()) != 0)
            return rollBack("cut", errno);
        fault = journalFaultAt(JournalStep::IndexWritten);
        if (fault == JournalFault::Crash)
            return crashed();
        if (fault)
            return rollBack("flush", EIO);
        if (flush && ::fdatasync(m_fd) != 0)
            return rollBack("flush", errno);
        return InPlace::Written;
    }

    // Reads the index back (once it is flushed) and, for a save alone, removes the journal
    // (a batch removes its journal once all its saves are done).
    InPlace finish()
    {
        std::optional<JournalFault> fault = journalFaultAt(JournalStep::IndexSynced);
        if (fault == JournalFault::Crash)
            return crashed();
        const QByteArray& index = m_index.bytes;
        QByteArray back(index.size(), Qt::Uninitialized);
        struct stat st;
        if (fault || ::fstat(m_fd, &st) != 0 || st.st_size != m_index.at + index.size()
            || !M4ABoxes::readAt(m_fd, back.data(), back.size(), m_index.at) || back != index)
            return rollBack("read back", EIO);
        fault = journalFaultAt(JournalStep::Verified);
        if (fault == JournalFault::Crash)
            return crashed();
        if (fault)
            return rollBack("check", EIO);
        // A journal whose removal fails is rolled forward by the next save or scan.
        if (!m_batch && !m_journal.remove())
            TKLog::log("SAVE::!!!Unable to remove the journal of %@ (%@)", m_path, errnoText(m_journal.error()));
        return InPlace::Written;
    }

    // Gives up after the journal was written: the recording is put back as it was.
    InPlace rollBack(const char* what, int error)
    {
        TKLog::log("SAVE::!!!Unable to %@ %@ (%@)", QString::fromLatin1(what), m_path, errnoText(error));
        if (m_batch)
            m_batch->rollBack(m_entry, m_fd);
        else
            m_journal.rollBack(m_fd);
        return InPlace::Failed;
    }

private:
    InPlace crashed()
    {
        if (m_batch)
            m_batch->abandon();
        else
            m_journal.abandon();
        return InPlace::Failed;
    }

    QString m_path;
    QByteArray m_original;
    int m_fd;
    NewIndex m_index;
    M4AJournal::Journal m_journal;
    M4AJournal::BatchJournal* m_batch = nullptr;
    int m_entry = -1;
};

// The save of a recording whose index is its last box, alone: each step flushed.
InPlace writeInPlace(const QString& path, const QByteArray& original, int fd, const M4ABoxes::Layout& layout,
                     const ItemEdit& edit)
{
    NewIndex index;
    const InPlace made = makeNewIndex(path, original, fd, layout, edit, index);
    if (made != InPlace::Written)
        return made;
    JournaledWrite write(path, original, fd, std::move(index));
    InPlace result = write.writeJournal();
    if (result == InPlace::Written)
        result = write.writeIndex(true);
    if (result == InPlace::Written)
        result = write.finish();
    return result;
}

} // namespace

TagLib::String longDescriptionKey() { return TagLib::String("ldes", TagLib::String::Latin1); }
TagLib::String commentsKey() { return TagLib::String("\251cmt", TagLib::String::Latin1); }
TagLib::String genreKey() { return TagLib::String("\251gen", TagLib::String::Latin1); }
TagLib::String nameKey() { return TagLib::String("\251nam", TagLib::String::Latin1); }
TagLib::String artistKey() { return TagLib::String("\251ART", TagLib::String::Latin1); }
TagLib::String albumKey() { return TagLib::String("\251alb", TagLib::String::Latin1); }

QString recordingGenre() { return QStringLiteral("Voice Recording"); }

QString firstText(const TagLib::MP4::ItemMap& items, const TagLib::String& key)
{
    auto it = items.find(key);
    if (it == items.end())
        return QString();
    const TagLib::StringList values = it->second.toStringList();
    if (values.isEmpty())
        return QString();
    const std::string utf8 = values.front().to8Bit(true);
    QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    if (text.isNull())
        text = QLatin1String("");
    return text;
}

std::optional<TagLib::MP4::ItemMap> readItems(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::stat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    TagLib::FileStream stream(name.constData(), true);
    if (!stream.isOpen())
        return std::nullopt;
    TagLib::MP4::File file(&stream, false);
    if (!file.isValid() || !file.tag())
        return std::nullopt;
    return file.tag()->itemMap();
}

std::optional<RecordingItems> readRecordingItems(const QString& path)
{
    const std::optional<TagLib::MP4::ItemMap> items = readItems(path);
    if (!items)
        return std::nullopt;
    RecordingItems result;
    result.longDescription = firstText(*items, longDescriptionKey());
    result.comments = firstText(*items, commentsKey());
    result.genre = firstText(*items, genreKey());
    return result;
}

namespace {

// A recording opened for a save: where it really is (a link is written where it points),
// its descriptor, its status and its checked layout.
struct OpenedRecording {
    QByteArray original;
    std::unique_ptr<FdCloser> fd;
    struct stat st {};
    M4ABoxes::Layout layout;
};

// Opens the recording without blocking (a FIFO or a device is refused at once), rolls back
// or forward a save of it that a crash interrupted, and checks every box and index table
// against the file before TagLib sees it. False (logged) on failure.
bool openForSave(const QString& path, int flags, OpenedRecording& out)
{
    out.original = QFile::encodeName(path);
    struct stat link;
    if (::lstat(out.original.constData(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* resolved = ::realpath(out.original.constData(), nullptr);
        if (!resolved) {
            TKLog::log("SAVE::!!!Unable to resolve link %@ (%@)", path, errnoText(errno));
            return false;
        }
        out.original = QByteArray(resolved);
        std::free(resolved);
    }
    out.fd = std::make_unique<FdCloser>(M4ABoxes::openRegular(out.original, flags));
    if (out.fd->fd() < 0) {
        if (errno == EINVAL)
            TKLog::log("SAVE::!!!Not a regular file: %@", path);
        else
            TKLog::log("SAVE::!!!Unable to open file for meta saving: %@ (%@)", path, errnoText(errno));
        return false;
    }
    if (!M4AJournal::recoverFor(out.original)) {
        TKLog::log("SAVE::!!!Unable to recover an interrupted save of %@", path);
        return false;
    }
    if (::fstat(out.fd->fd(), &out.st) != 0) {
        TKLog::log("SAVE::!!!Unable to read the status of %@ (%@)", path, errnoText(errno));
        return false;
    }
    QString error;
    if (!M4ABoxes::readLayout(out.fd->fd(), &out.layout, &error) || out.layout.moovBytes.isEmpty()) {
        TKLog::log("SAVE::!!!Refusing to save meta items of %@: %@", path,
                   error.isEmpty() ? QStringLiteral("no index box") : error);
        return false;
    }
    return true;
}

} // namespace

bool writeItemsSafely(const QString& path, const ItemEdit& edit)
{
    if (path.isEmpty() || !edit)
        return false;
    // The original's descriptor is the copy's source, its status the mode.
    OpenedRecording opened;
    if (!openForSave(path, O_RDONLY, opened))
        return false;
    const QByteArray& original = opened.original;
    const FdCloser& in = *opened.fd;
    const struct stat& st = opened.st;
    const M4ABoxes::Layout& layout = opened.layout;
    QString error;
    if (layout.indexIsLast()) {
        FdCloser rw(M4ABoxes::openRegular(original, O_RDWR));
        struct stat same;
        if (rw.fd() >= 0 && ::fstat(rw.fd(), &same) == 0 && same.st_dev == st.st_dev && same.st_ino == st.st_ino) {
            const InPlace result = writeInPlace(path, original, rw.fd(), layout, edit);
            if (result != InPlace::Unsuitable)
                return result == InPlace::Written;
        }
    }

    Temporary temp(original);
    if (!temp.isOpen()) {
        TKLog::log("SAVE::!!!Unable to create temporary file beside %@ (%@)", path, errnoText(temp.error()));
        return false;
    }
    const QByteArray& tempPath = temp.path();

    if (!copyContents(in.fd(), temp.fd(), st.st_size)) {
        TKLog::log("SAVE::!!!Unable to copy %@ (%@)", path, errnoText(errno));
        return false;
    }
    struct stat copied;
    if (::fstat(temp.fd(), &copied) != 0 || copied.st_size != st.st_size) {
        TKLog::log("SAVE::!!!Incomplete copy of %@", path);
        return false;
    }
    if (faultAt(SafeWriteStep::Copied, tempPath))
        return false;

    TagLib::MP4::ItemMap before;
    TagLib::MP4::ItemMap after;
    int lengthMs = 0;
    if (editItemsIn(tempPath, path, edit, before, after, lengthMs) != EditResult::Saved)
        return false;
    if (faultAt(SafeWriteStep::ItemsWritten, tempPath))
        return false;

    if (::fsync(temp.fd()) != 0) {
        TKLog::log("SAVE::!!!Unable to flush %@ (%@)", path, errnoText(errno));
        return false;
    }
    if (faultAt(SafeWriteStep::Synced, tempPath))
        return false;

    if (!verifyWritten(tempPath, before, after, lengthMs)) {
        TKLog::log("SAVE::!!!Written meta items do not read back: %@", path);
        return false;
    }
    // Only the index may have changed: every other box is still there, whole. (The items
    // read back even from a copy cut short behind TagLib's back when the index comes first.)
    M4ABoxes::Layout written;
    if (!M4ABoxes::readLayout(temp.fd(), &written, &error) || written.moovBytes.isEmpty()
        || written.fileSize - written.moov.size != layout.fileSize - layout.moov.size) {
        TKLog::log("SAVE::!!!Written copy of %@ is not whole %@", path, error);
        return false;
    }
    if (faultAt(SafeWriteStep::Verified, tempPath))
        return false;

    if (::fchmod(temp.fd(), st.st_mode & 07777) != 0) {
        TKLog::log("SAVE::!!!Unable to set the mode of %@ (%@)", path, errnoText(errno));
        return false;
    }
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
        // Keep the owner where allowed (as root); a plain user's file stays the user's.
        if (::fchown(temp.fd(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
            TKLog::log("SAVE::!!!Unable to set the owner of %@ (%@)", path, errnoText(errno));
            return false;
        }
    }
    if (faultAt(SafeWriteStep::ModeSet, tempPath))
        return false;
    if (!temp.closeFd()) {
        TKLog::log("SAVE::!!!Unable to close %@ (%@)", path, errnoText(errno));
        return false;
    }

    if (::rename(tempPath.constData(), original.constData()) != 0) {
        TKLog::log("SAVE::!!!Unable to replace %@ (%@)", path, errnoText(errno));
        return false;
    }
    temp.release();

    if (!TKFileOps::fsyncParentFolder(QFile::decodeName(original))) {
        // The new file is in place and complete; only the durability of the rename is in
        // doubt. Answer NO so that the caller saves again in its next cycle.
        TKLog::log("SAVE::!!!Unable to flush the folder of %@ (%@)", path, errnoText(errno));
        return false;
    }
    return true;
}

bool writeItemsSafely(const QString& path, const TagLib::MP4::ItemMap& items)
{
    return writeItemsSafely(path, [&items](TagLib::MP4::ItemMap& current) {
        current = items;
        return true;
    });
}

TagLib::MP4::ItemMap recordingItemMap(const QString& longDescription, const QString& comments)
{
    const QByteArray xml = longDescription.toUtf8();
    const QByteArray comment = comments.toUtf8();
    TagLib::MP4::ItemMap items;
    items[longDescriptionKey()] = TagLib::MP4::Item(TagLib::StringList(TagLib::String(xml.constData(), TagLib::String::UTF8)));
    items[commentsKey()] = TagLib::MP4::Item(TagLib::StringList(TagLib::String(comment.constData(), TagLib::String::UTF8)));
    items[genreKey()] = TagLib::MP4::Item(TagLib::StringList(TagLib::String("Voice Recording", TagLib::String::UTF8)));
    return items;
}

bool writeRecordingItems(const QString& path, const QString& longDescription, const QString& comments)
{
    if (longDescription.isEmpty())
        return false;
    const TagLib::MP4::ItemMap recording = recordingItemMap(longDescription, comments);
    return writeItemsSafely(path, [&](TagLib::MP4::ItemMap& items) {
        for (auto it = recording.begin(); it != recording.end(); ++it)
            items[it->first] = it->second;
        return true;
    });
}

namespace {

// Flushes the file systems of the descriptors given (one flush for each file system).
bool flushFileSystems(const std::vector<int>& fds)
{
    std::set<dev_t> flushed;
    bool ok = true;
    for (int fd : fds) {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            ok = false;
            continue;
        }
        if (!flushed.insert(st.st_dev).second)
            continue;
        if (::syncfs(fd) != 0) {
            TKLog::log("SAVE::!!!Unable to flush the file system (%@)", errnoText(errno));
            ok = false;
        }
    }
    return ok;
}

// Fewer files than this are saved one by one: their own flushes cost less than flushing
// the whole file system.
constexpr int kBatchMinimum = 4;

// At most this many recordings are in a batch (each holds an open descriptor while the
// batch runs): a quarter of the descriptors the process may open, within [16, 1024].
int batchFiles()
{
    struct rlimit limit;
    const rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    return int(std::clamp<rlim_t>(soft / 4, 16, 1024));
}

// One recording of a batch.
struct BatchItem {
    int write = 0; // its place in the caller's list
    OpenedRecording opened;
    std::unique_ptr<JournaledWrite> journaled;
    InPlace state = InPlace::Written;
};

// The in-place saves of one batch: the new indexes made on a few threads, one batch journal
// for each folder, one flush of the file system for all the journals, the indexes written,
// one flush for all, read back, the journals removed. Items that cannot be saved in place
// end Unsuitable (the caller saves them alone).
void writeBatch(const QVector<ItemsWrite>& writes, std::vector<std::unique_ptr<BatchItem>>& batch)
{
    TKParallel::forEach(int(batch.size()), [&](int i) {
        BatchItem& item = *batch[size_t(i)];
        const ItemsWrite& w = writes[item.write];
        if (!openForSave(w.path, O_RDWR, item.opened) || !item.opened.layout.indexIsLast()) {
            item.state = InPlace::Unsuitable;
            return;
        }
        NewIndex index;
        item.state = makeNewIndex(w.path, item.opened.original, item.opened.fd->fd(), item.opened.layout, w.edit, index);
        if (item.state == InPlace::Written)
            item.journaled = std::make_unique<JournaledWrite>(w.path, item.opened.original, item.opened.fd->fd(),
                                                              std::move(index));
    });

    // One journal for each folder.
    std::map<QByteArray, std::vector<BatchItem*>> folders;
    for (const auto& item : batch) {
        if (item->state == InPlace::Written)
            folders[M4AJournal::batchPathFor(item->journaled->original())].push_back(item.get());
    }
    // A few folders' journals are flushed each with its folder; many, by one flush of the
    // file system (which also writes whatever else is waiting there).
    const M4AJournal::Flush journalFlush
        = folders.size() <= 8 ? M4AJournal::Flush::Now : M4AJournal::Flush::ByCaller;
    std::vector<std::unique_ptr<M4AJournal::BatchJournal>> journals;
    std::vector<int> fds;
    for (auto& [path, items] : folders) {
        std::vector<M4AJournal::BatchEntry> entries;
        for (BatchItem* item : items) {
            const JournaledWrite& j = *item->journaled;
            entries.push_back({j.original(), j.fd(), j.index().at, item->opened.layout.moovBytes, j.index().bytes});
        }
        auto journal = std::make_unique<M4AJournal::BatchJournal>();
        const std::optional<JournalFault> fault = journalFaultAt(JournalStep::JournalWrite);
        bool created = journal->create(entries, journalFlush, fault == JournalFault::Fail);
        if (created && fault == JournalFault::Crash) {
            // What a crash in the middle of the journal's write leaves behind.
            QFile(QFile::decodeName(path)).resize(QFileInfo(QFile::decodeName(path)).size() / 2);
            journal->abandon();
            created = false;
        }
        for (size_t k = 0; k < items.size(); ++k) {
            BatchItem& item = *items[k];
            if (!created) {
                item.state = journal->error() == EEXIST ? InPlace::Unsuitable : InPlace::Failed;
                continue;
            }
            item.journaled->joinBatch(journal.get(), int(k));
            item.state = item.journaled->checkSingleName();
            if (item.state == InPlace::Written)
                fds.push_back(item.journaled->fd());
        }
        if (!created && !fault && journal->error() != EEXIST)
            TKLog::log("SAVE::!!!Unable to write the journal %@ (%@)", QFile::decodeName(path), errnoText(journal->error()));
        if (created)
            journals.push_back(std::move(journal));
    }

    // Each step of the saves still going, then the next.
    auto step = [&](const std::function<InPlace(JournaledWrite&)>& work) {
        TKParallel::forEach(int(batch.size()), [&](int i) {
            BatchItem& item = *batch[size_t(i)];
            if (item.state == InPlace::Written)
                item.state = work(*item.journaled);
        });
    };
    if (journalFlush == M4AJournal::Flush::ByCaller && !flushFileSystems(fds))
        step([](JournaledWrite& j) { return j.rollBack("flush the journal of", EIO); });
    step([](JournaledWrite& j) { return j.writeIndex(false); });
    if (!flushFileSystems(fds))
        step([](JournaledWrite& j) { return j.rollBack("flush", EIO); });
    step([](JournaledWrite& j) { return j.finish(); });
    for (const auto& journal : journals)
        journal->remove();
}

} // namespace

QVector<bool> writeItemsSafely(const QVector<ItemsWrite>& writes)
{
    QVector<bool> results(writes.size(), false);
    // The ones a batch cannot take (their index is not last, a second name, a folder with a
    // batch journal already) are saved alone afterwards, in order.
    QVector<int> alone;
    if (writes.size() < kBatchMinimum) {
        for (int i = 0; i < writes.size(); ++i)
            alone.append(i);
    }
    const int maxFiles = batchFiles();
    int start = writes.size() < kBatchMinimum ? int(writes.size()) : 0;
    while (start < writes.size()) {
        // A batch holds each path once, and recordings whose old indexes (a hundredth of a
        // recording, at most its size) fit in a batch journal.
        std::vector<std::unique_ptr<BatchItem>> batch;
        QSet<QString> inBatch;
        qint64 bytes = 0;
        int end = start;
        while (end < writes.size() && int(batch.size()) < maxFiles) {
            const ItemsWrite& w = writes[end];
            if (w.path.isEmpty() || !w.edit) {
                ++end;
                continue;
            }
            if (inBatch.contains(w.path)) {
                alone.append(end++); // a path given twice: its later edit is written after
                continue;
            }
            struct stat st;
            const qint64 size = ::stat(QFile::encodeName(w.path).constData(), &st) == 0 ? st.st_size : 0;
            if (!batch.empty() && bytes + std::min(size, M4ABoxes::kMaxIndexSize) > M4AJournal::kMaxBatchBytes)
                break;
            bytes += std::min(size, M4ABoxes::kMaxIndexSize);
            inBatch.insert(w.path);
            auto item = std::make_unique<BatchItem>();
            item->write = end++;
            batch.push_back(std::move(item));
        }
        start = end;
        writeBatch(writes, batch);
        for (const auto& item : batch) {
            if (item->state == InPlace::Unsuitable)
                alone.append(item->write);
            else
                results[item->write] = item->state == InPlace::Written;
        }
    }
    std::sort(alone.begin(), alone.end());
    for (int i : alone)
        results[i] = writeItemsSafely(writes[i].path, writes[i].edit);
    return results;
}

QVector<bool> writeRecordingItems(const QVector<RecordingWrite>& writes)
{
    // The items of each recording, made once (from its texts, or by its producer on the
    // thread that writes the file) and kept for a second call of the edit.
    struct Made {
        RecordingWrite write;
        std::optional<TagLib::MP4::ItemMap> items;
    };
    QVector<ItemsWrite> edits;
    edits.reserve(writes.size());
    for (const RecordingWrite& w : writes) {
        if (!w.texts && w.longDescription.isEmpty()) {
            edits.append({QString(), {}});
            continue;
        }
        auto made = std::make_shared<Made>(Made{w, std::nullopt});
        edits.append({w.path, [made](TagLib::MP4::ItemMap& items) {
                          if (!made->items) {
                              RecordingWrite& w = made->write;
                              if (w.texts)
                                  w.texts(w.longDescription, w.comments);
                              made->items = recordingItemMap(w.longDescription, w.comments);
                          }
                          if (made->write.longDescription.isEmpty())
                              return false;
                          for (auto it = made->items->begin(); it != made->items->end(); ++it)
                              items[it->first] = it->second;
                          return true;
                      }});
    }
    return writeItemsSafely(edits);
}

// NewFile

struct NewFile::Private {
    explicit Private(const QByteArray& finalPath) : temp(finalPath, 0644), finalName(finalPath) {}
    Temporary temp;
    QByteArray finalName;
    bool synced = false;
    bool published = false;
};

NewFile::NewFile(const QString& finalPath)
    : d(finalPath.isEmpty() ? nullptr : new Private(QFile::encodeName(finalPath))), m_finalPath(finalPath)
{
    if (d && !d->temp.isOpen())
        TKLog::log("SAVE::!!!Unable to create temporary file beside %@ (%@)", finalPath, errnoText(d->temp.error()));
}

NewFile::~NewFile()
{
    delete d;
}

bool NewFile::isOpen() const
{
    return d && d->temp.isOpen();
}

int NewFile::fd() const
{
    return d ? d->temp.fd() : -1;
}

QString NewFile::temporaryPath() const
{
    return d ? QFile::decodeName(d->temp.path()) : QString();
}

bool NewFile::isPublished() const
{
    return d && d->published;
}

bool NewFile::writeItems(const TagLib::MP4::ItemMap& items)
{
    if (!isOpen() || d->published)
        return false;
    const QByteArray& tempPath = d->temp.path();
    TagLib::MP4::ItemMap before;
    TagLib::MP4::ItemMap after;
    int lengthMs = 0;
    {
        TagLib::MP4::File file(tempPath.constData(), true, TagLib::AudioProperties::Fast);
        if (!file.isValid() || file.readOnly() || !file.tag()) {
            TKLog::log("SAVE::!!!Not an MP4 file: %@", m_finalPath);
            return false;
        }
        lengthMs = file.audioProperties() ? file.audioProperties()->lengthInMilliseconds() : 0;
        TagLib::MP4::Tag* tag = file.tag();
        before = tag->itemMap();
        after = before;
        for (auto it = items.begin(); it != items.end(); ++it) {
            after[it->first] = it->second;
            tag->setItem(it->first, it->second);
        }
        if (!file.save()) {
            TKLog::log("SAVE::!!!Unable to write meta items of %@", m_finalPath);
            return false;
        }
    }
    if (faultAt(SafeWriteStep::ItemsWritten, tempPath))
        return false;
    if (!verifyWritten(tempPath, before, after, lengthMs)) {
        TKLog::log("SAVE::!!!Written meta items do not read back: %@", m_finalPath);
        return false;
    }
    return true;
}

void NewFile::startWriteBack()
{
    if (isOpen() && !d->published)
        ::sync_file_range(d->temp.fd(), 0, 0, SYNC_FILE_RANGE_WRITE); // a hint; sync() checks
}

bool NewFile::sync()
{
    if (!isOpen() || d->published)
        return false;
    if (::fsync(d->temp.fd()) != 0) {
        TKLog::log("SAVE::!!!Unable to flush %@ (%@)", m_finalPath, errnoText(errno));
        return false;
    }
    if (faultAt(SafeWriteStep::Published, d->temp.path()))
        return false;
    d->synced = true;
    return true;
}

bool NewFile::publish(bool syncFolder)
{
    if (!isOpen() || d->published || (!d->synced && !sync()))
        return false;
    const QByteArray& tempPath = d->temp.path();
    const QByteArray& finalName = d->finalName;
    if (!d->temp.closeFd()) {
        TKLog::log("SAVE::!!!Unable to close %@ (%@)", m_finalPath, errnoText(errno));
        return false;
    }
    if (!TKFileOps::renameNoReplace(QFile::decodeName(tempPath), QFile::decodeName(finalName))) {
        TKLog::log("SAVE::!!!Unable to put %@ in place (%@)", m_finalPath, errnoText(errno));
        return false;
    }
    d->temp.release();
    d->published = true;
    if (syncFolder && !TKFileOps::fsyncParentFolder(QFile::decodeName(finalName))) {
        // The file is in place and complete; only the durability of its name is in doubt.
        TKLog::log("SAVE::!!!Unable to flush the folder of %@ (%@)", m_finalPath, errnoText(errno));
        return false;
    }
    return true;
}

bool isSafeWriteTemporary(const QString& fileName)
{
    if (!fileName.startsWith(QLatin1Char('.')))
        return false;
    const qsizetype marker = fileName.lastIndexOf(QLatin1String(kTemporaryMarker));
    return marker > 0 && fileName.size() - marker - qsizetype(sizeof(kTemporaryMarker) - 1) == 6;
}

namespace {

// Unlinks the temporary at `full` (last component `name`, already checked to be named as
// one) unless it is not a regular file or belongs to a write running now.
bool removeIfStale(const QByteArray& full, const char* name)
{
    std::lock_guard<std::mutex> guard(g_activeMutex);
    struct stat st;
    if (::lstat(full.constData(), &st) != 0 || !S_ISREG(st.st_mode)
        || g_activeTemporaries.count({st.st_dev, st.st_ino}))
        return false;
    if (::unlink(full.constData()) != 0)
        return false;
    TKLog::log("FILES::Removed stale temporary file \"%@\"", QFile::decodeName(QByteArray(name)));
    return true;
}

} // namespace

QStringList removeStaleSafeWriteTemporaries(const QString& folder, bool recursive)
{
    QStringList removed;
    if (folder.isEmpty())
        return removed;
    QByteArray root = QFile::encodeName(folder);
    while (root.size() > 1 && root.endsWith('/'))
        root.chop(1);
    TKFileOps::walkFolder(root, [&](const QByteArray& full, const char* name, TKFileOps::EntryKind kind) {
        if (kind == TKFileOps::EntryKind::Folder)
            return recursive;
        if (kind != TKFileOps::EntryKind::File || name[0] != '.')
            return false;
        const QString fileName = QFile::decodeName(QByteArray(name));
        if (M4AJournal::isJournalName(fileName)) {
            // A save that did not end: its recording keeps the new index when it is whole there,
            // or gets its old one back.
            if (M4AJournal::isResolved(M4AJournal::recover(full)))
                removed.append(QFile::decodeName(full));
            return false;
        }
        if (std::strstr(name, kTemporaryMarker) && isSafeWriteTemporary(fileName) && removeIfStale(full, name))
            removed.append(QFile::decodeName(full));
        return false;
    });
    return removed;
}

bool removeStaleSafeWriteTemporary(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString fileName = slash >= 0 ? path.mid(slash + 1) : path;
    if (M4AJournal::isJournalName(fileName)) {
        return M4AJournal::isResolved(M4AJournal::recover(QFile::encodeName(path)));
    }
    if (!isSafeWriteTemporary(fileName))
        return false;
    const QByteArray full = QFile::encodeName(path);
    const QByteArray name = QFile::encodeName(fileName);
    return !full.isEmpty() && removeIfStale(full, name.constData());
}

void setFaultHookForTesting(FaultHook hook)
{
    std::lock_guard<std::mutex> guard(g_hookMutex);
    g_faultHook = std::move(hook);
}

void setJournalHookForTesting(JournalHook hook)
{
    std::lock_guard<std::mutex> guard(g_hookMutex);
    g_journalHook = std::move(hook);
}

} // namespace M4AMetadata
