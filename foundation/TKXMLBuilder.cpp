/*
 * Parser events move two weak pointers down and up the tree, while the root's shared pointer keeps
 * the attached elements alive.
 */
#include "TKXMLBuilder.h"

void TKXMLBuilder::didStartElement(const QString& name, const TKXMLElement::Attributes& attributes)
{
    TKXMLElement::Ptr element = TKXMLElement::elementWithName(name, attributes);
    if (!m_root)
        m_root = element;
    TKXMLElement::Ptr open = m_open.lock();
    if (open) {
        element->setParent(open);
        m_parentElement = open;
    } else {
        element->setParent(m_parentElement.lock());
    }
    m_open = element;
    if (TKXMLElement::Ptr parent = m_parentElement.lock())
        parent->addChild(element);
}

void TKXMLBuilder::foundCharacters(const QString& text)
{
    if (TKXMLElement::Ptr open = m_open.lock())
        open->appendValue(text);
}

void TKXMLBuilder::didEndElement(const QString& /*name*/)
{
    if (!m_open.lock())
        return;
    TKXMLElement::Ptr parent = m_parentElement.lock();
    // With b open inside a, ending b makes a the open element and a's parent, null if a is the
    // root, the parent element.
    m_open = parent;
    m_parentElement = parent ? parent->parent() : TKXMLElement::Ptr();
}
