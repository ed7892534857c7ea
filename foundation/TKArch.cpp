#include "TKArch.h"

#include "TKHelpers.h"

#include "TKLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool TKArch::loadObject(SerializationProtocol* /*object*/, const QString& /*path*/)
{
    return false;
}

bool TKArch::saveObject(SerializationProtocol* /*object*/, const QString& /*path*/)
{
    return false;
}

qint64 TKArch::maxXMLFileSize() const
{
    return 0;
}

TKXMLElement::Ptr TKArch::rootElementFromXMLFile(const QString& path)
{
    if (path.isEmpty())
        return nullptr;
    // A regular file only (a link to one counts), tested on the opened file itself: a FIFO
    // or a device at the path would block the reading thread or never end (the open does
    // not wait for a FIFO's writer).
    QFile file;
    if (!openRegularFileForReading(file, path))
        return nullptr;
    // The tree takes many times the text's size: a file over the cap is not read at all.
    const qint64 cap = maxXMLFileSize();
    if (cap > 0 && file.size() > cap) {
        TKLog::log("LOAD::!!!XML file of %@ bytes is over the limit of %@ bytes, not read: %@",
                   QString::number(file.size()), QString::number(cap), path);
        return nullptr;
    }
    // Read to the cap only, in case the file grows meanwhile.
    const QByteArray bytes = cap > 0 ? file.read(cap + 1) : file.readAll();
    if (file.error() != QFileDevice::NoError)
        return nullptr;
    if (cap > 0 && bytes.size() > cap) {
        TKLog::log("LOAD::!!!XML file grew over the limit of %@ bytes, not read: %@", QString::number(cap), path);
        return nullptr;
    }
    // Stateless: a sequence cut off at the end of the file counts as an error too.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    if (decoder.hasError())
        return nullptr;
    return rootElementFromXMLString(text);
}

TKXMLElement::Ptr TKArch::rootElementFromXMLString(const QString& text)
{
    if (text.isEmpty())
        return nullptr;
    return TKXMLDocument(text).rootElement();
}

TKXMLDocument::Ptr TKArch::docWithRootElement(const QString& rootName)
{
    if (rootName.isEmpty())
        return nullptr;
    TKXMLElement::Ptr root = TKXMLElement::elementWithName(rootName);
    root->addAttributeNamed(QStringLiteral("version"), QStringLiteral("1.1"));
    return std::make_shared<TKXMLDocument>(root);
}

bool TKArch::saveXMLDoc(const TKXMLDocument::Ptr& doc, const QString& path)
{
    if (!doc || path.isEmpty())
        return false;
    const QString text = doc->prettyXML();
    if (text.isEmpty())
        return false;
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir())
        QDir().mkpath(folder); // a failure shows in the write below
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool TKArch::loadObjectFromXMLFile(SerializationProtocol* object, const QString& path)
{
    if (!object || path.isEmpty())
        return false;
    const TKXMLElement::Ptr root = rootElementFromXMLFile(path);
    if (!root)
        return false;
    return object->loadSelf(*root);
}

bool TKArch::loadObjectFromXMLString(SerializationProtocol* object, const QString& text)
{
    if (!object)
        return false;
    const TKXMLElement::Ptr root = rootElementFromXMLString(text);
    if (!root)
        return false;
    return object->loadSelf(*root);
}

bool TKArch::saveObjectToXMLFile(SerializationProtocol* object, const QString& path,
                                 const QString& rootName)
{
    if (!object)
        return false;
    const TKXMLDocument::Ptr doc = docWithRootElement(rootName);
    if (!doc)
        return false;
    object->saveSelf(*doc->rootElement());
    return saveXMLDoc(doc, path);
}

QString TKArch::saveObjectToXML(SerializationProtocol* object, const QString& rootName)
{
    if (!object)
        return QString();
    const TKXMLDocument::Ptr doc = docWithRootElement(rootName);
    if (!doc)
        return QString();
    object->saveSelf(*doc->rootElement());
    const QString text = doc->prettyXML();
    return text.isEmpty() ? QString() : text;
}
