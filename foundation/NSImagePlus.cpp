/*
 * Turns images into JPEG bytes, Base64 text and files and back, through Qt's image reader and
 * writer. Encoding to text goes through jpegBytes, while saving to a file sets up its own writer.
 * The functions share no state, and a failure shows only in the result: a null image, a null text
 * or false.
 */
#include "NSImagePlus.h"

#include "TKLog.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QImageWriter>

namespace NSImagePlus {

namespace {

QByteArray jpegBytes(const QImage& image, int quality)
{
    QByteArray bytes;
    // The buffer writes straight into bytes, so bytes is declared first and outlives it.
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly))
        return QByteArray();
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(image))
        return QByteArray();
    return bytes;
}

} // namespace

QImage imageWithBase64(const QString& base64)
{
    if (base64.isEmpty())
        return QImage();
    const auto decoded = QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // toLatin1 maps characters beyond Latin-1 to '?', which is no Base64 character.
    if (!decoded || decoded.decoded.isEmpty())
        return QImage();
    QByteArray bytes = decoded.decoded;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // No format is named, so the reader detects it from the content and is not limited to JPEG.
    QImageReader reader(&buffer);
    QImage image = reader.read();
    if (image.isNull())
        TKLog::log("VIEW::!!! Could not read an image from Base64 text: %@", reader.errorString());
    return image;
}

QString imageInBase64(const QImage& image)
{
    if (image.isNull())
        return QString();
    const QByteArray bytes = jpegBytes(image, 70);
    if (bytes.isEmpty())
        return QString();
    const QString text = QString::fromLatin1(bytes.toBase64());
    return text.isEmpty() ? QString() : text;
}

QImage resizedImage(const QImage& image, const QSize& size)
{
    if (image.isNull() || size.isEmpty())
        return QImage();
    // The aspect ratio is not kept: 400x300 scaled to 100x100 comes out squeezed.
    return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

bool saveAsJpegWithPath(const QImage& image, const QString& path)
{
    if (image.isNull() || path.isEmpty())
        return false;
    QImageWriter writer(path, "jpeg");
    writer.setQuality(80);
    return writer.write(image);
}

} // namespace NSImagePlus
