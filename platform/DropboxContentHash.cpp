/*
 * Computes a hash of hashes: each block of BlockSize bytes is hashed with SHA-256, and the raw
 * block digests are hashed again. addData() may be fed pieces of any size, since m_inBlock carries
 * the fill of the open block from call to call.
 */
#include "DropboxContentHash.h"

#include "TKHelpers.h"

#include <QFile>

DropboxContentHash::DropboxContentHash()
    : m_block(QCryptographicHash::Sha256)
    , m_overall(QCryptographicHash::Sha256)
{
}

void DropboxContentHash::reset()
{
    m_block.reset();
    m_overall.reset();
    m_inBlock = 0;
}

void DropboxContentHash::addData(const char* data, qint64 length)
{
    while (length > 0) {
        // Never crosses a block's end: with 10 bytes of room left, a piece of 25 is split into 10
        // and 15.
        const qint64 take = qMin(length, BlockSize - m_inBlock);
        m_block.addData(QByteArrayView(data, take));
        m_inBlock += take;
        data += take;
        length -= take;
        if (m_inBlock == BlockSize) {
            m_overall.addData(m_block.result());
            m_block.reset();
            m_inBlock = 0;
        }
    }
}

QString DropboxContentHash::result()
{
    // Closes a short last block; empty input adds none. Call reset() before hashing other data, as
    // m_overall keeps its digests.
    if (m_inBlock > 0) {
        m_overall.addData(m_block.result());
        m_block.reset();
        m_inBlock = 0;
    }
    return QString::fromLatin1(m_overall.result().toHex());
}

QString DropboxContentHash::hash(const QByteArray& data)
{
    DropboxContentHash h;
    h.addData(data);
    return h.result();
}

QString DropboxContentHash::hashOfFile(const QString& path)
{
    QFile file;
    if (!openRegularFileForReading(file, path))
        return QString();
    DropboxContentHash h;
    QByteArray buffer(1024 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        // A read error gives a null string, so the hash of a partly read file is not returned.
        if (n < 0)
            return QString();
        if (n == 0)
            break;
        h.addData(buffer.constData(), n);
    }
    return h.result();
}
