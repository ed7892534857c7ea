#include "TKXMLDocument.h"

#include "TKXMLBuilder.h"

#include <QXmlStreamReader>

namespace {

// Runs the parser over the text and hands its events to the builder, stopping at the first
// error, at a document type declaration and below the deepest allowed nesting.
void readInto(TKXMLBuilder& builder, const QString& text)
{
    QXmlStreamReader reader(text); // decoded text: any encoding declaration is not applied
    reader.setNamespaceProcessing(false);
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            if (++depth > TKXMLDocument::maxNestingDepth)
                return;
            TKXMLElement::Attributes attributes;
            const QXmlStreamAttributes streamAttributes = reader.attributes();
            for (const QXmlStreamAttribute& attribute : streamAttributes)
                attributes.insert(attribute.qualifiedName().toString(), attribute.value().toString());
            builder.didStartElement(reader.qualifiedName().toString(), attributes);
            break;
        }
        case QXmlStreamReader::EndElement:
            --depth;
            builder.didEndElement(reader.qualifiedName().toString());
            break;
        case QXmlStreamReader::Characters:
            if (!reader.isCDATA())
                builder.foundCharacters(reader.text().toString());
            break;
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
        case QXmlStreamReader::Invalid:
            return;
        default: // document start and end, comments, processing instructions
            break;
        }
    }
}

} // namespace

TKXMLDocument::Ptr TKXMLDocument::documentWithXMLString(const QString& text)
{
    return std::make_shared<TKXMLDocument>(text);
}

TKXMLDocument::TKXMLDocument(const QString& text)
{
    TKXMLBuilder builder;
    readInto(builder, text);
    m_root = builder.rootElement();
}

TKXMLDocument::TKXMLDocument(TKXMLElement::Ptr rootElement)
    : m_root(std::move(rootElement))
{
}

QString TKXMLDocument::prettyXML() const
{
    if (!m_root)
        return QString();
    return m_root->prettyXML(0);
}
