/*
 * Holds the outbox's operations in a vector, with two linear-probing tables over it. byID_ maps an
 * id to its earliest entry. byRepeat_ maps a direction, kind and payload hash to the head of a
 * chain, through nextRepeat_, of every entry sharing them in insertion order. append and adopt
 * keep each table more than half empty, rebuilding it when needed. put only swaps in an operation
 * that hashes to the same slots.
 */
#include "State/LedgerOutbox.hpp"

#include <functional>
#include <string_view>

namespace tolvan::ledger {
namespace {

bool sameKind(const PendingOperation& a, const PendingOperation& b) noexcept {
    return a.direction == b.direction && a.kind == b.kind && a.payloadHash == b.payloadHash;
}

// Multiplying by 8 frees the low three bits for direction times 4 plus kind: wavelogToRumlog (1)
// with delete_ (2) gives 6. The station is left out, so entries differing only in station share
// one chain.
std::uint64_t repeatHash(const PendingOperation& operation) noexcept {
    const std::uint64_t payload = std::hash<std::string_view>{}(operation.payloadHash);
    return (payload ^ (payload >> 29)) * 8 + static_cast<std::uint64_t>(operation.direction) * 4 +
           static_cast<std::uint64_t>(operation.kind);
}

std::uint64_t idHash(const Uuid& id) noexcept {
    const std::uint64_t hash = UuidHash{}(id);
    return hash ^ (hash >> 29);
}

} // namespace

bool isRepeat(const PendingOperation& a, const PendingOperation& b) noexcept {
    return sameKind(a, b) && (!a.stationID || !b.stationID || *a.stationID == *b.stationID);
}

// Probes from hash & mask to an empty slot or this id's slot; the tag check skips most wrong slots
// without reading entries_. The loop ends only because the table is never full.
std::size_t LedgerOutbox::idSlot(const Uuid& id, std::uint64_t hash) const {
    const std::size_t mask = byID_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t entry = byID_[slot];
        if (entry == 0 || (slots_.holds(entry, hash) && entries_[slots_.number(entry) - 1].id == id))
            return slot;
    }
}

std::size_t LedgerOutbox::repeatSlot(const PendingOperation& operation, std::uint64_t hash) const {
    const std::size_t mask = byRepeat_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t entry = byRepeat_[slot];
        if (entry == 0 || (slots_.holds(entry, hash) && sameKind(entries_[slots_.number(entry) - 1], operation)))
            return slot;
    }
}

void LedgerOutbox::index(std::size_t entry, std::uint64_t byIDHash, std::uint64_t byRepeatHash) {
    const PendingOperation& operation = entries_[entry];
    // Only an empty slot is filled, so an id keeps pointing at its earliest entry.
    if (std::uint32_t& slot = byID_[idSlot(operation.id, byIDHash)]; slot == 0)
        slot = slots_.value(byIDHash, entry);
    // Entries must be indexed in order, as these pushes make position `entry` of both vectors;
    // lastRepeat_ is read only at a chain's head.
    nextRepeat_.push_back(none);
    lastRepeat_.push_back(static_cast<std::uint32_t>(entry));
    std::uint32_t& firstSlot = byRepeat_[repeatSlot(operation, byRepeatHash)];
    if (firstSlot == 0) {
        firstSlot = slots_.value(byRepeatHash, entry);
    } else {
        // Extends the head's chain: with chain 3→7 and new entry 12, nextRepeat_[7] and
        // lastRepeat_[3] both become 12.
        const std::uint32_t first = slots_.number(firstSlot);
        std::uint32_t& last = lastRepeat_[first - 1];
        nextRepeat_[last] = static_cast<std::uint32_t>(entry);
        last = static_cast<std::uint32_t>(entry);
    }
}

void LedgerOutbox::rebuild(std::size_t slots) {
    // The smallest power of two at least `slots`, never below 16: 36 gives 64.
    std::size_t size = 16;
    while (size < slots)
        size *= 2;
    byID_.assign(size, 0);
    byRepeat_.assign(size, 0);
    slots_ = LedgerSlots::forSize(size);
    nextRepeat_.clear();
    lastRepeat_.clear();
    nextRepeat_.reserve(entries_.capacity());
    lastRepeat_.reserve(entries_.capacity());
    // The hashes first, so that each entry's slots can be fetched from
    // memory while the entries before it are placed.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> hashes(entries_.size());
    for (std::size_t entry = 0; entry < entries_.size(); ++entry)
        hashes[entry] = {idHash(entries_[entry].id), repeatHash(entries_[entry])};
    constexpr std::size_t ahead = 16;
    const std::size_t mask = size - 1;
    for (std::size_t entry = 0; entry < entries_.size(); ++entry) {
        if (entry + ahead < hashes.size()) {
            __builtin_prefetch(&byID_[hashes[entry + ahead].first & mask], 1);
            __builtin_prefetch(&byRepeat_[hashes[entry + ahead].second & mask], 1);
        }
        index(entry, hashes[entry].first, hashes[entry].second);
    }
}

void LedgerOutbox::adopt(std::vector<PendingOperation> entries) {
    entries_ = std::move(entries);
    rebuild(entries_.size() * 2);
}

void LedgerOutbox::append(PendingOperation operation) {
    entries_.push_back(std::move(operation));
    // With 16 slots, the ninth entry gives 18 > 16 and a rebuild for 36, so 64 slots.
    if (entries_.size() * 2 > byID_.size())
        rebuild(entries_.size() * 4);
    else
        index(entries_.size() - 1, idHash(entries_.back().id), repeatHash(entries_.back()));
}

bool LedgerOutbox::put(std::size_t index, PendingOperation operation) {
    if (index == entries_.size()) {
        append(std::move(operation));
        return true;
    }
    // A line that the document already holds: the same operation, maybe in
    // an earlier state.
    if (index > entries_.size() || entries_[index].id != operation.id || !isRepeat(entries_[index], operation))
        return false;
    // The id, direction, kind and payload hash are unchanged, so both tables stay valid without
    // reindexing; a station may be filled in where the held entry had none.
    entries_[index] = std::move(operation);
    return true;
}

std::optional<std::size_t> LedgerOutbox::firstWithID(const Uuid& id) const {
    if (byID_.empty())
        return std::nullopt;
    const std::uint32_t entry = slots_.number(byID_[idSlot(id, idHash(id))]);
    if (entry == 0)
        return std::nullopt;
    return entry - 1;
}

std::optional<std::size_t> LedgerOutbox::heldRepeat(const PendingOperation& operation) const {
    if (byRepeat_.empty())
        return std::nullopt;
    const std::uint32_t first = slots_.number(byRepeat_[repeatSlot(operation, repeatHash(operation))]);
    if (first == 0)
        return std::nullopt;
    // The chain may hold entries of other stations, so each is checked with isRepeat; dead letters
    // are passed over, and `none` ends the walk.
    for (std::uint32_t entry = first - 1; entry != none; entry = nextRepeat_[entry]) {
        if (isRepeat(entries_[entry], operation) && entries_[entry].state != DeliveryState::deadLetter)
            return entry;
    }
    return std::nullopt;
}

} // namespace tolvan::ledger
