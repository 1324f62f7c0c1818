#include "State/SortedStringSet.hpp"

namespace tolvan {

SortedStringSet::SortedStringSet(std::vector<std::string> values) : values_(std::move(values)) {
    settle(0);
}

bool SortedStringSet::contains(std::string_view value) const {
    const auto found = std::lower_bound(values_.begin(), values_.end(), value,
                                        [](const std::string& a, std::string_view b) { return a < b; });
    return found != values_.end() && *found == value;
}

bool SortedStringSet::insert(std::string value) {
    const auto place = std::lower_bound(values_.begin(), values_.end(), value);
    if (place != values_.end() && *place == value)
        return false;
    values_.insert(place, std::move(value));
    return true;
}

void SortedStringSet::insert(std::vector<std::string>&& values) {
    const std::size_t before = values_.size();
    values_.insert(values_.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
    values.clear();
    settle(before);
}

std::size_t SortedStringSet::erase(std::string_view value) {
    const auto found = std::lower_bound(values_.begin(), values_.end(), value,
                                        [](const std::string& a, std::string_view b) { return a < b; });
    if (found == values_.end() || *found != value)
        return 0;
    values_.erase(found);
    return 1;
}

void SortedStringSet::append(std::string value) {
    if (values_.empty() || values_.back() < value)
        values_.push_back(std::move(value));
    else
        insert(std::move(value));
}

void SortedStringSet::settle(std::size_t from) {
    const auto middle = values_.begin() + static_cast<std::ptrdiff_t>(from);
    if (!std::is_sorted(middle, values_.end()))
        std::sort(middle, values_.end());
    values_.erase(std::unique(middle, values_.end()), values_.end());
    if (from == 0 || from == values_.size() || values_[from - 1] < values_[from])
        return;
    // Each new text finds its place by a search; the old ones are then only
    // moved, never compared, so a small batch costs little in a large set.
    std::vector<std::string> added;
    std::vector<std::size_t> places;
    const auto oldEnd = values_.begin() + static_cast<std::ptrdiff_t>(from);
    for (auto next = oldEnd; next != values_.end(); ++next) {
        const auto place = std::lower_bound(values_.begin(), oldEnd, *next);
        if (place != oldEnd && *place == *next)
            continue;
        places.push_back(static_cast<std::size_t>(place - values_.begin()));
        added.push_back(std::move(*next));
    }
    values_.resize(from + added.size());
    std::size_t write = values_.size();
    std::size_t read = from;
    for (std::size_t j = added.size(); j-- > 0;) {
        while (read > places[j])
            values_[--write] = std::move(values_[--read]);
        values_[--write] = std::move(added[j]);
    }
}

} // namespace tolvan
