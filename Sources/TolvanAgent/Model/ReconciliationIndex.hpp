#pragma once

// The lookups of one reconciliation run over both whole logbooks: every RUMlog
// record and every Wavelog contact that yields an editable snapshot, with the
// snapshot's identity and content hash computed once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Contact/ADIF.hpp"
#include "Contact/QSOEditableSnapshot.hpp"
#include "Platform/Sha256.hpp"
#include "Wavelog/WavelogReplies.hpp"

namespace tolvan {

// An identity is a SHA-256 in hex: its leading digits, spread, are hash
// enough; any other text is hashed whole.
struct ReconciliationIdentityHash {
    std::size_t operator()(std::string_view identity) const noexcept;
};

// A RUMlog record with its snapshot's identity and content hash. The
// snapshot itself is made again from the record when first asked for, and
// then kept: a run asks for few of them, and a whole logbook of snapshots
// is the largest part of an index. Not for several threads at once.
struct LocalReconciliationEntry {
    ADIFRecord record; // as read from the logbook file, "APP_RUMLOG_ROWID" included
    HashText semanticIdentityHash;
    HashText contentHash;
    // The record's "APP_RUMLOG_ROWID", read once.
    std::optional<std::int64_t> rowID;

    LocalReconciliationEntry() = default;
    LocalReconciliationEntry(ADIFRecord record_, std::string_view identity, std::string_view content,
                             std::optional<std::int64_t> rowID_)
        : record(std::move(record_)), semanticIdentityHash(identity), contentHash(content), rowID(rowID_) {}

    const QSOEditableSnapshot& snapshot() const;
    // The snapshot made afresh and not kept, for a caller that keeps a copy.
    QSOEditableSnapshot freshSnapshot() const;

private:
    mutable std::unique_ptr<const QSOEditableSnapshot> kept_;
};

// Where an index keeps the texts of its Wavelog contacts: large blocks,
// freed with the index.
class ReconciliationTextArena;

// A Wavelog contact is kept as its id, its hashes and its snapshot's texts
// in one place in the index's arena: the run needs no more of it, most
// contacts' snapshots it never looks at, and a whole station of snapshots as
// separate strings would be the largest part of an index (and fresh memory
// every run). The snapshot is made from those texts when first asked for,
// and then kept. Not for several threads at once.
struct RemoteReconciliationEntry {
    std::int64_t id = 0;
    HashText semanticIdentityHash;
    HashText contentHash;

    RemoteReconciliationEntry() = default;
    RemoteReconciliationEntry(std::int64_t id_, const QSOEditableSnapshot& snapshot, std::string_view identity,
                              std::string_view content, ReconciliationTextArena& texts);
    RemoteReconciliationEntry(RemoteReconciliationEntry&&) noexcept = default;
    RemoteReconciliationEntry& operator=(RemoteReconciliationEntry&&) noexcept = default;

    const QSOEditableSnapshot& snapshot() const;
    // The snapshot made afresh and not kept, for a caller that keeps a copy.
    QSOEditableSnapshot freshSnapshot() const;

    bool operator==(const RemoteReconciliationEntry& other) const {
        return id == other.id && semanticIdentityHash == other.semanticIdentityHash &&
               contentHash == other.contentHash && texts_ == other.texts_;
    }

private:
    // The end of each field's bytes, then the bytes of all fields in order;
    // empty for an emptied entry.
    std::string_view texts_;
    mutable std::unique_ptr<const QSOEditableSnapshot> kept_;
};

class ReconciliationIndex {
public:
    using GroupVisit = std::function<void(std::string_view identity, std::size_t count,
                                          const LocalReconciliationEntry& first)>;

    // An index to fill: addRemote for each page of Wavelog contacts, then
    // build with the RUMlog records.
    ReconciliationIndex();
    // Takes the records and contacts over; those without a snapshot are left
    // out. Of two contacts with one id the later one is kept. Large inputs
    // are hashed on several threads.
    ReconciliationIndex(std::vector<ADIFRecord> localRecords, std::vector<WavelogQSO> remoteQSOs);

    // Takes Wavelog contacts over, in the order received: a contact whose id
    // an earlier one had replaces it, even when the later one has no
    // snapshot. Returns the number of contacts that replaced an earlier one.
    std::size_t addRemote(std::vector<WavelogQSO> contacts);
    // The same, leaving `contacts` as they are: a page reader reads the
    // next page over them.
    std::size_t addRemotePage(const std::vector<WavelogQSO>& contacts);
    // Takes the RUMlog records over and makes the groups of both sides; call once.
    void build(std::vector<ADIFRecord> localRecords);
    // The same in two steps: hashLocal takes the records over and makes
    // their entries on a thread of its own, while Wavelog pages are added
    // on the caller's; build() then waits for it (throwing what it threw)
    // and makes the groups. Entries are read only after build().
    void hashLocal(std::vector<ADIFRecord> localRecords);
    void build();
    // Room for the RUMlog records to be given to build (ADIFFields::UseBlocksOf
    // while they are read): a logbook's records then lie in a few large
    // blocks. Each such record must be given to build or hashLocal, or be
    // gone before the index.
    ADIFFields::BlockSource& recordBlocks() noexcept;
    ~ReconciliationIndex();
    ReconciliationIndex(ReconciliationIndex&&) noexcept;
    ReconciliationIndex& operator=(ReconciliationIndex&&) noexcept;

    // Every RUMlog entry, in logbook order.
    std::span<const LocalReconciliationEntry> localEntries() const noexcept;
    // The RUMlog entries of an identity, as positions in localEntries(), in
    // logbook order; empty for an identity no record has.
    std::vector<std::size_t> localGroup(std::string_view identity) const;
    std::size_t localCount(std::string_view identity) const;
    std::size_t localGroupCount() const noexcept;
    // Every identity of the RUMlog entries with its count and first entry,
    // in no particular order.
    void forEachLocalGroup(const GroupVisit& visit) const;

    // Every Wavelog entry, one per id, in no particular order.
    void forEachRemote(const std::function<void(const RemoteReconciliationEntry&)>& visit) const;
    // The Wavelog entry of an id, or null; the number of ids.
    const RemoteReconciliationEntry* remote(std::int64_t id) const;
    std::size_t remoteCount() const noexcept;
    // The Wavelog ids of an identity, in no particular order.
    std::vector<std::int64_t> remoteGroup(std::string_view identity) const;
    std::size_t remoteGroupCount() const noexcept;

    // The one RUMlog entry, or the one Wavelog entry, of an identity; null
    // when there is none or more than one.
    const LocalReconciliationEntry* onlyLocal(std::string_view identity) const;
    const RemoteReconciliationEntry* onlyRemote(std::string_view identity) const;
    // A hint only: remote(id) and onlyLocal() of an identity of this hash
    // (ReconciliationIdentityHash) come soon. A pass over every link looks
    // each up in tables too large for the cache; asked for a few links
    // ahead, the lookups no longer wait for memory one after another.
    void prefetch(std::int64_t id, std::size_t identityHash) const noexcept;

private:
    void makeGroups();

    struct Storage;
    std::unique_ptr<Storage> storage_;
};

} // namespace tolvan
