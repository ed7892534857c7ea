/*
 * Joins the document library to the sync manager. The constructor installs the folder provider and
 * the folder switch hooks and registers the adapter as delegate and data source; the destructor
 * takes all of this back. IDs and conflict copies are made from the file on disk through
 * readRecording(), while date updates and rescans go to the library in m_library.
 */
#include "LibrarySyncAdapter.h"

#include "DocumentInfoFactory.h"
#include "TKDocInfoArch.h"
#include "TKDocumentManager.h"
#include "TKFileManager.h"
#include "TKFileOps.h"
#include "TKFormat.h"
#include "TKHelpers.h"
#include "TKLog.h"
#include "TKSyncThread.h"
#include "TKSynchronizedItems.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <cerrno>

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("LibrarySyncAdapter", text);
}

} // namespace

LibrarySyncAdapter& LibrarySyncAdapter::instance()
{
    // Held by a pointer, so no destructor runs at program exit and the hooks stay installed until
    // the end.
    static LibrarySyncAdapter* adapter = new LibrarySyncAdapter(TKDocumentManager::instance(), &TKSyncManager::instance());
    return *adapter;
}

LibrarySyncAdapter::LibrarySyncAdapter(TKDocumentManager& library, TKSyncManager* registry)
    : m_library(library)
    , m_registry(registry)
{
    // The provider captures this, so the destructor has to replace it.
    TKSynchronizedItems::setDocumentsFolderProvider([this] { return documentsFolder(); });
    TKDocumentManager::FolderSwitchHooks hooks;
    // Without a registry the adapter serves the library alone. The hook keeps the bare pointer, so
    // the registry must live as long as the hooks are set.
    if (registry)
        hooks.pending = [registry](bool pending) { registry->setFolderSwitchPending(pending); };
    hooks.route = [](const std::function<void()>& step) { return TKSyncThread::instance().performAndWait(step); };
    m_library.setFolderSwitchHooks(std::move(hooks));
    if (registry) {
        registry->addDelegate(this);
        registry->setDataSource(this);
    }
}

LibrarySyncAdapter::~LibrarySyncAdapter()
{
    if (m_registry) {
        m_registry->removeDelegate(this);
        // Another data source may have been set since; that one is left in place.
        if (m_registry->dataSource() == this)
            m_registry->setDataSource(nullptr);
    }
    m_library.setFolderSwitchHooks({});
    TKSynchronizedItems::setDocumentsFolderProvider({});
}

QString LibrarySyncAdapter::documentsFolder()
{
    return m_library.documentsFolder();
}

QStringList LibrarySyncAdapter::documentExtensions()
{
    // The recording extension with its dot: a file named "...xm4a" is no recording.
    return {QStringLiteral(".m4a"), QStringLiteral(".folder_info.xml")};
}

bool LibrarySyncAdapter::canResolveConflictForItem(const QString& relativePath)
{
    // Letter case does not matter: "Talk.M4A" can be resolved, ".folder_info.xml" cannot.
    return !relativePath.isEmpty() && relativePath.toLower().endsWith(QLatin1String(".m4a"));
}

// Null for a missing file, a folder, a group or a failed load. The date is written only on
// success, so callers must check the result before they use it.
DocumentPtr LibrarySyncAdapter::readRecording(const QString& fullPath, QDateTime* modificationDate,
                                              bool withoutMetadata)
{
    if (fullPath.isEmpty() || !TKFileManager::itemExists(fullPath))
        return nullptr;
    const TKFileInfoPtr snapshot = TKFileManager::instance().fileInfoForPath(fullPath, {}, 0);
    if (!snapshot || snapshot->isFolder())
        return nullptr;
    DocumentPtr item = DocumentInfoFactory::docInfoWithFileInfo(snapshot);
    if (!item || item->isGroup())
        return nullptr;
    TKDocInfoArch worker;
    // A failed load that still read the file (needsReloading cleared) found no usable
    // metadata: the item holds what the file tells.
    if (worker.load(item, false).isEmpty() && (!withoutMetadata || item->needsReloading()))
        return nullptr;
    if (modificationDate)
        *modificationDate = snapshot->modificationDate();
    return item;
}

// Empty when the recording cannot be read or has no usable metadata.
QString LibrarySyncAdapter::getItemID(const QString& fullPath)
{
    const DocumentPtr item = readRecording(fullPath, nullptr);
    return item ? item->ID() : QString();
}

// Answers the path of the new copy, or an empty string on failure. The file at fullPath is only
// read; changes are made to the copy.
QString LibrarySyncAdapter::createItemConflictVerson(const QString& fullPath)
{
    QDateTime date;
    // A recording without metadata (a plain file from another program) has a conflict copy
    // too: the copy gets fresh metadata, so the conflict can be resolved.
    const DocumentPtr item = readRecording(fullPath, &date, true);
    if (!item)
        return {};
    const QFileInfo source(fullPath);
    const QString folder = source.absolutePath();
    const QString ext = source.suffix();
    // A recording "Talk" of 5 March, 14:07 local time, becomes "Talk (Conflict Mar 05 14-07)" in
    // English. The hyphen keeps a colon out of the file name.
    const QString dateText = QLocale().toString(date.toLocalTime(), QStringLiteral("MMM dd HH-mm"));
    const QString conflictFormat = tr("%@ (Conflict %@)");
    const QString base = TKFormat(QStringView(conflictFormat), item->title(), dateText);

    // Also sets the item's title, so the title and the file name come from the same number: 0
    // gives the plain base, 2 gives the base followed by " 2".
    auto targetFor = [&](int n) {
        item->setTitle(n == 0 ? base : TKFormat("%@ %d", base, n));
        QString name = item->safeTitle();
        if (!ext.isEmpty())
            name += QLatin1Char('.') + ext;
        return QDir(folder).filePath(name);
    };
    // The conflict name, or the first free variant of it, so a repeated conflict is always
    // resolved.
    int n = 0;
    QString target = targetFor(n);
    while (TKFileManager::itemExists(target) && n < 10000)
        target = targetFor(++n);

    // Made under a hidden name, given its new title and ID there, then renamed without
    // replacing anything.
    const QString temp = TKFileOps::hiddenTempPath(folder);
    if (!QFile::copy(fullPath, temp)) {
        QFile::remove(temp);
        return {};
    }
    // The path has to point at the copy before save(), since the item alone tells which file is
    // meant. The new ID keeps the copy and the original apart.
    item->setPath(temp);
    item->setID(newUUIDString());
    item->setModified(true);
    TKDocInfoArch worker;
    if (worker.save(item, false).isEmpty()) {
        QFile::remove(temp);
        return {};
    }
    // A name can be taken between the check above and the rename. EEXIST then moves on to the next
    // number; another error ends the attempts. errno is read straight after the rename, before
    // another call can change it.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (TKFileOps::renameNoReplace(temp, target)) {
            item->setPath(target);
            return target;
        }
        if (errno != EEXIST)
            break;
        target = targetFor(++n);
    }
    // The hidden file is removed on failure, so no half-made copy stays in the folder.
    QFile::remove(temp);
    return {};
}

void LibrarySyncAdapter::updateItemModificationDate(const QVariantMap& info)
{
    if (info.isEmpty())
        return;
    // Looks the recording up by path; one the library does not know is skipped. The date is set on
    // the loaded item, and nothing is saved here.
    const TKDocumentInfoPtr item = m_library.docByPath(info.value(QStringLiteral("path")).toString());
    if (!item)
        return;
    item->setModificationDate(info.value(QStringLiteral("date")).toDateTime());
    TKLog::log("SYNC::Updated in loaded doc \"%@\" modification date", item->title());
}

// Says nothing about what changed, so the library scans the folder itself.
void LibrarySyncAdapter::changesInDocumentFolder()
{
    m_library.scanDocumentsFolder();
}
