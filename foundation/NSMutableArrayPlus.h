#pragma once
// Lists that do not own their elements (the delegate lists of the system) and moving an
// element inside a list.
//
//     TKWeakArray<TKSearchControllerDelegate> delegates =
//         NSMutableArrayPlus::mutableArrayUsingWeakReferences<TKSearchControllerDelegate>();
//     delegates.add(listener);
//     delegates.forEach([](TKSearchControllerDelegate* d) { d->searchChanged(); });
//     delegates.remove(listener);            // every entry equal to it
//
// A TKWeakArray holds plain pointers: adding an element does not extend its lifetime and
// removing it does not end it. A delegate leaves the lists it is in before it goes away.
// Not thread-safe: a list belongs to the thread of its owner (the main thread for all
// delegate lists).

#include <QList>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

template <typename T>
class TKWeakArray {
public:
    using value_type = T*;
    using const_iterator = typename std::vector<T*>::const_iterator;

    TKWeakArray() = default;
    explicit TKWeakArray(std::size_t capacity) { m_items.reserve(capacity); }

    std::size_t count() const { return m_items.size(); }
    std::size_t size() const { return m_items.size(); }
    bool isEmpty() const { return m_items.empty(); }

    // The element at index (nullptr when out of range).
    T* objectAtIndex(std::size_t index) const { return index < m_items.size() ? m_items[index] : nullptr; }
    T* operator[](std::size_t index) const { return objectAtIndex(index); }
    T* firstObject() const { return m_items.empty() ? nullptr : m_items.front(); }
    T* lastObject() const { return m_items.empty() ? nullptr : m_items.back(); }

    // Appends the element (also when it is already in the list; nullptr is ignored).
    void add(T* element)
    {
        if (element)
            m_items.push_back(element);
    }
    // Appends the element unless the list already holds it; true when it was added.
    bool addUnique(T* element)
    {
        if (!element || contains(element))
            return false;
        m_items.push_back(element);
        return true;
    }
    // Inserts at index (clamped to the end).
    void insert(T* element, std::size_t index)
    {
        if (!element)
            return;
        index = std::min(index, m_items.size());
        m_items.insert(m_items.begin() + std::ptrdiff_t(index), element);
    }

    bool contains(const T* element) const { return indexOf(element) >= 0; }
    // The first position of the element, or -1.
    std::ptrdiff_t indexOf(const T* element) const
    {
        auto it = std::find(m_items.begin(), m_items.end(), element);
        return it == m_items.end() ? -1 : std::ptrdiff_t(it - m_items.begin());
    }

    // Removes every entry equal to the element; the number removed.
    std::size_t remove(const T* element)
    {
        const std::size_t before = m_items.size();
        m_items.erase(std::remove(m_items.begin(), m_items.end(), element), m_items.end());
        return before - m_items.size();
    }
    void removeAt(std::size_t index)
    {
        if (index < m_items.size())
            m_items.erase(m_items.begin() + std::ptrdiff_t(index));
    }
    void clear() { m_items.clear(); }

    // A copy of the current entries.
    std::vector<T*> allObjects() const { return m_items; }

    // Calls fn for each entry of a snapshot taken now, skipping entries that an earlier call
    // removed from the list: a listener may add or remove listeners (itself included)
    // while it is being notified.
    template <typename Fn>
    void forEach(Fn&& fn) const
    {
        const std::vector<T*> snapshot = m_items;
        for (T* element : snapshot) {
            if (contains(element))
                fn(element);
        }
    }

    const_iterator begin() const { return m_items.begin(); }
    const_iterator end() const { return m_items.end(); }

    bool operator==(const TKWeakArray& other) const = default;

    // Direct access for the generic list operations below.
    std::vector<T*>& items() { return m_items; }
    const std::vector<T*>& items() const { return m_items; }

private:
    std::vector<T*> m_items;
};

namespace NSMutableArrayPlus {

template <typename T>
TKWeakArray<T> mutableArrayUsingWeakReferencesWithCapacity(std::size_t capacity)
{
    return TKWeakArray<T>(capacity);
}

template <typename T>
TKWeakArray<T> mutableArrayUsingWeakReferences()
{
    return mutableArrayUsingWeakReferencesWithCapacity<T>(0);
}

namespace detail {

template <typename Vector>
bool moveInVector(Vector& list, std::size_t from, std::size_t to)
{
    const std::size_t n = list.size();
    const std::size_t target = std::min(to, n);
    if (target == from)
        return true;
    if (from >= n)
        return false;
    const std::size_t insertAt = from < target ? target - 1 : target;
    auto element = std::move(list[from]);
    list.erase(list.begin() + std::ptrdiff_t(from));
    const std::size_t at = std::min(insertAt, std::size_t(list.size()));
    list.insert(list.begin() + std::ptrdiff_t(at), std::move(element));
    return true;
}

} // namespace detail

// Moves the element at `from` so that it lands before what stood at `to` (a drop position
// between rows, counted before the move); `to` past the end means the end. True when
// done or when nothing had to change; false when `from` is not in the list.
// In a, b, c, d: 0 -> 3 gives b, c, a, d; 0 -> 4 gives b, c, d, a; 3 -> 0 gives d, a, b, c.
template <typename T>
bool moveObjectFromIndex(std::vector<T>& list, std::size_t from, std::size_t to)
{
    return detail::moveInVector(list, from, to);
}

template <typename T>
bool moveObjectFromIndex(QList<T>& list, std::size_t from, std::size_t to)
{
    return detail::moveInVector(list, from, to);
}

template <typename T>
bool moveObjectFromIndex(TKWeakArray<T>& list, std::size_t from, std::size_t to)
{
    return detail::moveInVector(list.items(), from, to);
}

} // namespace NSMutableArrayPlus
