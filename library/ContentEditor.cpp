/*
 * Turns one source recording into the metadata of its parts. The source item comes from the data
 * source if it has one, else from the file, and each part works on its own deep copy, which is
 * trimmed, measured, given a new ID and titled. Writing a part and only computing its tags share
 * this path up to the last step, so both give the same items.
 */
#include "ContentEditor.h"

#include "FileInfoArch.h"
#include "DocInfoArchFactory.h"
#include "TKDocumentInfo.h"
#include "TKFileManager.h"
#include "TKMainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace {

DocumentPtr editingDocCopy(ContentEditorDataSource* dataSource)
{
    if (!dataSource)
        return nullptr;
    DocumentPtr copy;
    // The lambda fills `copy` by reference, so this relies on runAndWait returning only after it
    // has run. The deep copy is made inside it too, so the live item is read on the main thread
    // alone.
    auto ask = [&] {
        if (DocumentPtr live = dataSource->editingDoc())
            copy = std::dynamic_pointer_cast<Document>(live->copyDeep(true));
    };
    TKMainThread::runAndWait(ask);
    return copy;
}

void trimList(const TKMarkerPtr& list, FRange range)
{
    if (!list)
        return;
    for (const TKTreeItemOldPtr& child : list->childItems()) {
        auto marker = std::dynamic_pointer_cast<TKMarker>(child);
        if (!marker)
            continue;
        // The range test uses the offset in single precision, but the shift starts from the full
        // double. With location 10 and length 5, a marker at 12 moves to 2, one at 10 to 0, and
        // one at 15 is deleted; with length -1 the one at 15 stays and moves to 5.
        const double offset = marker->offset();
        const float x = float(offset);
        const bool inside = LocationInFloatRange(x, range)
            || (offset >= double(range.location) && range.length < 0);
        if (inside)
            marker->setOffset(offset - double(range.location));
        else
            list->deleteChild(child);
    }
}

} // namespace

void ContentEditor::trimItem(Document& doc, FRange range)
{
    doc.beginMultipleChanges();
    trimList(doc.markers(), range);
    trimList(doc.photos(), range);
    doc.endMultipleChanges();
}

DocumentPtr ContentEditor::sourceDoc(const QString& source)
{
    if (source.isEmpty() || !TKFileManager::itemExists(source))
        return nullptr;
    if (DocumentPtr doc = editingDocCopy(m_dataSource))
        return doc;
    // A fresh item that needs reloading, so that the load really reads the source.
    DocumentPtr doc = Document::doc();
    doc->setNeedsReloading(true);
    doc->setModified(false);
    if (!DocInfoArchFactory::instance().fileArch()->loadObject(doc.get(), source))
        return nullptr;
    return doc;
}

DocumentPtr ContentEditor::partDoc(const Document& source, const QString& audio, const QString& destination,
                                   FRange range, double duration)
{
    // Written as a negated comparison because NaN fails every comparison, so `location < 0` would
    // let it through.
    if (destination.isEmpty() || !(range.location >= 0)) // also NaN
        return nullptr;
    if (audio.isEmpty() || !TKFileManager::itemExists(audio))
        return nullptr;
    DocumentPtr doc = std::dynamic_pointer_cast<Document>(source.copyDeep(true));
    if (!doc)
        return nullptr;
    trimItem(*doc, range);
    // A negative or NaN duration means the caller doesn't know it, and it is measured from the
    // part's audio file.
    doc->setDuration(duration >= 0 ? duration : audioFileDuration(audio));
    doc->setID(newUUIDString());
    doc->setTitle(TKDocumentInfo::titleFromPath(destination));
    doc->setModified(true);
    return doc;
}

bool ContentEditor::trimTags(const QString& source, const QString& destination, FRange range)
{
    // The destination serves as the audio too, so the part's file must already exist there; the -1
    // has its duration measured.
    const DocumentPtr from = destination.isEmpty() ? nullptr : sourceDoc(source);
    DocumentPtr doc = from ? partDoc(*from, destination, destination, range, -1) : nullptr;
    if (!doc)
        return false;
    // The part is new to the rest of the system; its lock still keeps a sync pass or a scan
    // of another thread out while it is written.
    return DocInfoArchFactory::instance().fileArch()->saveObject(doc.get(), destination, true);
}

QList<std::optional<TKPartTags>> ContentEditor::tagsForParts(const QString& source, const QList<TKPartSpec>& parts)
{
    QList<std::optional<TKPartTags>> result;
    const DocumentPtr from = parts.isEmpty() ? nullptr : sourceDoc(source);
    FileInfoArch* arch = DocInfoArchFactory::instance().fileArch();
    // Each part adds exactly one entry, so result[i] belongs to parts[i]; a part that can't be
    // made holds nullopt instead of being left out.
    for (const TKPartSpec& part : parts) {
        DocumentPtr doc = from ? partDoc(*from, part.audio, part.destination, part.range, part.duration) : nullptr;
        if (!doc) {
            result.append(std::nullopt);
            continue;
        }
        TKPartTags tags;
        tags.longDescription = arch->saveObjectToXML(doc.get(), QStringLiteral("Recording"));
        tags.comments = arch->buildComment(doc.get());
        result.append(tags.longDescription.isEmpty() ? std::nullopt : std::optional<TKPartTags>(tags));
    }
    return result;
}
