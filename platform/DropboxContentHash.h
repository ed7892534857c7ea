#pragma once
// Dropbox's content hash: the content is split into blocks of 4,194,304 bytes, each block
// is hashed with SHA-256, the binary digests are concatenated and hashed with SHA-256 again;
// the result is written as lowercase hex. The empty content hashes the empty concatenation.

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

class DropboxContentHash {
public:
    static constexpr qint64 BlockSize = 4 * 1024 * 1024;

    DropboxContentHash();
    void reset();
    void addData(const char* data, qint64 length);
    void addData(const QByteArray& data) { addData(data.constData(), data.size()); }
    // The lowercase hex hash of everything added; call once.
    QString result();

    static QString hash(const QByteArray& data);
    // The hash of a file's current content; a null string when it cannot be read.
    static QString hashOfFile(const QString& path);

private:
    QCryptographicHash m_block;
    QCryptographicHash m_overall;
    qint64 m_inBlock = 0;
};
