/*
 * Gives callers one shared picker and implements its default form, a modal file dialog followed by
 * a decode of the chosen file. A caller goes through instance(), which prefers the pointer left by
 * setInstance(), and gets a null image for a cancel and for a failed read alike.
 */
#include "PicturePicker.h"

#include "TKLog.h"

#include <QFileDialog>
#include <QImageReader>
#include <QStandardPaths>

namespace {
PicturePicker* g_picker = nullptr;
} // namespace

PicturePicker& PicturePicker::instance()
{
    static FilePicturePicker files;
    // The pointer is looked up on each call, so a replacement takes effect from the next
    // instance() call.
    return g_picker ? *g_picker : files;
}

void PicturePicker::setInstance(PicturePicker* picker)
{
    g_picker = picker;
}

QImage FilePicturePicker::pickPicture(QWidget* parent, const QString& title)
{
    QStringList mimeTypes;
    for (const QByteArray& type : QImageReader::supportedMimeTypes())
        mimeTypes.append(QString::fromLatin1(type));
    QFileDialog dialog(parent, title, QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setMimeTypeFilters(mimeTypes);
    dialog.selectMimeTypeFilter(QStringLiteral("image/jpeg"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    QImageReader reader(dialog.selectedFiles().constFirst());
    // Must be set before read(), which applies the orientation while it decodes.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        TKLog::log("VIEW::!!!Unable to read the picture:\n\t%@\n\t%@", reader.fileName(), reader.errorString());
    return image;
}
