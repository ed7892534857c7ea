#pragma once
// A tags editor that can answer a part's metadata items without writing them, so that the
// audio editor puts them into the part before the part becomes visible (the part is then
// written once, instead of being written and then copied again by the safe write).

#include "TKHelpers.h"

#include <QList>
#include <QString>

#include <optional>

// The text of a part's items: the long description (the recording's XML) and the comments
// (the readable summary). The genre is always "Voice Recording".
struct TKPartTags {
    QString longDescription;
    QString comments;
};

// A part of a split: its written audio (not yet visible), its final path (its name gives
// the title), its range in the source, and its duration in seconds (negative: read it from
// the audio).
struct TKPartSpec {
    QString audio;
    QString destination;
    FRange range;
    double duration = -1;
};

class TKPartTagsEditor {
public:
    virtual ~TKPartTagsEditor() = default;
    // The items for each part of `source` (the scratch copy of the recording), read once for
    // all parts; an entry is nullopt where trimTags would answer false without writing (bad
    // arguments, a source without usable metadata or held by another thread); that part then
    // stays without items.
    virtual QList<std::optional<TKPartTags>> tagsForParts(const QString& source, const QList<TKPartSpec>& parts) = 0;
};
