#pragma once
// What the audio editor tells its delegate, on the main thread, posted without waiting.
// Every operation is optional (empty by default). In this order: the beginning of an
// operation, then its end or its failure.

#include <QVariantMap>

class TKAudioEditorDelegate {
public:
    virtual ~TKAudioEditorDelegate() = default;

    // The operation number (2: split) before the work starts.
    virtual void audioEditorBeginOperation(int operation) { (void)operation; }
    // The result: "operation" (the number) and "path" (the folder that holds the parts).
    virtual void audioEditorEndOperation(const QVariantMap& result) { (void)result; }
    // The operation number of a request that failed.
    virtual void audioEditorFailOperation(int operation) { (void)operation; }
};
