#pragma once
// ID3 tags of exported MP3 files, written with TagLib: an ID3v1 tag (title, artist, album,
// comment as Windows-1251 bytes; a text without a Windows-1251 form is left out of it) and
// an ID3v2.3 tag (TIT2, TPE1, TALB, COMM and TCON as UTF-16 text frames with a byte-order
// mark). A missing or empty text writes no frame (and removes one that is there).

#include <QByteArray>
#include <QString>

struct Id3Texts {
    QString title;   // TIT2
    QString artist;  // TPE1
    QString album;   // TALB
    QString comment; // COMM
    QString genre;   // TCON (ID3v2 only)
};

namespace Id3Tagger {

// Writes both tags into the MP3 file at path (in place: the file is one we are writing).
bool writeTags(const QString& path, const Id3Texts& texts, QString* error = nullptr);

// The text in Windows-1251; false (and nothing) when a character has no Windows-1251 form.
bool toWindows1251(const QString& text, QByteArray* bytes);
QString fromWindows1251(const QByteArray& bytes);

} // namespace Id3Tagger
