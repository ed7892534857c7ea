#pragma once
// Builds the sync services, keyed by their identifiers. Services are process-wide
// instances that live until the process ends; each service module registers the function
// that returns its instance.

#include <QHash>
#include <QString>
#include <functional>

class TKSyncService;

class TKSyncServiceFactory {
public:
    using Creator = std::function<TKSyncService*()>;

    // A new dictionary of every registered service's instance under its identifier.
    static QHash<QString, TKSyncService*> createServices();

    // Registers a service's instance function (called once per service at start-up, before
    // the registry is made).
    static void registerService(Creator creator);
};
