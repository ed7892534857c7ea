// The split's index parser on any file, and a part written from what it read.
#include "FuzzSupport.h"
#include "M4APartWriter.h"

#include <QFile>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::startApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = FuzzSupport::writeScratch(QStringLiteral("input.m4a"), data, size);
    M4ASampleTable table;
    if (!table.read(path))
        return 0;
    const int64_t count = table.sampleCount();
    const QString part = FuzzSupport::scratchFolder() + QStringLiteral("/part.m4a");
    table.writePart(0, count < 64 ? count : 64, part);
    table.writePart(count / 2, count - count / 2 < 64 ? count - count / 2 : 64, part);
    QFile::remove(part);
    return 0;
}
