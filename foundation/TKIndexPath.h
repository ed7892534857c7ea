#pragma once
// An index path: a list of child positions from an item down to one of its descendants
// (the library tree counts visible children only). The empty path is the item itself.
// Ordered position by position, a path before its own extensions.

#include <QHashFunctions>
#include <QMetaType>
#include <QString>

#include <compare>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
#include <vector>

class TKIndexPath {
public:
    using Index = int;
    // The index of something that is not there (a hidden child, a position past the end).
    static constexpr Index NotFound = std::numeric_limits<Index>::max();

    TKIndexPath() = default;
    explicit TKIndexPath(Index index) : m_indexes{index} {}
    TKIndexPath(std::initializer_list<Index> indexes) : m_indexes(indexes) {}
    explicit TKIndexPath(std::vector<Index> indexes) : m_indexes(std::move(indexes)) {}

    static TKIndexPath indexPathWithIndex(Index index) { return TKIndexPath(index); }

    std::size_t length() const { return m_indexes.size(); }
    bool isEmpty() const { return m_indexes.empty(); }
    // The index at position, or NotFound past the end.
    Index indexAtPosition(std::size_t position) const
    {
        return position < m_indexes.size() ? m_indexes[position] : NotFound;
    }

    TKIndexPath indexPathByAddingIndex(Index index) const;
    // The path without its last index; the empty path stays empty.
    TKIndexPath indexPathByRemovingLastIndex() const;

    // -1, 0 or 1: position by position, then the shorter path first.
    int compare(const TKIndexPath& other) const;
    std::strong_ordering operator<=>(const TKIndexPath& other) const { return m_indexes <=> other.m_indexes; }
    bool operator==(const TKIndexPath& other) const = default;

    const std::vector<Index>& indexes() const { return m_indexes; }
    std::vector<Index>::const_iterator begin() const { return m_indexes.begin(); }
    std::vector<Index>::const_iterator end() const { return m_indexes.end(); }

    // "0.1.2" (the empty path gives ""), for logs.
    QString toString() const;

private:
    std::vector<Index> m_indexes;
};

size_t qHash(const TKIndexPath& path, size_t seed = 0) noexcept;

// Usable in QVariant and in Qt Test data tables (do not declare it again).
Q_DECLARE_METATYPE(TKIndexPath)

template <>
struct std::hash<TKIndexPath> {
    std::size_t operator()(const TKIndexPath& path) const noexcept { return qHash(path); }
};
