#pragma once

// The ledger's outbox: its operations in insertion order, with the lookups
// that keep an upload's work independent of the outbox's size (the first
// entry of an id; the entries of one direction, kind and payload hash),
// held in flat tables rather than one allocation per entry.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "State/LedgerRecords.hpp"
#include "State/LedgerSlots.hpp"

namespace tolvan::ledger {

// Direction, kind and payload hash make a repeat, within one station (an
// entry without a station matches any).
bool isRepeat(const PendingOperation& a, const PendingOperation& b) noexcept;

class LedgerOutbox {
public:
    const std::vector<PendingOperation>& entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }

    // Takes the entries of a document whole.
    void adopt(std::vector<PendingOperation> entries);
    void append(PendingOperation operation);
    // Sets entry `index` (the size appends); false when the entry there is
    // another operation.
    bool put(std::size_t index, PendingOperation operation);
    PendingOperation& at(std::size_t index) { return entries_[index]; }

    // The first entry with the id.
    std::optional<std::size_t> firstWithID(const Uuid& id) const;
    // The first entry that the operation repeats and that is not a dead
    // letter.
    std::optional<std::size_t> heldRepeat(const PendingOperation& operation) const;

private:
    static constexpr std::uint32_t none = UINT32_MAX;
    void index(std::size_t entry, std::uint64_t byIDHash, std::uint64_t byRepeatHash);
    void rebuild(std::size_t slots);
    std::size_t idSlot(const Uuid& id, std::uint64_t hash) const;
    std::size_t repeatSlot(const PendingOperation& operation, std::uint64_t hash) const;

    std::vector<PendingOperation> entries_;
    // Both of the same size, a power of two.
    std::vector<std::uint32_t> byID_;
    // The first entry of each direction, kind and payload hash.
    std::vector<std::uint32_t> byRepeat_;
    LedgerSlots slots_;
    // For each entry, the next one of its kind; at the first, the last one.
    std::vector<std::uint32_t> nextRepeat_;
    std::vector<std::uint32_t> lastRepeat_;
};

} // namespace tolvan::ledger
