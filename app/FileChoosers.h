#pragma once
// The file choosers of the recorder screen's library actions behind a small interface, so
// the screen can be tested with a fake (tests/support/FakeChoosers.h) instead of dialogs.
// The dialogs are Qt's own (not the desktop's), so their titles and button texts hold.
// Main thread only.

#include <QString>
#include <QStringList>

class FileChoosers {
public:
    virtual ~FileChoosers() = default;

    // Audio files to import; empty when cancelled.
    virtual QStringList openFiles(const QString& title) = 0;
    // One folder (folder creation allowed) with `prompt` on the accept button; null when
    // cancelled.
    virtual QString chooseFolder(const QString& title, const QString& prompt) = 0;
    // The same, opened at `directory`.
    virtual QString chooseFolder(const QString& title, const QString& prompt, const QString& directory)
    {
        Q_UNUSED(directory);
        return chooseFolder(title, prompt);
    }

    // The process-wide choosers (the dialogs unless a replacement is set).
    static FileChoosers& instance();
    // Replaces the process-wide choosers (not owned; null restores the dialogs).
    static void setInstance(FileChoosers* choosers);
};

// The choosers as application-modal file dialogs.
class DialogFileChoosers : public FileChoosers {
public:
    QStringList openFiles(const QString& title) override;
    QString chooseFolder(const QString& title, const QString& prompt) override;
    QString chooseFolder(const QString& title, const QString& prompt, const QString& directory) override;
};
