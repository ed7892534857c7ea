#pragma once
// What the client knows about one item of the Dropbox space: its path (the parent's path
// with the item's own name as Dropbox spells it), whether it is a folder, and its
// modification time, which is Dropbox's server_modified (the time Dropbox stored the
// content; UTC, whole seconds). Files also carry their revision, size, content hash and the
// client_modified that the uploader gave.

#include "DropboxPath.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>

struct DropboxFileInfo {
    DropboxPath path;
    bool isFolder = false;
    QDateTime modifiedTime;   // server_modified; invalid for folders
    QDateTime clientModified; // invalid for folders
    qint64 size = 0;
    QString rev;
    QString contentHash;
    QString id;
    QString name;       // the last component as Dropbox spells it
    QString pathLower;  // Dropbox's lowercased full path

    // Reads one metadata object of the API. `tag` is "file", "folder" or "deleted"; when the
    // object has no ".tag" (answers of upload and download), `defaultTag` is used. The
    // answer is empty when the object is not valid metadata: names of "", ".", "..", or
    // with "/" or NUL; a path_lower that is not an absolute path; a file without rev or
    // dates. `path` is left empty; the cache fills it.
    static std::optional<DropboxFileInfo> fromJson(const QJsonObject& object,
                                                   const QString& defaultTag, QString* tag);
    // "YYYY-MM-DDTHH:MM:SSZ" to and from UTC dates.
    static QDateTime parseTime(const QString& text);
    static QString formatTime(const QDateTime& time);
};
