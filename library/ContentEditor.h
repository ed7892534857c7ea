#pragma once
// Gives each part of a split recording its metadata: the markers and photos of the source
// recording that fall into the part's range, moved so that their offsets count from the
// part's start; the part's own duration; a new ID; the part's file name as title.
//
// The rule for a part [start, start + length): start <= offset < start + length (computed in
// single precision); the last part (negative length) keeps everything at or after its start.
// A marker exactly on a cut line belongs to the part that begins there.
//
// Runs on the calling thread (the file-processing thread). The source is read under a
// non-waiting lock; trimTags writes the part (the safe write) under a non-waiting lock of
// its own path. tagsForParts computes the same items without writing them, for the audio
// editor to put into parts that are not yet visible (one write of each part; the source is
// read once for all parts). The item
// edited is always the editor's own: a fresh item loaded from the source, or a deep copy of
// the data source's item taken on the main thread.

#include "ContentEditorDataSource.h"
#include "TKMetaTagsEditorProtocol.h"
#include "TKPartTagsEditor.h"

class ContentEditor : public TKMetaTagsEditorProtocol, public TKPartTagsEditor {
public:
    ContentEditor() = default;

    ContentEditorDataSource* dataSource() const { return m_dataSource; }
    // Non-owning; set on the main thread before any split.
    void setDataSource(ContentEditorDataSource* dataSource) { m_dataSource = dataSource; }

    bool trimTags(const QString& source, const QString& destination, FRange range) override;
    // The items trimTags would write, computed without writing: the duration is the part's
    // own (or that of its written audio), the title that of its destination.
    QList<std::optional<TKPartTags>> tagsForParts(const QString& source, const QList<TKPartSpec>& parts) override;

    // The trim rule applied to the item's marker and photo lists, in one change batch.
    static void trimItem(Document& doc, FRange range);

private:
    // The source's item: a deep copy of the data source's item, or loaded from the file;
    // null when there is none.
    DocumentPtr sourceDoc(const QString& source);
    // The part's item made from the source's (trimmed, new ID, title, duration), or null
    // where trimTags answers false without writing.
    static DocumentPtr partDoc(const Document& source, const QString& audio, const QString& destination, FRange range,
                               double duration);

    ContentEditorDataSource* m_dataSource = nullptr;
};
