#pragma once
// The box structure of MP4 files, read without trusting it: every size is checked against
// its parent and the file, and every index table (sample sizes, durations, chunks, chunk
// offsets, sync samples, edits) against its box, before anything else (TagLib, FFmpeg, the
// part writer) sees the file. Files may come from outside (imports, downloads).

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace M4ABoxes {

// A box in a buffer or a file: where its header starts, the header's length and the whole
// box's size.
struct Box {
    QByteArray type;
    qint64 offset = 0;
    qint64 header = 8;
    qint64 size = 0;
    qint64 end() const { return offset + size; }
    qint64 payloadOffset() const { return offset + header; }
    qint64 payloadSize() const { return size - header; }
};

// Big-endian reads from a range of a buffer; a read past the range clears ok and answers 0.
struct Reader {
    const uchar* p = nullptr;
    qint64 size = 0; // the end of the range
    qint64 at = 0;
    bool ok = true;

    bool need(qint64 n);
    uint32_t u8();
    uint32_t u32();
    uint64_t u64();
    void skip(qint64 n);
};

// The boxes in [from, to) of `data`; ok cleared when a size does not fit or the boxes do not
// fill the range exactly.
QList<Box> children(const QByteArray& data, qint64 from, qint64 to, bool* ok);
// The children of `box` (after `extra` bytes of its payload, for full boxes such as meta).
QList<Box> inside(const QByteArray& data, const Box& box, bool* ok, qint64 extra = 0);
const Box* find(const QList<Box>& boxes, const char* type);
// A reader over the payload of `box` in `data`.
Reader payload(const QByteArray& data, const Box& box);

// Opens a regular file without ever blocking (a FIFO or a device is refused at once, before
// any read): O_NONBLOCK open, fstat, then O_NONBLOCK cleared. `flags` as for open(2)
// (O_CLOEXEC is added). -1 with errno set (EINVAL for a file that is not regular).
int openRegular(const QByteArray& path, int flags);

// The whole of [data, data + size) at `offset` of `fd` (retrying short transfers and
// EINTR); false with errno set on failure (EIO at an unexpected end of file).
bool readAt(int fd, char* data, qint64 size, qint64 offset);
bool writeAt(int fd, const char* data, qint64 size, qint64 offset);

// The largest index read into memory.
constexpr qint64 kMaxIndexSize = qint64(64) << 20;

// The top-level layout of an MP4 file open at `fd`, with its index (moov) read: the first
// box (ftyp in any MP4 file) and the index; moovBytes is empty when the file has none.
struct Layout {
    qint64 fileSize = 0;
    Box first;
    Box moov;
    QByteArray moovBytes;
    uint64_t highestChunkOffset = 0;
    // Whether the index is the last box and every chunk starts before it, so that the index
    // can be rewritten in place (grown or shrunk at the end) without moving any audio.
    bool indexIsLast() const;
};

// Reads and checks the layout: top-level boxes fill the file, at most one index, and every
// index table fits its box and the file (checkIndex). False with a readable reason in
// `error` otherwise.
bool readLayout(int fd, Layout* layout, QString* error);

// Checks every table of the index `moov` (one whole moov box) against its box and a file of
// `fileSize` bytes: announced entry counts must fit in their box, fixed-size samples in the
// file, chunk offsets inside the file, and no track may announce more than `maxSamples`
// samples (when not negative). Fills highestChunkOffset. False with a reason otherwise.
bool checkIndex(const QByteArray& moov, qint64 fileSize, QString* error, int64_t maxSamples = -1,
                uint64_t* highestChunkOffset = nullptr);

// readLayout on the file at `path`, opened with openRegular. False with a reason for a
// missing file, a file that is not regular, or a broken layout.
bool checkFile(const QString& path, QString* error, int64_t maxSamples = -1);

} // namespace M4ABoxes
