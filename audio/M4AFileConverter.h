#pragma once
// The audio-file work of the library's import, repair and export, on the file-processing
// thread:
// - import: files of other audio formats become AAC copies in M4A files in the temporary
//   folder, damaged M4A files repaired copies there;
// - repair in place of a damaged M4A recording (a crash leftover, a file without index, a
//   file of another codec): an AAC stream is remuxed losslessly, anything else decoded and
//   encoded again; every metadata item is carried over, and the repaired copy replaces the
//   recording through a file beside it and a rename;
// - export of recordings and groups into a folder, as MP3 files or copies of the M4A files,
//   each written beside its target and renamed over it only when complete.
//
// The progress of the steps of a run is folded into one percentage (convertingProgress).
// One process-wide object (instance()); the delegate is set on the main thread.

#include "M4AFileConverterDelegate.h"
#include "Mp3ExporterDelegate.h"
#include "TKAudioFileConverter.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>

class M4AFileConverter : public TKAudioFileConverterDelegate, public Mp3ExporterDelegate {
public:
    static M4AFileConverter& instance();

    // Posts an import conversion; an empty list is answered at once (filesConverted).
    void convertFiles(const QStringList& paths, bool inTemp);
    // Posts a repair.
    void fixM4AFile(const QString& path);
    // Posts an export when there are paths and the folder exists.
    void exportFiles(const QStringList& paths, bool toMP3, const QString& folder);
    // Whether the file needs repair: an ".m4a" (any case) that is not a plain AAC M4A file.
    // NO for a missing file and for a file another thread holds locked. Calling thread.
    bool needToBeFixed(const QString& path);

    M4AFileConverterDelegate* delegate() const { return m_delegate; }
    void setDelegate(M4AFileConverterDelegate* delegate) { m_delegate = delegate; }

    // Progress counters (file-processing thread).
    int64_t operations() const { return m_operations; }
    int64_t operation() const { return m_operation; }
    int64_t progress() const { return m_progress; }
    TKAudioFileConverter& audioFileConverter();

    void setOperations(int64_t operations);
    void setProgress(int progress) override;
    void nextOperation() override;
    void exportProgress(int percent) override;
    // The decoder's progress (0 to 1); answers whether to go on.
    bool movieShouldContinueOperation(double percent);

    // The steps, on the file-processing thread (public for tests).
    void convertFiles(const QVariantMap& request);
    QStringList _convertFiles(const QStringList& paths, bool inTemp);
    void fixM4AFileInThread(const QString& path);
    QString fixM4AFileToTemp(const QString& path);
    QString _fixM4AFileToTemp(const QString& path);
    void exportFiles(const QVariantMap& request);
    int64_t filesToExport(const QStringList& paths);
    void _exportFiles(const QStringList& paths, bool toMP3, const QString& folder);
    void _exportFolder(const QString& source, bool toMP3, const QString& target);
    void _exportFile(const QString& source, bool toMP3, const QString& target);

    M4AFileConverter();

    // Test hook: called right before the repaired copy replaces the recording; answering
    // false makes the replacement fail. An empty function removes it.
    static void setReplaceFaultHookForTesting(std::function<bool(const QString& path)> hook);

private:
    void postToDelegate(std::function<void(M4AFileConverterDelegate*)> notice);
    bool replaceFile(const QString& replacement, const QString& path);

    M4AFileConverterDelegate* m_delegate = nullptr;
    std::unique_ptr<TKAudioFileConverter> m_audioFileConverter;
    int64_t m_operations = 1;
    int64_t m_operation = 0;
    int64_t m_progress = 0;
};
