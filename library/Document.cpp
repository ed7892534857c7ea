/*
 * Holds the data of a library item that is either a group or a recording, and isGroup() decides
 * how it passes on notices, merges and is saved. Marker and photo lists are made on demand and
 * report back to their recording as delegates, so that a change in them counts as a change of the
 * recording. An item can also be pre-filled from an unchanged live recording: it takes the plain
 * fields at once and only a weak link for the lists. That link is later kept, resolved or dropped
 * by the settling, merging and copying code.
 */
#include "Document.h"

#include "DocumentInfoFactory.h"
#include "TKFileLocker.h"
#include "TKFileManager.h"
#include "TKFormat.h"
#include "TKHelpers.h"
#include "TKLog.h"

#include <QCoreApplication>

#include <cmath>

namespace {

// QDateTime::currentDateTime() to the millisecond, with one time zone look-up per
// millisecond and thread: a scan makes thousands of items in a few milliseconds.
QDateTime currentLocalDateTime()
{
    thread_local qint64 cachedMs = -1;
    thread_local QDateTime cached;
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    // The stored time is per thread, so no lock is needed. It is used again only within the same
    // millisecond, so a change of the system's time zone shows from the next one on.
    if (ms != cachedMs || !cached.isValid()) {
        cached = QDateTime::fromMSecsSinceEpoch(ms);
        cachedMs = ms;
    }
    return cached;
}

// Makes the list `target` hold copies of the children of `source`.
template <class ListPtr>
void replaceListChilds(const ListPtr& target, const ListPtr& source)
{
    target->deleteAllChilds();
    target->copyFrom(source.get(), true);
}

} // namespace

Document::Document()
{
    beginLoading();
    m_duration = 0;
    m_creationDate = currentLocalDateTime();
    // The marker and photo lists are made when first asked for (see ensureLists): a scan
    // makes thousands of items whose lists are never used.
    endLoading();
}

void Document::ensureLists() const
{
    // Both lists exist on return. Each is checked by itself, so a list that is already there keeps
    // its contents and its delegate.
    if (m_markers && m_photos)
        return;
    // Callers may hold a const recording, but the lists need a non-const delegate to report to.
    auto* self = const_cast<Document*>(this);
    if (!m_markers) {
        m_markers = TKMarker::marker();
        m_markers->beginLoading();
        m_markers->setTitle(QStringLiteral("Markers"));
        m_markers->setIsGroup(true);
        m_markers->setNeedsReloading(false);
        m_markers->endLoading();
        // Joined as delegate only after the set-up, so that giving the list its title and flags
        // doesn't come back through treeItemsChanged as a change of the recording.
        m_markers->addDelegate(self);
    }
    if (!m_photos) {
        m_photos = TKPhoto::photo();
        m_photos->beginLoading();
        m_photos->setTitle(QStringLiteral("Photos"));
        m_photos->setIsGroup(true);
        m_photos->setNeedsReloading(false);
        m_photos->endLoading();
        m_photos->addDelegate(self);
    }
}

Document::~Document()
{
    // The lists may outlive the recording when someone else holds them.
    if (m_markers)
        m_markers->removeDelegate(this);
    // ensureLists handed the list a plain pointer to this object, which must not be called once
    // the recording is gone.
    if (m_photos)
        m_photos->removeDelegate(this);
}

DocumentPtr Document::doc()
{
    DocumentPtr d = std::make_shared<Document>();
    // A new item has nothing on disk yet: it counts as modified so that it gets saved, and there
    // is nothing to reload. docWithFileInfo sets both flags the other way round, since its
    // contents still have to be read from the file.
    d->setModified(true);
    d->setNeedsReloading(false);
    return d;
}

DocumentPtr Document::docWithFileInfo(const TKFileInfoPtr& fileInfo)
{
    DocumentPtr d = std::make_shared<Document>();
    d->initWithFileInfo(fileInfo);
    d->setModified(false);
    d->setNeedsReloading(true);
    return d;
}

TKTreeItemOldPtr Document::createObject() const
{
    return doc();
}

QString Document::defaultGroupTitle()
{
    return QCoreApplication::translate("Murmelo", "Group");
}

QString Document::defaultRecordingTitle()
{
    return QCoreApplication::translate("Murmelo", "Recording");
}

// ---- Setters ---------------------------------------------------------------------------------

void Document::setDescription(const QString& description)
{
    if (isEqualStrings(description, m_description, true))
        return;
    m_description = description;
    notifyAboutChanges();
}

void Document::setDuration(double duration)
{
    // NaN and infinity become 0. NaN would also pass the test below as a change each time, because
    // its comparison with 0.1 is false.
    if (!std::isfinite(duration))
        duration = 0;
    // Differences under 0.1 are dropped without a notice. The comparison is with the stored value,
    // so small steps add up: from 12.0, a set to 12.05 is ignored, but a following set to 12.11 is
    // stored.
    if (std::fabs(duration - m_duration) < 0.1)
        return;
    m_duration = duration;
    notifyAboutChanges();
}

void Document::setCreationDate(const QDateTime& date)
{
    if (isEqualDates(date, m_creationDate))
        return;
    m_creationDate = date;
    notifyAboutChanges();
}

void Document::setMarkers(const TKMarkerPtr& markers)
{
    // The children are copied into this recording's own list, and the list passed in is not
    // adopted. Its own list must be turned away here, because replaceListChilds empties the target
    // before it reads the source.
    if (!markers || markers == m_markers)
        return;
    ensureLists();
    replaceListChilds(m_markers, markers);
    notifyAboutChanges();
}

void Document::setPhotos(const TKPhotoPtr& photos)
{
    if (!photos || photos == m_photos)
        return;
    ensureLists();
    replaceListChilds(m_photos, photos);
    notifyAboutChanges();
}

// ---- Notices ---------------------------------------------------------------------------------

void Document::treeItemsChanged(const QStringList& ids)
{
    // In a group the IDs are those of tree items and go on as they are. In a recording the notice
    // comes from its marker or photo list, whose IDs mean nothing to the tree, so it becomes a
    // change of the recording itself.
    if (isGroup()) {
        TKTreeItemOld::treeItemsChanged(ids);
        return;
    }
    notifyAboutChanges();
}

void Document::treeItemsStateChanged(const QStringList& ids)
{
    // State changes of markers and photos stop here; only a group passes them on.
    if (isGroup())
        TKTreeItemOld::treeItemsStateChanged(ids);
}

// ---- Children --------------------------------------------------------------------------------

void Document::assignDefaultTitle(TKTreeItemOld& child)
{
    if (!child.title().isEmpty())
        return;
    const bool group = child.isGroup();
    const QString base = group ? defaultGroupTitle() : defaultRecordingTitle();
    // One table of the siblings' titles for the whole search (case-insensitive).
    QSet<QString> taken;
    const TKTreeItemOldList siblings = childItems();
    taken.reserve(siblings.size());
    for (const TKTreeItemOldPtr& s : siblings) {
        if (!s->title().isNull())
            taken.insert(s->title().toCaseFolded());
    }
    const QString folder = path();
    QString candidate = base;
    int n = 1;
    // Tries the bare name first and then numbers from 1: with siblings "recording" and "Recording
    // 1", the candidates are "Recording", "Recording 1" and "Recording 2", and the last is taken.
    // The counter goes on rising whether a sibling or a file on disk blocked the name.
    for (;;) {
        if (taken.contains(candidate.toCaseFolded())) {
            candidate = TKFormat("%@ %d", base, n++);
            continue;
        }
        // Set on each try, before the disk check, because the file name below is taken from the
        // child's current title.
        child.setTitle(candidate);
        // The place the new item would have on disk (only when the group has a path: a
        // relative place would be looked up in the working folder).
        if (!folder.isEmpty()) {
            QString name = child.safeTitle();
            if (!group && dynamic_cast<TKDocumentInfo*>(&child))
                name += QStringLiteral(".m4a");
            const QString place = folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
            // A locked path counts as taken even if no file is there yet, since another thread may
            // be about to write it.
            if (TKFileManager::itemExists(place) || TKFileLocker::instance().isFileLocked(place)) {
                candidate = TKFormat("%@ %d", base, n++);
                continue;
            }
        }
        break;
    }
    TKLog::log("MODEL::Set default title \"%@\" to item with empty title", child.title());
}

void Document::prepareChildForInsertion(TKTreeItemOld& child)
{
    assignDefaultTitle(child);
}

bool Document::addChild(const TKTreeItemOldPtr& child, Index index)
{
    // Holds this item for the length of the call, in case a listener drops the last other
    // reference. The title and the insertion then go out as one batch.
    const TKTreeItemOldPtr keep = weak_from_this().lock();
    beginMultipleChanges();
    if (child)
        assignDefaultTitle(*child);
    const bool added = TKTreeItemOld::addChild(child, index);
    endMultipleChanges();
    return added;
}

// ---- Validation and search -------------------------------------------------------------------

void Document::validateItem(bool deep, bool idsChecked)
{
    TKTreeItemOld::validateItem(deep, idsChecked);
    // While the item is loading, its lists may be half filled, so they are left alone.
    if (isLoading())
        return;
    // A list not made yet is empty and valid.
    if (m_markers)
        m_markers->validate(false);
    if (m_photos)
        m_photos->validate(false);
}

int Document::meetsSearch(const QString& text) const
{
    // The answer is a weight, with -1 for no match. A match found by the base class keeps its own
    // weight; a marker title or the description gives 4.
    if (text.isEmpty())
        return -1;
    const int weight = TKTreeItemOld::meetsSearch(text);
    if (weight >= 0)
        return weight;
    // Reads the member and not markers(), so that searching a large library doesn't make a list
    // for every recording.
    const TKTreeItemOldList marks = m_markers ? m_markers->childItems() : TKTreeItemOldList();
    for (const TKTreeItemOldPtr& m : marks) {
        if (!m->title().isEmpty() && m->title().contains(text, Qt::CaseInsensitive))
            return 4;
    }
    if (!m_description.isEmpty() && m_description.contains(text, Qt::CaseInsensitive))
        return 4;
    return -1;
}

// ---- Copies and merge ------------------------------------------------------------------------

void Document::copyFrom(const TKTreeItemOld* source, bool deep)
{
    if (const auto* s = dynamic_cast<const Document*>(source)) {
        if (s != this) {
            // A recording that left its lists with its live one gives those.
            const DocumentPtr live = s->m_hasUnchangedSource ? s->m_unchangedSource.lock() : nullptr;
            // If the live recording is gone, the source's own lists are used.
            const Document* lists = live && live.get() != this ? live.get() : s;
            // This item now gets lists of its own, so an earlier link to a live recording no
            // longer applies.
            m_hasUnchangedSource = false;
            m_unchangedSource.reset();
            setDescription(s->m_description);
            setDuration(s->m_duration);
            setCreationDate(s->m_creationDate);
            setMarkers(lists->markers());
            setPhotos(lists->photos());
        }
    }
    // Runs for any source, also one that is not a Document and so has none of the fields above.
    TKDocumentInfo::copyFrom(source, deep);
}

void Document::takeUnchangedFrom(const DocumentPtr& live)
{
    if (!live || live.get() == this)
        return;
    // Only the plain fields are copied, and the base copy is shallow. The marker and photo lists
    // stay with the live recording until takeListsFromUnchangedSource fetches them.
    setDescription(live->m_description);
    setDuration(live->m_duration);
    setCreationDate(live->m_creationDate);
    TKDocumentInfo::copyFrom(live.get(), false);
    m_unchangedSource = live;
    // The flag is kept beside the weak pointer because an expired pointer looks the same as one
    // never set, and settleUnchangedSource must tell the two apart.
    m_hasUnchangedSource = true;
}

void Document::takeListsFromUnchangedSource()
{
    if (!m_hasUnchangedSource)
        return;
    const DocumentPtr live = m_unchangedSource.lock();
    // The link is cleared before the lists are copied, so a second call does nothing.
    m_hasUnchangedSource = false;
    m_unchangedSource.reset();
    if (!live || live.get() == this)
        return;
    setMarkers(live->markers());
    setPhotos(live->photos());
}

void Document::settleUnchangedSource(const TKTreeItemOld* liveRoot)
{
    if (!m_hasUnchangedSource)
        return;
    const DocumentPtr live = m_unchangedSource.lock();
    if (!live) {
        // Deleted from the live tree since the pre-fill: what is on disk is read again.
        m_hasUnchangedSource = false;
        m_unchangedSource.reset();
        setNeedsReloading(true);
        return;
    }
    const TKTreeItemOldPtr mine = parent();
    const TKTreeItemOldPtr theirs = live->parent();
    // The link may stay only while the live recording is unmodified, sits in a folder with the
    // same ID as this one's, and still belongs to the given tree. If it was moved from folder A to
    // B in the meantime, the parent IDs differ and the lists are copied now, while the live item
    // is still there.
    if (live->modified() || !mine || !theirs || mine->ID() != theirs->ID() || live->rootItem().get() != liveRoot)
        takeListsFromUnchangedSource();
}

bool Document::mergeWith(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target)
{
    // Merges field by field: each helper gets this item's value, the new item's value and a
    // variable that starts as the target's value and receives the result. Fields are written to
    // the target as they are settled, so after a false the earlier ones have already been set.
    auto* n = dynamic_cast<Document*>(newItem.get());
    auto* t = dynamic_cast<Document*>(target.get());
    if (!n || !t)
        return false;
    if (n->m_hasUnchangedSource) {
        // The same version of an unmodified live recording merged into itself: nothing
        // changes, so nothing is copied, merged or validated.
        const DocumentPtr live = n->m_unchangedSource.lock();
        // The short cut needs this item to be both the live source and the target. An edit made
        // since, shown by modified(), sends it through the full merge.
        if (live.get() == this && t == this && !modified() && !isGroup()) {
            n->m_hasUnchangedSource = false;
            n->m_unchangedSource.reset();
            return true;
        }
        // The lists must be fetched before comparing; otherwise the new item's empty lists would
        // look as if every marker and photo had been deleted.
        n->takeListsFromUnchangedSource();
    }
    QString description = t->m_description;
    if (!mergeComparableField(m_description, n->m_description, &description))
        return false;
    t->setDescription(description);
    if (!isGroup()) {
        double duration = t->m_duration;
        if (!mergeFloatField(m_duration, n->m_duration, &duration))
            return false;
        t->setDuration(duration);
        QDateTime created = t->m_creationDate;
        if (!mergeDateField(m_creationDate, n->m_creationDate, &created))
            return false;
        t->setCreationDate(created);
        // Three lists not made yet are three empty lists: nothing to merge.
        if (m_markers || n->m_markers || t->m_markers) {
            // The accessors are used because one or two of the three lists may still be missing
            // here.
            if (!markers()->mergeWith(n->markers(), t->markers()))
                return false;
        }
        if (m_photos || n->m_photos || t->m_photos) {
            if (!photos()->mergeWith(n->photos(), t->photos()))
                return false;
        }
    }
    return TKDocumentInfo::mergeWith(newItem, target);
}

// ---- XML bodies ------------------------------------------------------------------------------

void Document::saveSelf(TKXMLElement& root)
{
    TKDocumentInfo::saveSelf(root);
    if (isGroup())
        saveGroup(root);
    else
        saveRecording(root);
}

void Document::saveGroup(TKXMLElement& root)
{
    root.addChild(TKXMLElement::elementWithName(QStringLiteral("Description"), m_description));
}

void Document::saveRecording(TKXMLElement& root)
{
    root.addChild(TKXMLElement::elementWithName(QStringLiteral("Description"), m_description));
    root.addChild(TKXMLElement::elementWithName(QStringLiteral("CreationDate"), formatDateTime(m_creationDate)));
    // A null text means there is no duration to write, and the element is left out; loadRecording
    // then keeps the duration the item already has.
    const QString duration = textFromDouble(m_duration);
    if (!duration.isNull())
        root.addChild(TKXMLElement::elementWithName(QStringLiteral("Duration"), duration));

    TKXMLElement::Ptr markers = TKXMLElement::elementWithName(QStringLiteral("Markers"));
    // Both lists are used through their members from here on, the photos further down too, so they
    // must exist even if empty.
    ensureLists();
    // The list is a tree item itself: its own fields go into the enclosing element first, then one
    // child element for each marker. loadMarkers reads them in the same order. Photos work alike.
    m_markers->saveSelf(*markers);
    const TKTreeItemOldList marks = m_markers->childItems();
    for (const TKTreeItemOldPtr& m : marks) {
        TKXMLElement::Ptr e = TKXMLElement::elementWithName(QStringLiteral("Marker"));
        m->saveSelf(*e);
        markers->addChild(e);
    }
    root.addChild(markers);

    TKXMLElement::Ptr photos = TKXMLElement::elementWithName(QStringLiteral("Photos"));
    m_photos->saveSelf(*photos);
    const TKTreeItemOldList pics = m_photos->childItems();
    for (const TKTreeItemOldPtr& p : pics) {
        TKXMLElement::Ptr e = TKXMLElement::elementWithName(QStringLiteral("Photo"));
        p->saveSelf(*e);
        photos->addChild(e);
    }
    root.addChild(photos);
}

bool Document::loadSelf(const TKXMLElement& root)
{
    // Only a Group or Recording element is accepted. For another name the base fields have already
    // been loaded when false is returned, so the caller should drop the item. Each way out after
    // beginLoading() has to call endLoading().
    if (root.name().isEmpty())
        return false;
    beginLoading();
    const bool ok = TKDocumentInfo::loadSelf(root);
    if (isNamed(root, QStringLiteral("Group"))) {
        loadGroup(root);
    } else if (isNamed(root, QStringLiteral("Recording"))) {
        loadRecording(root);
    } else {
        endLoading();
        return false;
    }
    endLoading();
    // A failure in the base class doesn't stop the body from being read, but it is still what the
    // caller gets.
    return ok;
}

QString Document::loadXmlVersion(const TKXMLElement* root)
{
    // The two fallbacks differ: with no element at all the newer "1.1" is assumed, while an
    // element without a version attribute counts as "1.0" and is read by the V10 loaders.
    if (!root)
        return QStringLiteral("1.1");
    const QString version = root->valueForAttributeNamed(QStringLiteral("version"));
    return version.isEmpty() ? QStringLiteral("1.0") : version;
}

void Document::loadGroup(const TKXMLElement& root)
{
    if (loadXmlVersion(&root) == QLatin1String("1.0")) {
        loadGroupV10(root);
        return;
    }
    const QList<TKXMLElement::Ptr> childs = root.childElements();
    for (const TKXMLElement::Ptr& e : childs) {
        if (e && isNamed(*e, QStringLiteral("Description")))
            setDescription(e->value());
    }
}

void Document::loadGroupV10(const TKXMLElement& root)
{
    // In this layout the values are attributes of an Item child, not elements of their own. Should
    // there be several Items, the last one wins.
    const QList<TKXMLElement::Ptr> childs = root.childElements();
    for (const TKXMLElement::Ptr& e : childs) {
        if (!e || !isNamed(*e, QStringLiteral("Item")))
            continue;
        setDescription(e->valueForAttributeNamed(QStringLiteral("Description")));
        setID(e->valueForAttributeNamed(QStringLiteral("ID")));
        const QString expanded = e->valueForAttributeNamed(QStringLiteral("Expanded"));
        if (!expanded.isEmpty())
            setIsExpanded(boolFromText(expanded));
    }
}

void Document::loadRecording(const TKXMLElement& root)
{
    if (loadXmlVersion(&root) == QLatin1String("1.0")) {
        loadRecordingV10(root);
        return;
    }
    const QList<TKXMLElement::Ptr> childs = root.childElements();
    for (const TKXMLElement::Ptr& e : childs) {
        if (!e)
            continue;
        if (isNamed(*e, QStringLiteral("Description"))) {
            setDescription(e->value());
        } else if (isNamed(*e, QStringLiteral("CreationDate"))) {
            setCreationDate(parseDateTime(e->value()));
        } else if (isNamed(*e, QStringLiteral("Duration"))) {
            const QString v = e->value();
            // An empty element leaves the duration as it was and is not parsed as a number.
            if (!v.isEmpty())
                setDuration(doubleFromText(v));
        } else if (isNamed(*e, QStringLiteral("Markers"))) {
            loadMarkers(*e);
        } else if (isNamed(*e, QStringLiteral("Photos"))) {
            loadPhotos(*e);
        }
    }
}

void Document::loadRecordingV10(const TKXMLElement& root)
{
    // The creation date sits on the root element here, while the other values, the markers among
    // them, are on or under Item.
    const QString created = root.valueForAttributeNamed(QStringLiteral("CreateDate"));
    const QList<TKXMLElement::Ptr> childs = root.childElements();
    for (const TKXMLElement::Ptr& e : childs) {
        if (!e || !isNamed(*e, QStringLiteral("Item")))
            continue;
        setDescription(e->valueForAttributeNamed(QStringLiteral("Description")));
        setID(e->valueForAttributeNamed(QStringLiteral("ID")));
        if (!created.isEmpty())
            setCreationDate(parseDateTime(created));
        const QString duration = e->valueForAttributeNamed(QStringLiteral("Duration"));
        if (!duration.isEmpty())
            setDuration(doubleFromText(duration));
        loadMarkersV10(*e);
    }
}

void Document::loadMarkers(const TKXMLElement& element)
{
    markers()->beginLoading();
    markers()->loadSelf(element);
    const QList<TKXMLElement::Ptr> childs = element.childElements();
    for (const TKXMLElement::Ptr& e : childs) {
        if (!e || !isNamed(*e, QStringLiteral("Marker")))
            continue;
        TKMarkerPtr m = TKMarker::marker();
        m->loadSelf(*e);
        // The current count as index puts each marker at the end, which keeps the order of the
        // file.
        markers()->addChild(m, markers()->childsCount());
    }
    markers()->endLoading();
}

void Document::loadMarkersV10(const TKXMLElement& element)
{
    markers()->beginLoading();
    const QList<TKXMLElement::Ptr> childs = element.childElements();
    for (const TKXMLElement::Ptr& e : childs) {
        if (!e || !isNamed(*e, QStringLiteral("Mark")))
            continue;
        TKMarkerPtr m = TKMarker::marker();
        m->setTitle(e->valueForAttributeNamed(QStringLiteral("Description")));
        m->setID(e->valueForAttributeNamed(QStringLiteral("ID")));
        const QString offset = e->valueForAttributeNamed(QStringLiteral("Offset"));
        // Without an Offset attribute the marker keeps the offset it was made with.
        if (!offset.isEmpty())
            m->setOffset(doubleFromText(offset));
        markers()->addChild(m, markers()->childsCount());
    }
    markers()->endLoading();
}

void Document::loadPhotos(const TKXMLElement& element)
{
    photos()->beginLoading();
    photos()->loadSelf(element);
    // The list is a TKPhoto too, so loadSelf may have given it a picture; it is cleared because
    // only its children stand for photos.
    photos()->setImage(QImage());
    const QList<TKXMLElement::Ptr> childs = element.childElements();
    for (const TKXMLElement::Ptr& e : childs) {
        if (!e || !isNamed(*e, QStringLiteral("Photo")))
            continue;
        TKPhotoPtr p = TKPhoto::photo();
        p->loadSelf(*e);
        photos()->addChild(p);
    }
    photos()->endLoading();
}
