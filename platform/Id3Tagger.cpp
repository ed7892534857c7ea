/*
 * Sets the same texts in two TagLib tag objects and saves both in one call. writeTags first
 * installs a process-wide string handler, so TagLib's ID3v1 code converts texts through
 * toWindows1251 and fromWindows1251. It asks toWindows1251 beforehand whether a text fits, and
 * blanks the ID3v1 field when it does not, while the ID3v2 frames get the text either way. The
 * tags change only in memory until the final save, so an earlier failure leaves the file as it
 * was.
 */
#include "Id3Tagger.h"

#include "TKHelpers.h"

#include <QFile>

#include <mutex>

#include <taglib/commentsframe.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

namespace {

// Windows-1251 bytes 0x80 to 0xFF; 0 marks a byte without a character.
const char16_t kCp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0000, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410,
    0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D,
    0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A,
    0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444,
    0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F};

QString fromTagLib(const TagLib::String& s)
{
    return QString::fromStdWString(s.toWString());
}

TagLib::String toTagLib(const QString& s)
{
    return TagLib::String(s.toStdWString());
}

// ID3v1 texts as Windows-1251 bytes.
class Cp1251Handler : public TagLib::ID3v1::StringHandler {
public:
    TagLib::String parse(const TagLib::ByteVector& data) const override
    {
        // ID3v1 fields have a fixed width padded with zero bytes: the text ends at the first NUL,
        // or fills the field when there is none. Trimming also drops padding with spaces.
        const QByteArray bytes(data.data(), int(data.size()));
        const int end = bytes.indexOf('\0');
        return toTagLib(Id3Tagger::fromWindows1251(end < 0 ? bytes : bytes.left(end)).trimmed());
    }
    TagLib::ByteVector render(const TagLib::String& s) const override
    {
        QByteArray bytes;
        // A text that cannot be converted gives an empty field, not a partly converted one.
        if (!Id3Tagger::toWindows1251(fromTagLib(s), &bytes))
            return TagLib::ByteVector();
        return TagLib::ByteVector(bytes.constData(), unsigned(bytes.size()));
    }
};

void installHandler()
{
    // TagLib is handed a bare pointer, so the handler needs static storage; call_once keeps later
    // calls from setting it again.
    static std::once_flag once;
    static Cp1251Handler handler;
    std::call_once(once, [] { TagLib::ID3v1::Tag::setStringHandler(&handler); });
}

void setTextFrame(TagLib::ID3v2::Tag* tag, const char* id, const QString& text)
{
    // Old frames go first, so an empty text ends as a removal and a new one leaves no second frame
    // with this id. The tag owns the frame added below.
    tag->removeFrames(id);
    if (text.isEmpty())
        return;
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF16);
    frame->setText(toTagLib(text));
    tag->addFrame(frame);
}

} // namespace

namespace Id3Tagger {

// Each character above 0x7F is looked up in the table, and its index plus 0x80 is the byte: the
// euro sign U+20AC stands at index 8 and becomes 0x88. A character outside the BMP arrives as two
// surrogates, which the table lacks, so the text is refused.
bool toWindows1251(const QString& text, QByteArray* bytes)
{
    QByteArray out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // U+0000 is settled here too, so the table's 0 entry cannot match in the scan below.
        if (u < 0x80) {
            out.append(char(u));
            continue;
        }
        int found = -1;
        for (int i = 0; i < 128; ++i)
            if (kCp1251High[i] == u) {
                found = i;
                break;
            }
        if (found < 0)
            return false;
        out.append(char(0x80 + found));
    }
    // Filled only once the whole text has converted; null just asks whether it can be.
    if (bytes)
        *bytes = out;
    return true;
}

QString fromWindows1251(const QByteArray& bytes)
{
    QString out;
    out.reserve(bytes.size());
    for (char b : bytes) {
        // char may be signed: without the cast a byte above 0x7F could be negative and pass for
        // ASCII below.
        const uchar u = uchar(b);
        if (u < 0x80)
            out.append(QChar(u));
        else if (kCp1251High[u - 0x80])
            out.append(QChar(kCp1251High[u - 0x80]));
        else
            out.append(QChar(0xFFFD));
    }
    return out;
}

bool writeTags(const QString& path, const Id3Texts& texts, QString* error)
{
    installHandler();
    auto failWith = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (path.isEmpty() || !QFile::exists(path))
        return failWith(QStringLiteral("no file"));
    const QByteArray name = QFile::encodeName(path);
    TagLib::MPEG::File file(name.constData(), false);
    if (!file.isValid())
        return failWith(QStringLiteral("not an MP3 file"));

    TagLib::ID3v1::Tag* v1 = file.ID3v1Tag(true);
    auto setV1 = [](const QString& text, auto setter) {
        // A text without a Windows-1251 form is left out of the single-byte tag.
        if (text.isEmpty() || !toWindows1251(text, nullptr))
            setter(TagLib::String());
        else
            setter(toTagLib(text));
    };
    setV1(texts.title, [&](const TagLib::String& s) { v1->setTitle(s); });
    setV1(texts.artist, [&](const TagLib::String& s) { v1->setArtist(s); });
    setV1(texts.album, [&](const TagLib::String& s) { v1->setAlbum(s); });
    setV1(texts.comment, [&](const TagLib::String& s) { v1->setComment(s); });

    TagLib::ID3v2::Tag* v2 = file.ID3v2Tag(true);
    setTextFrame(v2, "TIT2", texts.title);
    setTextFrame(v2, "TPE1", texts.artist);
    setTextFrame(v2, "TALB", texts.album);
    // Drops comments of every language and description, not only the kind written below.
    v2->removeFrames("COMM");
    if (!texts.comment.isEmpty()) {
        auto* comment = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF16);
        comment->setLanguage("eng");
        comment->setText(toTagLib(texts.comment));
        v2->addFrame(comment);
    }
    setTextFrame(v2, "TCON", texts.genre);

    // StripNone keeps other tags in the file. DoNotDuplicate stops TagLib from copying texts
    // between the two tags, which would refill ID3v1 fields left blank on purpose.
    if (!file.save(TagLib::MPEG::File::ID3v1 | TagLib::MPEG::File::ID3v2, TagLib::File::StripNone,
                   TagLib::ID3v2::v3, TagLib::File::DoNotDuplicate))
        return failWith(QStringLiteral("tags not written"));
    return true;
}

} // namespace Id3Tagger
