#pragma once

// A set of texts kept sorted in flat vectors. The fingerprint sets grow with
// the logbook and are walked whole on every save: a tree, or texts each on
// the heap of their own, scatter that walk over memory. Texts of 64
// characters (a SHA-256 in hex, nearly every fingerprint) are held inline in
// one vector, all others in a second one; walking merges the two. Lookups
// are binary searches, and most additions come in batches.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan {

class SortedStringSet {
public:
    static constexpr std::size_t inlineLength = 64;
    using Inline = std::array<char, inlineLength>;

    // Walks both vectors in the order of the texts; yields views into the set.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string_view*;
        using reference = std::string_view;

        const_iterator() = default;
        std::string_view operator*() const { return current_; }
        const std::string_view* operator->() const { return &current_; }
        const_iterator& operator++() {
            fromInline_ ? ++inlineIndex_ : ++otherIndex_;
            settle();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const {
            return inlineIndex_ == other.inlineIndex_ && otherIndex_ == other.otherIndex_;
        }

    private:
        friend class SortedStringSet;
        const_iterator(const SortedStringSet* set, std::size_t inlineIndex, std::size_t otherIndex)
            : set_(set), inlineIndex_(inlineIndex), otherIndex_(otherIndex) {
            settle();
        }
        void settle();

        const SortedStringSet* set_ = nullptr;
        std::size_t inlineIndex_ = 0;
        std::size_t otherIndex_ = 0;
        bool fromInline_ = false;
        std::string_view current_;
    };
    using iterator = const_iterator;
    using value_type = std::string_view;
    using size_type = std::size_t;

    SortedStringSet() = default;
    SortedStringSet(std::initializer_list<std::string_view> values) { insert(values.begin(), values.end()); }
    // Texts in any order, repeats allowed.
    explicit SortedStringSet(const std::vector<std::string>& values) { insert(values.begin(), values.end()); }

    const_iterator begin() const { return {this, 0, 0}; }
    const_iterator end() const { return {this, inline_.size(), other_.size()}; }
    std::size_t size() const { return inline_.size() + other_.size(); }
    bool empty() const { return inline_.empty() && other_.empty(); }
    void clear();

    bool contains(std::string_view value) const;
    // Adds one text (a move of the texts after it); true when it was new.
    bool insert(std::string_view value);
    // Adds many at once: one sort of the new texts and one merge. The range
    // must not be this set's own.
    template <typename Iterator> void insert(Iterator first, Iterator last) {
        const std::size_t inlineBefore = inline_.size();
        const std::size_t otherBefore = other_.size();
        for (; first != last; ++first)
            add(std::string_view(*first));
        settle(inlineBefore, otherBefore);
    }
    std::size_t erase(std::string_view value);

    // For a reader of a sorted list: appends when `value` sorts after the
    // texts of its kind so far, else adds it in its place.
    void append(std::string_view value);

    bool operator==(const SortedStringSet&) const = default;

private:
    // Adds to the end of its vector, unsorted.
    void add(std::string_view value);
    // Brings each vector's texts from the given index on into its sorted rest.
    void settle(std::size_t inlineFrom, std::size_t otherFrom);

    std::vector<Inline> inline_;
    std::vector<std::string> other_;
};

} // namespace tolvan
