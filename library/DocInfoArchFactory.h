#pragma once
// Hands out the two shared metadata archivers of the library and picks the right one for an
// item: FolderInfoArch for a group (its ".folder_info.xml"), FileInfoArch for a recording
// (the metadata items of its M4A file). The factory and both archivers are made on first
// use (safe from any thread) and live until the process ends.

class TKArch;
class TKTreeItemOld;
class FolderInfoArch;
class FileInfoArch;

class DocInfoArchFactory {
public:
    static DocInfoArchFactory& instance();

    // The folder archiver for a group (isGroup), else the file archiver; null for null.
    static TKArch* archForDocInfo(const TKTreeItemOld* item);

    FolderInfoArch* folderArch();
    FileInfoArch* fileArch();

private:
    DocInfoArchFactory();
    DocInfoArchFactory(const DocInfoArchFactory&) = delete;
    DocInfoArchFactory& operator=(const DocInfoArchFactory&) = delete;

    FolderInfoArch* m_folderArch;
    FileInfoArch* m_fileArch;
};
