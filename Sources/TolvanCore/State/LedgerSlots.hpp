#pragma once

// The slots of the ledger's open-addressing tables, 32 bits each: an entry's
// index + 1 in the low bits (0 for an empty slot) and as many of the high
// bits of its hash as fit above, so that a probe rarely reads an entry that
// is not the one looked for. A table of 2^shift slots holds fewer than
// 2^shift entries.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace tolvan::ledger {

class LedgerSlots {
public:
    // For a table whose size is a power of two.
    static LedgerSlots forSize(std::size_t size) noexcept {
        LedgerSlots slots;
        slots.shift_ = static_cast<unsigned>(std::countr_zero(size));
        return slots;
    }
    std::uint32_t value(std::uint64_t hash, std::size_t entry) const noexcept {
        return tag(hash) << shift_ | static_cast<std::uint32_t>(entry + 1);
    }
    bool holds(std::uint32_t slot, std::uint64_t hash) const noexcept { return slot >> shift_ == tag(hash); }
    // The entry's index + 1, 0 for an empty slot.
    std::uint32_t number(std::uint32_t slot) const noexcept { return slot & ((std::uint32_t{1} << shift_) - 1); }

private:
    std::uint32_t tag(std::uint64_t hash) const noexcept { return static_cast<std::uint32_t>(hash >> (32 + shift_)); }
    unsigned shift_ = 0;
};

} // namespace tolvan::ledger
