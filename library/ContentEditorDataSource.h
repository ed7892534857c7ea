#pragma once
// The data source of the content editor (the recorder screen, main thread).

#include "Document.h"

class ContentEditorDataSource {
public:
    virtual ~ContentEditorDataSource() = default;
    // The recording being edited, or null. A live tree item of the main thread: asked on
    // the main thread, and never changed by the content editor (it works on a deep copy).
    virtual DocumentPtr editingDoc() = 0;
};
