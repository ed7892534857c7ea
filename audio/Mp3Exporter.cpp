/*
 * Produces MP3 files in stages, decoding to a WAV file, encoding that block by block, copying
 * tags, then renaming the result over the target. Work happens on a hidden sibling of the target,
 * so a failure at any stage leaves the target alone and the sibling is deleted. The public entry
 * points share one private encoding step and report progress to the delegate on the calling
 * thread.
 */
#include "Mp3Exporter.h"

#include "ExtAudioFile.h"
#include "Id3Tagger.h"
#include "M4AMetadata.h"
#include "M4AWriter.h"
#include "Mp3Encoder.h"
#include "TKFileManager.h"
#include "TKFileOps.h"

#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

struct WavLayout {
    int channels = 0;
    int sampleRate = 0;
    qint64 dataStart = 0;
    qint64 dataBytes = 0;
};

// Assembling the value byte by byte gives the same result on any host byte order and needs no
// aligned pointer.
uint32_t le32(const uchar* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const uchar* p) { return uint16_t(p[0] | (p[1] << 8)); }

// The channel count, sample rate and data chunk of a 16-bit PCM WAV file.
bool readWavLayout(QFile& file, WavLayout& layout)
{
    const QByteArray head = file.read(12);
    if (head.size() != 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "WAVE")
        return false;
    bool haveFormat = false;
    qint64 at = 12;
    const qint64 size = file.size();
    // Walks the chunks from offset 12, just past the RIFF header, until the data chunk turns up;
    // unknown chunks are skipped by their declared size.
    while (at + 8 <= size) {
        if (!file.seek(at))
            return false;
        const QByteArray chunk = file.read(8);
        if (chunk.size() != 8)
            return false;
        const auto* p = reinterpret_cast<const uchar*>(chunk.constData());
        const qint64 chunkSize = le32(p + 4);
        if (chunk.startsWith("fmt ")) {
            const QByteArray fmt = file.read(16);
            if (fmt.size() != 16)
                return false;
            const auto* f = reinterpret_cast<const uchar*>(fmt.constData());
            const uint16_t tag = le16(f);
            layout.channels = le16(f + 2);
            layout.sampleRate = int(le32(f + 4));
            const uint16_t bits = le16(f + 14);
            if ((tag != 1 && tag != 0xFFFE) || bits != 16 || layout.channels < 1 || layout.sampleRate <= 0)
                return false;
            haveFormat = true;
        } else if (chunk.startsWith("data")) {
            // The layout is only usable once the format is known, so a data chunk that comes first
            // is rejected.
            if (!haveFormat)
                return false;
            layout.dataStart = at + 8;
            // A header may declare more data than the file holds: with 1000 bytes in the file,
            // data starting at 44 and 2000 declared, 956 are used.
            layout.dataBytes = std::min(chunkSize, size - layout.dataStart);
            return true;
        }
        // Chunks are padded to an even length, and the declared size leaves the pad byte out: a
        // 5-byte chunk at 12 puts the next one at 26.
        at += 8 + chunkSize + (chunkSize & 1);
    }
    return false;
}

} // namespace

Mp3Exporter& Mp3Exporter::sharedExporter()
{
    static Mp3Exporter* exporter = new Mp3Exporter;
    return *exporter;
}

bool Mp3Exporter::movieShouldContinueOperation(double percent)
{
    // Scales the decoder's share into the first 30 percent: 0.5 reports 15 and 1.0 reports 30.
    if (m_delegate)
        m_delegate->exportProgress(int(std::trunc(float(percent * 0.3) * 100)));
    return true;
}

bool Mp3Exporter::exportM4A(const QString& m4a, const QString& mp3)
{
    if (m4a.isEmpty() || !QFileInfo(m4a).isFile() || mp3.isEmpty())
        return false;
    const QString wav = TKFileManager::tempPathForItem(m4a, QStringLiteral("wav"));
    if (wav.isEmpty())
        return false;
    // Clears a leftover of the same name before decoding into it.
    QFile::remove(wav);
    if (!AudioFileServices::exportToWav(m4a, wav, [this](double share) { return movieShouldContinueOperation(share); }))
        return false;
    const QString temp = hiddenSiblingPath(mp3, QStringLiteral("export"));
    bool ok = encodeWav(wav, temp);
    QFile::remove(wav);
    if (ok) {
        // Tags go in before the rename, so the target never shows up without them first. Their
        // failure is not reported and does not fail the export.
        copyTagsFrom(m4a, temp);
        ok = TKFileOps::replaceDurably(temp, mp3);
    }
    if (!ok)
        QFile::remove(temp);
    return ok;
}

bool Mp3Exporter::convertWav(const QString& wav, const QString& mp3)
{
    if (wav.isEmpty() || !QFileInfo(wav).isFile() || mp3.isEmpty())
        return false;
    const QString temp = hiddenSiblingPath(mp3, QStringLiteral("export"));
    // The rename is attempted only after a complete encoding; no tags are written on this route.
    const bool ok = encodeWav(wav, temp) && TKFileOps::replaceDurably(temp, mp3);
    if (!ok)
        QFile::remove(temp);
    return ok;
}

// On failure a partial output file can remain, so callers pass a temporary path and delete it
// themselves. Exceptions are turned into false.
bool Mp3Exporter::encodeWav(const QString& wav, const QString& mp3)
{
    if (wav.isEmpty() || !QFileInfo(wav).isFile() || mp3.isEmpty())
        return false;
    try {
        QFile in(wav);
        if (!in.open(QIODevice::ReadOnly))
            return false;
        WavLayout layout;
        if (!readWavLayout(in, layout) || !in.seek(layout.dataStart))
            return false;
        QFile out(mp3);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        Mp3Encoder encoder;
        if (!encoder.open(layout.channels, layout.sampleRate))
            return false;
        const qint64 size = in.size();
        const int frameBytes = 2 * layout.channels;
        const int blockFrames = 8192;
        std::vector<int16_t> samples(size_t(blockFrames) * size_t(layout.channels));
        QByteArray mp3Bytes;
        qint64 dataLeft = layout.dataBytes;
        for (;;) {
            // Bounded by the data chunk, so chunks that follow it are not encoded as sound.
            const qint64 want = std::min<qint64>(qint64(blockFrames) * frameBytes, dataLeft);
            const qint64 got = want > 0 ? in.read(reinterpret_cast<char*>(samples.data()), want) : 0;
            if (got < 0)
                return false;
            dataLeft -= got;
            // Bytes short of a whole frame are dropped: 10 bytes of stereo give 2 frames. Zero
            // frames means the end, which flushes the encoder once and leaves the loop after the
            // last write.
            const int frames = int(got / frameBytes);
            mp3Bytes.clear();
            if (frames > 0) {
                if (!encoder.encode(samples.data(), frames, mp3Bytes))
                    return false;
            } else if (!encoder.flush(mp3Bytes)) {
                return false;
            }
            if (out.write(mp3Bytes) != mp3Bytes.size())
                return false;
            // Measured against the whole file, header included: at position 32812 of 65580 it
            // reports 50.
            if (m_delegate && size > 0)
                m_delegate->exportProgress(int(in.pos() * 100 / size));
            if (frames == 0)
                break;
        }
        // The VBR information frame goes in place of the placeholder at the start.
        const QByteArray tag = encoder.lametagFrame();
        if (!tag.isEmpty() && (!out.seek(0) || out.write(tag) != tag.size()))
            return false;
        // Buffered bytes may reach the disk only now, so a write error can still surface after
        // every write call succeeded.
        if (!out.flush())
            return false;
        out.close();
        return out.error() == QFileDevice::NoError;
    } catch (...) {
        return false;
    }
}

void Mp3Exporter::copyTagsFrom(const QString& m4a, const QString& mp3)
{
    if (m4a.isEmpty() || mp3.isEmpty() || !QFileInfo(m4a).isFile() || !QFileInfo(mp3).isFile())
        return;
    const auto items = M4AMetadata::readItems(m4a);
    if (!items)
        return;
    Id3Texts texts;
    texts.title = M4AMetadata::firstText(*items, M4AMetadata::nameKey());
    texts.artist = M4AMetadata::firstText(*items, M4AMetadata::artistKey());
    texts.album = M4AMetadata::firstText(*items, M4AMetadata::albumKey());
    texts.comment = M4AMetadata::firstText(*items, M4AMetadata::commentsKey());
    texts.genre = M4AMetadata::firstText(*items, M4AMetadata::genreKey());
    // The audio is already complete here, so an exception while tagging is swallowed.
    try {
        Id3Tagger::writeTags(mp3, texts);
    } catch (...) {
    }
}
