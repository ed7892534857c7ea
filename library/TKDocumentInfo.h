#pragma once
// A tree item bound to a file or folder of the library folder: its full path, its size and
// its modification date. Size and date together with the path identify the version of the
// stored item. A recording's relative path carries the extension "m4a".
//
// The library folder that paths are built from is given by the library manager through
// setLibraryFolderSource(); the source may be called from any thread (background work
// builds the paths of its copies), so it must be safe to call there.

#include "TKFileInfo.h"
#include "TKTreeItemOld.h"

#include <QDateTime>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class TKDocumentInfo;
using TKDocumentInfoPtr = std::shared_ptr<TKDocumentInfo>;

class TKDocumentInfo : public TKTreeItemOld {
public:
    // Size 0, no path, no date.
    TKDocumentInfo();

    // Fills the item from a snapshot, in loading mode: group flag, path, size and date (a
    // folder's are those of its ".folder_info.xml" when it has one), the title from the
    // file name without extension, and the children made through DocumentInfoFactory in
    // the snapshot's order. A null snapshot changes nothing.
    void initWithFileInfo(const TKFileInfoPtr& fileInfo);

    TKTreeItemOldPtr createObject() const override;

    // The stored path; when it is empty, buildPath() is stored first (a change unless the
    // item is loading).
    QString path();
    // The stored path as it is, without building it.
    const QString& storedPath() const { return m_path; }
    // Stores a path that differs (case counts) and sends a change notice.
    void setPath(const QString& path);
    // The library folder joined with the relative path without its first component (the
    // root's own title); the library folder itself for the root. Null while the library
    // folder is not set.
    QString buildPath() const;
    QString relativePath() const override;

    quint64 size() const { return m_size; }
    void setSize(quint64 size) { m_size = size; }
    const QDateTime& modificationDate() const { return m_modificationDate; }
    void setModificationDate(const QDateTime& date) { m_modificationDate = date; }

    // The items whose stored path differs from the path their titles give (inside the
    // library folder); an item that is listed hides its descendants.
    TKTreeItemOldList itemsToMove() const;
    // itemsToMove() limited to the subtrees of the items with these IDs (the items a change
    // notice names): only they can have a new path. The walk that finds them builds no paths.
    TKTreeItemOldList itemsToMoveWithin(const QSet<QString>& ids) const;
    // The item (this one or a descendant) whose path equals the argument (case counts).
    TKDocumentInfoPtr docInfoByPath(const QString& path);
    // Same group flag, same non-empty path, same non-zero size, same present date.
    bool refersToSameVersion(const TKDocumentInfo* other) const;
    bool refersToSameVersion(const TKDocumentInfoPtr& other) const { return refersToSameVersion(other.get()); }

    void copyFrom(const TKTreeItemOld* source, bool deep) override;
    bool mergeWith(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target) override;
    bool loadSelf(const TKXMLElement& root) override;
    void saveSelf(TKXMLElement& root) override;

    // The library folder (documentsFolder of the library manager); null while unset.
    static QString libraryFolder();
    static void setLibraryFolderSource(std::function<QString()> source);

    // The last path component without its extension ("" for an empty path).
    static QString titleFromPath(const QString& path);

protected:
    QString fallbackSafeTitle() const override;

private:
    void collectItemsToMove(TKTreeItemOldList& out, const QString& folder, const QString& relative) const;

    QString m_path;
    quint64 m_size = 0;
    QDateTime m_modificationDate;
};
