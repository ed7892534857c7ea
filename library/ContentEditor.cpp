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

DocumentPtr ContentEditor::partDoc(const QString& source, const QString& audio, const QString& destination,
                                   FRange range)
{
    if (source.isEmpty() || !TKFileManager::itemExists(source) || destination.isEmpty())
        return nullptr;
    if (!(range.location >= 0)) // also NaN
        return nullptr;
    if (audio.isEmpty() || !TKFileManager::itemExists(audio))
        return nullptr;

    DocumentPtr doc = editingDocCopy(m_dataSource);
    if (!doc) {
        // A fresh item that needs reloading, so that the load really reads the source.
        doc = Document::doc();
        doc->setNeedsReloading(true);
        doc->setModified(false);
        if (!DocInfoArchFactory::instance().fileArch()->loadObject(doc.get(), source))
            return nullptr;
    }

    trimItem(*doc, range);
    doc->setDuration(audioFileDuration(audio));
    doc->setID(newUUIDString());
    doc->setTitle(TKDocumentInfo::titleFromPath(destination));
    doc->setModified(true);
    return doc;
}

bool ContentEditor::trimTags(const QString& source, const QString& destination, FRange range)
{
    DocumentPtr doc = partDoc(source, destination, destination, range);
    if (!doc)
        return false;
    // The part is new to the rest of the system; its lock still keeps a sync pass or a scan
    // of another thread out while it is written.
    return DocInfoArchFactory::instance().fileArch()->saveObject(doc.get(), destination, true);
}

std::optional<TKPartTags> ContentEditor::tagsForPart(const QString& source, const QString& audio,
                                                     const QString& destination, FRange range)
{
    DocumentPtr doc = partDoc(source, audio, destination, range);
    if (!doc)
        return std::nullopt;
    FileInfoArch* arch = DocInfoArchFactory::instance().fileArch();
    TKPartTags tags;
    tags.longDescription = arch->saveObjectToXML(doc.get(), QStringLiteral("Recording"));
    if (tags.longDescription.isEmpty())
        return std::nullopt;
    tags.comments = arch->buildComment(doc.get());
    return tags;
}
