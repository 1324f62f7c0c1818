#pragma once

// A set of texts kept as one sorted vector: the fingerprint sets grow with
// the logbook and are walked whole on every save, which a tree of scattered
// nodes makes slow; lookups stay logarithmic and most additions come in
// batches.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan {

class SortedStringSet {
public:
    using value_type = std::string;
    using const_iterator = std::vector<std::string>::const_iterator;
    using iterator = const_iterator;
    using size_type = std::size_t;

    SortedStringSet() = default;
    SortedStringSet(std::initializer_list<std::string> values) { insert(values.begin(), values.end()); }
    // Texts in any order, repeats allowed.
    explicit SortedStringSet(std::vector<std::string> values);

    const_iterator begin() const { return values_.begin(); }
    const_iterator end() const { return values_.end(); }
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    void clear() { values_.clear(); }
    void reserve(std::size_t count) { values_.reserve(count); }

    bool contains(std::string_view value) const;
    // Adds one text (a move of the texts after it); true when it was new.
    bool insert(std::string value);
    // Adds many at once: one sort of the new texts and one merge.
    template <typename Iterator> void insert(Iterator first, Iterator last) {
        const std::size_t before = values_.size();
        values_.insert(values_.end(), first, last);
        settle(before);
    }
    void insert(std::vector<std::string>&& values);
    std::size_t erase(std::string_view value);

    // For a reader of a sorted list: appends when `value` sorts after the
    // last text, else adds it in its place.
    void append(std::string value);

    bool operator==(const SortedStringSet&) const = default;

private:
    // Brings the texts from `from` on, in any order, into the sorted rest.
    void settle(std::size_t from);

    std::vector<std::string> values_;
};

} // namespace tolvan
