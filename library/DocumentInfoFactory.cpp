/*
 * Forwards to Document's two creators, guarding the snapshot one against a null argument.
 */
#include "DocumentInfoFactory.h"

DocumentPtr DocumentInfoFactory::docInfo()
{
    return Document::doc();
}

DocumentPtr DocumentInfoFactory::docInfoWithFileInfo(const TKFileInfoPtr& fileInfo)
{
    if (!fileInfo)
        return {};
    return Document::docWithFileInfo(fileInfo);
}
