#include "M4AJournal.h"

#include "M4ABoxes.h"
#include "TKFileOps.h"
#include "TKLog.h"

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
constexpr qint64 kCheckSize = 4;    // CRC-32
constexpr qint64 kCheckSizeV1 = 32; // SHA-256
// The kept bytes are an index box (at most M4ABoxes::kMaxIndexSize); the name a file name.
constexpr qint64 kMaxJournalSize = M4ABoxes::kMaxIndexSize + 4096;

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

// Puts `tail` back at `offset` of `fd` and cuts the file to `oldSize`, flushed.
bool restore(int fd, const QByteArray& tail, qint64 offset, qint64 oldSize)
{
    return M4ABoxes::writeAt(fd, tail.constData(), tail.size(), offset) && ::ftruncate(fd, oldSize) == 0
        && ::fdatasync(fd) == 0;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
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

bool Journal::create(const QByteArray& recordingPath, int fd, qint64 offset, const QByteArray& newTail, Flush flush,
                     qint64 writeLimit)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || offset < 0 || offset > st.st_size || st.st_size - offset > M4ABoxes::kMaxIndexSize) {
        m_error = EINVAL;
        return false;
    }
    m_offset = offset;
    m_oldSize = st.st_size;
    m_tail = QByteArray(st.st_size - offset, Qt::Uninitialized);
    if (!M4ABoxes::readAt(fd, m_tail.data(), m_tail.size(), offset)) {
        m_error = errno;
        return false;
    }
    const QByteArray name = nameOf(recordingPath);
    QByteArray bytes(kMagic, sizeof kMagic);
    put64(bytes, uint64_t(st.st_dev));
    put64(bytes, uint64_t(st.st_ino));
    put64(bytes, uint64_t(m_oldSize));
    put64(bytes, uint64_t(m_offset));
    put64(bytes, uint64_t(name.size()));
    put64(bytes, uint64_t(newTail.size()));
    bytes += name;
    bytes += crc32Of(newTail);
    bytes += m_tail;
    bytes += crc32Of(bytes);

    const QByteArray path = pathFor(recordingPath);
    int out = -1;
    {
        std::lock_guard<std::mutex> guard(g_activeMutex);
        out = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0) {
            m_error = errno;
            return false;
        }
        struct stat js;
        if (::fstat(out, &js) == 0) {
            m_dev = js.st_dev;
            m_ino = js.st_ino;
            g_active.insert({m_dev, m_ino});
        }
    }
    m_path = path;
    const qint64 size = writeLimit >= 0 ? std::min<qint64>(writeLimit, bytes.size()) : bytes.size();
    bool ok = M4ABoxes::writeAt(out, bytes.constData(), size, 0);
    if (ok && size < bytes.size()) {
        errno = ENOSPC;
        ok = false;
    }
    if (flush == Flush::Now)
        ok = ok && ::fsync(out) == 0;
    m_error = ok ? 0 : errno;
    ok = (::close(out) == 0) && ok;
    if (flush == Flush::Now)
        ok = ok && TKFileOps::fsyncParentFolder(QFile::decodeName(path));
    if (!ok) {
        if (!m_error)
            m_error = errno;
        ::unlink(path.constData());
        m_path.clear();
    }
    return ok;
}

bool Journal::rollBack(int fd)
{
    if (m_path.isEmpty())
        return false;
    if (!restore(fd, m_tail, m_offset, m_oldSize)) {
        m_error = errno;
        TKLog::log("SAVE::!!!Unable to roll back %@ (%@)", QFile::decodeName(m_path), errnoText(m_error));
        return false;
    }
    return remove();
}

bool Journal::remove()
{
    if (m_path.isEmpty())
        return true;
    if (::unlink(m_path.constData()) != 0 && errno != ENOENT) {
        m_error = errno;
        return false;
    }
    m_path.clear();
    return true;
}

void Journal::abandon()
{
    m_path.clear();
}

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
    if (js.st_size > kMaxJournalSize)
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
    const bool v2 = std::memcmp(bytes.constData(), kMagic, 8) == 0;
    if (!v2 && std::memcmp(bytes.constData(), kMagicV1, 8) != 0)
        return Recovery::NotAJournal;
    const qint64 head = v2 ? 8 + 6 * 8 : 8 + 5 * 8;

    auto removeJournal = [&journalPath](const char* why) {
        TKLog::log("FILES::Removed %@ journal \"%@\"", QString::fromLatin1(why), QFile::decodeName(journalPath));
        ::unlink(journalPath.constData());
        TKFileOps::fsyncParentFolder(QFile::decodeName(journalPath));
        return Recovery::Removed;
    };
    // A journal cut short or damaged was never complete: its save had not begun to write.
    const qint64 checkSize = v2 ? kCheckSize : kCheckSizeV1;
    const QByteArrayView body(bytes.constData(), bytes.size() - checkSize);
    if (bytes.size() < head + checkSize
        || (v2 ? crc32Of(body) : QCryptographicHash::hash(body, QCryptographicHash::Sha256)) != bytes.right(checkSize))
        return removeJournal("incomplete");
    const uint64_t dev = get64(bytes, 8);
    const uint64_t ino = get64(bytes, 16);
    const uint64_t oldSize = get64(bytes, 24);
    const uint64_t offset = get64(bytes, 32);
    const uint64_t nameSize = get64(bytes, 40);
    const uint64_t newSize = v2 ? get64(bytes, 48) : 0;
    const qint64 newHashSize = v2 ? kCheckSize : 0;
    if (nameSize == 0 || nameSize > 255 || head + qint64(nameSize) + newHashSize + checkSize > bytes.size()
        || offset > oldSize || newSize > uint64_t(M4ABoxes::kMaxIndexSize))
        return removeJournal("damaged");
    const QByteArray name = bytes.mid(head, qsizetype(nameSize));
    const QByteArray newHash = bytes.mid(head + qsizetype(nameSize), qsizetype(newHashSize));
    const qint64 tailAt = head + qint64(nameSize) + newHashSize;
    const QByteArray tail = bytes.mid(tailAt, bytes.size() - tailAt - checkSize);
    const QByteArray recording = journalPath.left(journalPath.lastIndexOf('/') + 1) + name;
    if (name.contains('/') || name.contains('\0') || name == "." || name == ".." || pathFor(recording) != journalPath
        || uint64_t(tail.size()) != oldSize - offset)
        return removeJournal("damaged");

    const int fd = M4ABoxes::openRegular(recording, O_RDWR);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || uint64_t(st.st_dev) != dev || uint64_t(st.st_ino) != ino) {
        if (fd >= 0)
            ::close(fd);
        return removeJournal("stale");
    }
    // The file ends exactly in the new bytes: the save was complete.
    if (v2 && uint64_t(st.st_size) == offset + newSize) {
        QByteArray now(qsizetype(newSize), Qt::Uninitialized);
        if (M4ABoxes::readAt(fd, now.data(), now.size(), qint64(offset))
            && crc32Of(now) == newHash) {
            ::close(fd);
            ::unlink(journalPath.constData());
            TKLog::log("FILES::Completed an interrupted metadata save of \"%@\"", QFile::decodeName(name));
            return Recovery::RolledForward;
        }
    }
    const bool restored = restore(fd, tail, qint64(offset), qint64(oldSize));
    const int error = errno;
    ::close(fd);
    if (!restored) {
        TKLog::log("FILES::!!!Unable to roll back \"%@\" (%@)", QFile::decodeName(recording), errnoText(error));
        return Recovery::Failed;
    }
    ::unlink(journalPath.constData());
    TKLog::log("FILES::Rolled back an interrupted metadata save of \"%@\"", QFile::decodeName(name));
    return Recovery::RolledBack;
}

bool isResolved(Recovery recovery)
{
    return recovery == Recovery::RolledBack || recovery == Recovery::RolledForward || recovery == Recovery::Removed;
}

bool recoverFor(const QByteArray& recordingPath)
{
    const QByteArray journal = pathFor(recordingPath);
    struct stat st;
    if (::lstat(journal.constData(), &st) != 0)
        return true;
    return isResolved(recover(journal));
}

} // namespace M4AJournal
