/*
 * Asks the user for files or a folder in blocking dialogs, reached through one replaceable object.
 * Callers go through instance() each time, so a replacement takes effect at the next call; a
 * cancelled dialog comes back as an empty result.
 */
#include "FileChoosers.h"

#include <QApplication>
#include <QFileDialog>

namespace {
FileChoosers* g_choosers = nullptr;
}

FileChoosers& FileChoosers::instance()
{
    static DialogFileChoosers dialogs;
    return g_choosers ? *g_choosers : dialogs;
}

void FileChoosers::setInstance(FileChoosers* choosers)
{
    // Only the pointer is kept, so the replacement must outlive its use or be reset with null
    // first.
    g_choosers = choosers;
}

QStringList DialogFileChoosers::openFiles(const QString& title)
{
    QFileDialog dialog(QApplication::activeWindow(), title);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setWindowModality(Qt::ApplicationModal);
    return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles() : QStringList();
}

QString DialogFileChoosers::chooseFolder(const QString& title, const QString& prompt)
{
    return chooseFolder(title, prompt, QString());
}

QString DialogFileChoosers::chooseFolder(const QString& title, const QString& prompt, const QString& directory)
{
    QFileDialog dialog(QApplication::activeWindow(), title, directory);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, prompt);
    dialog.setWindowModality(Qt::ApplicationModal);
    // constFirst below needs a list that is not empty.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    // The list is a temporary; the returned string is copied out before it goes.
    return dialog.selectedFiles().constFirst();
}
