#pragma once
// A group (a folder) or a recording (an M4A file) of the library. Groups and recordings have
// notes (description); a recording adds its creation date, its duration in seconds, and two
// owned lists that are not among its childItems: the marker list ("Markers") and the photo
// list ("Photos"). A change inside a list reaches the tree as a change of the recording.
//
// A Document is a group when isGroup() answers true (marked, or holding children).
// XML bodies: root "Group" or "Recording", version "1.1" written, "1.0" also read.

#include "TKDocumentInfo.h"
#include "TKMarker.h"
#include "TKPhoto.h"

#include <QDateTime>
#include <QString>

#include <memory>

class Document;
using DocumentPtr = std::shared_ptr<Document>;

class Document : public TKDocumentInfo {
public:
    // Duration 0, creation date now, a new marker list and photo list.
    Document();
    ~Document() override;

    // A new item that exists only in memory: modified, needsReloading false.
    static DocumentPtr doc();
    // An item known from disk whose content is not read yet: from the snapshot, not
    // modified, needsReloading true.
    static DocumentPtr docWithFileInfo(const TKFileInfoPtr& fileInfo);

    TKTreeItemOldPtr createObject() const override;

    const QString& description() const { return m_description; }
    // Stores a text that differs (case counts; missing equals empty); change notice.
    void setDescription(const QString& description);
    double duration() const { return m_duration; }
    // Ignores a value less than 0.1 s from the current one; a value that is not finite is
    // taken as 0. Change notice.
    void setDuration(double duration);
    const QDateTime& creationDate() const { return m_creationDate; }
    void setCreationDate(const QDateTime& date);

    const TKMarkerPtr& markers() const
    {
        ensureLists();
        return m_markers;
    }
    const TKPhotoPtr& photos() const
    {
        ensureLists();
        return m_photos;
    }
    // The own list stays; its content becomes a deep copy of the given one; change notice.
    void setMarkers(const TKMarkerPtr& markers);
    void setPhotos(const TKPhotoPtr& photos);

    // A recording answers its lists' notices with a change notice of its own and drops
    // state notices; a group relays both.
    void treeItemsChanged(const QStringList& ids) override;
    void treeItemsStateChanged(const QStringList& ids) override;

    // Gives an untitled item its default title ("Group" or "Recording", then "%@ %d" with
    // 1, 2, ...) free among the siblings and on disk, then adds it.
    bool addChild(const TKTreeItemOldPtr& child, Index index) override;
    using TKTreeItemOld::addChild;

    int meetsSearch(const QString& text) const override;

    void copyFrom(const TKTreeItemOld* source, bool deep) override;
    bool mergeWith(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target) override;

    // The pre-fill of a rescan: a freshly scanned recording that is the same version of an
    // unmodified live one takes the live one's fields but not its marker and photo lists,
    // and keeps a weak link to it. Merged into that live recording, it leaves it as it is
    // (nothing copied, validated or merged); a copy made of it takes the lists of the live
    // one, as does a merge into anything else.
    void takeUnchangedFrom(const DocumentPtr& live);
    bool hasUnchangedSource() const { return m_hasUnchangedSource; }
    // Before the merge: a recording whose live one is gone is read again (needsReloading),
    // one whose live one was modified, moved to another group or left `liveRoot` takes its
    // lists now.
    void settleUnchangedSource(const TKTreeItemOld* liveRoot);

    // XML bodies.
    bool loadSelf(const TKXMLElement& root) override;
    void saveSelf(TKXMLElement& root) override;
    void saveGroup(TKXMLElement& root);
    void saveRecording(TKXMLElement& root);
    // The root's version attribute; "1.0" when it is missing or empty; "1.1" for no root.
    static QString loadXmlVersion(const TKXMLElement* root);
    void loadGroup(const TKXMLElement& root);
    void loadGroupV10(const TKXMLElement& root);
    void loadRecording(const TKXMLElement& root);
    void loadRecordingV10(const TKXMLElement& root);
    void loadMarkers(const TKXMLElement& element);
    void loadMarkersV10(const TKXMLElement& element);
    void loadPhotos(const TKXMLElement& element);

    // The localised base names of default titles.
    static QString defaultGroupTitle();
    static QString defaultRecordingTitle();

protected:
    void validateItem(bool deep, bool idsChecked) override;
    void prepareChildForInsertion(TKTreeItemOld& child) override;

private:
    void assignDefaultTitle(TKTreeItemOld& child);
    // Copies the lists that takeUnchangedFrom() left out, while the live recording exists.
    void takeListsFromUnchangedSource();

    QString m_description;
    double m_duration = 0;
    QDateTime m_creationDate;
    void ensureLists() const;

    mutable TKMarkerPtr m_markers; // made by ensureLists()
    mutable TKPhotoPtr m_photos;
    std::weak_ptr<Document> m_unchangedSource;
    bool m_hasUnchangedSource = false;
};
