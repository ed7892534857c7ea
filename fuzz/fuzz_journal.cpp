// The recovery of a metadata save's journal (one recording's, or a folder's batch journal)
// from any bytes. The input's first byte chooses the kind; the rest follows the kind's
// magic, and the checksum is appended here, so that the parser sees every input. The first
// entry is given the device and inode of a scratch recording, so that the roll-back and
// roll-forward paths run too.
#include "FuzzSupport.h"
#include "M4AJournal.h"

#include <zlib.h>

#include <sys/stat.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::startApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool batch = data[0] & 1;
    static const uint8_t recording[64] = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '};
    const QString talk = FuzzSupport::writeScratch(QStringLiteral("Talk.m4a"), recording, sizeof recording);
    struct stat st;
    if (::stat(QFile::encodeName(talk).constData(), &st) != 0)
        abort();
    QByteArray bytes(batch ? "MURMJRB1" : "MURMJRN2", 8);
    if (batch)
        bytes.append(QByteArray("\0\0\0\0\0\0\0\1", 8));
    const qsizetype entry = bytes.size();
    bytes.append(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if (bytes.size() >= entry + 16) {
        for (int i = 0; i < 8; ++i) {
            bytes[entry + i] = char(uint64_t(st.st_dev) >> (56 - 8 * i));
            bytes[entry + 8 + i] = char(uint64_t(st.st_ino) >> (56 - 8 * i));
        }
    }
    const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.constData()), uInt(bytes.size()));
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(char(crc >> shift));
    const QString name = batch ? QStringLiteral(".murmelo-batch.journal") : QStringLiteral(".Talk.m4a.journal");
    const QString journal = FuzzSupport::writeScratch(name, reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
    const M4AJournal::Recovery result = M4AJournal::recover(QFile::encodeName(journal));
    // A journal is resolved (and gone) or kept only when its roll-back failed.
    if (M4AJournal::isResolved(result) && QFile::exists(journal))
        abort();
    QFile::remove(journal);
    return 0;
}
