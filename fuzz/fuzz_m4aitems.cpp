// The M4A item reader and the safe item write on any file named like a recording.
#include "FuzzSupport.h"
#include "M4AMetadata.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::startApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = FuzzSupport::writeScratch(QStringLiteral("input.m4a"), data, size);
    if (!M4AMetadata::readItems(path))
        return 0;
    M4AMetadata::readRecordingItems(path);
    if (M4AMetadata::writeRecordingItems(path, QStringLiteral("<Recording/>"), QStringLiteral("notes"))) {
        const auto items = M4AMetadata::readRecordingItems(path);
        if (!items || items->comments != QStringLiteral("notes"))
            abort();
    }
    return 0;
}
