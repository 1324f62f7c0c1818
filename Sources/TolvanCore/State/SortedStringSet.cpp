#include "State/SortedStringSet.hpp"

#include <algorithm>
#include <cstring>

namespace tolvan {
namespace {

using Inline = SortedStringSet::Inline;

std::string_view view(const Inline& text) { return {text.data(), text.size()}; }
std::string_view view(const std::string& text) { return text; }

// The order of std::string (bytes as unsigned), for both kinds.
struct Less {
    template <typename A, typename B> bool operator()(const A& a, const B& b) const { return view(a) < view(b); }
    bool operator()(const Inline& a, std::string_view b) const { return view(a) < b; }
    bool operator()(const std::string& a, std::string_view b) const { return a < b; }
};

Inline inlineOf(std::string_view text) {
    Inline result;
    std::memcpy(result.data(), text.data(), result.size());
    return result;
}

template <typename T> bool holds(const std::vector<T>& values, std::string_view value) {
    const auto found = std::lower_bound(values.begin(), values.end(), value, Less{});
    return found != values.end() && view(*found) == value;
}

template <typename T> std::size_t eraseFrom(std::vector<T>& values, std::string_view value) {
    const auto found = std::lower_bound(values.begin(), values.end(), value, Less{});
    if (found == values.end() || view(*found) != value)
        return 0;
    values.erase(found);
    return 1;
}

template <typename T> bool insertInto(std::vector<T>& values, T value) {
    const auto place = std::lower_bound(values.begin(), values.end(), value, Less{});
    if (place != values.end() && view(*place) == view(value))
        return false;
    values.insert(place, std::move(value));
    return true;
}

// Sorts the texts from `from` on and merges them into the sorted ones before.
template <typename T> void settleVector(std::vector<T>& values, std::size_t from) {
    const auto equal = [](const T& a, const T& b) { return view(a) == view(b); };
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(from);
    if (!std::is_sorted(middle, values.end(), Less{}))
        std::sort(middle, values.end(), Less{});
    values.erase(std::unique(middle, values.end(), equal), values.end());
    if (from == 0 || from == values.size() || Less{}(values[from - 1], values[from]))
        return;
    // Each new text finds its place by a search; the old ones are then moved
    // in runs, never compared, so a small batch costs little in a large set.
    std::vector<T> added;
    std::vector<std::size_t> places;
    const auto oldEnd = values.begin() + static_cast<std::ptrdiff_t>(from);
    for (auto next = oldEnd; next != values.end(); ++next) {
        const auto place = std::lower_bound(values.begin(), oldEnd, *next, Less{});
        if (place != oldEnd && view(*place) == view(*next))
            continue;
        places.push_back(static_cast<std::size_t>(place - values.begin()));
        added.push_back(std::move(*next));
    }
    values.resize(from + added.size());
    auto write = values.end();
    std::size_t read = from;
    for (std::size_t j = added.size(); j-- > 0;) {
        const auto runStart = values.begin() + static_cast<std::ptrdiff_t>(places[j]);
        write = std::move_backward(runStart, values.begin() + static_cast<std::ptrdiff_t>(read), write);
        read = places[j];
        *--write = std::move(added[j]);
    }
}

} // namespace

void SortedStringSet::const_iterator::settle() {
    const bool inlineLeft = inlineIndex_ < set_->inline_.size();
    const bool otherLeft = otherIndex_ < set_->other_.size();
    if (inlineLeft && otherLeft)
        fromInline_ = view(set_->inline_[inlineIndex_]) < set_->other_[otherIndex_];
    else
        fromInline_ = inlineLeft;
    if (inlineLeft || otherLeft)
        current_ = fromInline_ ? view(set_->inline_[inlineIndex_]) : view(set_->other_[otherIndex_]);
    else
        current_ = {};
}

void SortedStringSet::clear() {
    inline_.clear();
    other_.clear();
}

bool SortedStringSet::contains(std::string_view value) const {
    return value.size() == inlineLength ? holds(inline_, value) : holds(other_, value);
}

bool SortedStringSet::insert(std::string_view value) {
    return value.size() == inlineLength ? insertInto(inline_, inlineOf(value))
                                        : insertInto(other_, std::string(value));
}

std::size_t SortedStringSet::erase(std::string_view value) {
    return value.size() == inlineLength ? eraseFrom(inline_, value) : eraseFrom(other_, value);
}

void SortedStringSet::append(std::string_view value) {
    if (value.size() == inlineLength) {
        if (inline_.empty() || view(inline_.back()) < value)
            inline_.push_back(inlineOf(value));
        else
            insertInto(inline_, inlineOf(value));
    } else if (other_.empty() || other_.back() < value) {
        other_.emplace_back(value);
    } else {
        insertInto(other_, std::string(value));
    }
}

void SortedStringSet::add(std::string_view value) {
    if (value.size() == inlineLength)
        inline_.push_back(inlineOf(value));
    else
        other_.emplace_back(value);
}

void SortedStringSet::settle(std::size_t inlineFrom, std::size_t otherFrom) {
    settleVector(inline_, inlineFrom);
    settleVector(other_, otherFrom);
}

} // namespace tolvan
