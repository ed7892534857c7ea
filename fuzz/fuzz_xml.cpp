// The XML reader and writer: any input is read without crashing, and what was read is
// written and read again to the same text.
#include "FuzzSupport.h"
#include "TKXMLDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const TKXMLDocument document(text);
    if (const TKXMLElement::Ptr root = document.rootElement()) {
        const QString written = TKXMLDocument(root).prettyXML();
        const TKXMLDocument again(written);
        if (!again.rootElement() || TKXMLDocument(again.rootElement()).prettyXML() != written)
            abort();
    }
    return 0;
}
