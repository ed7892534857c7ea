/*
 * Collects creator functions in a process-wide list and calls them on request to build the table
 * of services. A static initialiser registers Dropbox.
 */
#include "TKSyncServiceFactory.h"

#include "TKDropboxService.h"
#include "TKSyncService.h"

#include <QMutex>
#include <vector>

namespace {

struct Registry {
    QMutex mutex;
    std::vector<TKSyncServiceFactory::Creator> creators;
};

Registry& registry()
{
    // Built on first call, so a static initialiser can register before this file's own have run.
    static Registry* r = new Registry;
    return *r;
}

const bool dropboxRegistered = (TKSyncServiceFactory::registerService([] { return &TKDropboxService::instance(); }), true);

} // namespace

void TKSyncServiceFactory::registerService(Creator creator)
{
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.creators.push_back(std::move(creator));
}

QHash<QString, TKSyncService*> TKSyncServiceFactory::createServices()
{
    std::vector<Creator> creators;
    {
        Registry& r = registry();
        QMutexLocker lock(&r.mutex);
        // Copied so that the creators run outside the lock.
        creators = r.creators;
    }
    QHash<QString, TKSyncService*> services;
    // A null or unnamed service is skipped; a repeated identifier replaces the earlier entry.
    for (const Creator& create : creators)
        if (TKSyncService* service = create(); service && !service->serviceID().isEmpty())
            services.insert(service->serviceID(), service);
    return services;
}
