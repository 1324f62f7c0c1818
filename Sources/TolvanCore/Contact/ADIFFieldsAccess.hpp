#pragma once

// Inside the ADIF code: what the reader and the name lists share with the
// record's layout.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "Contact/ADIFFields.hpp"
#include "Contact/ADIFNameTable.hpp"

namespace tolvan {

namespace adif {

inline constexpr std::size_t maximumBytes = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] inline void throwTooLarge() {
    throw std::length_error("ADIF record larger than 4 GiB");
}

// Copies a short text inline; values are mostly a few bytes.
[[gnu::always_inline]] inline void copyBytes(char* to, std::string_view from) noexcept {
    const std::size_t n = from.size();
    const char* p = from.data();
    if (n >= 16) {
        std::memcpy(to, p, n);
    } else if (n >= 8) {
        std::uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
        std::memcpy(to, &a, 8);
        std::memcpy(to + n - 8, &b, 8);
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        std::memcpy(to, &a, 4);
        std::memcpy(to + n - 4, &b, 4);
    } else if (n > 0) {
        to[0] = p[0];
        to[n / 2] = p[n / 2];
        to[n - 1] = p[n - 1];
    }
}

} // namespace adif

namespace detail {

using adif::commonIndex;
using adif::copyBytes;
using adif::maximumBytes;
using adif::throwTooLarge;

// What the reader and the name lists share with the record's layout.
struct ADIFFieldsAccess {
    using Entry = ADIFFields::Entry;
    using SmallEntry = ADIFFields::SmallEntry;
    using Header = ADIFFields::Header;
    static constexpr std::uint32_t commonName = ADIFFields::commonName;

    // A record whose bytes fit 16-bit ends, and whose stored names 15-bit
    // lengths, takes 4-byte entries.
    static bool fitsSmall(std::size_t total, std::size_t longestStoredName) noexcept {
        return total <= 0xFFFF && longestStoredName < ADIFFields::smallCommonName;
    }

    // Writes entry `i` of a block, of either size.
    template <bool Small> static void put(Header* block, std::size_t i, std::uint32_t word, std::uint32_t end) {
        if constexpr (Small) {
            const auto name = static_cast<std::uint16_t>(
                (word & commonName) ? (ADIFFields::smallCommonName | (word & ~commonName)) : word);
            ADIFFields::smallEntriesOf(block)[i] = {name, static_cast<std::uint16_t>(end)};
        } else {
            ADIFFields::entriesOf(block)[i] = {word, end};
        }
    }

    // Calls visit(word, end) for every entry, the entry size decided once.
    template <typename Visit> static void eachEntry(const ADIFFields& fields, const Visit& visit) {
        if (!fields.block_) {
            return;
        }
        const std::size_t n = fields.block_->count;
        if (fields.small()) {
            const SmallEntry* entries = ADIFFields::smallEntriesOf(fields.block_);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint16_t name = entries[i].name;
                visit((name & ADIFFields::smallCommonName) ? commonName | (name & ~ADIFFields::smallCommonName)
                                                           : std::uint32_t{name},
                      std::uint32_t{entries[i].end});
            }
        } else {
            const Entry* entries = ADIFFields::entriesOf(fields.block_);
            for (std::size_t i = 0; i < n; ++i) {
                visit(entries[i].name, entries[i].end);
            }
        }
    }

    // One field of a record to build: `name` is the key; `word` carries the
    // common-name flag and index for a common one.
    struct Field {
        std::uint32_t word = 0;
        std::string_view name;
        std::string_view value;
    };

    // The word for a name: its common index, else its length (0 for a
    // lookup of a name too long to store).
    static std::uint32_t wordOf(std::string_view name) noexcept {
        const int common = commonIndex(name);
        if (common >= 0) {
            return commonName | static_cast<std::uint32_t>(common);
        }
        return name.size() < commonName ? static_cast<std::uint32_t>(name.size()) : 0;
    }

    // Replaces the fields with these, which are in strictly ascending name
    // order; they may point into the old fields.
    template <typename Fields> static void build(ADIFFields& target, const Fields& fields) {
        std::size_t total = 0;
        std::size_t longestStoredName = 0;
        for (const Field& field : fields) {
            if (!(field.word & commonName)) {
                if (field.name.size() >= commonName) {
                    throwTooLarge();
                }
                total += field.name.size();
                longestStoredName = std::max(longestStoredName, field.name.size());
            }
            total += field.value.size();
            if (total > maximumBytes) {
                throwTooLarge();
            }
        }
        const std::size_t count = std::size(fields);
        const bool small = fitsSmall(total, longestStoredName);
        Header* block = ADIFFields::allocate(count, total, small);
        if (block) {
            if (small) {
                fill<true>(block, fields);
            } else {
                fill<false>(block, fields);
            }
            block->count = static_cast<std::uint32_t>(count);
            block->byteSize = static_cast<std::uint32_t>(total);
        }
        target.adopt(block);
    }

    template <bool Small, typename Fields> static void fill(Header* block, const Fields& fields) {
        char* bytes = ADIFFields::bytesOf(block);
        std::size_t at = 0;
        std::size_t i = 0;
        for (const Field& field : fields) {
            std::uint32_t word = field.word;
            if (!(word & commonName)) {
                word = static_cast<std::uint32_t>(field.name.size());
                copyBytes(bytes + at, field.name);
                at += field.name.size();
            }
            copyBytes(bytes + at, field.value);
            at += field.value.size();
            put<Small>(block, i++, word, static_cast<std::uint32_t>(at));
        }
    }

    // values[i]: the value of the field named names[i], from fields given as
    // (word, name, value) by `each`, which calls its argument for every field.
    template <typename Each>
    static void lookup(const ADIFFieldNames& names, std::span<std::optional<std::string_view>> values,
                       const Each& each) {
        if (values.size() != names.size()) {
            throw std::invalid_argument("ADIF field lookup: as many values as names");
        }
        std::fill(values.begin(), values.end(), std::nullopt);
        each([&](std::uint32_t word, std::string_view name, std::string_view value) {
            if (word & commonName) {
                if (const std::uint32_t position = names.firstOfCommon_[word & ~commonName]) {
                    values[position - 1] = value;
                }
                return;
            }
            for (const std::uint32_t position : names.uncommon_) {
                if (names.names_[position] == name) {
                    values[position] = value;
                    return;
                }
            }
        });
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (names.firstOfSame_[i] != i) {
                values[i] = values[names.firstOfSame_[i]];
            }
        }
    }

    // Every field of a record, as `lookup` takes them.
    static auto eachOf(const ADIFFields& fields) {
        return [&fields](const auto& visit) {
            if (!fields.block_) {
                return;
            }
            const char* bytes = fields.bytes();
            std::uint32_t start = 0;
            eachEntry(fields, [&](std::uint32_t word, std::uint32_t end) {
                if (word & commonName) {
                    visit(word, std::string_view(), std::string_view(bytes + start, end - start));
                } else {
                    visit(word, std::string_view(bytes + start, word),
                          std::string_view(bytes + start + word, end - start - word));
                }
                start = end;
            });
        };
    }
};


} // namespace detail

} // namespace tolvan
