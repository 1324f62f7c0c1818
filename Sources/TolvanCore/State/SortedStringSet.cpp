#include "State/SortedStringSet.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "Platform/Sha256.hpp"

namespace tolvan {
namespace {

using Digest = SortedStringSet::Digest;

// True when the text is 64 lower-case hex digits; `digest` then holds them.
bool digestOf(std::string_view text, Digest& digest) noexcept {
    const std::optional<Sha256Digest> parsed = digestOfHex(text);
    if (parsed)
        digest = *parsed;
    return parsed.has_value();
}

static_assert(sizeof(Digest) % sizeof(std::uint64_t) == 0);

std::uint64_t bigEndianWord(const unsigned char* bytes) noexcept {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::little)
        word = __builtin_bswap64(word);
    return word;
}

// Digests by their bytes (the order of their texts), texts as std::string.
struct Less {
    // A word at a time, most significant byte first: memcmp's order without
    // a call per comparison, which a sort of a whole logbook makes millions of.
    bool operator()(const Digest& a, const Digest& b) const noexcept {
        for (std::size_t at = 0; at < a.size(); at += sizeof(std::uint64_t)) {
            const std::uint64_t x = bigEndianWord(a.data() + at);
            const std::uint64_t y = bigEndianWord(b.data() + at);
            if (x != y)
                return x < y;
        }
        return false;
    }
    bool operator()(const std::string& a, const std::string& b) const { return a < b; }
    bool operator()(const std::string& a, std::string_view b) const { return a < b; }
};

template <typename T> bool holds(const std::vector<T>& values, const auto& value) {
    const auto found = std::lower_bound(values.begin(), values.end(), value, Less{});
    return found != values.end() && *found == value;
}

template <typename T> std::size_t eraseFrom(std::vector<T>& values, const auto& value) {
    const auto found = std::lower_bound(values.begin(), values.end(), value, Less{});
    if (found == values.end() || *found != value)
        return 0;
    values.erase(found);
    return 1;
}

template <typename T> bool insertInto(std::vector<T>& values, T value) {
    const auto place = std::lower_bound(values.begin(), values.end(), value, Less{});
    if (place != values.end() && *place == value)
        return false;
    values.insert(place, std::move(value));
    return true;
}

template <typename T> void appendTo(std::vector<T>& values, T value) {
    if (values.empty() || Less{}(values.back(), value))
        values.push_back(std::move(value));
    else
        insertInto(values, std::move(value));
}

// Sorts the texts from `from` on and merges them into the sorted ones before.
template <typename T> void settleVector(std::vector<T>& values, std::size_t from) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(from);
    if (!std::is_sorted(middle, values.end(), Less{}))
        std::sort(middle, values.end(), Less{});
    values.erase(std::unique(middle, values.end()), values.end());
    if (from == 0 || from == values.size() || Less{}(values[from - 1], values[from]))
        return;
    // Each new text finds its place by a search; the old ones are then moved
    // in runs, never compared, so a small batch costs little in a large set.
    // A batch about as large as the set walks both in step instead: one
    // pass in order over memory, not a search through all of it per text.
    std::vector<T> added;
    std::vector<std::size_t> places;
    const auto oldEnd = values.begin() + static_cast<std::ptrdiff_t>(from);
    const std::size_t batch = values.size() - from;
    const bool walk = batch * 16 >= from;
    auto place = values.begin();
    for (auto next = oldEnd; next != values.end(); ++next) {
        if (walk)
            place = std::find_if(place, oldEnd, [&](const T& old) { return !Less{}(old, *next); });
        else
            place = std::lower_bound(values.begin(), oldEnd, *next, Less{});
        if (place != oldEnd && *place == *next)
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

SortedStringSet::const_iterator& SortedStringSet::const_iterator::operator=(const const_iterator& other) {
    set_ = other.set_;
    digestIndex_ = other.digestIndex_;
    otherIndex_ = other.otherIndex_;
    fromDigest_ = other.fromDigest_;
    hex_ = other.hex_;
    current_ = fromDigest_ ? std::string_view(hex_.data(), hex_.size()) : other.current_;
    return *this;
}

void SortedStringSet::const_iterator::settle() {
    const bool digestLeft = digestIndex_ < set_->digests_.size();
    const bool otherLeft = otherIndex_ < set_->other_.size();
    if (digestLeft)
        writeHex(set_->digests_[digestIndex_], hex_.data());
    const std::string_view hex(hex_.data(), hex_.size());
    if (digestLeft && otherLeft)
        fromDigest_ = hex < set_->other_[otherIndex_];
    else
        fromDigest_ = digestLeft;
    if (digestLeft || otherLeft)
        current_ = fromDigest_ ? hex : std::string_view(set_->other_[otherIndex_]);
    else
        current_ = {};
}

void SortedStringSet::clear() {
    digests_.clear();
    other_.clear();
}

bool SortedStringSet::contains(std::string_view value) const {
    Digest digest;
    return digestOf(value, digest) ? holds(digests_, digest) : holds(other_, value);
}

bool SortedStringSet::insert(std::string_view value) {
    Digest digest;
    return digestOf(value, digest) ? insertInto(digests_, digest) : insertInto(other_, std::string(value));
}

std::size_t SortedStringSet::erase(std::string_view value) {
    Digest digest;
    return digestOf(value, digest) ? eraseFrom(digests_, digest) : eraseFrom(other_, value);
}

void SortedStringSet::append(std::string_view value) {
    Digest digest;
    if (digestOf(value, digest))
        appendTo(digests_, digest);
    else
        appendTo(other_, std::string(value));
}

void SortedStringSet::add(std::string_view value) {
    Digest digest;
    if (digestOf(value, digest))
        digests_.push_back(digest);
    else
        other_.emplace_back(value);
}

void SortedStringSet::settle(std::size_t digestsFrom, std::size_t otherFrom) {
    settleVector(digests_, digestsFrom);
    settleVector(other_, otherFrom);
}

} // namespace tolvan
