#pragma once
// One node of the in-memory XML tree through which every XML file and XML text of the
// program is read and written: a name, a text (absent until the first append), attributes
// and ordered children. A parent owns its children (shared pointers); the parent link never
// owns and is set only by the reader.
//
// The text form written by prettyXML() is fixed byte for byte: the declaration line
// `<?xml version="1.0" encoding="UTF-8" ?>`, one tab per nesting level, " />" for an element
// with neither text nor children, the five entity escapes, and "(null)" for an empty text or
// attribute value (which value() turns back into the empty text).

#include <QList>
#include <QMap>
#include <QString>

#include <memory>

class TKXMLElement : public std::enable_shared_from_this<TKXMLElement> {
public:
    using Ptr = std::shared_ptr<TKXMLElement>;
    // Attribute map: setting a name that is present replaces its value.
    using Attributes = QMap<QString, QString>;

    // The name (a null name becomes the empty text), no text, no attributes, no children,
    // no parent.
    explicit TKXMLElement(const QString& name);

    // A new element with the name and nothing else.
    static Ptr elementWithName(const QString& name);
    // As elementWithName(name), then appendValue(value): even a null value leaves an empty
    // (present) text, written as "(null)".
    static Ptr elementWithName(const QString& name, const QString& value);
    static Ptr elementWithName(const QString& name, const char* value)
    { return elementWithName(name, value ? QString::fromUtf8(value) : QString()); }
    // As elementWithName(name), then addAttributes(attributes).
    static Ptr elementWithName(const QString& name, const Attributes& attributes);

    // Sets the attribute; a null value is stored as the empty text.
    void addAttributeNamed(const QString& name, const QString& value);
    // Copies every entry in, replacing names that are present.
    void addAttributes(const Attributes& attributes);
    // Appends the child; a null child does nothing. The child's parent is not set.
    void addChild(const Ptr& child);
    // Makes the empty text when the text is absent, then appends the argument.
    void appendValue(const QString& text);

    // A copy of the child list, in order; later additions do not change it.
    QList<Ptr> childElements() const { return m_children; }
    // The text; the empty text when it is absent or exactly "(null)".
    QString value() const;
    // The text as stored: null when absent, "(null)" kept as is.
    const QString& rawValue() const { return m_value; }
    bool hasValue() const { return !m_value.isNull(); }
    // The value stored under exactly that name, as stored; null when there is none.
    QString valueForAttributeNamed(const QString& name) const { return m_attributes.value(name); }
    const Attributes& attributes() const { return m_attributes; }

    const QString& name() const { return m_name; }
    // The enclosing element (set by the reader only); null for elements put together by code.
    Ptr parent() const { return m_parent.lock(); }
    void setParent(const Ptr& parent) { m_parent = parent; }

    // The element and its subtree in the program's text form, at nesting level `level`
    // (level 0 starts with the declaration line; the document writes its root at level 0).
    QString prettyXML(int level) const;

    // The five escapes (& first, then < > ' "), applied to a copy of the text after dropping
    // every character that XML 1.0 does not allow in a document (control characters other
    // than tab, line feed and carriage return, unpaired surrogates, U+FFFE and U+FFFF).
    // A null or empty text, or one left empty by the drop, gives null.
    static QString encodeEntities(const QString& text);
    // The text without the characters that XML 1.0 does not allow (see encodeEntities).
    static QString removeInvalidXMLCharacters(const QString& text);

private:
    void appendPrettyXML(QString& out, int level) const;

    QString m_name;
    QString m_value; // null = absent
    Attributes m_attributes;
    QList<Ptr> m_children;
    std::weak_ptr<TKXMLElement> m_parent;
};
