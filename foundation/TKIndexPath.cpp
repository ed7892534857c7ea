/*
 * Paths behave as values: adding or removing an index builds a new path from a copied vector and
 * leaves the original unchanged.
 */
#include "TKIndexPath.h"

#include <QStringList>

TKIndexPath TKIndexPath::indexPathByAddingIndex(Index index) const
{
    std::vector<Index> indexes = m_indexes;
    indexes.push_back(index);
    return TKIndexPath(std::move(indexes));
}

TKIndexPath TKIndexPath::indexPathByRemovingLastIndex() const
{
    // An empty vector has no end() - 1 to form.
    if (m_indexes.empty())
        return *this;
    return TKIndexPath(std::vector<Index>(m_indexes.begin(), m_indexes.end() - 1));
}

int TKIndexPath::compare(const TKIndexPath& other) const
{
    // Lexicographic: {0,1} against {0,1,2} gives -1, {1} against {0,5} gives 1.
    const auto order = *this <=> other;
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

QString TKIndexPath::toString() const
{
    QStringList parts;
    parts.reserve(qsizetype(m_indexes.size()));
    for (Index i : m_indexes)
        parts << QString::number(i);
    return parts.join(QLatin1Char('.'));
}

size_t qHash(const TKIndexPath& path, size_t seed) noexcept
{
    return qHashRange(path.begin(), path.end(), seed);
}
