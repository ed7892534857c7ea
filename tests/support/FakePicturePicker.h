#pragma once
// A picture picker for tests: answers each choice from a queue of images (a null image,
// as a cancelled choice, when the queue is empty) and records the titles it was shown
// with. Install it with PicturePicker::setInstance.
#include "PicturePicker.h"

#include <QList>
#include <QStringList>

class FakePicturePicker : public PicturePicker {
public:
    QImage pickPicture(QWidget* parent, const QString& title) override
    {
        Q_UNUSED(parent)
        titles.append(title);
        return answers.isEmpty() ? QImage() : answers.takeFirst();
    }

    QList<QImage> answers;
    QStringList titles;
};
