/*
 * Passes the reads and writes of one opened or created file to the shared DropboxFilesystem and
 * keeps the metadata of the revision the file stands for. m_exists separates the two kinds: reads
 * need it, and a write sends m_info.rev only when it is set. A completed transfer replaces m_info
 * with the answered metadata, so the next write builds on that revision; a failed one leaves
 * m_info alone and changes only m_state. After close() the transfers and update() are refused.
 */
#include "DropboxFile.h"

#include "DropboxFilesystem.h"
#include "TKFileOps.h"
#include "TKLog.h"

#include <QFileInfo>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

DropboxFile::DropboxFile(PrivateTag, std::shared_ptr<DropboxFilesystem> filesystem, const DropboxPath& path,
                         const DropboxFileInfo& info, bool exists)
    : m_filesystem(std::move(filesystem))
    , m_path(path)
    , m_info(info)
    , m_exists(exists)
{
}

bool DropboxFile::hasNewerVersion() const
{
    if (!m_open || !m_exists)
        return false;
    const std::optional<DropboxFileInfo> cached = m_filesystem->cachedInfo(m_path);
    return cached && !cached->isFolder && cached->rev != m_info.rev;
}

bool DropboxFile::update()
{
    if (!m_open)
        return false;
    const std::optional<DropboxFileInfo> cached = m_filesystem->cachedInfo(m_path);
    if (!cached || cached->isFolder)
        return false;
    // A created file becomes an existing one here, so its next write goes out as an update of the
    // cached revision instead of an add.
    m_info = *cached;
    m_exists = true;
    return true;
}

std::optional<QByteArray> DropboxFile::readData()
{
    if (!m_open || !m_exists)
        return std::nullopt;
    QByteArray content;
    DropboxFileInfo answered;
    // The restart callback runs before each attempt, so bytes of a broken attempt never precede
    // those of the retry.
    const bool ok = m_filesystem->download(
        m_path, m_info.size, [&] { content.clear(); },
        [&](const char* data, size_t length) {
            content.append(data, qsizetype(length));
            return true;
        },
        &answered);
    if (!ok) {
        m_state = DropboxFileState::Downloading;
        return std::nullopt;
    }
    m_info = answered;
    // Keeps the parent as the caller spelled it and takes the last component in Dropbox's
    // spelling.
    m_info.path = m_path.parent().childPath(answered.name);
    m_state = DropboxFileState::Idle;
    return content;
}

bool DropboxFile::readToFile(const QString& localPath)
{
    if (!m_open || !m_exists || localPath.isEmpty())
        return false;
    const QFileInfo target(localPath);
    QTemporaryFile temp(target.absolutePath() + QStringLiteral("/.murmelo-download-XXXXXX"));
    temp.setAutoRemove(true);
    if (!temp.open()) {
        TKLog::log("DROPBOX::Unable to write beside %@", localPath);
        m_state = DropboxFileState::Downloading;
        return false;
    }
    bool writeFailed = false;
    DropboxFileInfo answered;
    bool ok = m_filesystem->download(
        m_path, m_info.size,
        [&] {
            // Resizing does not move the write position, so both steps are needed to start again
            // at byte 0.
            temp.resize(0);
            temp.seek(0);
            writeFailed = false;
        },
        [&](const char* data, size_t length) {
            if (temp.write(data, qint64(length)) != qint64(length)) {
                writeFailed = true;
                return false;
            }
            return true;
        },
        &answered);
    // Buffered bytes must reach the file before it is put in place; a failed flush counts as a
    // failed write.
    ok = ok && !writeFailed && temp.flush();
    if (ok) {
        // QTemporaryFile creates its file for the owner only; the finished file gets mode 0644.
        temp.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                            | QFileDevice::ReadOther);
        ok = TKFileOps::replaceDurably(temp.fileName(), target.absoluteFilePath());
        if (ok)
            temp.setAutoRemove(false);
        else
            TKLog::log("DROPBOX::Unable to put the download in place at %@", localPath);
    }
    if (!ok) {
        m_state = DropboxFileState::Downloading;
        return false;
    }
    m_info = answered;
    m_info.path = m_path.parent().childPath(answered.name);
    m_state = DropboxFileState::Idle;
    return true;
}

bool DropboxFile::writeContentsOfFile(const QString& localPath, bool)
{
    if (!m_open)
        return false;
    DropboxFileInfo answered;
    if (!m_filesystem->upload(m_path, m_exists ? m_info.rev : QString(), localPath, &answered)) {
        m_state = DropboxFileState::Uploading;
        return false;
    }
    m_info = answered;
    m_info.path = m_path.parent().childPath(answered.name);
    m_exists = true;
    m_state = DropboxFileState::Idle;
    return true;
}

void DropboxFile::close()
{
    m_open = false;
}
