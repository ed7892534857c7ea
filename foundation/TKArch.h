#pragma once
// Moves objects between XML files (or XML texts) and memory through the XML tree.
// Holds no state and takes no file lock: callers decide about locks before they call it.
// Every failure ends in false (or a null text / element); nothing is shown, and only a file
// over the size limit is logged.
//
// Files are read whole with strict UTF-8 decoding (invalid UTF-8 is a failed load) and
// written as UTF-8 without a byte-order mark through QSaveFile, so that the complete new
// file replaces the old one in one step; missing folders above the file are created.
//
// The library's archivers derive from it and override loadObject/saveObject.

#include "SerializationProtocol.h"
#include "TKXMLDocument.h"
#include "TKXMLElement.h"

#include <QString>

class TKArch {
public:
    TKArch() = default;
    virtual ~TKArch() = default;

    // Abstract load and save of an object in a file: false here.
    virtual bool loadObject(SerializationProtocol* object, const QString& path);
    virtual bool saveObject(SerializationProtocol* object, const QString& path);

    // The root element of the file's text; null for an empty path, a missing or unreadable
    // file, anything that is not a regular file (a folder, FIFO or device), a file larger
    // than maxXMLFileSize() (logged), a file that is not valid UTF-8, or a text with no
    // element.
    virtual TKXMLElement::Ptr rootElementFromXMLFile(const QString& path);
    // The largest XML file read, in bytes; 0 (here) for no limit. Archivers of files that
    // come from outside set one: the tree takes many times the text's size in memory.
    virtual qint64 maxXMLFileSize() const;
    // The root element of the text; null for an empty text or a text with no element.
    virtual TKXMLElement::Ptr rootElementFromXMLString(const QString& text);

    // A new document whose root is named `rootName` and carries the attribute version "1.1";
    // null for an empty name.
    virtual TKXMLDocument::Ptr docWithRootElement(const QString& rootName);
    // Writes the document's text to the path (atomically, creating missing folders); false
    // for a null document, an empty path, an empty text or a failed write.
    virtual bool saveXMLDoc(const TKXMLDocument::Ptr& doc, const QString& path);

    // The file's (or text's) root handed to the object's loadSelf(); false for a null
    // object, an empty path or a null root, else loadSelf's result.
    virtual bool loadObjectFromXMLFile(SerializationProtocol* object, const QString& path);
    virtual bool loadObjectFromXMLString(SerializationProtocol* object, const QString& text);

    // A new document with the root `rootName`, filled by the object's saveSelf(), written to
    // the file. False for a null object, an empty root name or a failed write.
    virtual bool saveObjectToXMLFile(SerializationProtocol* object, const QString& path,
                                     const QString& rootName);
    // The same, giving the document's text instead; null on failure.
    virtual QString saveObjectToXML(SerializationProtocol* object, const QString& rootName);
};
