/*
 * Checks the writing and reading of XML in both directions: element trees put together by hand are
 * compared with exact text, texts are parsed and the resulting trees walked, and round trips join
 * the two. TKXMLElement holds a name, attributes, text and children and writes itself at a given
 * indentation level. TKXMLDocument wraps a root that is either handed to it or parsed from a
 * string, and TKXMLBuilder is driven directly with the start, characters and end calls that build
 * a tree. Broken, refused or too deep input is judged by how much of the tree is left. The tests
 * share only constants and helpers, so they do not depend on each other's order.
 */
#include "TKXMLBuilder.h"
#include "TKXMLDocument.h"
#include "TKXMLElement.h"

#include <QtTest>

namespace {

// Expected only in front of output written at level 0; the tests at levels 1 and 2 expect none.
// The blank before the closing mark counts, as the comparison is exact.
const QString kDecl = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n");

// Looks at direct children only and returns the first match in document order, or null if there is
// none. Most callers use the result at once and so need the child to be there; nestingDepthCap
// takes null as proof that a child was not read.
TKXMLElement::Ptr childNamed(const TKXMLElement::Ptr& element, const QString& name)
{
    for (const TKXMLElement::Ptr& child : element->childElements())
        if (child->name() == name)
            return child;
    return nullptr;
}

// The depth of the deepest chain of first children below (and including) the element.
int chainDepth(TKXMLElement::Ptr element)
{
    // Counts elements, not steps between them: a lone element gives 1, a null one 0. Later
    // siblings are ignored, so a root holding an empty B followed by a C with a child gives 2.
    int depth = 0;
    while (element) {
        ++depth;
        const QList<TKXMLElement::Ptr> children = element->childElements();
        // Null ends the loop once an element has no children. Walking in a loop keeps the stack
        // flat whatever the depth of the tree.
        element = children.isEmpty() ? nullptr : children.first();
    }
    return depth;
}

// Builds exactly that many elements, one inside the other: nested(2, "x") gives
// <E0><E1>x</E1></E0>. With a depth of 0 only the innermost text is left.
QString nested(int depth, const QString& innermost = QString())
{
    QString text;
    for (int i = 0; i < depth; ++i)
        text += QStringLiteral("<E%1>").arg(i);
    text += innermost;
    // The end tags must come in reverse order, or the text would be cut short by a mismatched tag
    // instead of testing depth.
    for (int i = depth - 1; i >= 0; --i)
        text += QStringLiteral("</E%1>").arg(i);
    return text;
}

} // namespace

// QtTest runs each private slot as a test. A slot whose name ends in _data is not a test itself:
// it fills the table for the slot of the same name, which then runs once per row.
class TestXML : public QObject {
    Q_OBJECT
private slots:
    void goldenSevenLineText()
    {
        TKXMLElement::Ptr root = TKXMLElement::elementWithName(QStringLiteral("Group"));
        root->addAttributeNamed(QStringLiteral("version"), QStringLiteral("1.1"));
        root->addChild(TKXMLElement::elementWithName(QStringLiteral("Title"), QStringLiteral("Trip")));
        TKXMLElement::Ptr items = TKXMLElement::elementWithName(QStringLiteral("ChildItems"));
        items->addChild(TKXMLElement::elementWithName(QStringLiteral("ID"), QStringLiteral("A")));
        root->addChild(items);

        // Fixes the whole layout at once: declaration, one tab per level, a leaf on a single line,
        // a container's tags on lines of their own and a line break at the end.
        const QString expected = QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
            "<Group version=\"1.1\">\n"
            "\t<Title>Trip</Title>\n"
            "\t<ChildItems>\n"
            "\t\t<ID>A</ID>\n"
            "\t</ChildItems>\n"
            "</Group>\n");
        const QString text = TKXMLDocument(root).prettyXML();
        QCOMPARE(text, expected);
        // Writing through the document and writing the root at level 0 must give the same text,
        // declaration included.
        QCOMPARE(root->prettyXML(0), expected);

        // Read back and written again, the text is the same byte for byte.
        const TKXMLDocument::Ptr read = TKXMLDocument::documentWithXMLString(text);
        QVERIFY(read->rootElement());
        // Reading puts the line breaks and tabs between children into the container's own text.
        // They do not come out a second time because an element with children is written without
        // its own text.
        QCOMPARE(read->prettyXML(), expected);
    }

    void writtenForms_data()
    {
        QTest::addColumn<TKXMLElement::Ptr>("element");
        QTest::addColumn<QString>("expected");

        // Created without a value, the element closes itself. The next two rows pass a value that
        // is null or empty, which counts as having one and is written as the placeholder "(null)".
        QTest::newRow("no text, no children") << TKXMLElement::elementWithName(QStringLiteral("Photos"))
                                              << "\t<Photos />\n";
        QTest::newRow("null value") << TKXMLElement::elementWithName(QStringLiteral("Title"), QString())
                                    << "\t<Title>(null)</Title>\n";
        QTest::newRow("empty value") << TKXMLElement::elementWithName(QStringLiteral("Title"), QStringLiteral(""))
                                     << "\t<Title>(null)</Title>\n";
        QTest::newRow("escapes") << TKXMLElement::elementWithName(QStringLiteral("D"), QStringLiteral("a<b & \"c\" 'd' >"))
                                 << "\t<D>a&lt;b &amp; &quot;c&quot; &apos;d&apos; &gt;</D>\n";
        // Text is taken as plain, never as already escaped: the ampersand of "&lt;" is escaped
        // again, so that a reader gets back the four characters that were put in.
        QTest::newRow("already escaped") << TKXMLElement::elementWithName(QStringLiteral("D"), QStringLiteral("&lt;"))
                                         << "\t<D>&amp;lt;</D>\n";
        // A bare carriage return would be turned into a line feed by an XML reader, so it is
        // written as a reference. Line feeds and tabs survive in element text and stay as they
        // are.
        QTest::newRow("line breaks and tabs as they are")
            << TKXMLElement::elementWithName(QStringLiteral("D"), QStringLiteral("a\n\tb\r\n"))
            << "\t<D>a\n\tb&#13;\n</D>\n";

        // Children win over text: "own text" is missing from the output although the element still
        // holds it.
        TKXMLElement::Ptr both = TKXMLElement::elementWithName(QStringLiteral("P"), QStringLiteral("own text"));
        both->addChild(TKXMLElement::elementWithName(QStringLiteral("C"), QStringLiteral("x")));
        QTest::newRow("text and children: only children") << both << "\t<P>\n\t\t<C>x</C>\n\t</P>\n";

        TKXMLElement::Ptr emptyAttr = TKXMLElement::elementWithName(QStringLiteral("R"));
        emptyAttr->addAttributeNamed(QStringLiteral("version"), QString());
        QTest::newRow("empty attribute") << emptyAttr << "\t<R version=\"(null)\" />\n";

        TKXMLElement::Ptr escAttr = TKXMLElement::elementWithName(QStringLiteral("R"), QStringLiteral("v"));
        escAttr->addAttributeNamed(QStringLiteral("a"), QStringLiteral("\"<&>\""));
        escAttr->addAttributeNamed(QStringLiteral("a"), QStringLiteral("x\"y")); // replaces
        QTest::newRow("attribute escaped, replaced") << escAttr << "\t<R a=\"x&quot;y\">v</R>\n";

        // The literal is split because a hex escape takes in every hex digit that follows: "\x01b"
        // would be one character, not a control character and a "b".
        TKXMLElement::Ptr controls = TKXMLElement::elementWithName(QStringLiteral("T"), QStringLiteral("a\x01" "b\x1f" "c\x0b"));
        // The length is given because the text has a NUL in it, which would otherwise end the
        // string. Of the four units only "v" and "w" are left.
        controls->addAttributeNamed(QStringLiteral("k"), QString::fromUtf16(u"\x07v\x00w", 4));
        QTest::newRow("control characters dropped") << controls << "\t<T k=\"vw\">abc</T>\n";

        // The value is there but nothing of it can be written, so it ends up like an empty value,
        // as the placeholder and not as a self-closing tag.
        TKXMLElement::Ptr onlyControls = TKXMLElement::elementWithName(QStringLiteral("T"), QStringLiteral("\x02\x03"));
        QTest::newRow("text of control characters only") << onlyControls << "\t<T>(null)</T>\n";

        // Names are written without a check: a null one simply leaves its place empty, and the
        // result is not well-formed XML.
        TKXMLElement::Ptr unnamed = TKXMLElement::elementWithName(QString());
        QTest::newRow("null name") << unnamed << "\t< />\n";
    }
    void writtenForms()
    {
        QFETCH(TKXMLElement::Ptr, element);
        QFETCH(QString, expected);
        // Level 1 puts one tab before the element's own line and leaves out the declaration, which
        // is why each expected text starts with a tab.
        QCOMPARE(element->prettyXML(1), expected);
    }

    void threeLevelIndentation()
    {
        TKXMLElement::Ptr a = TKXMLElement::elementWithName(QStringLiteral("A"));
        TKXMLElement::Ptr b = TKXMLElement::elementWithName(QStringLiteral("B"));
        b->addChild(TKXMLElement::elementWithName(QStringLiteral("C"), QStringLiteral("c")));
        b->addChild(TKXMLElement::elementWithName(QStringLiteral("D")));
        a->addChild(b);
        a->addChild(TKXMLElement::elementWithName(QStringLiteral("E"), QStringLiteral("e")));
        QCOMPARE(a->prettyXML(0), kDecl + QStringLiteral("<A>\n\t<B>\n\t\t<C>c</C>\n\t\t<D />\n\t</B>\n\t<E>e</E>\n</A>\n"));
        // The level is the caller's choice, not the element's place in a tree: b sits at level 1
        // inside a, yet is written here with two tabs and its children with three.
        QCOMPARE(b->prettyXML(2), QStringLiteral("\t\t<B>\n\t\t\t<C>c</C>\n\t\t\t<D />\n\t\t</B>\n"));
        // Without a root the result is a null string, not a declaration standing alone.
        QVERIFY(TKXMLDocument(TKXMLElement::Ptr()).prettyXML().isNull());
    }

    void encodeEntities_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("null") << QString() << QString();
        // Empty input gives a null result, as does text of which nothing is left after dropping,
        // such as the "only controls" row.
        QTest::newRow("empty") << QStringLiteral("") << QString();
        QTest::newRow("plain") << QStringLiteral("Trip") << QStringLiteral("Trip");
        // The ampersand has to be handled first or in a single pass. Replacing "<" before it would
        // give "&lt;" and then "&amp;lt;".
        QTest::newRow("all five, ampersand first") << QStringLiteral("&<>'\"") << QStringLiteral("&amp;&lt;&gt;&apos;&quot;");
        QTest::newRow("entity text") << QStringLiteral("&amp;") << QStringLiteral("&amp;amp;");
        QTest::newRow("tab LF kept, CR as a reference") << QStringLiteral("\t\n\r") << QStringLiteral("\t\n&#13;");
        QTest::newRow("C0 controls dropped") << QStringLiteral("a\x01\x08\x0c\x1b" "b") << QStringLiteral("ab");
        QTest::newRow("NUL dropped") << QString::fromUtf16(u"a\x00" "b", 3) << QStringLiteral("ab");
        QTest::newRow("only controls") << QStringLiteral("\x01") << QString();
        // This character takes two UTF-16 units, D83C and DFA4, and must pass as a pair. The
        // following rows use the same two halves alone, where they stand for no character and are
        // dropped.
        QTest::newRow("pair kept") << QString::fromUtf8("a\xF0\x9F\x8E\xA4" "b") << QString::fromUtf8("a\xF0\x9F\x8E\xA4" "b");
        QTest::newRow("lone high surrogate") << (QStringLiteral("a") + QChar(0xD83C) + QStringLiteral("b")) << QStringLiteral("ab");
        QTest::newRow("lone low surrogate") << (QStringLiteral("a") + QChar(0xDFA4) + QStringLiteral("b")) << QStringLiteral("ab");
        QTest::newRow("high at end") << (QStringLiteral("a") + QChar(0xD83C)) << QStringLiteral("a");
        // XML 1.0 allows characters up to FFFD in this range and excludes the two after it, so the
        // limit is tested from both sides.
        QTest::newRow("FFFE FFFF dropped, FFFD kept")
            << (QString(QChar(0xFFFE)) + QChar(0xFFFD) + QChar(0xFFFF)) << QString(QChar(0xFFFD));
        // These are control characters too, but XML 1.0 permits them, so the dropping must not
        // reach beyond the C0 range.
        QTest::newRow("DEL and C1 kept") << QString::fromUtf8("\x7f\xc2\x85") << QString::fromUtf8("\x7f\xc2\x85");
        QTest::newRow("control among escapes") << QStringLiteral("<\x02&") << QStringLiteral("&lt;&amp;");
    }
    void encodeEntities()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const QString result = TKXMLElement::encodeEntities(text);
        QCOMPARE(result, expected);
        // Comparing strings treats null and empty as equal, so the difference needs a check of its
        // own.
        QCOMPARE(result.isNull(), expected.isNull());
    }

    // A text written and read back: the leaf's value, and the sibling after it intact.
    void roundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QStringLiteral("Trip") << QStringLiteral("Trip");
        QTest::newRow("null") << QString() << QStringLiteral("");
        // A text that happens to equal the placeholder cannot be told from a missing one after
        // writing, so it reads back as empty. The row records this loss as the agreed behaviour.
        QTest::newRow("user text (null)") << QStringLiteral("(null)") << QStringLiteral("");
        QTest::newRow("specials") << QStringLiteral("a < b & \"c\"") << QStringLiteral("a < b & \"c\"");
        QTest::newRow("entity text") << QStringLiteral("&lt;") << QStringLiteral("&lt;");
        QTest::newRow("apostrophes and >") << QStringLiteral("it's > that") << QStringLiteral("it's > that");
        QTest::newRow("line breaks and tabs") << QStringLiteral("one\n\ttwo\n") << QStringLiteral("one\n\ttwo\n");
        // Both carriage returns come back only because they were written as references; the line
        // feed between them is written as it is.
        QTest::newRow("carriage returns") << QStringLiteral("one\r\ntwo\rthree") << QStringLiteral("one\r\ntwo\rthree");
        QTest::newRow("non-ASCII") << QString::fromUtf8("Caf\xC3\xA9 \xF0\x9F\x8E\xA4") << QString::fromUtf8("Caf\xC3\xA9 \xF0\x9F\x8E\xA4");
        QTest::newRow("pasted control characters") << QStringLiteral("before\x01\x1b" "after\x0c") << QStringLiteral("beforeafter");
        QTest::newRow("lone surrogate") << (QStringLiteral("x") + QChar(0xDC00)) << QStringLiteral("x");
    }
    void roundTrip()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        TKXMLElement::Ptr root = TKXMLElement::elementWithName(QStringLiteral("Recording"));
        // The same text goes in as attribute and as element text, since readers treat line breaks
        // differently in the two places.
        root->addAttributeNamed(QStringLiteral("note"), text);
        root->addChild(TKXMLElement::elementWithName(QStringLiteral("Description"), text));
        root->addChild(TKXMLElement::elementWithName(QStringLiteral("After"), QStringLiteral("tail")));

        const TKXMLDocument read(TKXMLDocument(root).prettyXML());
        const TKXMLElement::Ptr back = read.rootElement();
        QVERIFY(back);
        QCOMPARE(back->childElements().size(), 2);
        QCOMPARE(childNamed(back, QStringLiteral("Description"))->value(), expected);
        QCOMPARE(childNamed(back, QStringLiteral("After"))->value(), QStringLiteral("tail"));
        // Attributes keep "(null)" as stored; otherwise the same text, with line breaks and
        // tabs normalised to blanks as every XML reader does in attribute values.
        QString expectedAttribute = expected.isEmpty() ? QStringLiteral("(null)") : expected;
        // "one\n\ttwo\n" is expected as "one", two blanks, "two" and a blank. Carriage returns are
        // not replaced here: they were written as references, which this normalisation leaves
        // alone, so "one\r\ntwo\rthree" keeps both.
        expectedAttribute.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\t'), QLatin1Char(' '));
        QCOMPARE(back->valueForAttributeNamed(QStringLiteral("note")), expectedAttribute);
    }

    void readTree()
    {
        const QString text = QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
            "<!-- a comment -->\n"
            "<Group version=\"1.1\" empty=\"\" quoted=\"&quot;&#65;&amp;\">\n"
            "\t<Title>T&#x41;B &lt;&gt;</Title>\n"
            "\t<Self />\n"
            "\t<Null>(null)</Null>\n"
            "\t<Pair></Pair>\n"
            "\t<Mixed>one<![CDATA[lost]]>two<?pi data?></Mixed>\n"
            "\t<ChildItems>\n\t\t<ID>A</ID>\n\t</ChildItems>\n"
            "</Group>\n");
        const TKXMLDocument::Ptr doc = TKXMLDocument::documentWithXMLString(text);
        const TKXMLElement::Ptr root = doc->rootElement();
        QVERIFY(root);
        QCOMPARE(root->name(), QStringLiteral("Group"));
        QVERIFY(!root->parent());
        QCOMPARE(root->valueForAttributeNamed(QStringLiteral("version")), QStringLiteral("1.1"));
        // An attribute that is present but empty gives an empty string, while a missing one gives
        // null, as the lookup with a capital V shows; names are case-sensitive.
        QCOMPARE(root->valueForAttributeNamed(QStringLiteral("empty")), QStringLiteral(""));
        // Named and numeric references are resolved in attribute values: the quote, character 65
        // as "A" and the ampersand.
        QCOMPARE(root->valueForAttributeNamed(QStringLiteral("quoted")), QStringLiteral("\"A&"));
        QVERIFY(root->valueForAttributeNamed(QStringLiteral("Version")).isNull());

        QStringList names;
        for (const TKXMLElement::Ptr& child : root->childElements()) {
            names << child->name();
            QCOMPARE(child->parent(), root);
        }
        QCOMPARE(names, (QStringList{"Title", "Self", "Null", "Pair", "Mixed", "ChildItems"}));
        QCOMPARE(childNamed(root, "Title")->value(), QStringLiteral("TAB <>"));

        const TKXMLElement::Ptr self = childNamed(root, "Self");
        // No characters were reported between start and end, so there is no value at all; value()
        // still answers with an empty string. The pair of tags without content further down is
        // treated the same way.
        QVERIFY(!self->hasValue());
        QCOMPARE(self->value(), QStringLiteral(""));
        const TKXMLElement::Ptr null = childNamed(root, "Null");
        // The raw value keeps the placeholder as it was read; only value() turns it into an empty
        // string.
        QCOMPARE(null->rawValue(), QStringLiteral("(null)"));
        QCOMPARE(null->value(), QStringLiteral(""));
        QVERIFY(!childNamed(root, "Pair")->hasValue());
        // The CDATA section and the processing instruction add nothing, and the text on both sides
        // of them is joined into one value.
        QCOMPARE(childNamed(root, "Mixed")->value(), QStringLiteral("onetwo"));

        // The container's own text is the layout between its children; leaves hold their text.
        const TKXMLElement::Ptr items = childNamed(root, "ChildItems");
        // The text comes in two pieces: a line break and two tabs before ID, then a line break and
        // one tab after it. The "A" belongs to ID alone.
        QCOMPARE(items->rawValue(), QStringLiteral("\n\t\t\n\t"));
        // Asking by index this way gives a null pointer for an empty list instead of reading past
        // its end.
        const TKXMLElement::Ptr id = items->childElements().value(0);
        QCOMPARE(id->value(), QStringLiteral("A"));
        QCOMPARE(id->parent(), items);
        QCOMPARE(id->parent()->parent(), root);
    }

    void namesAreQualifiedWithoutNamespaceProcessing()
    {
        // The prefix b is never declared, which a namespace-aware reader would reject. Here
        // prefixes are just part of the name, and the xmlns declaration is an ordinary attribute.
        const TKXMLDocument doc(QStringLiteral("<a:Root xmlns:a=\"urn:x\"><a:Item b:k=\"v\">x</a:Item></a:Root>"));
        const TKXMLElement::Ptr root = doc.rootElement();
        QVERIFY(root);
        QCOMPARE(root->name(), QStringLiteral("a:Root"));
        QCOMPARE(root->valueForAttributeNamed(QStringLiteral("xmlns:a")), QStringLiteral("urn:x"));
        const TKXMLElement::Ptr item = root->childElements().value(0);
        QVERIFY(item);
        QCOMPARE(item->name(), QStringLiteral("a:Item"));
        QCOMPARE(item->valueForAttributeNamed(QStringLiteral("b:k")), QStringLiteral("v"));
    }

    void textWithoutElement_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("null") << QString();
        QTest::newRow("empty") << QStringLiteral("");
        QTest::newRow("plain text") << QStringLiteral("just some words");
        QTest::newRow("declaration only") << QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n");
        QTest::newRow("comment only") << QStringLiteral("<!-- nothing -->");
        // A blank may not follow the opening bracket, so the error comes before any element has
        // been started.
        QTest::newRow("broken start") << QStringLiteral("< Group>");
    }
    void textWithoutElement()
    {
        QFETCH(QString, text);
        QVERIFY(!TKXMLDocument(text).rootElement());
        QVERIFY(TKXMLDocument(text).prettyXML().isNull());
    }

    // A syntax error keeps what was read before it: root name, child names, first leaf value.
    void partialTree_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("children");
        // Holds the values of all ID elements run together: "AB" means that both were read, "A"
        // that the second is empty or missing.
        QTest::addColumn<QString>("firstIDs");
        const QString full = QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Group version=\"1.1\">\n\t<Title>Trip</Title>\n"
            "\t<ChildItems>\n\t\t<ID>A</ID>\n\t\t<ID>B</ID>\n\t</ChildItems>\n\t<Description>Notes</Description>\n</Group>\n");
        // The cut falls right after the second ID's start tag. That element is already in the tree
        // but has no text, so it adds nothing to "A".
        QTest::newRow("cut inside second ID") << full.left(full.indexOf(QStringLiteral("B</ID>")))
                                              << QStringList{"Title", "ChildItems"} << "A";
        // Leaves "<Desc" at the end. An unfinished start tag creates no element, so Description is
        // missing from the children.
        QTest::newRow("cut inside a tag") << full.left(full.indexOf(QStringLiteral("<Description>")) + 5)
                                          << QStringList{"Title", "ChildItems"} << "AB";
        QTest::newRow("cut after the last child") << full.left(full.lastIndexOf(QStringLiteral("</Group>")))
                                                  << QStringList{"Title", "ChildItems", "Description"} << "AB";
        QString mismatched = full;
        // The text "B" is taken before the wrong end tag is met, so it stays; what follows,
        // Description included, is lost.
        mismatched.replace(QStringLiteral("<ID>B</ID>"), QStringLiteral("<ID>B</Id>"));
        QTest::newRow("mismatched end tag") << mismatched << QStringList{"Title", "ChildItems"} << "AB";
        QString undeclared = full;
        // The second ID is opened and then stopped at the entity before any text, and the one with
        // "C" is never reached, which leaves "A".
        undeclared.replace(QStringLiteral("<ID>B</ID>"), QStringLiteral("<ID>&nbsp;</ID><ID>C</ID>"));
        QTest::newRow("undeclared entity") << undeclared << QStringList{"Title", "ChildItems"} << "A";
        QString control = full;
        // The "B" in front of the control character is kept, while the "C" in the next element is
        // not reached.
        control.replace(QStringLiteral("<ID>B</ID>"), QStringLiteral("<ID>B\x01</ID><ID>C</ID>"));
        QTest::newRow("control character in the input") << control << QStringList{"Title", "ChildItems"} << "AB";
        // A document may have one root only. The second one is an error and must neither replace
        // the finished tree nor add to it.
        QTest::newRow("second root") << full + QStringLiteral("<Group><Title>X</Title></Group>")
                                     << QStringList{"Title", "ChildItems", "Description"} << "AB";
    }
    void partialTree()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, children);
        QFETCH(QString, firstIDs);
        // The document is a temporary that is gone after this statement, so the tree has to live
        // on through the root pointer alone.
        const TKXMLElement::Ptr root = TKXMLDocument(text).rootElement();
        QVERIFY(root);
        QCOMPARE(root->name(), QStringLiteral("Group"));
        QCOMPARE(root->valueForAttributeNamed(QStringLiteral("version")), QStringLiteral("1.1"));
        QStringList names;
        for (const TKXMLElement::Ptr& child : root->childElements())
            names << child->name();
        QCOMPARE(names, children);
        QCOMPARE(childNamed(root, "Title")->value(), QStringLiteral("Trip"));
        QString ids;
        for (const TKXMLElement::Ptr& id : childNamed(root, "ChildItems")->childElements())
            ids += id->value();
        QCOMPARE(ids, firstIDs);
    }

    void documentTypeRefused_data()
    {
        QTest::addColumn<QString>("text");
        // Nothing is declared here, so this row shows that the document type by itself is enough
        // for refusal, even with a sound element after it.
        QTest::newRow("plain DOCTYPE") << QStringLiteral("<?xml version=\"1.0\"?>\n<!DOCTYPE Group>\n<Group><Title>T</Title></Group>");
        QTest::newRow("internal entity") << QStringLiteral(
            "<!DOCTYPE Group [<!ENTITY t \"secret\">]><Group><Title>&t;</Title></Group>");
        // Each entity repeats the one before it ten times: 10, 100, 1,000, then 10,000 characters
        // for d. Eight uses of d in the body would make 80,000 characters out of a few hundred.
        QTest::newRow("entity expansion bomb") << QStringLiteral(
            "<!DOCTYPE G [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
            "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
            "<G>&d;&d;&d;&d;&d;&d;&d;&d;</G>");
        // Resolving this entity would bring the content of a local file into the tree.
        QTest::newRow("external entity") << QStringLiteral(
            "<!DOCTYPE G [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><G>&x;</G>");
    }
    void documentTypeRefused()
    {
        QFETCH(QString, text);
        QVERIFY(!TKXMLDocument(text).rootElement());
    }

    void documentTypeInsideElementStops()
    {
        // Met inside an element, the document type ends the reading like a syntax error: G and the
        // finished A are kept, B is never created.
        const TKXMLElement::Ptr root = TKXMLDocument(QStringLiteral(
            "<G><A>1</A><!DOCTYPE G [<!ENTITY t \"x\">]><B>&t;</B></G>")).rootElement();
        QVERIFY(root);
        QCOMPARE(root->childElements().size(), 1);
        QCOMPARE(root->childElements().first()->value(), QStringLiteral("1"));
    }

    void nestingDepthCap()
    {
        const int cap = TKXMLDocument::maxNestingDepth;
        // Pins the limit, so that changing it has to be done here as well. The checks below follow
        // the constant.
        QCOMPARE(cap, 256);

        // Exactly at the limit nothing is lost: all 256 elements are read, and so is the text in
        // the innermost one.
        const TKXMLElement::Ptr full = TKXMLDocument(nested(cap, QStringLiteral("deep"))).rootElement();
        QVERIFY(full);
        QCOMPARE(chainDepth(full), cap);
        TKXMLElement::Ptr deepest = full;
        while (!deepest->childElements().isEmpty())
            deepest = deepest->childElements().first();
        QCOMPARE(deepest->value(), QStringLiteral("deep"));

        // One level deeper: the reading stops there, as at a syntax error, and nothing after
        // the too-deep element is taken.
        const QString tooDeep = QStringLiteral("<Root>") + nested(cap, QStringLiteral("x"))
                                + QStringLiteral("<After>tail</After></Root>");
        // Root adds one level, making 257. Root and E0 to E254 fill the 256 allowed; E255 is the
        // one that stops the reading.
        const TKXMLElement::Ptr cut = TKXMLDocument(tooDeep).rootElement();
        QVERIFY(cut);
        QCOMPARE(chainDepth(cut), cap);
        QCOMPARE(cut->childElements().size(), 1);
        QVERIFY(!childNamed(cut, QStringLiteral("After")));

        // Far deeper input is no problem either.
        const TKXMLElement::Ptr huge = TKXMLDocument(QStringLiteral("<a>").repeated(100000)).rootElement();
        // None of these start tags is ever closed, so the limit has to act while elements are
        // being opened, not when they end.
        QVERIFY(huge);
        QCOMPARE(chainDepth(huge), cap);
    }

    void builderKeepsOpenAndParent()
    {
        TKXMLBuilder builder;
        // The three pointers start out null. The root is set by the first start and stays, while
        // the open element and its parent move with each start and end.
        QVERIFY(!builder.rootElement() && !builder.openElement() && !builder.parentElement());
        // No element is open yet, so there is nothing to take the text.
        builder.foundCharacters(QStringLiteral("dropped"));
        builder.didStartElement(QStringLiteral("A"), {{QStringLiteral("k"), QStringLiteral("v")}});
        const TKXMLElement::Ptr a = builder.rootElement();
        QVERIFY(a);
        QCOMPARE(builder.openElement(), a);
        QVERIFY(!builder.parentElement());
        QVERIFY(!a->hasValue());
        builder.didStartElement(QStringLiteral("B"), {});
        const TKXMLElement::Ptr b = builder.openElement();
        QCOMPARE(b->name(), QStringLiteral("B"));
        // The element that was open becomes the parent when a new one starts inside it, and the
        // new element is linked to it as well.
        QCOMPARE(builder.parentElement(), a);
        QCOMPARE(b->parent(), a);
        // Text may arrive in several pieces, so each call must add to the value and not replace
        // it.
        builder.foundCharacters(QStringLiteral("x"));
        builder.foundCharacters(QStringLiteral("y"));
        QCOMPARE(b->value(), QStringLiteral("xy"));
        builder.didEndElement(QStringLiteral("B"));
        // Ending B steps back one level: A is open again and, being the root, has no parent.
        QCOMPARE(builder.openElement(), a);
        QVERIFY(!builder.parentElement());
        builder.didEndElement(QStringLiteral("A"));
        QVERIFY(!builder.openElement() && !builder.parentElement());
        builder.foundCharacters(QStringLiteral("after"));
        builder.didEndElement(QStringLiteral("A")); // unbalanced: nothing happens
        QCOMPARE(builder.rootElement(), a);
        QCOMPARE(a->childElements(), QList<TKXMLElement::Ptr>{b});
        QCOMPARE(a->valueForAttributeNamed(QStringLiteral("k")), QStringLiteral("v"));
        // Shows that neither the text before the first start nor the text after the last end has
        // found its way into the root.
        QVERIFY(!a->hasValue());
    }

    void elementOperations()
    {
        TKXMLElement::Ptr e = TKXMLElement::elementWithName(QStringLiteral("E"));
        QVERIFY(!e->hasValue());
        QVERIFY(!e->parent());
        // Appending null still creates a value: the element goes from having none to having an
        // empty one.
        e->appendValue(QString());
        QVERIFY(e->hasValue());
        QCOMPARE(e->rawValue(), QStringLiteral(""));
        e->appendValue(QStringLiteral("ab"));
        e->appendValue(QStringLiteral("(null)"));
        // The placeholder counts only when it is the whole text. As the tail of a longer value it
        // is kept, and the check below with capitals shows that the case must match too.
        QCOMPARE(e->value(), QStringLiteral("ab(null)"));

        TKXMLElement::Ptr n = TKXMLElement::elementWithName(QStringLiteral("N"), QStringLiteral("(null)"));
        QCOMPARE(n->value(), QStringLiteral(""));
        TKXMLElement::Ptr c = TKXMLElement::elementWithName(QStringLiteral("N"), "(NULL)");
        QCOMPARE(c->value(), QStringLiteral("(NULL)"));

        e->addAttributeNamed(QStringLiteral("a"), QString());
        QCOMPARE(e->valueForAttributeNamed(QStringLiteral("a")), QStringLiteral(""));
        // A null value is stored as an empty, non-null string, so that a null answer can keep
        // meaning that the attribute does not exist.
        QVERIFY(!e->valueForAttributeNamed(QStringLiteral("a")).isNull());
        e->addAttributes({{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), QStringLiteral("2")}});
        QCOMPARE(e->valueForAttributeNamed(QStringLiteral("a")), QStringLiteral("1"));
        // The existing "a" is overwritten and "b" is added, which makes two attributes, not three.
        QCOMPARE(e->attributes().size(), 2);

        // The child list handed out is a snapshot; a missing child is not added.
        e->addChild(TKXMLElement::elementWithName(QStringLiteral("C1")));
        const QList<TKXMLElement::Ptr> before = e->childElements();
        e->addChild(nullptr);
        e->addChild(TKXMLElement::elementWithName(QStringLiteral("C2")));
        QCOMPARE(before.size(), 1);
        QCOMPARE(e->childElements().size(), 2);
        QVERIFY(!e->childElements().first()->parent()); // put together by code: no parent
    }
};

// Supplies a main function with an application object but no GUI, so no display is needed. The
// include after it is required because a class with Q_OBJECT is defined in a source file, not in a
// header.
QTEST_GUILESS_MAIN(TestXML)
#include "tst_xml.moc"
