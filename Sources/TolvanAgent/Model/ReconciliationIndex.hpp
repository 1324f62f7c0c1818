#pragma once

// The lookups of one reconciliation run over both whole logbooks: every RUMlog
// record and every Wavelog contact that yields an editable snapshot, with the
// snapshot's identity and content hash computed once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Contact/ADIF.hpp"
#include "Contact/QSOEditableSnapshot.hpp"
#include "Wavelog/WavelogReplies.hpp"

namespace tolvan {

struct LocalReconciliationEntry {
    ADIFRecord record; // as read from the logbook file, "APP_RUMLOG_ROWID" included
    QSOEditableSnapshot snapshot;
    std::string semanticIdentityHash;
    std::string contentHash;

    bool operator==(const LocalReconciliationEntry&) const = default;
};

struct RemoteReconciliationEntry {
    WavelogQSO qso;
    QSOEditableSnapshot snapshot;
    std::string semanticIdentityHash;
    std::string contentHash;

    bool operator==(const RemoteReconciliationEntry&) const = default;
};

class ReconciliationIndex {
public:
    // Positions in localEntries(), in logbook order.
    using LocalGroup = std::vector<std::size_t>;
    // Wavelog ids, keys of remoteByID(); in no particular order.
    using RemoteGroup = std::vector<std::int64_t>;

    ReconciliationIndex() = default;
    // Takes the records and contacts over; those without a snapshot are left
    // out. Of two contacts with one id the later one is kept. Large inputs
    // are hashed on several threads.
    ReconciliationIndex(std::vector<ADIFRecord> localRecords, std::vector<WavelogQSO> remoteQSOs);

    const std::vector<LocalReconciliationEntry>& localEntries() const noexcept { return localEntries_; }
    const std::unordered_map<std::string, LocalGroup>& localGroups() const noexcept { return localGroups_; }
    const std::unordered_map<std::int64_t, RemoteReconciliationEntry>& remoteByID() const noexcept {
        return remoteByID_;
    }
    const std::unordered_map<std::string, RemoteGroup>& remoteGroups() const noexcept { return remoteGroups_; }

    // The number of RUMlog entries with this identity.
    std::size_t localCount(const std::string& identity) const;
    // The one RUMlog entry, or the one Wavelog entry, of an identity; null
    // when there is none or more than one.
    const LocalReconciliationEntry* onlyLocal(const std::string& identity) const;
    const RemoteReconciliationEntry* onlyRemote(const std::string& identity) const;
    // The Wavelog entry of an id, or null.
    const RemoteReconciliationEntry* remote(std::int64_t id) const;

private:
    std::vector<LocalReconciliationEntry> localEntries_;
    std::unordered_map<std::string, LocalGroup> localGroups_;
    std::unordered_map<std::int64_t, RemoteReconciliationEntry> remoteByID_;
    std::unordered_map<std::string, RemoteGroup> remoteGroups_;
};

} // namespace tolvan
