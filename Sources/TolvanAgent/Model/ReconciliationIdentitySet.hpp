#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <string_view>
#include <vector>

#include "Model/ReconciliationIndex.hpp"
#include "Platform/LargeAllocator.hpp"

namespace tolvan {

// A set of identities, as views of texts that outlive it, in one table
// (open addressing, linear probing): a run keeps one of every link's
// identity, and a node for each would be a whole logbook of allocations.
class ReconciliationIdentitySet {
public:
    void reserve(std::size_t count) {
        if (count * 2 > slots_.size())
            rehash(std::bit_ceil(std::max<std::size_t>(16, count * 2)));
    }
    bool contains(std::string_view identity) const {
        return !slots_.empty() && slots_[slotOf(identity, ReconciliationIdentityHash()(identity))].used();
    }
    void insert(std::string_view identity) {
        reserve(size_ + 1);
        const std::size_t hash = ReconciliationIdentityHash()(identity);
        Slot& slot = slots_[slotOf(identity, hash)];
        if (slot.used())
            return;
        slot = Slot{identity.data() ? identity.data() : "", identity.size(), hash};
        ++size_;
    }
    void erase(std::string_view identity) {
        if (slots_.empty())
            return;
        const std::size_t mask = slots_.size() - 1;
        std::size_t hole = slotOf(identity, ReconciliationIdentityHash()(identity));
        if (!slots_[hole].used())
            return;
        // Later slots of the probe move up into the hole, so that no search
        // stops short of its identity.
        for (std::size_t at = (hole + 1) & mask; slots_[at].used(); at = (at + 1) & mask) {
            const std::size_t home = slots_[at].hash & mask;
            if (((at - home) & mask) >= ((at - hole) & mask)) {
                slots_[hole] = slots_[at];
                hole = at;
            }
        }
        slots_[hole] = Slot{};
        --size_;
    }

private:
    struct Slot {
        const char* data = nullptr; // null: free
        std::size_t size = 0;
        std::size_t hash = 0;
        bool used() const noexcept { return data != nullptr; }
        std::string_view view() const noexcept { return {data, size}; }
    };
    std::size_t slotOf(std::string_view identity, std::size_t hash) const {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = hash & mask;
        while (slots_[at].used() && (slots_[at].hash != hash || slots_[at].view() != identity))
            at = (at + 1) & mask;
        return at;
    }
    void rehash(std::size_t capacity) {
        std::vector<Slot, LargeAllocator<Slot>> old(capacity);
        old.swap(slots_);
        for (const Slot& slot : old)
            if (slot.used())
                slots_[slotOf(slot.view(), slot.hash)] = slot;
    }
    std::vector<Slot, LargeAllocator<Slot>> slots_;
    std::size_t size_ = 0;
};

} // namespace tolvan
