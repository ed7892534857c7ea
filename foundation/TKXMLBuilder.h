#pragma once
// Builds an XML tree from the events of an event-driven parser, for one parse.
// After every event parentElement() is the parent of openElement(); both are null before
// the first element starts and after it ends. The first element started is the root.

#include "TKXMLElement.h"

#include <QString>

class TKXMLBuilder {
public:
    TKXMLBuilder() = default;

    // Start of an element: its name and its attributes with entities decoded.
    void didStartElement(const QString& name, const TKXMLElement::Attributes& attributes);
    // A piece of text (entities and character references decoded) inside the open element;
    // dropped while no element is open.
    void foundCharacters(const QString& text);
    // End of an element.
    void didEndElement(const QString& name);

    TKXMLElement::Ptr rootElement() const { return m_root; }
    TKXMLElement::Ptr openElement() const { return m_open.lock(); }
    TKXMLElement::Ptr parentElement() const { return m_parentElement.lock(); }

private:
    TKXMLElement::Ptr m_root;
    std::weak_ptr<TKXMLElement> m_open;
    std::weak_ptr<TKXMLElement> m_parentElement;
};
