#pragma once
// A path in the linked account's Dropbox space: "/" is the root (the application's folder),
// "/Group/Recording.m4a" an item in it. Made from the same text as the item's relative path
// in the library folder; the text of a path compares exactly. Dropbox itself matches paths
// by their lower-cased form (lowerCased()); the file system does so when it looks a path up.
//
// A text without a leading "/" is given one, and a trailing "/" is dropped. A path is
// invalid when a component is empty, ".", "..", or holds a NUL; every operation of the
// file system fails for an invalid path.

#include <QString>
#include <QStringList>

class DropboxPath {
public:
    DropboxPath() = default;
    explicit DropboxPath(const QString& text);

    static DropboxPath root() { return DropboxPath(QStringLiteral("/")); }

    QString stringValue() const { return m_text; }
    bool isValid() const { return m_valid; }
    bool isRoot() const { return m_valid && m_text == QLatin1String("/"); }
    // The last component; empty for the root.
    QString name() const;
    // The components below the root.
    QStringList components() const;
    DropboxPath parent() const;
    DropboxPath childPath(const QString& name) const;
    // The form the API takes: "" for the root, otherwise the text.
    QString apiPath() const { return isRoot() ? QString(QLatin1String("")) : m_text; }

    bool operator==(const DropboxPath& other) const { return m_text == other.m_text; }
    bool operator!=(const DropboxPath& other) const { return m_text != other.m_text; }

    // The one rule for "the same name": a text's lower-cased form, as Dropbox's path_lower
    // has it. Two paths name the same item exactly when their lower-cased forms are equal;
    // the metadata cache, the sync pass and the record all match paths with it.
    static QString lowerCased(const QString& text) { return text.toLower(); }

    // Whether a name that came from Dropbox can be used as one path component here.
    static bool isUsableName(const QString& name);

private:
    QString m_text;
    bool m_valid = false;
};
