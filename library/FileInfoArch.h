#pragma once
// The metadata archive of a recording: three metadata items of its M4A file (TagLib):
//   long description "ldes": the recording's XML (root "Recording", version "1.1");
//   comments "\251cmt": a readable summary (buildComment);
//   genre "\251gen": "Voice Recording", written on every save.
// Every other item of the file is kept. Writes never touch the audio, and a crash leaves
// the old or the new items (see M4AMetadata).
//
// Loads and saves take the recording's file lock without waiting (tryLockFile): a file
// held by another thread is left for the next cycle. Stateless; runs on the caller's thread
// (saveObjects also on a few threads of its own, each for its own recordings).
//
// A file whose items cannot be read right now (open failed, not parsed) is not taken for
// a recording without metadata: the load answers false, keeps needsReloading and does not
// mark the item modified, so nothing is written over its real markers, notes and photos.

#include "TKArch.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

class Document;

class FileInfoArch : public TKArch {
public:
    // Keys of infoFromMeta's answer.
    static QString xmlKey();      // "xml"
    static QString commentsKey(); // "comments"

    // Reads the recording's metadata into the item (a Document) under a non-waiting lock.
    // True at once (nothing read) when the item does not need reloading; false when
    // another thread holds the file (the item keeps needsReloading).
    bool loadObject(SerializationProtocol* object, const QString& path) override;

    // saveObject(object, path, true).
    bool saveObject(SerializationProtocol* object, const QString& path) override;
    // Writes the metadata when the item is modified (true without writing otherwise),
    // under a non-waiting lock when tryLock, without one otherwise. On success the item
    // takes the file's new size and modification date and is no longer modified.
    bool saveObject(SerializationProtocol* object, const QString& path, bool tryLock);

    // saveObject for many recordings at once, each under a non-waiting lock (a file held by
    // another thread is tried once more after the others, then left for the next cycle,
    // answered false): their items are written
    // together (M4AMetadata's batch), which costs two flushes of the file system for the
    // batch instead of several for each recording. Answers, for each, saveObject's answer.
    QVector<bool> saveObjects(const QVector<Document*>& docs, const QStringList& paths);

    // {"xml": long description, "comments": comments}, each present only when not empty;
    // nullopt when there is no file, it is not a regular file (a FIFO, a device), or its
    // items cannot be read (open failed, not MP4).
    std::optional<QMap<QString, QString>> infoFromMeta(const QString& path);

    // Writes the three items (comments: the empty text when null or empty). False for an
    // empty XML text or path, a missing file, or any failure of the safe write (the file
    // is then unchanged). The caller holds the file's lock where one is needed.
    bool saveXML(const QString& xml, const QString& comment, const QString& path);

    // The readable summary: the creation date (medium date, short time, user's locale),
    // the notes (" - %@;" after the date, else "%@;"), a line break, then one line
    // "%@ - %@; \n" per marker: time (mm:ss, or hh:mm:ss from an hour on) and title
    // ("Untitled marker" when empty).
    QString buildComment(const Document* doc);

    // The load and save without locking.
    bool _loadObject(SerializationProtocol* object, const QString& path);
    bool _saveObject(SerializationProtocol* object, const QString& path);
    // Fills the item's duration (the audio file's) and creation date (the file's birth
    // time, when the file system keeps one) from the file.
    void setupProps(Document* doc, const QString& path);
};
