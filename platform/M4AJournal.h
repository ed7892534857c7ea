#pragma once
// The journal of a metadata save made in place: before the index at the end of a recording
// is rewritten, the bytes from the index to the end of the file are kept in a hidden file
// beside it (".<name>.journal") with the length and the hash of the bytes that replace them,
// and flushed with the folder. Until the save is complete and checked the journal stays; a
// journal found later (the save was interrupted by a crash) is rolled forward when the file
// ends exactly in the new bytes (the save was complete: only the journal is removed), and
// rolled back otherwise: the kept bytes are written back and the file is cut to its old
// length, so the recording is again exactly as it was. Either way the recording holds its
// old or its new index, whole. The audio before the index is never written.
//
// Since a found journal is told complete or not by the file itself, its removal needs no
// flush: a removal that a crash undoes only leaves a journal to roll forward.
//
// A journal names its recording's file and records its device and inode: a journal whose
// recording has been replaced since (or that is damaged or incomplete, so that the save
// never began to write) is only removed.

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <atomic>
#include <utility>
#include <vector>

namespace M4AJournal {

// Bytes of the old index kept by a journal, at their offset from the index's start.
struct Piece {
    qint64 at = 0;
    QByteArray bytes;
};

// ".<name>.journal" beside the recording.
QByteArray pathFor(const QByteArray& recordingPath);
// Whether a file name is named as a journal (".<something>.journal").
bool isJournalName(const QString& fileName);

// How a batch journal reaches the disk: flushed with its folder before create() returns,
// or left to the caller, who flushes the file system once for many journals (syncfs)
// before writing any of their recordings.
enum class Flush { Now, ByCaller };

class Journal {
public:
    Journal() = default;
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Keeps the bytes of the recording open at `fd` (at `recordingPath`) from `offset` to its
    // end, with the length and CRC-32 of `newTail`, the bytes that are to replace them,
    // flushed with its folder. At most `writeLimit` bytes are written when it is not
    // negative (then the write fails as on a full disk). False (no journal left) on failure.
    bool create(const QByteArray& recordingPath, int fd, qint64 offset, const QByteArray& newTail,
                qint64 writeLimit = -1);
    // Writes the kept bytes back into `fd`, cuts it to its old length, flushes it and
    // removes the journal. False (the journal kept for a later recovery) on failure.
    bool rollBack(int fd);
    // Removes the journal once the save is complete (see above: not flushed).
    bool remove();
    // Leaves the journal on disk as a crash would (test hook).
    void abandon();
    const QByteArray& path() const { return m_path; }
    int error() const { return m_error; }

private:
    QByteArray m_path;
    std::vector<Piece> m_pieces;
    qint64 m_offset = 0;
    qint64 m_oldSize = 0;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    int m_error = 0;
};

// The journal of a batch of in-place saves of recordings in one folder,
// ".murmelo-batch.journal" in that folder: the kept bytes of every recording of the batch in
// one file, so that a batch creates and removes one file, not one per recording. It is
// written without a flush (the caller flushes the file system before writing any of the
// recordings, or asks for it to be flushed) and recovered recording by recording as a
// journal of its own would be. While
// it exists the folder takes no second batch.
struct BatchEntry {
    QByteArray recordingPath;
    int fd = -1;
    qint64 offset = 0;
    QByteArray oldTail; // the bytes from offset to the end, as read just before
    QByteArray newTail;
};

// The batch journal's kept bytes stay within this size (the batch writer splits larger
// batches).
constexpr qint64 kMaxBatchBytes = qint64(256) << 20;

class BatchJournal {
public:
    BatchJournal() = default;
    ~BatchJournal();
    BatchJournal(const BatchJournal&) = delete;
    BatchJournal& operator=(const BatchJournal&) = delete;

    // Keeps the bytes of every entry's recording (all in one folder) from its offset to its
    // end (its oldTail, when the file's size still matches it), with the length and CRC-32
    // of its new bytes; flushed with its folder, or left to the caller's flush of the file
    // system. With writeHalf only half of it is written, then the write fails as on a full
    // disk (test hook). False (no journal left) on failure; error() is EEXIST when the
    // folder has a batch journal already.
    bool create(const std::vector<BatchEntry>& entries, Flush flush, bool writeHalf = false);
    // Writes entry `index`'s kept bytes back into `fd` and cuts it to its old length,
    // flushed. On failure the journal will be kept by remove(), for a later recovery.
    bool rollBack(int index, int fd);
    // Removes the journal once every recording of the batch is complete or rolled back (not
    // flushed, as Journal::remove); a journal that must stay (a failed roll-back, abandon())
    // is left on disk and false answered.
    bool remove();
    // Leaves the journal on disk as a crash would (test hook).
    void abandon();
    const QByteArray& path() const { return m_path; }
    int error() const { return m_error; }

private:
    struct Kept {
        qint64 offset = 0;
        qint64 oldSize = 0;
        std::vector<Piece> pieces;
    };
    QByteArray m_path;
    std::vector<Kept> m_kept;
    std::vector<std::pair<dev_t, ino_t>> m_recordings;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    std::atomic<bool> m_keep{false}; // set from the threads of the batch
    int m_error = 0;
};

// The batch journal of the folder of the recording at `recordingPath`.
QByteArray batchPathFor(const QByteArray& recordingPath);

enum class Recovery {
    NotAJournal, // not named as one, not a regular file, or not written by us: left alone
    Busy,        // the journal of a save running now in this process: left alone
    RolledBack,  // the recording is back as it was, the journal removed
    RolledForward, // the save had been completed: the journal removed, the recording kept
    Removed,     // a stale, damaged or incomplete journal, removed (the recording untouched)
    Failed,      // the roll-back could not be written: the journal stays
};

// Recovers from the journal at `journalPath`.
Recovery recover(const QByteArray& journalPath);

// Whether a journal that may concern the recording exists (its own, or its folder's batch
// journal): a save may be writing into it, or was when the process died.
bool hasJournal(const QByteArray& recordingPath);

// Whether a recovery left no journal behind (rolled back, forward or removed).
bool isResolved(Recovery recovery);

// Recovers from the journal of the recording at `recordingPath` and its folder's batch
// journal, if there are any. True when none is left that concerns the recording (none
// found, rolled back or forward, or removed; a batch running now without the recording).
bool recoverFor(const QByteArray& recordingPath);

} // namespace M4AJournal
