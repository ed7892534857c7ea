#pragma once
// The metadata archive of a group: the hidden XML file ".folder_info.xml" in the group's
// folder (and in the library folder itself), root "Group", version "1.1", written
// atomically. Read and written without a file lock. Stateless. Only a regular file is read
// (never a FIFO, a device or a link to one).

#include "TKArch.h"

#include <QString>

class FolderInfoArch : public TKArch {
public:
    // The description file's name, ".folder_info.xml", and its path in a folder.
    static QString descriptionFileName();
    static QString descriptionFilePath(const QString& folderPath);

    // Reads the group's description file into the item (a TKDocumentInfo). False for a
    // null item, an empty path or a missing folder (item unchanged). Otherwise the item's
    // needsReloading is cleared; when the file is missing or does not load, the item is
    // marked modified (the next save writes the file) and the answer is false.
    bool loadObject(SerializationProtocol* object, const QString& folderPath) override;

    // Writes the item into the group's description file when it is modified (true without
    // writing otherwise); creates the folder when it does not exist. On success the item
    // takes the written file's size and modification date and is no longer modified.
    bool saveObject(SerializationProtocol* object, const QString& folderPath) override;

    // Description files come from outside (synchronisation): one larger than this (16 MB) is
    // a failed load. Real ones are a few kilobytes.
    static constexpr qint64 kMaxDescriptionFileSize = 16 * 1024 * 1024;
    qint64 maxXMLFileSize() const override { return kMaxDescriptionFileSize; }
};
