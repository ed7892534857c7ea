#pragma once
// The modal choice of one picture for a recording, behind a small interface so that the
// photo strip can be tested with a fake. The answer is the picture, or a null image when
// the choice was cancelled or the chosen file is no readable image. Main thread only.

#include <QImage>
#include <QString>

class QWidget;

class PicturePicker {
public:
    virtual ~PicturePicker() = default;

    // Runs the choice modally over parent with the title.
    virtual QImage pickPicture(QWidget* parent, const QString& title) = 0;

    // The process-wide picker (the file dialog unless a replacement is set).
    static PicturePicker& instance();
    // Replaces the process-wide picker (not owned; null restores the file dialog).
    static void setInstance(PicturePicker* picker);
};

// A file dialog of the image files Qt can read; the file is read with the image reader's
// allocation limit and its orientation applied.
class FilePicturePicker : public PicturePicker {
public:
    QImage pickPicture(QWidget* parent, const QString& title) override;
};
