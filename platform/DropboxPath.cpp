/*
 * Normalises a path text once, when the object is made, and judges it component by component.
 * parent() and childPath() build their results through the same constructor, so a derived path is
 * normalised and checked afresh.
 */
#include "DropboxPath.h"

DropboxPath::DropboxPath(const QString& text)
{
    QString t = text;
    if (!t.startsWith(QLatin1Char('/')))
        t.prepend(QLatin1Char('/'));
    while (t.size() > 1 && t.endsWith(QLatin1Char('/')))
        t.chop(1);
    m_text = t;
    m_valid = true;
    if (t == QLatin1String("/"))
        return;
    // A doubled slash shows up as an empty part: "/a//b" splits into "a", "" and "b", so the path
    // is invalid, though m_text keeps the text.
    const QStringList parts = t.mid(1).split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (!isUsableName(part)) {
            m_valid = false;
            break;
        }
    }
}

bool DropboxPath::isUsableName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    return !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

QString DropboxPath::name() const
{
    if (m_text.size() <= 1)
        return QString(QLatin1String(""));
    return m_text.mid(m_text.lastIndexOf(QLatin1Char('/')) + 1);
}

QStringList DropboxPath::components() const
{
    if (m_text.size() <= 1)
        return {};
    return m_text.mid(1).split(QLatin1Char('/'));
}

DropboxPath DropboxPath::parent() const
{
    // Covers "/" as well as the empty text of a default-made path.
    if (m_text.size() <= 1)
        return root();
    const int slash = m_text.lastIndexOf(QLatin1Char('/'));
    return DropboxPath(slash <= 0 ? QStringLiteral("/") : m_text.left(slash));
}

DropboxPath DropboxPath::childPath(const QString& name) const
{
    if (isRoot())
        return DropboxPath(QLatin1Char('/') + name);
    return DropboxPath(m_text + QLatin1Char('/') + name);
}
