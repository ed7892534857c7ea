#include "ContentEditor.h"

#include "FileInfoArch.h"
#include "DocInfoArchFactory.h"
#include "TKDocumentInfo.h"
#include "TKFileManager.h"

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
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        ask();
    else
        QMetaObject::invokeMethod(QCoreApplication::instance(), ask, Qt::BlockingQueuedConnection);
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

bool ContentEditor::trimTags(const QString& source, const QString& destination, FRange range)
{
    if (source.isEmpty() || !TKFileManager::itemExists(source) || destination.isEmpty())
        return false;
    if (!(range.location >= 0)) // also NaN
        return false;
    if (!TKFileManager::itemExists(destination))
        return false;

    FileInfoArch* arch = DocInfoArchFactory::instance().fileArch();
    DocumentPtr doc = editingDocCopy(m_dataSource);
    if (!doc) {
        // A fresh item that needs reloading, so that the load really reads the source.
        doc = Document::doc();
        doc->setNeedsReloading(true);
        doc->setModified(false);
        if (!arch->loadObject(doc.get(), source))
            return false;
    }

    trimItem(*doc, range);
    doc->setDuration(audioFileDuration(destination));
    doc->setID(newUUIDString());
    doc->setTitle(TKDocumentInfo::titleFromPath(destination));
    doc->setModified(true);
    // The part is new to the rest of the system; its lock still keeps a sync pass or a scan
    // of another thread out while it is written.
    return arch->saveObject(doc.get(), destination, true);
}
