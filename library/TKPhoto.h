#pragma once
// A picture attached to a recording at an offset, stored as Base64 JPEG text and decoded on
// first use. The same class is a recording's photo list ("Photos", offset -1).
// A null QImage is a missing picture.

#include "TKMarker.h"

#include <QImage>
#include <QSizeF>
#include <QString>

#include <memory>

class TKPhoto;
using TKPhotoPtr = std::shared_ptr<TKPhoto>;

class TKPhoto : public TKMarker {
public:
    TKPhoto() = default;
    static TKPhotoPtr photo();
    // A new photo holding the image (encoded only when saved).
    static TKPhotoPtr photoWithImage(const QImage& image);

    TKTreeItemOldPtr createObject() const override;

    // The held picture, decoded from encodedImage when there is none (a failed decode is
    // tried again at the next call).
    QImage image();
    // With another image (identity): clears encodedImage, holds it, change notice.
    void setImage(const QImage& image);
    // The decoded picture when there is one; never decodes.
    const QImage& imageWithoutGeneration() const { return m_image; }

    const QString& encodedImage() const { return m_encodedImage; }
    void setEncodedImage(const QString& text) { m_encodedImage = text; }

    // The picture cropped to fit exactly `size`; one preview is held per photo.
    QImage previewWithSize(const QSizeF& size);
    const QImage& preview() const { return m_preview; }
    void setPreview(const QImage& preview) { m_preview = preview; }
    const QSizeF& previewSize() const { return m_previewSize; }
    void setPreviewSize(const QSizeF& size) { m_previewSize = size; }

    void copyFrom(const TKTreeItemOld* source, bool deep) override;
    bool mergeWith(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target) override;
    bool loadSelf(const TKXMLElement& root) override;
    void saveSelf(TKXMLElement& root) override;

    // Whether two images are the same picture object (both null counts as the same).
    static bool isSameImage(const QImage& a, const QImage& b);

private:
    QImage m_image;
    QImage m_preview;
    QString m_encodedImage;
    QSizeF m_previewSize;
};
