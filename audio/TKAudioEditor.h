#pragma once
// Splits a recording at cut lines into parts in a new folder beside it. The AAC packets are
// copied as they are (no re-encoding), with the recording's own codec configuration and
// their timestamps rebased to each part (a plain file by copying its sample bytes and
// writing a new index, M4APartWriter; any other, such as a recording in fragments, packet
// by packet through FFmpeg); the tags editor (the library's content editor)
// then carries the markers and photos of each part's range into that part. The recording
// itself is never changed: the work reads a scratch copy of it (a second name of the
// recording's file where the temporary folder is on the same file system: a recording with
// a second name is only ever replaced by a rename, never written into, so that name keeps
// the state on disk as a copy would; else a copy).
//
// Each part is written once: into a hidden temporary beside its name (M4AMetadata::NewFile),
// where a tags editor that can compute parts' items (TKPartTagsEditor, the content editor,
// which reads the source's items once per split; each part's duration comes from its sample
// table) has them put in before the part is visible. Once every part is written, all are
// handed to the disk and flushed, and only then renamed into place (never over an existing
// file) with one flush of the folder: no part is visible before all are durable, and a
// failure before the renames leaves none. A tags editor that only writes parts itself is
// called once the parts are in place. When a part's items cannot be written, the part is
// written again without them.
//
// Work runs on the file-processing thread, one request at a time; the delegate hears about
// it on the main thread. One process-wide object (instance()).
//
// Parts: with cut lines c[0] <= ... <= c[n-1] (sorted first), part i runs from c[i-1] (0
// for the first) for c[i] - c[i-1] seconds, the last part to the end. A part starts at
// packet trunc(location x packets per second) and holds trunc(length x packets per second)
// packets. The folder is named after the recording ("Talk", or "Talk 1", "Talk 2" ... when
// taken), the parts "Talk 1.m4a" ... "Talk <n+1>.m4a".

#include "TKAudioEditorDelegate.h"
#include "TKHelpers.h"
#include "TKMetaTagsEditorProtocol.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>

class TKAudioEditorSource;
namespace M4AMetadata {
class NewFile;
}

class TKAudioEditor {
public:
    enum Operation { DeleteRange = 0, TrimToRange = 1, Split = 2 };

    static TKAudioEditor& instance();
    TKAudioEditor();
    ~TKAudioEditor();

    // Posts a split request to the file-processing thread without waiting; nothing happens
    // for an empty path or no cut lines.
    void split(const QString& path, const QList<double>& cutLines);

    std::shared_ptr<TKMetaTagsEditorProtocol> tagsEditor() const { return m_tagsEditor; }
    void setTagsEditor(std::shared_ptr<TKMetaTagsEditorProtocol> editor) { m_tagsEditor = std::move(editor); }
    TKAudioEditorDelegate* delegate() const { return m_delegate; }
    void setDelegate(TKAudioEditorDelegate* delegate) { m_delegate = delegate; }

    // The steps, on the file-processing thread (public for tests). A request holds "path",
    // "cut_lines" (numbers, seconds) and "operation" (2).
    void editingOperationInThread(const QVariantMap& request);
    // The folder that holds the parts, or a null text.
    QString editingOperation(const QVariantMap& request);
    QString _split(TKAudioEditorSource& source, const QString& sourcePath, const QList<float>& cutLines,
                   const QString& recordingPath);
    // `count` paths in a new folder beside `path`; empty on failure.
    QStringList buildSplitPathsFor(const QString& path, int count);

private:
    // Writes every part, puts in their items, flushes them all and then puts them in place;
    // false (nothing visible) when a part cannot be written or flushed.
    bool writeParts(TKAudioEditorSource& source, const QString& sourcePath, const QList<FRange>& ranges,
                    const QStringList& paths);
    // The part's audio into the new file (not yet visible); `duration` is the part's length
    // in seconds taken from the sample table, or negative when it is not known.
    bool writePartAudio(TKAudioEditorSource& source, FRange range, M4AMetadata::NewFile& file, double* duration);
    void postToDelegate(std::function<void(TKAudioEditorDelegate*)> notice);

    std::shared_ptr<TKMetaTagsEditorProtocol> m_tagsEditor;
    TKAudioEditorDelegate* m_delegate = nullptr;
};
