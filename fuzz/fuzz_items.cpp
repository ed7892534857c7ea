// The item bodies: a group or recording body read from any XML, then written and read again.
#include "Document.h"
#include "FuzzSupport.h"
#include "TKXMLDocument.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::startApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const TKXMLDocument document(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)));
    const TKXMLElement::Ptr root = document.rootElement();
    if (!root)
        return 0;
    DocumentPtr doc = Document::doc();
    if (!doc->loadSelf(*root))
        return 0;
    TKXMLElement::Ptr saved = TKXMLElement::elementWithName(root->name());
    doc->saveSelf(*saved);
    DocumentPtr again = Document::doc();
    again->loadSelf(*TKXMLDocument(TKXMLDocument(saved).prettyXML()).rootElement());
    return 0;
}
