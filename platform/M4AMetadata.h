#pragma once
// Metadata items of M4A recordings, on TagLib's MP4 item API.
//
// Reading never changes the file. Writing never touches the audio, and a crash or a full
// disk at any moment leaves the recording playable with its old or its new items:
// - When the index (moov) is the file's last box, as in every file the recorder, the
//   converter and the repair write, only the index is rewritten, in place: TagLib makes
//   the new index in memory (over the first box and the index; the audio is never read)
//   and reads it back there, the old index is kept in a journal beside the recording
//   (M4AJournal), the new one is written over it (the file grows or shrinks at its end;
//   the audio before it stays where it is, so no chunk offset changes), flushed, read back
//   and compared, and the journal removed. On a failure the journal is rolled back at once;
//   after a crash, the next save of the recording or the next library scan keeps the new
//   index when it is whole in the file and puts the old one back otherwise. The file
//   keeps its inode.
// - Any other file (or one with a second name: hard links are never written into) is
//   copied to a hidden temporary file in the same folder (a reflink
//   clone where the file system allows it), the items are written into the copy, the copy
//   is flushed to disk, opened again read-only and checked, given the original's mode and
//   renamed over the original, and the folder is flushed. On any failure the temporary
//   file is removed and the original is left byte for byte as it was.
// Before either, every box and index table of the file is checked against its size
// (M4ABoxes): a file whose tables announce more than it holds is refused, and only regular
// files are opened (a FIFO named like a recording fails at once).
//
// The caller holds the recording's file lock (TKFileLocker) around a write.

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>

namespace M4AMetadata {

// Item keys. The first byte of the copyright-sign keys is Latin-1 0xA9.
TagLib::String longDescriptionKey(); // "ldes"
TagLib::String commentsKey();        // "\251cmt"
TagLib::String genreKey();           // "\251gen"
TagLib::String nameKey();            // "\251nam"
TagLib::String artistKey();          // "\251ART"
TagLib::String albumKey();           // "\251alb"

// The genre written into every recording.
QString recordingGenre(); // "Voice Recording"

// The three items of a recording, each the first value of its item; a null text when the
// item is absent.
struct RecordingItems {
    QString longDescription;
    QString comments;
    QString genre;
};

// All items of the file. nullopt when the path is empty, no file exists, the file cannot be
// opened or is not an MP4 file; an empty map for an MP4 file without items.
std::optional<TagLib::MP4::ItemMap> readItems(const QString& path);

// The three items; nullopt exactly when readItems answers nullopt.
std::optional<RecordingItems> readRecordingItems(const QString& path);

// The first text value of one item of a map; a null text when absent or not text.
QString firstText(const TagLib::MP4::ItemMap& items, const TagLib::String& key);

// Safe write with an edit of the item map: the edit receives the file's current items and
// changes them (set, replace, remove); it answers false to give up (nothing is written).
// It may be called a second time (when the in-place write turns out not to be possible and
// the copy is written instead), with the same items.
// Items the edit leaves alone are kept. Answers true once the new file is in place.
using ItemEdit = std::function<bool(TagLib::MP4::ItemMap& items)>;
bool writeItemsSafely(const QString& path, const ItemEdit& edit);

// Safe write replacing all items of the file by `items`.
bool writeItemsSafely(const QString& path, const TagLib::MP4::ItemMap& items);

// Safe write of the three recording items: long description, comments (the empty text when
// `comments` is null or empty) and the genre "Voice Recording". Other items are kept.
bool writeRecordingItems(const QString& path, const QString& longDescription, const QString& comments);

// Saves of many files at once, each with the guarantee of writeItemsSafely. The files whose
// index is their last box are written in place together, on a few threads: one journal for
// each folder (M4AJournal::BatchJournal) keeps their old indexes and is flushed by one
// flush of the file system, then all their new indexes are written and flushed by a
// second one, read back, and the journals removed. The others (and all of a list of fewer
// than four) are saved one by one, in order. Answers, for each, whether its new items are
// in place.
struct ItemsWrite {
    QString path;
    ItemEdit edit;
};
QVector<bool> writeItemsSafely(const QVector<ItemsWrite>& writes);

// writeRecordingItems for many recordings at once (writeItemsSafely of many files). A
// recording's texts are given, or made by `texts` on the thread that writes its file (so
// that making them overlaps the other files' work); an empty long description gives up its
// write.
struct RecordingWrite {
    QString path;
    QString longDescription;
    QString comments;
    std::function<void(QString& longDescription, QString& comments)> texts = {};
};
QVector<bool> writeRecordingItems(const QVector<RecordingWrite>& writes);

// The three recording items as a map: long description, comments (the empty text when
// `comments` is null or empty) and the genre "Voice Recording".
TagLib::MP4::ItemMap recordingItemMap(const QString& longDescription, const QString& comments);

// A file that nothing else knows yet (a part of a split), published only once complete. It
// is made as a hidden temporary beside its final path, named like the safe write's
// temporaries (so the library scan and the sync skip it, and a scan removes it after a
// crash), with the mode a new file gets (0644 less the umask). The caller writes it through
// fd() or temporaryPath(); writeItems() then puts items into it in place and checks them
// (the file is still private, so no copy is needed); publish() flushes it once and renames
// it to its final path without ever replacing anything there (RENAME_NOREPLACE), then
// flushes the folder (or leaves that to the caller). Destroyed unpublished, or on any failure, the temporary is removed.
class NewFile {
public:
    explicit NewFile(const QString& finalPath);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    bool isOpen() const;
    int fd() const; // open for writing; -1 after publish() or when not open
    QString temporaryPath() const;
    QString finalPath() const { return m_finalPath; }

    // Sets the items in the written file (other items are kept) and reads them back with
    // the audio's length unchanged. False on any failure: the temporary may then be
    // damaged, and the caller starts over with a new NewFile.
    bool writeItems(const TagLib::MP4::ItemMap& items);
    // Hands the written file to the disk without waiting (so that a later sync() of many
    // files overlaps their writes).
    void startWriteBack();
    // Flushes the file; false on failure.
    bool sync();
    // Flushes the file (unless sync() did already) and closes it, and renames it to the final
    // path, where nothing may exist; false (temporary removed, whatever is at the final path
    // untouched) on failure. With syncFolder, the folder is flushed too, and a failure to
    // flush it answers false as well (the file is in place). A caller that publishes several
    // files flushes their folder once itself (syncFolder false).
    bool publish(bool syncFolder = true);
    // Whether the file is at its final path (publish() got as far as the rename).
    bool isPublished() const;

private:
    struct Private;
    Private* d;
    QString m_finalPath;
};

// Names of the hidden temporary files of the safe write: ".<name>.murmelo-tmp-XXXXXX".
// The library scan and the sync skip such files; the scan removes stale ones.
bool isSafeWriteTemporary(const QString& fileName);

// Removes the stale safe-write temporaries in `folder` (and, when recursive, in its
// sub-folders; symlinked folders are not followed), and rolls back the journals of saves
// that a crash interrupted (M4AJournal). Temporaries and journals of writes running right
// now in this process are kept. Answers the paths removed.
QStringList removeStaleSafeWriteTemporaries(const QString& folder, bool recursive = true);

// Removes the file at `path` when it is a stale safe-write temporary (a regular file, not a
// symlink, named as one, and not the temporary of a write running right now in this
// process), or rolls it back and removes it when it is the journal of an interrupted save.
// true when it was removed. For a folder walk that meets the files anyway.
bool removeStaleSafeWriteTemporary(const QString& path);

// Test hook: called at each step of a safe write with the temporary file's path; answering
// true makes that step fail (the hook may also damage the temporary file, for instance to
// show that the check catches it). An empty function removes the hook.
// Steps, in order: the copy is made, the items are written into it, it is flushed, it
// passed the check, it has the original's mode (the last step before the rename). The
// in-place save has its own steps (JournalStep).
// NewFile: Published is the last step of sync(), before any rename (its items are written
// and checked, it is flushed).
enum class SafeWriteStep { Copied, ItemsWritten, Synced, Verified, ModeSet, Published };
using FaultHook = std::function<bool(SafeWriteStep step, const QString& temporaryPath)>;
void setFaultHookForTesting(FaultHook hook);

// Test hook of the in-place save, asked at each step: Crash makes the save stop there as if
// the process died (the journal and whatever was written stay; at a write step, half of it
// is written), Fail makes that step fail as a full disk or an I/O error would (at a write
// step, after half of it). Steps, in order: the journal is about to be written, it is
// written and flushed with its folder, the new index is about to be written, it is written,
// it is flushed, it was read back and compared (the journal is still there).
enum class JournalStep { JournalWrite, JournalSynced, IndexWrite, IndexWritten, IndexSynced, Verified };
enum class JournalFault { Crash, Fail };
using JournalHook = std::function<std::optional<JournalFault>(JournalStep step)>;
void setJournalHookForTesting(JournalHook hook);

} // namespace M4AMetadata
