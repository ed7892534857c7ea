/*
 * Adds a picture to a marker, held as encoded text, as a decoded image, or both. Loading takes in
 * only the text; image() decodes it on demand, and saveSelf encodes a picture that has no text
 * yet. Setting a different picture drops the text, so the two forms don't contradict each other.
 * Previews are made from the decoded picture and held for one size at a time.
 */
#include "TKPhoto.h"

#include "NSImagePlus.h"

#include <QPainter>

#include <cmath>

TKPhotoPtr TKPhoto::photo()
{
    return std::make_shared<TKPhoto>();
}

TKPhotoPtr TKPhoto::photoWithImage(const QImage& image)
{
    TKPhotoPtr p = photo();
    p->m_image = image;
    return p;
}

TKTreeItemOldPtr TKPhoto::createObject() const
{
    return photo();
}

bool TKPhoto::isSameImage(const QImage& a, const QImage& b)
{
    if (a.isNull() || b.isNull())
        return a.isNull() && b.isNull();
    // Copies of a QImage that share pixel data have the same key; separately decoded images differ
    // even when their pixels are equal.
    return a.cacheKey() == b.cacheKey();
}

QImage TKPhoto::image()
{
    if (m_image.isNull() && !m_encodedImage.isEmpty())
        m_image = NSImagePlus::imageWithBase64(m_encodedImage);
    return m_image;
}

void TKPhoto::setImage(const QImage& image)
{
    if (isSameImage(image, m_image)) {
        // With no decoded picture the text may still hold one, and image() would bring it back, so
        // clearing the photo must clear the text too. For the same non-null picture the text is
        // kept, which saves encoding it again.
        if (image.isNull())
            m_encodedImage = QString();
        return;
    }
    m_encodedImage = QString();
    m_image = image;
    notifyAboutChanges();
}

QImage TKPhoto::previewWithSize(const QSizeF& size)
{
    const QImage picture = image();
    if (picture.isNull() || picture.width() == 0 || picture.height() == 0)
        return {};
    if (!m_preview.isNull() && m_previewSize == size)
        return m_preview;
    m_preview = QImage();
    m_previewSize = QSizeF();
    const int w = int(std::lround(size.width()));
    const int h = int(std::lround(size.height()));
    // A side below half a pixel rounds to 0 and gives a null image; the previous preview is
    // already gone by then.
    if (w <= 0 || h <= 0)
        return {};
    // Crop to fit: scaled to cover the whole size, centred, what does not fit cut off.
    const QImage scaled = picture.scaled(w, h, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QImage result(w, h, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    {
        QPainter painter(&result);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // A 400 x 200 picture for a 100 x 100 preview is scaled to 200 x 100 and drawn at x = -50,
        // losing 50 pixels on each side.
        painter.drawImage(QPoint((w - scaled.width()) / 2, (h - scaled.height()) / 2), scaled);
    }
    m_preview = result;
    m_previewSize = size;
    return m_preview;
}

void TKPhoto::copyFrom(const TKTreeItemOld* source, bool deep)
{
    if (const auto* s = dynamic_cast<const TKPhoto*>(source)) {
        if (s != this) {
            // Dropped first, so that a source not yet decoded leaves only its text here, and
            // image() decodes that instead of returning the old picture.
            m_image = QImage();
            m_encodedImage = s->m_encodedImage;
            if (!s->m_image.isNull())
                m_image = s->m_image.copy(); // an independent picture
        }
    }
    TKMarker::copyFrom(source, deep);
}

bool TKPhoto::mergeWith(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target)
{
    auto* n = dynamic_cast<TKPhoto*>(newItem.get());
    auto* t = dynamic_cast<TKPhoto*>(target.get());
    if (!n || !t)
        return false;
    QString text = t->m_encodedImage;
    // Only the encoded texts are merged; decoded pictures are not compared.
    if (!mergeComparableField(m_encodedImage, n->m_encodedImage, &text))
        return false;
    // The very text object of the new side: take its decoded picture too.
    const bool sameObject = text.constData() == n->m_encodedImage.constData() && text.size() == n->m_encodedImage.size();
    if (sameObject)
        t->setImage(n->m_image);
    // Must follow setImage, which clears the target's text when the picture differs.
    t->m_encodedImage = text;
    return TKMarker::mergeWith(newItem, target);
}

bool TKPhoto::loadSelf(const TKXMLElement& root)
{
    beginLoading();
    TKMarker::loadSelf(root);
    const QList<TKXMLElement::Ptr> childs = root.childElements();
    for (const TKXMLElement::Ptr& e : childs) {
        // Both element names are read, though saveSelf writes only Image; if several are present,
        // the last one wins.
        if (e && (isNamed(*e, QStringLiteral("Photo")) || isNamed(*e, QStringLiteral("Image"))))
            m_encodedImage = e->value();
    }
    endLoading();
    return true;
}

void TKPhoto::saveSelf(TKXMLElement& root)
{
    TKMarker::saveSelf(root);
    // The text is kept after encoding, so later saves reuse it instead of compressing the picture
    // again.
    if (m_encodedImage.isEmpty() && !m_image.isNull())
        m_encodedImage = NSImagePlus::imageInBase64(m_image);
    if (!m_encodedImage.isEmpty())
        root.addChild(TKXMLElement::elementWithName(QStringLiteral("Image"), m_encodedImage));
}
