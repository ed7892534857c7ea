/*
 * Keeps a time offset on a tree item and carries it through copying, three-way merging and XML,
 * each time alongside the base class's own handling. A list is itself a TKMarker whose children
 * are markers: addMarkerAtOffset looks for a near neighbour before adding one, and validateItem
 * sorts the children with compareOffsets. Offset changes pass through setOffset, so that listeners
 * are told.
 */
#include "TKMarker.h"

#include <cmath>
#include <cstring>
#include <cstdint>

TKMarker::TKMarker()
{
    setNeedsReloading(false);
}

TKMarkerPtr TKMarker::marker()
{
    return std::make_shared<TKMarker>();
}

TKTreeItemOldPtr TKMarker::createObject() const
{
    return marker();
}

void TKMarker::setOffset(double offset)
{
    // Bits are compared, not values: a NaN set again over the same NaN sends no notice, while 0.0
    // over -0.0 counts as a change.
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, &offset, sizeof a);
    std::memcpy(&b, &m_offset, sizeof b);
    if (a == b)
        return;
    m_offset = offset;
    notifyAboutChanges();
}

TKMarkerPtr TKMarker::markerByOffset(double offset) const
{
    const TKTreeItemOldList childs = childItems();
    for (const TKTreeItemOldPtr& c : childs) {
        auto m = std::dynamic_pointer_cast<TKMarker>(c);
        // With a child at 5.0, 5.05 finds it and 5.2 does not. A NaN on either side never matches.
        if (m && std::fabs(m->offset() - offset) < 0.1)
            return m;
    }
    return {};
}

TKMarkerPtr TKMarker::addMarkerAtOffset(double offset, const QString& description)
{
    // A negative offset is a marker at the start: look for a marker there, not at -3.
    const double at = offset > 0 ? offset : 0.0;
    if (markerByOffset(at))
        return {};
    TKMarkerPtr m = marker();
    m->setOffset(at);
    m->setTitle(description);
    // The marker has its offset and title before it joins the list, so a sort by offset can place
    // it.
    if (!addChild(m, childItems().size()))
        return {};
    notifyAboutChanges();
    return m;
}

int TKMarker::compareOffsets(const TKTreeItemOldPtr& a, const TKTreeItemOldPtr& b)
{
    const auto* ma = dynamic_cast<const TKMarker*>(a.get());
    const auto* mb = dynamic_cast<const TKMarker*>(b.get());
    const double x = ma ? ma->offset() : 0;
    const double y = mb ? mb->offset() : 0;
    const bool nx = std::isnan(x);
    const bool ny = std::isnan(y);
    // NaN compares false with everything, which would break the sort's ordering. Here 2 against
    // NaN gives -1 and two NaNs give 0. A child that is not a marker counts as offset 0.
    if (nx || ny)
        return nx == ny ? 0 : (nx ? 1 : -1);
    return x < y ? -1 : (x > y ? 1 : 0);
}

void TKMarker::validateItem(bool deep, bool idsChecked)
{
    TKTreeItemOld::validateItem(deep, idsChecked);
    sortChildsUsingComparator(&TKMarker::compareOffsets);
}

void TKMarker::copyFrom(const TKTreeItemOld* source, bool deep)
{
    if (const auto* s = dynamic_cast<const TKMarker*>(source)) {
        if (s != this)
            setOffset(s->m_offset);
    }
    TKTreeItemOld::copyFrom(source, deep);
}

bool TKMarker::mergeWith(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target)
{
    auto* n = dynamic_cast<TKMarker*>(newItem.get());
    auto* t = dynamic_cast<TKMarker*>(target.get());
    if (!n || !t)
        return false;
    double offset = t->m_offset;
    // This item is the common base of both sides, and the target's offset is the starting value. A
    // failed field merge returns before the target is changed.
    if (!mergeFloatField(m_offset, n->m_offset, &offset))
        return false;
    t->setOffset(offset);
    return TKTreeItemOld::mergeWith(newItem, target);
}

bool TKMarker::loadSelf(const TKXMLElement& root)
{
    beginLoading();
    TKTreeItemOld::loadSelf(root);
    const QList<TKXMLElement::Ptr> childs = root.childElements();
    for (const TKXMLElement::Ptr& e : childs) {
        if (!e || !isNamed(*e, QStringLiteral("Offset")))
            continue;
        const QString v = e->value();
        // An empty element leaves the offset as it was, -1 in a new marker.
        if (!v.isEmpty())
            setOffset(doubleFromText(v));
    }
    endLoading();
    return true;
}

void TKMarker::saveSelf(TKXMLElement& root)
{
    TKTreeItemOld::saveSelf(root);
    const QString offset = textFromDouble(m_offset);
    if (!offset.isNull())
        root.addChild(TKXMLElement::elementWithName(QStringLiteral("Offset"), offset));
}
