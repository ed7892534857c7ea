#pragma once
// What M4AFileConverter tells its delegate. Every operation is optional (empty by default)
// and is posted to the main thread without waiting, except filesConverted() for an empty
// request, which is sent at once on the calling thread.

#include <QString>
#include <QStringList>

class M4AFileConverterDelegate {
public:
    virtual ~M4AFileConverterDelegate() = default;

    virtual void beginFileFixing(const QString& path) { (void)path; }
    // The repair succeeded or the file needed none.
    virtual void fileFixed(const QString& path) { (void)path; }
    virtual void unableToFixFile(const QString& path) { (void)path; }
    virtual void beginFilesConverting(const QStringList& paths) { (void)paths; }
    // One entry per requested path: the converted copy, or the path itself.
    virtual void filesConverted(const QStringList& paths) { (void)paths; }
    // The percentage of the whole run, 0 to 100.
    virtual void convertingProgress(int percent) { (void)percent; }
    virtual void beginFilesExporting(const QStringList& paths) { (void)paths; }
    virtual void filesExported() {}
};
