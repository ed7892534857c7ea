/*
 * Keeps a group's metadata in step with a hidden XML file in its folder. Loading and saving derive
 * the file's path from the folder path in the same way. The modified flag links them: a load that
 * finds no usable file sets it, so a later save writes one.
 */
#include "FolderInfoArch.h"

#include "TKDocumentInfo.h"
#include "TKFileManager.h"

#include <QDir>

QString FolderInfoArch::descriptionFileName()
{
    return QStringLiteral(".folder_info.xml");
}

QString FolderInfoArch::descriptionFilePath(const QString& folderPath)
{
    if (folderPath.isEmpty())
        return QString();
    QString folder = folderPath;
    // The size check keeps a lone "/" intact; "/a//" becomes "/a" and yields
    // "/a/.folder_info.xml".
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    if (folder == QLatin1String("/"))
        return folder + descriptionFileName();
    return folder + QLatin1Char('/') + descriptionFileName();
}

bool FolderInfoArch::loadObject(SerializationProtocol* object, const QString& folderPath)
{
    auto* item = dynamic_cast<TKDocumentInfo*>(object);
    if (!item || folderPath.isEmpty() || !TKFileManager::itemExists(folderPath))
        return false;
    item->setNeedsReloading(false);
    const QString file = descriptionFilePath(folderPath);
    if (TKFileManager::itemExists(file) && loadObjectFromXMLFile(item, file))
        return true;
    item->setModified(true);
    return false;
}

bool FolderInfoArch::saveObject(SerializationProtocol* object, const QString& folderPath)
{
    auto* item = dynamic_cast<TKDocumentInfo*>(object);
    if (!item || folderPath.isEmpty())
        return false;
    if (!item->modified())
        return true;
    const QString file = descriptionFilePath(folderPath);
    if (!saveObjectToXMLFile(item, file, QStringLiteral("Group")))
        return false;
    if (const TKFileInfoPtr info = TKFileManager::instance().fileInfoForPath(file, {}, 0)) {
        item->setModificationDate(info->modificationDate());
        item->setSize(info->size());
    }
    // Reached even without file info, leaving the old size and date; a failed write returned
    // earlier, still modified.
    item->setModified(false);
    return true;
}
