#pragma once
// A point in a recording at an offset in seconds; its title is the marker's text. The same
// class is a recording's marker list ("Markers", offset -1), whose children stay sorted by
// ascending offset.

#include "TKTreeItemOld.h"

#include <memory>

class TKMarker;
using TKMarkerPtr = std::shared_ptr<TKMarker>;

class TKMarker : public TKTreeItemOld {
public:
    // Offset -1, needsReloading false.
    TKMarker();
    static TKMarkerPtr marker();

    TKTreeItemOldPtr createObject() const override;

    double offset() const { return m_offset; }
    // Stores an offset that differs in any bit and sends a change notice.
    void setOffset(double offset);

    // The first child (list order) whose offset lies less than 0.1 s from the argument.
    TKMarkerPtr markerByOffset(double offset) const;
    // On the list: a new marker at the offset (a negative offset becomes 0 first) with the
    // text as title, appended in offset order; null when a marker stands within 0.1 s.
    TKMarkerPtr addMarkerAtOffset(double offset, const QString& description);

    void copyFrom(const TKTreeItemOld* source, bool deep) override;
    bool mergeWith(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target) override;
    bool loadSelf(const TKXMLElement& root) override;
    void saveSelf(TKXMLElement& root) override;

    // Ascending offset (a NaN offset sorts last).
    static int compareOffsets(const TKTreeItemOldPtr& a, const TKTreeItemOldPtr& b);

protected:
    void validateItem(bool deep, bool idsChecked) override;

private:
    double m_offset = -1;
};
