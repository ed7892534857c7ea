#pragma once
// An open file of the Dropbox space (DropboxFilesystem::openFile or createFile).
//
// Synchronous on the calling (sync) thread; nothing here throws.
//  - Reading downloads the current content. A download whose returned revision differs from
//    the one the file was opened with is the newer version: its returned metadata is used
//    (and patches the cache). The content counts only when its size and content_hash match
//    the answered metadata; an empty file is valid content.
//  - readToFile() streams into a hidden temporary file beside the target and renames it over
//    the target only when the body is complete and its hash matches; on any failure the old
//    target is untouched and no temporary file is left.
//  - Writing uploads a local file's content (the local file is never taken over) with its
//    content_hash and client_modified (the local modification time). A created file is
//    uploaded with mode "add", an opened one with "update" to the revision it was opened
//    with (strict_conflict), so that a file changed on Dropbox since the listing is never
//    overwritten: the write then answers false. Files above the session threshold (150 MB)
//    go through an upload session.
//  - state() is Idle (1) when the last transfer completed; Downloading (0) after a read and
//    Uploading (2) after a write that did not complete.

#include "DropboxFileInfo.h"
#include "DropboxPath.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

class DropboxFilesystem;

enum class DropboxFileState { Downloading = 0, Idle = 1, Uploading = 2 };

class DropboxFile {
public:
    DropboxPath path() const { return m_path; }
    // The metadata the file stands for (empty revision for a created file not yet written).
    DropboxFileInfo info() const { return m_info; }
    bool isOpen() const { return m_open; }
    // Whether the cache knows a revision other than the file's.
    bool hasNewerVersion() const;
    // Switches the file to the cache's newest revision; false when there is none.
    bool update();
    DropboxFileState state() const { return m_state; }

    std::optional<QByteArray> readData();
    bool readToFile(const QString& localPath);
    bool writeContentsOfFile(const QString& localPath, bool shouldSteal = false);
    void close();

    struct PrivateTag {};
    DropboxFile(PrivateTag, std::shared_ptr<DropboxFilesystem> filesystem, const DropboxPath& path,
                const DropboxFileInfo& info, bool exists);

private:
    std::shared_ptr<DropboxFilesystem> m_filesystem;
    DropboxPath m_path;
    DropboxFileInfo m_info;
    bool m_exists = false;
    bool m_open = true;
    DropboxFileState m_state = DropboxFileState::Idle;
};
