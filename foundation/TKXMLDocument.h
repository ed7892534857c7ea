#pragma once
// Holds the root of an XML tree: reads a text into a tree and writes a tree as a text.
//
// Reading runs QXmlStreamReader (namespace processing off) and hands its events to a
// TKXMLBuilder. The text is outside input (synced files): a document type declaration stops
// the reading where it stands (no entity of it is ever expanded), and so does an element
// nested deeper than maxNestingDepth. Any syntax error stops the reading as well; the
// document then keeps the tree built up to that point. A text with no element gives a null
// root.

#include "TKXMLElement.h"

#include <QString>

#include <memory>

class TKXMLDocument {
public:
    using Ptr = std::shared_ptr<TKXMLDocument>;

    // The deepest nesting read: the root is at depth 1.
    static constexpr int maxNestingDepth = 256;

    // A new document read from the text.
    static Ptr documentWithXMLString(const QString& text);

    // Reads the text into a tree and keeps the builder's root, which may be null.
    explicit TKXMLDocument(const QString& text);
    // Keeps the given element as its root.
    explicit TKXMLDocument(TKXMLElement::Ptr rootElement);

    TKXMLElement::Ptr rootElement() const { return m_root; }

    // The root's prettyXML(0): the whole file text with its declaration; null without a root.
    QString prettyXML() const;

private:
    TKXMLElement::Ptr m_root;
};
