// The synchronised-items record read from any file, then written and read again.
#include "FuzzSupport.h"
#include "TKSynchronizedItems.h"

#include <QFile>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::startApplication();
    // The provider has to be in place before the first input, because the target asks for
    // recordPath() and then truncates and writes that file.
    TKSynchronizedItems::setDocumentsFolderProvider([] { return FuzzSupport::scratchFolder(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = TKSynchronizedItems::recordPath();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        abort();
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    // Closing flushes the buffered bytes; with the file still open, load() could find it short or
    // empty.
    file.close();
    TKSynchronizedItems& record = TKSynchronizedItems::instance();
    record.load();
    record.synchronizedItemsForFolder(QStringLiteral("/"), QStringLiteral("Dropbox"));
    record.save();
    // Reads back what save() has just written, not the raw input.
    record.load();
    return 0;
}
