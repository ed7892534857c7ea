#pragma once
// The English texts as this desktop shows them. The program's texts are keyed by their
// original English wording; a few name keys and programs of another desktop ("Cmd", the
// Finder). This translator shows them in this desktop's words ("Super", the file manager)
// and leaves every other text as it is.
#include <QTranslator>

class PlatformTexts : public QTranslator {
    Q_OBJECT
public:
    using QTranslator::QTranslator;
    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override { return false; }
};
