/*
 * Exercises TKArch's saving of objects to XML and loading them back, through real files in
 * temporary folders and through strings. A small stored object, Item, stands at one end: its
 * saveSelf fills the root element that TKArch passes in, and its loadSelf reads one back while
 * counting the calls. One constant holds the exact bytes expected for one sample object, and both
 * directions are checked against it. Failure tests look at the call counters and the files on disk
 * as well as the returned value, which shows how far an operation got before it gave up. Each test
 * builds its own folder and objects, so no test depends on another having run.
 */
#include "SerializationProtocol.h"
#include "TKArch.h"
#include "TKXMLDocument.h"
#include "TKXMLElement.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

// The exact output for tripItem() saved under the root name Group, down to tabs and line ends.
// Load tests also use it as input, so this text and tripItem() have to change together.
const QByteArray kGolden =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
    "<Group version=\"1.1\">\n"
    "\t<Title>Trip</Title>\n"
    "\t<ChildItems>\n"
    "\t\t<ID>A</ID>\n"
    "\t</ChildItems>\n"
    "</Group>\n";

// A stored object: saves a title and child IDs; on load remembers what it was handed.
class Item : public SerializationProtocol {
public:
    // Null and empty differ here: a null title writes no Title element, an empty one still does.
    QString title;
    QStringList ids;
    // What loadSelf answers after reading everything; set it to false to play an object that
    // rejects its data.
    bool loadResult = true;

    // The counters separate a refusal before the object was reached (0) from a failure after it
    // had done its part (1).
    int loadCalls = 0;
    int saveCalls = 0;
    QString loadedRootName;
    QString loadedVersion;
    QStringList loadedNames;

    // Title and ids are cleared first, so loading twice into one Item replaces the values instead
    // of doubling the list. Children with other names are ignored. For kGolden this gives the
    // title "Trip" and the ids ["A"].
    bool loadSelf(const TKXMLElement& root) override
    {
        ++loadCalls;
        loadedRootName = root.name();
        loadedVersion = root.valueForAttributeNamed(QStringLiteral("version"));
        title.clear();
        ids.clear();
        for (const TKXMLElement::Ptr& child : root.childElements()) {
            loadedNames << child->name();
            if (child->name() == QLatin1String("Title"))
                title = child->value();
            else if (child->name() == QLatin1String("ChildItems"))
                for (const TKXMLElement::Ptr& id : child->childElements())
                    ids << id->value();
        }
        return loadResult;
    }
    // Adds children only; the root's name and version attribute are already settled by TKArch,
    // which is why the golden text shows them although nothing here sets them.
    void saveSelf(TKXMLElement& root) override
    {
        ++saveCalls;
        if (!title.isNull())
            root.addChild(TKXMLElement::elementWithName(QStringLiteral("Title"), title));
        // An empty list leaves out ChildItems altogether. Together with the null title check, this
        // makes a fresh Item add nothing to the root.
        if (!ids.isEmpty()) {
            TKXMLElement::Ptr items = TKXMLElement::elementWithName(QStringLiteral("ChildItems"));
            for (const QString& id : ids)
                items->addChild(TKXMLElement::elementWithName(QStringLiteral("ID"), id));
            root.addChild(items);
        }
    }
};

Item tripItem()
{
    Item item;
    item.title = QStringLiteral("Trip");
    item.ids = QStringList{QStringLiteral("A")};
    return item;
}

// A file that cannot be opened yields a null array, which compares equal to an empty one. Compare
// the result with non-empty content, as the tests here do, or a missing file would pass for an
// empty one.
QByteArray readBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Replaces existing content but creates no folders. A short write counts as failure, so a test
// never goes on with a half-written input.
bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// QTest runs each private slot as a test, except that a slot ending in _data supplies the rows for
// the slot of the same name, which then runs once per row.
class TestArch : public QObject {
    Q_OBJECT
private slots:
    void saveWritesExactBytes()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral(".folder_info.xml"));
        Item item = tripItem();
        TKArch arch;
        QVERIFY(arch.saveObjectToXMLFile(&item, path, QStringLiteral("Group")));
        // Checked before the text form is requested below, because that call runs saveSelf again.
        QCOMPARE(item.saveCalls, 1);
        QCOMPARE(readBytes(path), kGolden); // UTF-8, no byte-order mark, final line feed
        QCOMPARE(arch.saveObjectToXML(&item, QStringLiteral("Group")), QString::fromUtf8(kGolden));
    }

    void emptyObjectWritesVersionedSelfClosingRoot()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral(".synchronized.xml"));
        Item empty;
        TKArch arch;
        QVERIFY(arch.saveObjectToXMLFile(&empty, path, QStringLiteral("SyncedItems")));
        QCOMPARE(readBytes(path), QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SyncedItems version=\"1.1\" />\n"));

        // The version attribute comes from the document builder itself, with no object involved,
        // and it is the root's only attribute.
        const TKXMLDocument::Ptr doc = arch.docWithRootElement(QStringLiteral("Recording"));
        QVERIFY(doc && doc->rootElement());
        QCOMPARE(doc->rootElement()->name(), QStringLiteral("Recording"));
        QCOMPARE(doc->rootElement()->attributes(), (TKXMLElement::Attributes{{QStringLiteral("version"), QStringLiteral("1.1")}}));
        // A null and an empty QString are distinct in Qt, so both are tried; either must give a
        // null document.
        QVERIFY(!arch.docWithRootElement(QString()));
        QVERIFY(!arch.docWithRootElement(QStringLiteral("")));
    }

    void saveCreatesMissingFolders()
    {
        QTemporaryDir dir;
        // None of the three folders Trips, Rome and Day 1 exists yet, so saving has to create the
        // whole chain.
        const QString path = dir.filePath(QStringLiteral("Trips/Rome/Day 1/.folder_info.xml"));
        Item item = tripItem();
        QVERIFY(TKArch().saveObjectToXMLFile(&item, path, QStringLiteral("Group")));
        QCOMPARE(readBytes(path), kGolden);
    }

    void saveReplacesWholeFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f.xml"));
        // Far longer than the new content, so any old bytes left behind after the new text would
        // show in the comparison.
        QVERIFY(writeBytes(path, QByteArray(10000, 'x')));
        // A second name of the old file: a write in place would change what it shows, the
        // replacement by a complete new file does not.
        const QString oldName = dir.filePath(QStringLiteral("old"));
        // A hard link gives the same file a second name, so the temporary folder must be on a file
        // system that supports them.
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(oldName).constData()), 0);
        Item item = tripItem();
        QVERIFY(TKArch().saveObjectToXMLFile(&item, path, QStringLiteral("Group")));
        QCOMPARE(readBytes(path), kGolden);
        QCOMPARE(readBytes(oldName), QByteArray(10000, 'x'));
        // The second name has to go before the listing below, which expects f.xml alone. The
        // listing includes hidden files, so a leftover temporary file with a leading dot would be
        // noticed too.
        QVERIFY(QFile::remove(oldName));
        // Nothing of the write is left beside the file.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("f.xml")});
    }

    void saveFailures_data()
    {
        QTest::addColumn<bool>("withObject");
        QTest::addColumn<QString>("rootName");
        QTest::addColumn<QString>("relativePath"); // "" for an empty path
        // Tells at which stage the save fails: 0 means it was refused before the object was asked,
        // 1 means saveSelf had run and the write then failed.
        QTest::addColumn<int>("expectedSaveCalls");
        QTest::newRow("no object") << false << "Group" << "f.xml" << 0;
        QTest::newRow("null root name") << true << QString() << "f.xml" << 0;
        QTest::newRow("empty root name") << true << "" << "f.xml" << 0;
        QTest::newRow("empty path") << true << "Group" << "" << 1;
        QTest::newRow("folder is a file") << true << "Group" << "blocker/f.xml" << 1;
        QTest::newRow("path is a folder") << true << "Group" << "folder" << 1;
    }
    void saveFailures()
    {
        QFETCH(bool, withObject);
        QFETCH(QString, rootName);
        QFETCH(QString, relativePath);
        QFETCH(int, expectedSaveCalls);
        QTemporaryDir dir;
        const QByteArray old = "old content";
        QVERIFY(writeBytes(dir.filePath(QStringLiteral("f.xml")), old));
        QVERIFY(writeBytes(dir.filePath(QStringLiteral("blocker")), old));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
        Item item = tripItem();
        // Joining an empty name to the folder would give the folder's own path, so the empty-path
        // row has to pass a null string instead.
        const QString path = relativePath.isEmpty() ? QString() : dir.filePath(relativePath);
        QVERIFY(!TKArch().saveObjectToXMLFile(withObject ? &item : nullptr, path, rootName));
        QCOMPARE(item.saveCalls, expectedSaveCalls);
        // A failed save must leave what was there before: the target's old content, the file
        // standing where a parent folder was needed, and the folder standing at the target path.
        QCOMPARE(readBytes(dir.filePath(QStringLiteral("f.xml"))), old);
        QCOMPARE(readBytes(dir.filePath(QStringLiteral("blocker"))), old);
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("folder"))).isDir());
    }

    void saveXMLDocFailures()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f.xml"));
        TKArch arch;
        QVERIFY(!arch.saveXMLDoc(nullptr, path));
        QVERIFY(!arch.saveXMLDoc(std::make_shared<TKXMLDocument>(TKXMLElement::Ptr()), path)); // empty text
        QVERIFY(!arch.saveXMLDoc(arch.docWithRootElement(QStringLiteral("Group")), QString()));
        // Checked before the successful save, which creates this very file. That last save also
        // shows the path was usable, so the earlier refusals came from the arguments.
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(arch.saveXMLDoc(arch.docWithRootElement(QStringLiteral("Group")), path));
        QVERIFY(QFileInfo::exists(path));
    }

    void textFormFailures()
    {
        Item item = tripItem();
        TKArch arch;
        // Failure is reported as a null string, which is stricter than an empty one.
        QVERIFY(arch.saveObjectToXML(nullptr, QStringLiteral("Group")).isNull());
        QVERIFY(arch.saveObjectToXML(&item, QString()).isNull());
        QVERIFY(arch.saveObjectToXML(&item, QStringLiteral("")).isNull());
        // Bad root names are refused before saveSelf runs, just as in the file form.
        QCOMPARE(item.saveCalls, 0);
    }

    void loadFromFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral(".folder_info.xml"));
        QVERIFY(writeBytes(path, kGolden));
        Item item;
        TKArch arch;
        QVERIFY(arch.loadObjectFromXMLFile(&item, path));
        QCOMPARE(item.loadCalls, 1);
        QCOMPARE(item.loadedRootName, QStringLiteral("Group"));
        QCOMPARE(item.title, QStringLiteral("Trip"));
        QCOMPARE(item.ids, QStringList{QStringLiteral("A")});

        // loadSelf's answer is the result.
        item.loadResult = false;
        QVERIFY(!arch.loadObjectFromXMLFile(&item, path));
        // The second call proves that the false came from loadSelf and not from an earlier step.
        QCOMPARE(item.loadCalls, 2);
    }

    // Neither the root's name nor its version is looked at here.
    void loadDoesNotExamineRoot()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x.xml"));
        // Root name and version differ from what saving writes, and there is no XML declaration,
        // yet the load succeeds. Checking them is left to the object, which receives the root.
        QVERIFY(writeBytes(path, "<Other version=\"9\"><Title>T</Title></Other>"));
        Item item;
        QVERIFY(TKArch().loadObjectFromXMLFile(&item, path));
        QCOMPARE(item.loadedRootName, QStringLiteral("Other"));
        QCOMPARE(item.loadedVersion, QStringLiteral("9"));
        QCOMPARE(item.title, QStringLiteral("T"));
    }

    void loadFailures_data()
    {
        QTest::addColumn<QString>("relativePath"); // "" for an empty path
        // Null and empty differ: QByteArray() writes no file, so the path stays missing, while
        // QByteArray("") creates a file of zero bytes.
        QTest::addColumn<QByteArray>("content");   // written to relativePath unless null
        QTest::newRow("empty path") << "" << QByteArray();
        QTest::newRow("missing file") << "missing.xml" << QByteArray();
        QTest::newRow("missing folder") << "nowhere/f.xml" << QByteArray();
        QTest::newRow("a folder") << "sub" << QByteArray();
        QTest::newRow("empty file") << "f.xml" << QByteArray("");
        QTest::newRow("no element") << "f.xml" << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\njust text\n");
        // In UTF-8, E9 opens a three-byte sequence, but the next byte is '<', so the text is
        // malformed.
        QTest::newRow("Latin-1 byte") << "f.xml" << QByteArray("<Group><Title>Caf\xE9</Title></Group>");
        // Declaring the encoding does not help: the same byte is still refused.
        QTest::newRow("Latin-1 declared") << "f.xml"
            << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<Group><Title>Caf\xE9</Title></Group>");
        // The XML is complete before the stray lead byte, so this row fails only if the bytes are
        // checked right to the end.
        QTest::newRow("cut sequence at end") << "f.xml" << QByteArray("<Group><Title>T</Title></Group>\xC3");
        // C0 AF would decode to 2F, the slash, which UTF-8 allows only as a single byte.
        QTest::newRow("overlong slash") << "f.xml" << QByteArray("<Group><Title>\xC0\xAF</Title></Group>");
        // These bytes would decode to D800, a surrogate, which is not a character of its own.
        QTest::newRow("encoded surrogate") << "f.xml" << QByteArray("<Group><Title>\xED\xA0\x80</Title></Group>");
        // Decodes to 110000, one past the last code point.
        QTest::newRow("beyond U+10FFFF") << "f.xml" << QByteArray("<Group><Title>\xF4\x90\x80\x80</Title></Group>");
        // The length is given because the text contains zero bytes; without it the array would end
        // at the first one.
        QTest::newRow("UTF-16 file") << "f.xml" << QByteArray("\xFF\xFE<\0G\0/\0>\0", 10);
        QTest::newRow("document type") << "f.xml"
            << QByteArray("<!DOCTYPE Group [<!ENTITY t \"x\">]><Group><Title>&t;</Title></Group>");
    }
    void loadFailures()
    {
        QFETCH(QString, relativePath);
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        const QString path = relativePath.isEmpty() ? QString() : dir.filePath(relativePath);
        if (!content.isNull())
            QVERIFY(writeBytes(path, content));
        Item item;
        TKArch arch;
        // Both entry points are tried on the same path, since the element form has no object whose
        // counter could reveal a problem.
        QVERIFY(!arch.rootElementFromXMLFile(path));
        QVERIFY(!arch.loadObjectFromXMLFile(&item, path));
        QCOMPARE(item.loadCalls, 0);
    }

    // Something at the path that is not a regular file: a FIFO (whose reading would wait
    // for a writer for ever) and a link to an endless device. Each load must give up at
    // once; when one blocks, the test opens and closes the FIFO's writing end so that the
    // reader sees its end, and fails instead of hanging.
    void loadRefusesWhatIsNoRegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("link to FIFO") << "fifo-link";
        QTest::newRow("link to /dev/zero") << "zero-link";
    }
    void loadRefusesWhatIsNoRegularFile()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString fifo = dir.filePath(QStringLiteral("fifo.xml"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QString path = fifo;
        if (kind == QLatin1String("fifo-link")) {
            path = dir.filePath(QStringLiteral("link.xml"));
            QVERIFY(QFile::link(fifo, path));
        } else if (kind == QLatin1String("zero-link")) {
            path = dir.filePath(QStringLiteral("zero.xml"));
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        }
        std::promise<bool> loaded;
        std::future<bool> result = loaded.get_future();
        // The load runs on its own thread so that the test can limit how long it waits for it.
        std::thread reader([&loaded, path] {
            Item item;
            // True means that something was loaded, so the expected outcome is false. The second
            // load runs only after the first has returned null, which means one reader may block
            // twice.
            const bool ok = TKArch().rootElementFromXMLFile(path) != nullptr
                || TKArch().loadObjectFromXMLFile(&item, path) || item.loadCalls != 0;
            loaded.set_value(ok);
        });
        const bool finished = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!finished && kind != QLatin1String("zero-link")) {
            // Each open and close of the writing end ends one blocked read.
            for (int i = 0; i < 10 && result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
                // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody has it
                // open for reading, so the test itself cannot get stuck here.
                const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
            }
        }
        if (!finished && kind == QLatin1String("zero-link")) {
            // Has to come before QFAIL, which returns from the function: destroying a thread that
            // is neither joined nor detached ends the whole program.
            reader.detach(); // an endless read cannot be ended from here
            QFAIL("loading a link to /dev/zero did not return");
        }
        // Joined before the checks below, because a failing check returns early and would destroy
        // a running thread.
        reader.join();
        // Holds the state after the first five seconds, so a reader that had to be released by the
        // loop still counts as a failure.
        QVERIFY2(finished, "loading a FIFO blocked");
        QVERIFY(!result.get());
    }

    void loadAcceptsByteOrderMarkAndNonASCII()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f.xml"));
        // Covers the three-byte mark, a two-byte character and a four-byte one, which takes two
        // QChar units in a QString.
        QVERIFY(writeBytes(path, QByteArray("\xEF\xBB\xBF<Group><Title>Caf\xC3\xA9 \xF0\x9F\x8E\xA4</Title></Group>")));
        Item item;
        QVERIFY(TKArch().loadObjectFromXMLFile(&item, path));
        QCOMPARE(item.title, QString::fromUtf8("Caf\xC3\xA9 \xF0\x9F\x8E\xA4"));
    }

    void loadCutFileHandsPartialTree()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f.xml"));
        const QByteArray full = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Group version=\"1.1\">\n\t<Title>Trip</Title>\n"
                                "\t<ChildItems>\n\t\t<ID>A</ID>\n\t\t<ID>B</ID>\n\t</ChildItems>\n</Group>\n";
        // Cuts just before the second ID, so ChildItems and Group are never closed. The load still
        // succeeds with the title and "A", which means a true result does not prove that the file
        // was complete.
        QVERIFY(writeBytes(path, full.left(full.indexOf("\t\t<ID>B"))));
        Item item;
        QVERIFY(TKArch().loadObjectFromXMLFile(&item, path));
        QCOMPARE(item.loadCalls, 1);
        QCOMPARE(item.title, QStringLiteral("Trip"));
        QCOMPARE(item.ids, QStringList{QStringLiteral("A")});
        QCOMPARE(item.loadedVersion, QStringLiteral("1.1"));
    }

    void loadFromString()
    {
        TKArch arch;
        Item item;
        QVERIFY(!arch.loadObjectFromXMLString(&item, QString()));
        QVERIFY(!arch.loadObjectFromXMLString(&item, QStringLiteral("")));
        QVERIFY(!arch.loadObjectFromXMLString(&item, QStringLiteral("no element here")));
        QVERIFY(!arch.loadObjectFromXMLString(nullptr, QString::fromUtf8(kGolden)));
        // One Item serves all the refused inputs, so the count has to be checked before the good
        // load below.
        QCOMPARE(item.loadCalls, 0);
        QVERIFY(arch.loadObjectFromXMLString(&item, QString::fromUtf8(kGolden)));
        QCOMPARE(item.title, QStringLiteral("Trip"));
        QVERIFY(!arch.rootElementFromXMLString(QString()));
        QCOMPARE(arch.rootElementFromXMLString(QStringLiteral("<R/>"))->name(), QStringLiteral("R"));
    }

    void loadNullObject()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f.xml"));
        QVERIFY(writeBytes(path, kGolden));
        // The file is valid, so the null object alone causes the refusal.
        QVERIFY(!TKArch().loadObjectFromXMLFile(nullptr, path));
    }

    // A control character pasted into a text is dropped on saving, so the file stays
    // readable and nothing after it is lost.
    void saveLoadRoundTrip()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sync/.synchronized.xml"));
        Item item;
        // The literal is split after \x1b because 'd' is a hex digit and would otherwise be read
        // as part of the escape.
        item.title = QStringLiteral("a<b> & \"c\" \x01\x1b" "d (null)");
        item.ids = QStringList{QStringLiteral("(null)"), QStringLiteral(""), QStringLiteral("&lt;"), QStringLiteral("Z")};
        TKArch arch;
        QVERIFY(arch.saveObjectToXMLFile(&item, path, QStringLiteral("SyncedItems")));
        Item back;
        QVERIFY(arch.loadObjectFromXMLFile(&back, path));
        QCOMPARE(back.loadedRootName, QStringLiteral("SyncedItems"));
        QCOMPARE(back.loadedVersion, QStringLiteral("1.1"));
        QCOMPARE(back.title, QStringLiteral("a<b> & \"c\" d (null)"));
        // An ID that is exactly "(null)" comes back empty, whereas the same word inside the longer
        // title survives. Entries keep their places, so four IDs stay four. "&lt;" returns as
        // those four characters and not as '<', which shows that the ampersand is escaped on
        // saving.
        QCOMPARE(back.ids, (QStringList{"", "", "&lt;", "Z"}));
    }

    void baseFileOperationsAreAbstract()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f.xml"));
        QVERIFY(writeBytes(path, kGolden));
        Item item = tripItem();
        TKArch arch;
        // The general loadObject and saveObject do no work in TKArch itself: they answer false
        // without calling the object or touching the file, even with valid arguments.
        QVERIFY(!arch.loadObject(&item, path));
        QVERIFY(!arch.saveObject(&item, path));
        QCOMPARE(item.loadCalls + item.saveCalls, 0);
        QCOMPARE(readBytes(path), kGolden);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestArch)
#include "tst_arch.moc"
