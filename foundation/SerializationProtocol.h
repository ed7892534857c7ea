#pragma once
// An object that can be stored as XML: it reads its state from the children of a root
// element and writes its state into a root element as children. TKArch makes the root and
// does the reading and writing of files and texts.

#include "TKXMLElement.h"

class SerializationProtocol {
public:
    virtual ~SerializationProtocol() = default;

    // Takes the object's state from the root's children; true when it did.
    virtual bool loadSelf(const TKXMLElement& root) = 0;
    // Appends the object's state to the given root as children.
    virtual void saveSelf(TKXMLElement& root) = 0;
};
