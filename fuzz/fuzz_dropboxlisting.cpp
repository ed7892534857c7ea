// The handling of Dropbox listings: a JSON answer's entries applied to the metadata cache in
// any order, then every path looked up and every folder listed.
#include "DropboxMetadataCache.h"
#include "DropboxPath.h"
#include "FuzzSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The application object is made once here, before the first input, and every later input runs
    // under it.
    FuzzSupport::startApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QJsonDocument json = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    // A listing answer holds its items under "entries", while a bare array is taken as the items
    // themselves. Unreadable JSON gives a null document and so an empty array, and both loops are
    // skipped.
    const QJsonArray entries = json.isObject() ? json.object().value(QStringLiteral("entries")).toArray() : json.array();
    DropboxMetadataCache cache;
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        // Items without ".tag" carry their kind in "is_folder"; a missing or non-boolean value
        // counts as false.
        if (entry.contains(QStringLiteral(".tag")))
            cache.applyEntry(entry);
        else
            cache.applyMetadata(entry, entry.value(QStringLiteral("is_folder")).toBool());
    }
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        // A key that is missing or not a string gives an empty text, so the look-ups also run with
        // an empty path.
        for (const char* key : {"path_display", "path_lower"}) {
            const DropboxPath path(entry.value(QLatin1String(key)).toString());
            cache.lookup(path);
            cache.children(path);
        }
    }
    cache.children(DropboxPath(QStringLiteral("/")));
    if (!entries.isEmpty())
        cache.removeLower(entries.first().toObject().value(QStringLiteral("path_lower")).toString());
    cache.count();
    return 0;
}
