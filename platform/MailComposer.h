#pragma once
// A new, unsent e-mail message with files attached, in the desktop's mail program. The
// desktop's Email portal (org.freedesktop.portal.Email, attachments as file descriptors) is
// used when it runs; otherwise xdg-email, started with an argument list (never a shell), with
// the files attached as copies under safe names in the private temporary folder, so that no
// file name can become another compose field or attachment. Main thread only.

#include <QString>
#include <QStringList>

class MailComposer {
public:
    virtual ~MailComposer() = default;

    // Opens the message; true when the desktop took it. Only regular files are attached.
    virtual bool compose(const QString& subject, const QString& body, const QStringList& attachments) = 0;

    // The process-wide composer (the desktop's unless a replacement is set).
    static MailComposer& instance();
    // Replaces the process-wide composer (not owned; null restores the desktop's).
    static void setInstance(MailComposer* composer);
};
