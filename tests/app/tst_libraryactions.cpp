// The recorder screen's library actions: the items they act on, the context menu, import
// with conversion, the repair prompt, export, e-mail, reveal, help, split, Trash and the
// progress window. Real converter, editor, exporter and library manager on temporary
// folders; fakes for the alerts, the choosers and the desktop adapters.
#include "DocManagerViewController.h"
#include "FakeAlerts.h"
#include "FakeChoosers.h"
#include "FakeDesktop.h"
#include "M4AFileConverter.h"
#include "ProgressWindowController.h"
#include "RecorderViewController.h"
#include "TKAudioEditor.h"
#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKFileManager.h"
#include "TKMarker.h"
#include "TKRecorder.h"
#include "TKSearchController.h"
#include "TKTableView.h"
#include "TestEngines.h"
#include "TestLibrary.h"
#include "TestMedia.h"
#include "TestSettings.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDir>
#include <QMenu>
#include <QProgressBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

using namespace TestLibrary;

// Drives a RecorderViewController over a small library of real audio files and checks each action
// by what it leaves behind: files on disk, the current selection, or what the fakes recorded. The
// fakes are installed once for the whole run and emptied in place before each test, while folders,
// manager, engines and screen are built anew. Tests name items by title path, which the helpers
// turn into tree items, IDs and rows. Conversions, exports and rescans finish later, so a test
// waits for the progress window to be hidden or for the manager's count of loaded scans to move
// on.
class TestLibraryActions : public QObject {
    Q_OBJECT
private:
    // The library folder that m_manager scans. It is new for each test, so files made or removed
    // by one test do not show up in the next.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The target for exports, kept apart from the library so that exported files are not scanned
    // as recordings.
    std::unique_ptr<QTemporaryDir> m_out;
    std::unique_ptr<TKDocumentManager> m_manager;
    std::unique_ptr<TestEngines> m_engines;
    // The screen's collaborators are built from this very object, so init() assigns a fresh value
    // to it instead of putting another object in its place.
    FakeAlerts m_alerts;
    FakeChoosers m_choosers;
    FakeMailComposer m_mail;
    FakeFileRevealer m_revealer;
    FakeUrlOpener m_urls;
    // Declared last, so that it is destroyed first even without cleanup(): it is built from the
    // engines, the manager and the alerts above.
    std::unique_ptr<RecorderViewController> m_screen;

    QString lib(const QString& relative) const { return m_dir->filePath(relative); }
    QString out(const QString& relative) const { return m_out->filePath(relative); }
    DocManagerViewController* list() const { return m_screen->docManagerViewController(); }
    // The item with the title in the tree ("Trips/Rome": inside a group).
    TKTreeItemOldPtr item(const QString& titlePath) const
    {
        // Goes down one level per title: "Trips/Rome" first finds "Trips" among the root's
        // children, then "Rome" among those of "Trips". A title that is not found makes the
        // position null, the remaining titles then search an empty list, and the result is null.
        // Of two siblings with the same title the later one is taken.
        TKTreeItemOldPtr at = m_manager->rawData();
        for (const QString& title : titlePath.split(QLatin1Char('/'))) {
            TKTreeItemOldPtr next;
            for (const TKTreeItemOldPtr& c : at ? at->childItems() : TKTreeItemOldList())
                if (c->title() == title)
                    next = c;
            at = next;
        }
        return at;
    }
    // Replaces title paths by IDs before selecting. An unknown title records a failure and leaves
    // this helper before anything is selected; the check returns from the helper, not from the
    // test that called it.
    void select(const QStringList& titlePaths)
    {
        QStringList ids;
        for (const QString& t : titlePaths) {
            QVERIFY2(item(t), qPrintable(t));
            ids << item(t)->ID();
        }
        list()->selectItemsWithIDs(ids, true);
    }
    // Needs a title path that exists, because the item's ID is read without a null check. Items
    // inside a group get their rows from init(), which expands "Trips".
    int row(const QString& titlePath) const { return list()->rowForItemID(item(titlePath)->ID()); }
    // The title paths in the list's row order.
    QStringList inRowOrder(QStringList titlePaths) const
    {
        // Sorts its own copy by the rows the list has at this moment, so the tests need not know
        // how the list orders its items.
        std::sort(titlePaths.begin(), titlePaths.end(),
                  [this](const QString& a, const QString& b) { return row(a) < row(b); });
        return titlePaths;
    }
    // Gives bare titles without the group: "Trips/Talk" and "Talk" both come out as "Talk".
    QStringList titles(const QList<TKTreeItemOldPtr>& items) const
    {
        QStringList out;
        for (const TKTreeItemOldPtr& i : items)
            out << i->title();
        return out;
    }
    // Null as long as the screen has no such child. Several tests use that to prove that no export
    // or conversion was begun.
    ProgressWindowController* progress() const { return m_screen->findChild<ProgressWindowController*>(); }
    // False before the window exists as well as while it is shown, so waiting for it cannot
    // succeed before the work has begun. Conversions use the same window, so their tests wait on
    // this too.
    bool exportDone() const { return progress() && !progress()->isVisible(); }

private slots:
    void initTestCase()
    {
        TestSettings::isolate();
        QVERIFY2(!TestMedia::ffmpegPath().isEmpty(), "the ffmpeg tool is needed");
        // Set before init() builds the first screen.
        TKSearchControllerInterface::setFactory([] { return std::make_unique<TKSearchController>(); });
        // The four fakes are registered by address and are members of the test object, so the
        // pointers stay valid through all tests. That is why init() empties them and does not
        // recreate them.
        FileChoosers::setInstance(&m_choosers);
        MailComposer::setInstance(&m_mail);
        FileRevealer::setInstance(&m_revealer);
        UrlOpener::setInstance(&m_urls);
    }

    // Runs before each test function and again before each of its data rows, so a row does not see
    // the files, alerts or selection of the row before it.
    void init()
    {
        QSettings().clear();
        m_alerts = {};
        m_choosers = {};
        m_mail.messages.clear();
        m_revealer.revealed.clear();
        m_urls.opened.clear();
        m_dir = std::make_unique<QTemporaryDir>();
        m_out = std::make_unique<QTemporaryDir>();
        // The recordings have to exist before the manager is created, because the scan awaited
        // below is the one that must find them.
        QVERIFY(makeRecording(lib("Interview.m4a"), 1.0));
        QVERIFY(makeRecording(lib("Talk.m4a"), 1.0));
        QVERIFY(makeRecording(lib("Trips/Rome.m4a"), 1.0));
        // Shares its title with the recording at the top level on purpose: exporting both into one
        // folder makes their names collide.
        QVERIFY(makeRecording(lib("Trips/Talk.m4a"), 1.0));
        m_manager = std::make_unique<TKDocumentManager>(quietConfig(m_dir->path()));
        // Holds the library's cycles back while any modal widget is open. progressOverModal()
        // reads this condition through cyclesDeferred().
        m_manager->setCyclesDeferredWhen([] { return QApplication::activeModalWidget() != nullptr; });
        // The number is the count of loaded scans to get past: 0 accepts the first one. Tests that
        // cause a rescan pass the count they read beforehand.
        QVERIFY(waitForScan(*m_manager, 0));
        m_engines = std::make_unique<TestEngines>();
        m_screen = std::make_unique<RecorderViewController>(m_engines->collaborators(*m_manager, m_alerts));
        m_screen->resize(340, 520);
        m_screen->show();
        // contextMenu() looks up rows by their position in the viewport, so the screen has to be
        // really shown and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(m_screen.get()));
        QVERIFY(item("Trips"));
        // The recordings in "Trips" have rows only while the group is expanded; the check on
        // "Trips/Rome" below confirms it before a test relies on row().
        item("Trips")->setIsExpanded(true);
        list()->refresh();
        QVERIFY(row("Trips/Rome") >= 0);
    }

    void cleanup()
    {
        // The hook belongs to the class and not to an object, so it would outlive the test that
        // set it. Clearing it here also covers tests that return early or fail.
        M4AFileConverter::setReplaceFaultHookForTesting({});
        // The order matters: the screen goes before the engines and the manager it uses, and the
        // folders go last because QTemporaryDir deletes its files when destroyed.
        m_screen.reset();
        m_engines.reset();
        m_manager.reset();
        m_dir.reset();
        m_out.reset();
    }

    // An empty "clicked" means no row was clicked. The order inside "expected" carries no meaning,
    // since the test sorts it by row.
    void actionItems_data()
    {
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<QString>("clicked");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("nothing") << QStringList() << QString() << QStringList();
        QTest::newRow("one") << QStringList{"Talk"} << QString() << QStringList{"Talk"};
        QTest::newRow("several in row order") << QStringList{"Talk", "Interview"} << QString()
                                              << QStringList{"Interview", "Talk"};
        // A selected group already stands for its contents, so the recording inside it is dropped
        // and is not acted on twice.
        QTest::newRow("group with its recording") << QStringList{"Trips", "Trips/Rome"} << QString()
                                                  << QStringList{"Trips"};
        QTest::newRow("clicked inside the selection") << QStringList{"Interview", "Talk"} << "Talk"
                                                      << QStringList{"Interview", "Talk"};
        // A click outside the selection replaces it: only the clicked row counts, though two
        // others are selected.
        QTest::newRow("clicked outside the selection") << QStringList{"Interview", "Talk"} << "Trips/Rome"
                                                       << QStringList{"Trips/Rome"};
        QTest::newRow("clicked with nothing selected") << QStringList() << "Trips" << QStringList{"Trips"};
    }
    void actionItems()
    {
        QFETCH(QStringList, selected);
        QFETCH(QString, clicked);
        QFETCH(QStringList, expected);
        select(selected);
        // The expected paths are put in row order first, while they are still unique, and only
        // then cut to the last part, as titles() returns them: "Trips/Rome" becomes "Rome".
        QStringList titlesInOrder;
        for (const QString& t : inRowOrder(expected))
            titlesInOrder << t.section(QLatin1Char('/'), -1);
        // Row -1 stands for a call that does not come from a row, which falls back to the
        // selection.
        QCOMPARE(titles(m_screen->actionItems(clicked.isEmpty() ? -1 : row(clicked))), titlesInOrder);
    }

    // The menu on a row outside the selection acts on that row; its entries need items.
    void contextMenu()
    {
        QMenu* menu = m_screen->contextMenu();
        QCOMPARE(menu->title(), QStringLiteral("Context menu"));
        QStringList texts;
        for (QAction* a : menu->actions())
            texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
        QCOMPARE(texts, (QStringList{"Show in Finder", "Send by Email", "-", "Move to Trash", "-",
                                     "Export to MP3...", "Export to AAC..."}));

        // The selection is deliberately another row than the one clicked below, so the mail shows
        // which of the two was used.
        select({"Interview"});
        auto* view = m_screen->findChild<TKTableView*>("docManagerOutlineView");
        const int target = row("Talk");
        // Steps down pixel by pixel until the point lies in the row of "Talk", which avoids
        // assuming a row height. If no point matches, y ends at the viewport's height and the next
        // check fails.
        int y = 0;
        while (y < view->viewport()->height() && view->rowAtPoint(QPoint(5, y)) != target)
            ++y;
        QVERIFY(y < view->viewport()->height());
        // Sent straight to the viewport with matching local and global positions, so no real mouse
        // pointer is involved.
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, y), view->viewport()->mapToGlobal(QPoint(5, y)));
        QApplication::sendEvent(view->viewport(), &event);
        QTRY_VERIFY(menu->isVisible());
        for (QAction* a : menu->actions())
            QVERIFY(a->isSeparator() || a->isEnabled());
        // Triggered while the menu is still open, so the clicked row is in force. trigger() does
        // not close the menu, hence the hide() after it.
        menu->findChild<QAction*>("sendByEmailAction")->trigger();
        menu->hide();
        QCOMPARE(m_mail.messages.size(), 1);
        QCOMPARE(m_mail.messages[0].subject, QStringLiteral("Talk"));
        QCOMPARE(m_mail.messages[0].attachments, QStringList{lib("Talk.m4a")});
        // Not from a row any more: the selection.
        m_screen->sendByEmail();
        QCOMPARE(m_mail.messages.last().subject, QStringLiteral("Interview"));
    }

    void sendByEmail_data()
    {
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<QString>("subject"); // "*": the titles in row order after "Audio recordings: "
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("files"); // in row order
        // The space after the blank line belongs to the expected text, because the body is
        // compared exactly.
        const QString one = QStringLiteral("The audio recording is attached to the email.\n\n ");
        const QString many = QStringLiteral("The audio recordings are attached to the email.\n\n ");
        QTest::newRow("one") << QStringList{"Interview"} << "Interview" << one << QStringList{"Interview"};
        QTest::newRow("two") << QStringList{"Interview", "Talk"} << "*" << many
                             << QStringList{"Interview", "Talk"};
        // The subject names the group itself, while the attachments are the files inside it: three
        // titles, four files.
        QTest::newRow("three with a group") << QStringList{"Interview", "Talk", "Trips"}
                                            << "*" << many
                                            << QStringList{"Interview", "Talk", "Trips/Rome", "Trips/Talk"};
        // The "-" mark makes the test empty the title; the subject is then empty too, and the file
        // is still attached.
        QTest::newRow("one without title") << QStringList{"-Interview"} << "" << one << QStringList{"Interview"};
    }
    void sendByEmail()
    {
        QFETCH(QStringList, selected);
        QFETCH(QString, subject);
        QFETCH(QString, body);
        QFETCH(QStringList, files);
        // "-": the item's title is emptied once it is selected.
        const bool blank = selected.constFirst().startsWith(QLatin1Char('-'));
        // The mark has to go before select(), which looks the item up by its real title.
        if (blank)
            selected.first().remove(0, 1);
        select(selected);
        // Emptied after the selection, because the item cannot be found by its title from here on.
        // The expected list below holds a single file, so sorting it compares nothing and does not
        // ask for the row of the lost title.
        if (blank)
            item(selected.constFirst())->setTitle(QString());
        // With "Interview" above "Talk" in the list this gives "Audio recordings: Interview,
        // Talk"; with the rows the other way round the titles swap as well.
        if (subject == "*")
            subject = "Audio recordings: " + inRowOrder(selected).join(", ");
        QStringList expected;
        for (const QString& f : inRowOrder(files))
            expected << lib(f + ".m4a");
        m_screen->sendByEmail();
        QCOMPARE(m_mail.messages.size(), 1);
        QCOMPARE(m_mail.messages[0].subject, subject);
        QCOMPARE(m_mail.messages[0].body, body);
        QCOMPARE(m_mail.messages[0].attachments, expected);
    }

    void revealAndHelp()
    {
        select({"Interview"});
        m_screen->showInFileManager();
        // A row given as argument wins over the selected "Interview". A group is revealed as its
        // folder.
        m_screen->showInFileManager(row("Trips"));
        QCOMPARE(m_revealer.revealed, (QList<QStringList>{{lib("Interview.m4a")}, {lib("Trips")}}));
        // The tree still holds "Talk" because no scan has run since, so its row exists but its
        // file does not. Nothing is revealed then, and the count stays at 2.
        QFile::remove(lib("Talk.m4a"));
        m_screen->showInFileManager(row("Talk"));
        QCOMPARE(m_revealer.revealed.size(), 2);

        QTest::mouseClick(m_screen->findChild<QToolButton*>("helpButton"), Qt::LeftButton);
        QCOMPARE(m_urls.opened.size(), 1);
        QCOMPARE(m_urls.opened[0].scheme(), QStringLiteral("https"));
        QCOMPARE(m_urls.opened[0].path(), QStringLiteral("/murmelo-tutorials-mac.html"));
    }

    void exportItems_data()
    {
        QTest::addColumn<bool>("toMP3");
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("one as MP3") << true << QStringList{"Interview"} << QStringList{"Interview.mp3"};
        QTest::newRow("one as M4A") << false << QStringList{"Interview"} << QStringList{"Interview.m4a"};
        // Both recordings land directly in the chosen folder, so one of them gets a number. "Talk
        // 1.mp3" is listed first because the found names are sorted and a space comes before a
        // dot.
        QTest::newRow("same names as MP3") << true << QStringList{"Talk", "Trips/Talk"}
                                           << QStringList{"Talk 1.mp3", "Talk.mp3"};
        QTest::newRow("same names as M4A") << false << QStringList{"Talk", "Trips/Talk"}
                                           << QStringList{"Talk 1.m4a", "Talk.m4a"};
        // A group keeps its folder, which counts as an entry of its own: one folder and two files
        // make three.
        QTest::newRow("group as MP3") << true << QStringList{"Trips"} << QStringList{"Trips", "Trips/Rome.mp3",
                                                                                     "Trips/Talk.mp3"};
        QTest::newRow("group as M4A") << false << QStringList{"Trips"} << QStringList{"Trips", "Trips/Rome.m4a",
                                                                                      "Trips/Talk.m4a"};
    }
    void exportItems()
    {
        QFETCH(bool, toMP3);
        QFETCH(QStringList, selected);
        QFETCH(QStringList, expected);
        select(selected);
        // Queues the answer for the chooser; it has to be there before the export asks for a
        // folder.
        m_choosers.folders << m_out->path();
        m_screen->exportSelected(toMP3);
        QCOMPARE(m_choosers.titles, QStringList{"Choose Directory for Export"});
        QCOMPARE(m_choosers.prompts, QStringList{"Save"});
        QTRY_VERIFY_WITH_TIMEOUT(exportDone(), 30000);
        QCOMPARE(progress()->windowTitle(), QStringLiteral("Exporting"));
        QStringList found;
        // Walks into subfolders and returns folders as well as files. The order of a directory
        // walk is not defined, hence the sort before comparing.
        QDirIterator it(m_out->path(), QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            found << QDir(m_out->path()).relativeFilePath(it.next());
        found.sort();
        QCOMPARE(found, expected);
        // The sources last one second, so more than half a second proves real audio while leaving
        // room for what encoding adds or cuts. Folders are skipped.
        for (const QString& f : expected) {
            if (QFileInfo(out(f)).isFile())
                QVERIFY2(TestMedia::probeDuration(out(f)) > 0.5, qPrintable(f));
        }
        // The target folder was empty, so nobody was asked about replacing, not even for the two
        // recordings of the same name.
        QVERIFY(m_alerts.shown.isEmpty());
    }

    // "answer" is the index of the button in the alert: 0 is "Replace", 1 is "Skip".
    void exportOverExisting_data()
    {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("existing");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("question");
        QTest::newRow("file, replace") << "Interview" << "Interview.mp3" << 0
                                       << "A file with name \"Interview.mp3\" already exists. Are you sure you want to replace it?";
        QTest::newRow("file, skip") << "Interview" << "Interview.mp3" << 1
                                    << "A file with name \"Interview.mp3\" already exists. Are you sure you want to replace it?";
        QTest::newRow("folder, replace") << "Trips" << "Trips/old.txt" << 0
                                         << "A folder with name \"Trips\" already exists. Are you sure you want to replace it?";
        QTest::newRow("folder, skip") << "Trips" << "Trips/old.txt" << 1
                                      << "A folder with name \"Trips\" already exists. Are you sure you want to replace it?";
    }
    void exportOverExisting()
    {
        QFETCH(QString, selected);
        QFETCH(QString, existing);
        QFETCH(int, answer);
        QFETCH(QString, question);
        // For "Trips/old.txt" this creates the "Trips" folder that the export then collides with;
        // for a plain file the target folder is already there.
        QDir().mkpath(QFileInfo(out(existing)).absolutePath());
        QVERIFY(TestMedia::writeFile(out(existing), "old"));
        select({selected});
        m_choosers.folders << m_out->path();
        m_alerts.answers << answer;
        m_screen->exportSelected(true);
        QCOMPARE(m_alerts.texts(), QStringList{question});
        QCOMPARE(m_alerts.shown[0].buttons, (QStringList{"Replace", "Skip"}));
        if (answer == 1) {
            // Nothing left to export: the converter is never asked.
            QVERIFY(!progress());
            // Still the three bytes of "old", so the existing file was not touched.
            QCOMPARE(QFileInfo(out(existing)).size(), 3);
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(exportDone(), 30000);
        // For the group a recording inside it is checked, as old.txt is no audio. A duration above
        // half a second cannot come from the text written before.
        const QString produced = selected == "Trips" ? out("Trips/Rome.mp3") : out(existing);
        QVERIFY(TestMedia::probeDuration(produced) > 0.5);
    }

    void exportCancelled()
    {
        select({"Interview"});
        // No folder is queued for this call, which plays the part of a cancelled chooser. The next
        // call gets a folder that does not exist. Both open the chooser, hence two titles, but
        // neither begins an export.
        m_screen->exportSelected(true);
        m_choosers.folders << out("missing");
        m_screen->exportSelected(true);
        QCOMPARE(m_choosers.titles.size(), 2);
        QVERIFY(!progress());
        // Nothing selected: no chooser.
        list()->deselectAll();
        m_screen->exportSelected(true);
        QCOMPARE(m_choosers.titles.size(), 2);
    }

    void importMp3WithConvert()
    {
        QTemporaryDir source;
        const QString song = source.filePath("Song.mp3");
        QVERIFY2(TestMedia::makeTone(song, 1.0), qPrintable(TestMedia::lastError()));
        // A folder and an empty list are both refused with false, and without an alert.
        QVERIFY(!m_screen->importFilesToPath({source.path()}, TKIndexPath()));
        QVERIFY(!m_screen->importFilesToPath({}, TKIndexPath()));
        QVERIFY(m_alerts.shown.isEmpty());

        // Read before the import, so that a rescan finishing early is still counted as new by
        // waitForScan() below.
        const int before = m_manager->stats().scansLoaded;
        QVERIFY(m_screen->importFilesToPath({song}, TKIndexPath()));
        QCOMPARE(m_alerts.texts(), QStringList{"The recording need to be converted before use."});
        QCOMPARE(m_alerts.shown[0].buttons, (QStringList{"Convert", "Later"}));
        // No answer was queued for the prompt, and the conversion goes ahead.
        QTRY_VERIFY_WITH_TIMEOUT(exportDone(), 30000);
        QCOMPARE(progress()->windowTitle(), QStringLiteral("Converting"));
        QVERIFY(waitForScan(*m_manager, before));
        QTRY_VERIFY(item("Song"));
        QVERIFY(TestMedia::probeDuration(lib("Song.m4a")) > 0.5);
        // The import leaves the source where it was; what must be gone is the temporary file of
        // the conversion, checked next.
        QVERIFY(QFileInfo::exists(song));
        QVERIFY(!QFileInfo::exists(TKFileManager::tempPathForItem(song, "m4a")));
        // Still the first prompt only: neither the conversion nor the rescan raised another alert.
        QCOMPARE(m_alerts.shown.size(), 1);
    }

    void importUnconvertible()
    {
        QTemporaryDir source;
        const QString noise = source.filePath("Noise.wav");
        // Random bytes under an audio file's name: the import accepts the file, and the failure
        // shows only when it is converted. So the call returns true and the error arrives later as
        // a second alert.
        QVERIFY(TestMedia::makeRandomFile(noise, 4000));
        QVERIFY(m_screen->importFilesToPath({noise}, TKIndexPath()));
        QTRY_VERIFY_WITH_TIMEOUT(exportDone(), 30000);
        QTRY_COMPARE(m_alerts.texts(), (QStringList{"The recording need to be converted before use.",
                                                    "Unable to convert the file"}));
        // After the failure neither the original nor a half-made result may remain in the library.
        QVERIFY(!QFileInfo::exists(lib("Noise.wav")));
        QVERIFY(!QFileInfo::exists(lib("Noise.m4a")));
    }

    void repairPrompt_data()
    {
        // 0 is "Convert" and 1 is "Later". "fault" makes the replace step fail through the
        // converter's test hook.
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("fault");
        QTest::newRow("Convert") << 0 << false;
        QTest::newRow("Later") << 1 << false;
        QTest::newRow("Convert, failing") << 0 << true;
    }
    void repairPrompt()
    {
        QFETCH(int, answer);
        QFETCH(bool, fault);
        // An M4A file left in fragments needs repair.
        QVERIFY2(TestMedia::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac",
                                       "-movflags", "frag_keyframe+empty_moov", "-f", "ipod", lib("Broken.m4a")}),
                 qPrintable(TestMedia::lastError()));
        // The file was added after the scan in init(), so the tree needs another one before
        // "Broken" can be selected.
        QVERIFY(scanNow(*m_manager));
        QVERIFY(m_engines->converter.needToBeFixed(lib("Broken.m4a")));
        // Hook and answer must both be in place before select(), because selecting the item is
        // what raises the prompt.
        if (fault)
            M4AFileConverter::setReplaceFaultHookForTesting([](const QString&) { return false; });
        m_alerts.answers << answer;
        select({"Broken"});
        QCOMPARE(m_alerts.texts(), QStringList{"The recording need to be converted before use."});
        QCOMPARE(m_alerts.shown[0].informative, QStringLiteral("Would you like to convert it now?"));
        QCOMPARE(m_alerts.shown[0].buttons, (QStringList{"Convert", "Later"}));
        // Whatever the answer, the recording is not opened while it still needs repair.
        QVERIFY(!m_screen->doc());
        if (answer == 1) {
            // "Later" also takes the selection away, so the list does not show a recording as
            // selected that the screen has not opened.
            QVERIFY(list()->selectedItemsIDs().isEmpty());
            QVERIFY(!progress());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(exportDone(), 30000);
        QCOMPARE(progress()->windowTitle(), QStringLiteral("Converting"));
        if (fault) {
            QTRY_COMPARE(m_alerts.texts().last(), QStringLiteral("Unable to convert the file"));
            QVERIFY(list()->selectedItemsIDs().isEmpty());
            // No prompt at the next reload.
            QVERIFY(scanNow(*m_manager));
            // The two are the prompt and the failure message; a third would mean that the rescan
            // asked again.
            QCOMPARE(m_alerts.shown.size(), 2);
            return;
        }
        // Nothing is selected anew here: the screen opens the repaired recording by itself once
        // the conversion is done.
        QTRY_VERIFY_WITH_TIMEOUT(m_screen->doc() && m_screen->doc()->title() == "Broken", 30000);
        QVERIFY(!m_engines->converter.needToBeFixed(lib("Broken.m4a")));
        QCOMPARE(m_alerts.shown.size(), 1);
    }

    void split()
    {
        select({"Interview"});
        QVERIFY(m_screen->doc());
        QToolButton* splitButton = m_screen->findChild<QToolButton*>("editRecButton");
        QTest::mouseClick(splitButton, Qt::LeftButton);
        // Without markers there is no place to cut, so the first click only explains what to do.
        QCOMPARE(m_alerts.texts(), QStringList{"Add marker(s) in position where you want to split the recording."});

        // One marker in the middle of the one-second recording cuts it into two parts, the two
        // files counted below.
        m_screen->doc()->markers()->addMarkerAtOffset(0.5, QString());
        const int before = m_manager->stats().scansLoaded;
        QTest::mouseClick(splitButton, Qt::LeftButton);
        QVERIFY(waitForScan(*m_manager, before));
        // The folder of the parts is selected once the library has been rescanned.
        QTRY_VERIFY_WITH_TIMEOUT(list()->chiefSelectedItem() && list()->chiefSelectedItem()->isGroup(), 30000);
        const QString folder = std::dynamic_pointer_cast<TKDocumentInfo>(list()->chiefSelectedItem())->path();
        QCOMPARE(QDir(folder).entryList({"*.m4a"}, QDir::Files).size(), 2);
        // The path waiting to be selected is cleared once its item has been selected, so a later
        // rescan does not move the selection back there.
        QVERIFY(m_screen->selectItemWithPath().isEmpty());
        QCOMPARE(m_alerts.shown.size(), 1);
    }

    // A recording whose file is gone cannot be split: an alert, and no folder of parts.
    void splitFailing()
    {
        select({"Talk"});
        QVERIFY(m_screen->doc());
        m_screen->doc()->markers()->addMarkerAtOffset(0.5, QString());
        // Removed only after the recording has been opened and marked, so the split gets past its
        // check for markers and fails on the file itself.
        QVERIFY(QFile::remove(lib("Talk.m4a")));
        // Taken after the removal, so the missing "Talk.m4a" is no difference and only something
        // left by the split would be.
        const QStringList before = QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        m_screen->editRecording();
        QTRY_COMPARE_WITH_TIMEOUT(m_alerts.texts(), QStringList{"Unable to split recording"}, 20000);
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    }

    // Shown over another modal dialog too; while shown, the library's cycles wait.
    void progressOverModal()
    {
        QDialog other;
        other.setWindowModality(Qt::ApplicationModal);
        other.show();
        QTRY_COMPARE(QApplication::activeModalWidget(), &other);
        ProgressWindowController* window = m_screen->progressController();
        // A leftover value from earlier work: beginFilesExporting() has to set it back to 0, which
        // would go unnoticed if it were 0 already.
        window->setProgress(40);
        m_screen->beginFilesExporting({lib("Interview.m4a")});
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), QStringLiteral("Exporting"));
        QCOMPARE(window->progress()->value(), 0);
        QTRY_COMPARE(QApplication::activeModalWidget(), window);
        // The progress calls are made directly, without a converter running, so each state of the
        // window can be checked in turn.
        m_screen->convertingProgress(55);
        QCOMPARE(window->progress()->value(), 55);
        // Follows the condition set in init(). It ends only after both dialogs are closed, since
        // closing the progress window makes the other dialog the active one again.
        QVERIFY(m_manager->cyclesDeferred());
        m_screen->filesExported();
        QVERIFY(!window->isVisible());
        QTRY_COMPARE(QApplication::activeModalWidget(), &other);
        other.close();
        QTRY_VERIFY(!QApplication::activeModalWidget());
        QVERIFY(!m_manager->cyclesDeferred());
    }

    void trashWhilePlaying()
    {
        select({"Interview"});
        m_screen->startPlaying();
        QTRY_VERIFY_WITH_TIMEOUT(m_engines->player.isPlaying(), 10000);
        // Answer 1 declines: the file stays. The same action is then repeated with answer 0, which
        // confirms it.
        m_alerts.answers << 1;
        m_screen->moveToTrash();
        QCOMPARE(m_alerts.texts(), QStringList{"Are you sure you want to move selected recordings to trash?"});
        QVERIFY(QFileInfo::exists(lib("Interview.m4a")));
        m_alerts.answers << 0;
        m_screen->moveToTrash();
        // Playback has ended and the document is closed by the time moveToTrash() returns, so both
        // are checked at once. The file may leave the folder later and is waited for.
        QVERIFY(!m_engines->player.isPlaying());
        QVERIFY(!m_screen->doc());
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(lib("Interview.m4a")), 20000);
    }
};

QTEST_MAIN(TestLibraryActions)
#include "tst_libraryactions.moc"
