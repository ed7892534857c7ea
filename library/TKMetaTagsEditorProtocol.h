#pragma once
// The audio editor's tags editor: gives each part of a split recording the metadata that
// belongs to it. Called on the file-processing thread once per part, right after the part's
// audio has been written.

#include "TKHelpers.h"

#include <QString>

class TKMetaTagsEditorProtocol {
public:
    virtual ~TKMetaTagsEditorProtocol() = default;
    // source: the scratch copy of the recording (with its metadata items); destination: the
    // part; range: the part's range in the recording in seconds (a negative length runs to
    // the end). True when the part's metadata was written.
    virtual bool trimTags(const QString& source, const QString& destination, FRange range) = 0;
};
