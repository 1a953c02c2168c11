// A map held as one vector in the order of its keys. A sync reads hundreds of thousands of
// entries per side and per state at every run, walks them once side by side and drops them:
// built in one sort (or read already in order), looked up without hashing, merged in one pass
// and freed in one go, where a hash map pays an allocation, a hash and a free per entry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trovalen::sync {

template <class Value>
class SortedMap {
public:
    using value_type = std::pair<std::string, Value>;
    using Entries = std::vector<value_type>;
    using iterator = typename Entries::iterator;
    using const_iterator = typename Entries::const_iterator;

    SortedMap() = default;
    SortedMap(std::initializer_list<value_type> entries)
        : SortedMap(from_entries(Entries(entries))) {}

    // Entries in any order. Of entries with equal keys the one that came first is kept when
    // keep is first_seen, the one that came last when it is last_seen; the others go to
    // dropped when given, in key order.
    enum class Keep { first_seen, last_seen };
    static SortedMap from_entries(Entries entries, Keep keep = Keep::first_seen,
                                  Entries* dropped = nullptr) {
        if (!std::is_sorted(entries.begin(), entries.end(), less)) {
            sort_stable(entries);
        }
        // Duplicates squeezed out in place: the entries are never held twice.
        auto kept = entries.begin();
        for (auto at = entries.begin(); at != entries.end(); ++at) {
            if (kept == entries.begin() || std::prev(kept)->first != at->first) {
                if (kept != at) {
                    *kept = std::move(*at);
                }
                ++kept;
                continue;
            }
            if (keep == Keep::last_seen) {
                std::swap(*std::prev(kept), *at);
            }
            if (dropped != nullptr) {
                dropped->push_back(std::move(*at));
            }
        }
        entries.erase(kept, entries.end());
        SortedMap map;
        map._entries = std::move(entries);
        return map;
    }

    std::size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    void reserve(std::size_t count) { _entries.reserve(count); }

    const_iterator begin() const { return _entries.begin(); }
    const_iterator end() const { return _entries.end(); }
    iterator begin() { return _entries.begin(); }
    iterator end() { return _entries.end(); }

    const_iterator find(std::string_view key) const {
        auto at = lower_bound(key);
        return at != _entries.end() && at->first == key ? at : _entries.end();
    }
    std::size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
    const Value& at(std::string_view key) const {
        auto found = find(key);
        if (found == end()) {
            throw std::out_of_range("no such key");
        }
        return found->second;
    }

    // Inserting in key order appends; anywhere else it moves the entries after it, which suits
    // the small maps that are built a key at a time.
    Value& operator[](const std::string& key) {
        auto at = lower_bound(key);
        if (at == _entries.end() || at->first != key) {
            at = _entries.insert(at, value_type(key, Value()));
        }
        return at->second;
    }

    // As a map's emplace: an existing entry of that key is left as it is.
    std::pair<iterator, bool> emplace(std::string key, Value value) {
        auto at = lower_bound(key);
        if (at != _entries.end() && at->first == key) {
            return {at, false};
        }
        return {_entries.insert(at, value_type(std::move(key), std::move(value))), true};
    }

    // Adds an entry whose key sorts after every key held; false (and nothing added) otherwise.
    bool append(std::string key, Value value) {
        if (!_entries.empty() && !(_entries.back().first < key)) {
            return false;
        }
        _entries.emplace_back(std::move(key), std::move(value));
        return true;
    }

    bool operator==(const SortedMap&) const = default;

private:
    static bool less(const value_type& x, const value_type& y) { return x.first < y.first; }

    // A stable sort that moves each entry once: the order is found on small indices (equal
    // keys kept in the order they came), then the entries are put in place along its cycles.
    static void sort_stable(Entries& entries) {
        if (entries.size() > std::numeric_limits<std::uint32_t>::max()) {
            std::stable_sort(entries.begin(), entries.end(), less);
            return;
        }
        std::vector<std::uint32_t> order(entries.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
            const int compared = entries[x].first.compare(entries[y].first);
            return compared < 0 || (compared == 0 && x < y);
        });
        // order[k] names the entry that belongs at k; an index that names itself is in place.
        for (std::uint32_t start = 0; start < order.size(); ++start) {
            if (order[start] == start) {
                continue;
            }
            value_type held = std::move(entries[start]);
            std::uint32_t at = start;
            while (order[at] != start) {
                const std::uint32_t from = order[at];
                entries[at] = std::move(entries[from]);
                order[at] = at;
                at = from;
            }
            entries[at] = std::move(held);
            order[at] = at;
        }
    }

    const_iterator lower_bound(std::string_view key) const {
        return std::lower_bound(
            _entries.begin(), _entries.end(), key,
            [](const value_type& entry, std::string_view k) { return entry.first < k; });
    }
    iterator lower_bound(std::string_view key) {
        return std::lower_bound(
            _entries.begin(), _entries.end(), key,
            [](const value_type& entry, std::string_view k) { return entry.first < k; });
    }

    Entries _entries;
};

}  // namespace trovalen::sync
