// The object type of the agent's JSON values: members keep their insertion
// order (replies depend on it) like nlohmann's ordered_map, with a hash index
// beside the vector so that a lookup does not walk every member. Without it a
// page's object of n members costs n*n/2 comparisons to parse.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvn {

// The vector base holds the members in order, and index_ maps key hashes to their positions.
// Between calls index_ is either empty, below kIndexFrom members, or has one entry per member. A
// change made through an inherited vector method such as push_back does not reach index_, so
// members must be added and removed through the methods below. IgnoredLess only fills the place of
// std::map's comparator, which nlohmann's json passes to its object type; keys are compared for
// equality.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct IndexedOrderedMap : std::vector<std::pair<const Key, T>, Allocator> {
    using key_type = Key;
    using mapped_type = T;
    using Container = std::vector<std::pair<const Key, T>, Allocator>;
    using iterator = typename Container::iterator;
    using const_iterator = typename Container::const_iterator;
    using size_type = typename Container::size_type;
    using value_type = typename Container::value_type;
    using key_compare = std::equal_to<>;

    IndexedOrderedMap() noexcept(noexcept(Container())) : Container{} {}
    explicit IndexedOrderedMap(const Allocator& alloc) : Container{alloc} {}
    template <class It>
    IndexedOrderedMap(It first, It last, const Allocator& alloc = Allocator()) : Container{first, last, alloc}
    {
        // Equal keys in the range are not merged here, unlike in emplace.
        Reindex();
    }
    IndexedOrderedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
        : Container{init, alloc}
    {
        Reindex();
    }

    template <class KeyType>
    std::pair<iterator, bool> emplace(KeyType&& key, T&& t)
    {
        // A key that is already present keeps its value and its place; t is then not moved from,
        // and false tells the caller so.
        if (auto pos = Locate(key); pos != npos)
            return {this->begin() + static_cast<std::ptrdiff_t>(pos), false};
        Container::emplace_back(std::forward<KeyType>(key), std::forward<T>(t));
        // Must follow the append, because Added reads the new member from the vector's end.
        Added();
        return {std::prev(this->end()), true};
    }

    template <class KeyType>
    T& operator[](KeyType&& key)
    {
        // A missing key is appended with an empty T. That T is built on each call, also when the
        // key exists and it is dropped again.
        return emplace(std::forward<KeyType>(key), T{}).first->second;
    }
    template <class KeyType>
    const T& operator[](KeyType&& key) const
    {
        // A const map cannot append, so a missing key throws out_of_range here.
        return at(std::forward<KeyType>(key));
    }

    template <class KeyType>
    T& at(KeyType&& key)
    {
        auto it = find(key);
        if (it == this->end())
            throw std::out_of_range("key not found");
        return it->second;
    }
    template <class KeyType>
    const T& at(KeyType&& key) const
    {
        auto it = find(key);
        if (it == this->end())
            throw std::out_of_range("key not found");
        return it->second;
    }

    // The condition keeps iterators out of this overload; otherwise erase(it) with a plain
    // iterator could be taken for a key lookup.
    template <class KeyType, std::enable_if_t<!std::is_convertible_v<KeyType, const_iterator>, int> = 0>
    size_type erase(KeyType&& key)
    {
        auto pos = Locate(key);
        if (pos == npos)
            return 0;
        auto it = this->begin() + static_cast<std::ptrdiff_t>(pos);
        erase(it, std::next(it));
        return 1;
    }

    iterator erase(iterator pos) { return erase(pos, std::next(pos)); }

    // Closes the gap by moving the later members forward, then cuts off the tail. With A B C D E
    // and B, C erased, affected is 2: D is rebuilt in B's place, E in C's, and the resize to 3
    // drops the last two slots.
    iterator erase(iterator first, iterator last)
    {
        if (first == last)
            return first;
        const auto affected = std::distance(first, last);
        const auto offset = std::distance(Container::begin(), first);
        // Keys are const: the members after the gap are rebuilt in place.
        for (auto it = first; std::next(it, affected) != Container::end(); ++it) {
            it->~value_type();
            // The const key is copied, and only the mapped value is really moved.
            new (&*it) value_type{std::move(*std::next(it, affected))};
        }
        Container::resize(this->size() - static_cast<size_type>(affected));
        // Every position after the gap has changed, so the whole index is built anew; one erase
        // thus costs time in proportion to the map's size.
        Reindex();
        return Container::begin() + offset;
    }

    template <class KeyType>
    size_type count(KeyType&& key) const
    {
        return Locate(key) == npos ? 0 : 1;
    }

    template <class KeyType>
    iterator find(KeyType&& key)
    {
        auto pos = Locate(key);
        return pos == npos ? this->end() : this->begin() + static_cast<std::ptrdiff_t>(pos);
    }
    template <class KeyType>
    const_iterator find(KeyType&& key) const
    {
        auto pos = Locate(key);
        return pos == npos ? this->end() : this->begin() + static_cast<std::ptrdiff_t>(pos);
    }

    // Only the mapped value can be moved out of the pair, as its key is const; emplace copies the
    // key.
    std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
    std::pair<iterator, bool> insert(const value_type& value)
    {
        if (auto pos = Locate(value.first); pos != npos)
            return {this->begin() + static_cast<std::ptrdiff_t>(pos), false};
        Container::push_back(value);
        Added();
        return {std::prev(this->end()), true};
    }
    template <typename InputIt,
              typename = std::enable_if_t<std::is_convertible_v<
                  typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
    void insert(InputIt first, InputIt last)
    {
        // Each element goes through the single insert, so the first of several equal keys wins.
        for (auto it = first; it != last; ++it)
            insert(*it);
    }

    void clear() noexcept
    {
        Container::clear();
        // Entries left behind would send Locate to positions past the end of the emptied vector.
        index_.clear();
    }

private:
    static constexpr size_t npos = static_cast<size_t>(-1);
    // Below this a scan is cheaper than hashing.
    static constexpr size_t kIndexFrom = 16;

    // Stored keys and looked-up keys, such as a C string, both pass through string_view, so equal
    // characters give equal hashes whatever the argument's type.
    template <class K>
    static size_t Hash(const K& key)
    {
        return std::hash<std::string_view>{}(std::string_view(key));
    }

    template <class K>
    size_t Locate(const K& key) const
    {
        const key_compare equal;
        // An empty index means a small map, not an empty one, so the members themselves are
        // scanned.
        if (index_.empty()) {
            for (size_t i = 0; i < this->size(); ++i)
                if (equal(this->data()[i].first, key))
                    return i;
            return npos;
        }
        // Different keys can share a hash, so each candidate's key is still compared before its
        // position is answered.
        auto [first, last] = index_.equal_range(Hash(key));
        for (auto it = first; it != last; ++it)
            if (equal(this->data()[it->second].first, key))
                return it->second;
        return npos;
    }

    // Keeps the index in step after one append. Up to 15 members nothing happens, the 16th makes
    // Reindex enter all 16, and from the 17th on one entry is added per call.
    void Added()
    {
        if (!index_.empty())
            index_.emplace(Hash(this->back().first), this->size() - 1);
        else if (this->size() >= kIndexFrom)
            Reindex();
    }

    // Starts from nothing, so it is right after any change of positions; a map that shrank below
    // kIndexFrom goes back to scanning.
    void Reindex()
    {
        index_.clear();
        if (this->size() < kIndexFrom)
            return;
        index_.reserve(this->size());
        for (size_t i = 0; i < this->size(); ++i)
            index_.emplace(Hash(this->data()[i].first), i);
    }

    // Hash of a key -> its position; several keys may share a hash.
    std::unordered_multimap<size_t, size_t> index_;
};

} // namespace orvn
