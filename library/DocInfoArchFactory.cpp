#include "DocInfoArchFactory.h"

#include "FileInfoArch.h"
#include "FolderInfoArch.h"
#include "TKTreeItemOld.h"

DocInfoArchFactory& DocInfoArchFactory::instance()
{
    // Thread-safe first use (the file-processing thread and the sync thread both get
    // here); never destroyed.
    static DocInfoArchFactory* factory = new DocInfoArchFactory;
    return *factory;
}

DocInfoArchFactory::DocInfoArchFactory() : m_folderArch(new FolderInfoArch), m_fileArch(new FileInfoArch) {}

TKArch* DocInfoArchFactory::archForDocInfo(const TKTreeItemOld* item)
{
    if (!item)
        return nullptr;
    if (item->isGroup())
        return instance().folderArch();
    return instance().fileArch();
}

FolderInfoArch* DocInfoArchFactory::folderArch()
{
    return m_folderArch;
}

FileInfoArch* DocInfoArchFactory::fileArch()
{
    return m_fileArch;
}
