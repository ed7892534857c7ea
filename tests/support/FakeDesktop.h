#pragma once
// Fakes of the desktop adapters for tests of the screens: they record what they were asked
// and answer `answer`.
#include "FileRevealer.h"
#include "MailComposer.h"
#include "UrlOpener.h"

#include <QList>

class FakeMailComposer : public MailComposer {
public:
    struct Message {
        QString subject;
        QString body;
        QStringList attachments;
    };
    bool compose(const QString& subject, const QString& body, const QStringList& attachments) override
    {
        messages.append({subject, body, attachments});
        return answer;
    }
    QList<Message> messages;
    bool answer = true;
};

class FakeFileRevealer : public FileRevealer {
public:
    bool reveal(const QStringList& paths) override
    {
        revealed.append(paths);
        return answer;
    }
    QList<QStringList> revealed;
    bool answer = true;
};

class FakeUrlOpener : public UrlOpener {
public:
    bool openUrl(const QUrl& url) override
    {
        opened.append(url);
        return answer;
    }
    QList<QUrl> opened;
    bool answer = true;
};
