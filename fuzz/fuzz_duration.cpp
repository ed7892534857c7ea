// The duration probe on any file named like a recording: a finite, non-negative answer.
#include "FuzzSupport.h"
#include "TKHelpers.h"

#include <cmath>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::startApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = FuzzSupport::writeScratch(QStringLiteral("input.m4a"), data, size);
    const double duration = audioFileDuration(path);
    if (!std::isfinite(duration) || duration < 0)
        abort();
    return 0;
}
