#pragma once
// Pieces the library benchmarks share: a library of small recordings with metadata, a
// delegate that waits for a load, and the plainest read of a recording's three items (the
// anchor of those benchmarks).

#include "BenchSupport.h"
#include "DocInfoArchFactory.h"
#include "Document.h"
#include "FileInfoArch.h"
#include "FolderInfoArch.h"
#include "M4AMetadata.h"
#include "TKDocInfoArch.h"
#include "TKDocInfoArchDelegate.h"
#include "TKHelpers.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

#include <unistd.h>

#include <taglib/mp4file.h>
#include <taglib/tfilestream.h>

namespace BenchLibrary {

// The library: `count` copies of a small recording with notes and three markers (each copy
// with its own ID, patched in place: same length, so the atoms stay valid) in count/100
// groups with their description files, written to disk. The recordings' paths (empty on
// failure); `work` keeps the template.
inline QStringList makeLibrary(const QString& work, const QString& library, int count, int toolTimeoutMs)
{
    const QString templ = work + QStringLiteral("/template.m4a");
    if (!QFileInfo::exists(templ)
        && !BenchSupport::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=0.3", "-ac",
                                     "2", "-c:a", "aac", "-b:a", "64k", "-f", "ipod", templ},
                                    toolTimeoutMs))
        return {};
    DocumentPtr doc = Document::doc();
    doc->setTitle(QStringLiteral("Template"));
    doc->setDescription(QStringLiteral("Some notes about this recording"));
    doc->setDuration(0.3);
    for (int m = 0; m < 3; ++m)
        doc->markers()->addMarkerAtOffset(m * 0.1, QStringLiteral("Marker %1").arg(m));
    const QString templateID = doc->ID();
    const QString source = work + QStringLiteral("/with-metadata.m4a");
    QFile::remove(source);
    if (!QFile::copy(templ, source) || !DocInfoArchFactory::instance().fileArch()->saveObject(doc.get(), source))
        return {};
    QFile tf(source);
    if (!tf.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = tf.readAll();
    const QByteArray idBytes = templateID.toUtf8();
    const qsizetype idAt = bytes.indexOf(idBytes);
    if (idAt < 0)
        return {};

    QStringList paths;
    const int groups = std::max(1, count / 100);
    for (int g = 0; g < groups; ++g) {
        const QString groupFolder = QStringLiteral("%1/Group %2").arg(library).arg(g, 3, 10, QLatin1Char('0'));
        DocumentPtr group = Document::doc();
        group->setIsGroup(true);
        group->setTitle(QFileInfo(groupFolder).fileName());
        if (!DocInfoArchFactory::instance().folderArch()->saveObject(group.get(), groupFolder))
            return {};
        for (int r = 0; r < count / groups; ++r) {
            QByteArray copy = bytes;
            copy.replace(idAt, idBytes.size(), newUUIDString().toUtf8());
            const QString path = QStringLiteral("%1/Recording %2.m4a").arg(groupFolder).arg(r, 3, 10, QLatin1Char('0'));
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly) || f.write(copy) != copy.size())
                return {};
            paths << path;
        }
    }
    ::sync();
    return paths;
}


struct LoadDelegate : TKDocInfoArchDelegate {
    QEventLoop* loop = nullptr;
    TKDocInfoArchLoadResultPtr result;
    void docsFound(const DocumentPtr&) override {}
    void docsLoaded(const TKDocInfoArchLoadResultPtr& r) override
    {
        result = r;
        loop->quit();
    }
    void docsSaved(const TKDocInfoArchSaveResultPtr&) override {}
};

// The three items read the plainest way: open with TagLib, take the first values. true when
// every file had a long description.
inline bool bareRead(const QStringList& paths)
{
    qsizetype found = 0;
    const TagLib::String keys[3] = {M4AMetadata::longDescriptionKey(), M4AMetadata::commentsKey(),
                                    M4AMetadata::genreKey()};
    for (const QString& path : paths) {
        const QByteArray name = QFile::encodeName(path);
        TagLib::FileStream stream(name.constData(), true);
        TagLib::MP4::File file(&stream, false);
        if (!file.isValid())
            continue;
        const TagLib::MP4::ItemMap& items = file.tag()->itemMap();
        QString values[3];
        for (int i = 0; i < 3; ++i) {
            auto item = items.find(keys[i]);
            if (item != items.end() && !item->second.toStringList().isEmpty()) {
                const std::string utf8 = item->second.toStringList().front().to8Bit(true);
                values[i] = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
            }
        }
        if (!values[0].isEmpty())
            ++found;
    }
    return found == paths.size();
}

} // namespace BenchLibrary
