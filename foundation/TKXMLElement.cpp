/*
 * Stores one XML node and writes its subtree as text. Writing goes depth first into a single
 * output string, and each text or attribute value passes through the encoder, which drops
 * disallowed characters before it escapes the rest. A null string stands for absent text and an
 * empty one for present text, so the code that stores strings turns null into empty to keep the
 * two apart.
 */
#include "TKXMLElement.h"

namespace {

const QString kDeclaration = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>");
const QString kNullText = QStringLiteral("(null)");

// Whether the UTF-16 unit at i starts a character that XML 1.0 allows; `length` receives
// the number of units of that character (2 for a surrogate pair).
bool isAllowedAt(const QChar* data, qsizetype size, qsizetype i, qsizetype& length)
{
    const char16_t c = data[i].unicode();
    length = 1;
    if (c < 0x20)
        return c == 0x09 || c == 0x0A || c == 0x0D;
    if (c < 0xD800)
        return true;
    // U+1F600 is stored as D83D DE00: the first unit finds its partner and length becomes 2, so
    // the caller steps over both.
    if (c <= 0xDBFF) { // high surrogate: allowed only with a low one after it
        if (i + 1 < size && QChar::isLowSurrogate(data[i + 1].unicode())) {
            length = 2;
            return true;
        }
        return false;
    }
    if (c <= 0xDFFF) // low surrogate without a high one before it
        return false;
    return c != 0xFFFE && c != 0xFFFF;
}

} // namespace

TKXMLElement::TKXMLElement(const QString& name)
    : m_name(name.isNull() ? QString(QLatin1String("")) : name)
{
}

TKXMLElement::Ptr TKXMLElement::elementWithName(const QString& name)
{
    return std::make_shared<TKXMLElement>(name);
}

TKXMLElement::Ptr TKXMLElement::elementWithName(const QString& name, const QString& value)
{
    Ptr element = elementWithName(name);
    element->appendValue(value);
    return element;
}

TKXMLElement::Ptr TKXMLElement::elementWithName(const QString& name, const Attributes& attributes)
{
    Ptr element = elementWithName(name);
    element->addAttributes(attributes);
    return element;
}

void TKXMLElement::addAttributeNamed(const QString& name, const QString& value)
{
    m_attributes.insert(name, value.isNull() ? QString(QLatin1String("")) : value);
}

void TKXMLElement::addAttributes(const Attributes& attributes)
{
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it)
        addAttributeNamed(it.key(), it.value());
}

void TKXMLElement::addChild(const Ptr& child)
{
    if (child)
        m_children.append(child);
}

void TKXMLElement::appendValue(const QString& text)
{
    // The empty string made here is not null, so hasValue() turns true even when the appended text
    // is null or empty.
    if (m_value.isNull())
        m_value = QString(QLatin1String(""));
    if (!text.isNull())
        m_value += text;
}

QString TKXMLElement::value() const
{
    if (m_value.isNull() || m_value == kNullText)
        return QString(QLatin1String(""));
    return m_value;
}

QString TKXMLElement::removeInvalidXMLCharacters(const QString& text)
{
    const QChar* data = text.constData();
    const qsizetype size = text.size();
    qsizetype i = 0;
    qsizetype length = 1;
    while (i < size && isAllowedAt(data, size, i, length))
        i += length;
    if (i == size)
        return text; // the common case: nothing to drop, no copy

    QString result;
    result.reserve(size);
    // The first loop found everything before i allowed, so it is copied in one piece and checking
    // resumes at the first bad unit.
    result.append(data, i);
    while (i < size) {
        if (isAllowedAt(data, size, i, length))
            result.append(data + i, length);
        // A rejected unit has length 1, so an unpaired high surrogate goes alone and the unit
        // after it is still judged by itself.
        i += length;
    }
    return result;
}

QString TKXMLElement::encodeEntities(const QString& text)
{
    if (text.isEmpty())
        return QString();
    QString result = removeInvalidXMLCharacters(text);
    // A text made up only of disallowed characters ends here, and the writer then treats it like
    // an empty one.
    if (result.isEmpty())
        return QString();
    // The ampersand must go first because the later replacements add ampersands: with < replaced
    // before it, a<b would become a&lt;b and then a&amp;lt;b.
    result.replace(QLatin1String("&"), QLatin1String("&amp;"));
    result.replace(QLatin1String("<"), QLatin1String("&lt;"));
    result.replace(QLatin1String(">"), QLatin1String("&gt;"));
    result.replace(QLatin1String("'"), QLatin1String("&apos;"));
    result.replace(QLatin1String("\""), QLatin1String("&quot;"));
    // A raw carriage return reads back as a line feed (XML's line-end rule): a reference keeps it.
    result.replace(QLatin1String("\r"), QLatin1String("&#13;"));
    return result;
}

QString TKXMLElement::prettyXML(int level) const
{
    QString out;
    appendPrettyXML(out, level);
    return out;
}

void TKXMLElement::appendPrettyXML(QString& out, int level) const
{
    if (level == 0) {
        out += kDeclaration;
        out += QLatin1Char('\n');
    } else if (level > 0) {
        out += QString(level, QLatin1Char('\t'));
    }
    out += QLatin1Char('<');
    out += m_name;
    // QMap iterates in key order, so attributes come out sorted by name whatever the order in
    // which they were added.
    for (auto it = m_attributes.cbegin(); it != m_attributes.cend(); ++it) {
        const QString escaped = encodeEntities(it.value());
        out += QLatin1Char(' ');
        out += it.key();
        out += QLatin1String("=\"");
        out += escaped.isNull() ? kNullText : escaped;
        out += QLatin1Char('"');
    }
    // Text is written only for an element without children, so the line breaks and tabs collected
    // while reading an indented file do not reach the output.
    if (m_children.isEmpty()) {
        if (m_value.isNull()) {
            out += QLatin1String(" />\n");
        } else {
            const QString escaped = encodeEntities(m_value);
            out += QLatin1Char('>');
            out += escaped.isNull() ? kNullText : escaped;
            out += QLatin1String("</");
            out += m_name;
            out += QLatin1String(">\n");
        }
        return;
    }
    out += QLatin1String(">\n");
    // Children of a level 0 root start at level 1, so the declaration is written once and each
    // generation gains one tab.
    for (const Ptr& child : m_children)
        child->appendPrettyXML(out, level + 1);
    if (level > 0)
        out += QString(level, QLatin1Char('\t'));
    out += QLatin1String("</");
    out += m_name;
    out += QLatin1String(">\n");
}
