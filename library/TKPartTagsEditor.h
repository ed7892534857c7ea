#pragma once
// A tags editor that can answer a part's metadata items without writing them, so that the
// audio editor puts them into the part before the part becomes visible (the part is then
// written once, instead of being written and then copied again by the safe write).

#include "TKHelpers.h"

#include <QString>

#include <optional>

// The text of a part's items: the long description (the recording's XML) and the comments
// (the readable summary). The genre is always "Voice Recording".
struct TKPartTags {
    QString longDescription;
    QString comments;
};

class TKPartTagsEditor {
public:
    virtual ~TKPartTagsEditor() = default;
    // The items for the part of `source` (the scratch copy of the recording) in `range`:
    // `audio` is the part's written audio (its duration counts), `destination` the part's
    // final path (its name gives the title). nullopt where trimTags would answer false
    // without writing (bad arguments, a source without usable metadata or held by another
    // thread); the part then stays without items.
    virtual std::optional<TKPartTags> tagsForPart(const QString& source, const QString& audio,
                                                  const QString& destination, FRange range) = 0;
};
