#pragma once

// Inside the ADIF code: telling a common field name by its bytes, and the
// order of names.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "Contact/ADIFCommonNames.hpp"
#include "Platform/ByteScan.hpp"

namespace tolvan::adif {

using bytes::foldASCII;
using bytes::isASCIIByte;
using bytes::load;
using detail::commonADIFNames;

inline constexpr std::size_t commonCount = std::size(commonADIFNames);

// Most names arrive upper-case ASCII already and are kept without a copy.
inline bool needsUppercasing(std::string_view name) noexcept {
    for (char c : name) {
        if ((c >= 'a' && c <= 'z') || !isASCIIByte(c)) {
            return true;
        }
    }
    return false;
}

// Byte order; names are short and usually differ in their first bytes, where
// a plain loop beats a call to memcmp.
constexpr int compareNames(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// A record refers to a common name by its index in name order, so two common
// names compare as their indexes do.
constexpr bool commonNamesAscend() {
    for (std::size_t i = 1; i < commonCount; ++i) {
        if (compareNames(commonADIFNames[i - 1], commonADIFNames[i]) >= 0) {
            return false;
        }
    }
    return true;
}
static_assert(commonNamesAscend());

inline constexpr std::size_t commonSlots = 512;
static_assert(commonSlots >= 2 * commonCount);

// The bytes nameHash reads; for names of up to 16 bytes they are all of them.
struct NameWords {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
};

constexpr NameWords nameWords(std::string_view name) noexcept {
    const std::size_t n = name.size();
    NameWords words;
    if (n >= 8) {
        words.head = load(name.data(), 8);
        words.tail = load(name.data() + n - 8, 8);
    } else if (n >= 4) {
        words.head = load(name.data(), 4);
        words.tail = load(name.data() + n - 4, 4);
    } else if (n > 0) {
        words.head = static_cast<unsigned char>(name[0]) |
                     (std::uint64_t{static_cast<unsigned char>(name[n / 2])} << 8) |
                     (std::uint64_t{static_cast<unsigned char>(name[n - 1])} << 16);
    }
    return words;
}

inline constexpr std::uint64_t nameHash(std::size_t length, NameWords words) noexcept {
    std::uint64_t h = (words.head ^ (length * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    h ^= words.tail * 0x94D049BB133111EBull;
    return h ^ (h >> 29);
}

struct CommonSlot {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::uint32_t length = 0;
    std::uint32_t index = 0; // + 1; 0: empty
};

struct CommonTable {
    std::array<CommonSlot, commonSlots> slots{};
};

constexpr CommonTable makeCommonTable() {
    CommonTable table;
    for (std::size_t i = 0; i < commonCount; ++i) {
        const std::string_view name = commonADIFNames[i];
        const NameWords words = nameWords(name);
        std::size_t slot = nameHash(name.size(), words) & (commonSlots - 1);
        while (table.slots[slot].index != 0) {
            slot = (slot + 1) & (commonSlots - 1);
        }
        table.slots[slot] = {words.head, words.tail, static_cast<std::uint32_t>(name.size()),
                             static_cast<std::uint32_t>(i + 1)};
    }
    return table;
}

inline constexpr CommonTable commonTable = makeCommonTable();
inline constexpr std::size_t longestCommonName = [] {
    std::size_t longest = 0;
    for (std::string_view name : commonADIFNames) {
        longest = std::max(longest, name.size());
    }
    return longest;
}();

inline constexpr std::array<CommonSlot, commonCount> commonSlotsByIndex = [] {
    std::array<CommonSlot, commonCount> byIndex{};
    for (const CommonSlot& slot : commonTable.slots) {
        if (slot.index != 0) {
            byIndex[slot.index - 1] = slot;
        }
    }
    return byIndex;
}();

// True when `name` is the common name of this index.
inline bool isCommonName(std::size_t index, std::string_view name) noexcept {
    const CommonSlot& slot = commonSlotsByIndex[index];
    if (slot.length != name.size()) {
        return false;
    }
    const NameWords words = nameWords(name);
    return slot.head == words.head && slot.tail == words.tail &&
           (name.size() <= 16 ||
            std::memcmp(commonADIFNames[index].data() + 8, name.data() + 8, name.size() - 16) == 0);
}

// The index of a common name, or -1.
inline int commonIndex(std::string_view name) noexcept {
    const std::size_t n = name.size();
    if (n == 0 || n > longestCommonName) {
        return -1;
    }
    const NameWords words = nameWords(name);
    std::size_t slot = nameHash(n, words) & (commonSlots - 1);
    while (true) {
        const CommonSlot& candidate = commonTable.slots[slot];
        if (candidate.index == 0) {
            return -1;
        }
        if (candidate.head == words.head && candidate.tail == words.tail && candidate.length == n &&
            (n <= 16 || std::memcmp(commonADIFNames[candidate.index - 1].data() + 8, name.data() + 8, n - 16) == 0)) {
            return static_cast<int>(candidate.index - 1);
        }
        slot = (slot + 1) & (commonSlots - 1);
    }
}


} // namespace tolvan::adif
