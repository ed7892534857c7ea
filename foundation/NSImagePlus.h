#pragma once
// Photos as Base64 JPEG text (the form stored in a recording's metadata), JPEG files and
// resizing. A null QImage is a missing image.

#include <QImage>
#include <QSize>
#include <QString>

namespace NSImagePlus {

// The image read from Base64 text (RFC 4648 alphabet, strict: any other character fails);
// a missing or empty text, one that is not Base64, or bytes that are no readable image give
// a null image. Decoding keeps the image reader's allocation limit.
QImage imageWithBase64(const QString& base64);

// The image as JPEG (quality 70) in Base64, on one line; a missing text when the image is
// null or a step fails.
QString imageInBase64(const QImage& image);

// The whole image drawn, with smooth interpolation, into a new image of exactly `size`;
// a null image when the receiver is null or the size is empty.
QImage resizedImage(const QImage& image, const QSize& size);

// Writes the image as JPEG (quality 80) to path (in place, not atomically); true on success.
bool saveAsJpegWithPath(const QImage& image, const QString& path);

} // namespace NSImagePlus
