#pragma once

// A set of texts kept sorted in flat vectors. The fingerprint sets grow with
// the logbook and are walked whole on every save: a tree, or texts each on
// the heap of their own, scatter that walk over memory. Texts of 64
// lower-case hex digits (a SHA-256, nearly every fingerprint) are held as
// their 32 bytes in one vector, all others as texts in a second one; walking
// merges the two. Bytes sort as their hex digits do, so both vectors keep the
// order of the texts. Lookups are binary searches, and most additions come in
// batches.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Sha256.hpp"

namespace tolvan {

class SortedStringSet {
public:
    // The length of the texts that may be held as digests.
    static constexpr std::size_t inlineLength = 64;
    using Digest = Sha256Digest;

    // Walks both vectors in the order of the texts. A digest's text is
    // spelled out in the iterator: a view it yields lasts while the iterator
    // stays where it is.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string_view*;
        using reference = std::string_view;

        const_iterator() = default;
        const_iterator(const const_iterator& other) { *this = other; }
        const_iterator& operator=(const const_iterator& other);
        std::string_view operator*() const { return current_; }
        const std::string_view* operator->() const { return &current_; }
        const_iterator& operator++() {
            fromDigest_ ? ++digestIndex_ : ++otherIndex_;
            settle();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const {
            return digestIndex_ == other.digestIndex_ && otherIndex_ == other.otherIndex_;
        }

    private:
        friend class SortedStringSet;
        const_iterator(const SortedStringSet* set, std::size_t digestIndex, std::size_t otherIndex)
            : set_(set), digestIndex_(digestIndex), otherIndex_(otherIndex) {
            settle();
        }
        void settle();

        const SortedStringSet* set_ = nullptr;
        std::size_t digestIndex_ = 0;
        std::size_t otherIndex_ = 0;
        bool fromDigest_ = false;
        std::string_view current_;
        std::array<char, inlineLength> hex_{};
    };
    using iterator = const_iterator;
    using value_type = std::string_view;
    using size_type = std::size_t;

    SortedStringSet() = default;
    SortedStringSet(std::initializer_list<std::string_view> values) { insert(values.begin(), values.end()); }
    // Texts in any order, repeats allowed.
    explicit SortedStringSet(const std::vector<std::string>& values) { insert(values.begin(), values.end()); }

    const_iterator begin() const { return {this, 0, 0}; }
    const_iterator end() const { return {this, digests_.size(), other_.size()}; }
    std::size_t size() const { return digests_.size() + other_.size(); }
    bool empty() const { return digests_.empty() && other_.empty(); }
    void clear();

    bool contains(std::string_view value) const;
    // Adds one text (a move of the texts after it); true when it was new.
    bool insert(std::string_view value);
    // Adds many at once: one sort of the new texts and one merge. The range
    // must not be this set's own.
    template <typename Iterator> void insert(Iterator first, Iterator last) {
        const std::size_t digestsBefore = digests_.size();
        const std::size_t otherBefore = other_.size();
        for (; first != last; ++first)
            add(std::string_view(*first));
        settle(digestsBefore, otherBefore);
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
    void settle(std::size_t digestsFrom, std::size_t otherFrom);

    std::vector<Digest> digests_;
    std::vector<std::string> other_;
};

} // namespace tolvan
