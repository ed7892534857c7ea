#pragma once
// Pieces the library-loading benchmarks share: a delegate that waits for a load, and the
// plainest read of a recording's three items (the anchor of those benchmarks).

#include "M4AMetadata.h"
#include "TKDocInfoArch.h"
#include "TKDocInfoArchDelegate.h"

#include <QEventLoop>
#include <QFile>
#include <QStringList>

#include <taglib/mp4file.h>
#include <taglib/tfilestream.h>

namespace BenchLibrary {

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
