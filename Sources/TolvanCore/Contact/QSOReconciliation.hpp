#pragma once

// Per-contact baselines of the edit reconciliation, the per-station
// collection of them, and the rule that decides what an edit needs.

#include <chrono>
#include <cstdint>
#include <map>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Contact/QSOEditableSnapshot.hpp"
#include "Platform/Json.hpp"
#include "Wavelog/WavelogReplies.hpp"

namespace tolvan {

// The snapshots of both sides of one linked contact as they stood when the
// two last agreed, with their content hashes as stored. The hashes are never
// recomputed on reading: links from an older snapshot format stop matching
// until they are migrated.
struct ReconciliationLink {
    std::int64_t wavelogID = 0;
    std::optional<std::int64_t> rumlogRowID;
    std::string semanticIdentityHash; // of the RUMlog side
    QSOEditableSnapshot rumlogSnapshot;
    QSOEditableSnapshot wavelogSnapshot;
    std::string rumlogContentHash;
    std::string wavelogContentHash;

    ReconciliationLink() = default;
    // The identity always comes from the RUMlog side (`local`).
    ReconciliationLink(std::int64_t wavelogID, std::optional<std::int64_t> rumlogRowID,
                       QSOEditableSnapshot local, QSOEditableSnapshot remote);

    static ReconciliationLink fromJSON(const json::Json& value, const std::string& path = {});
    json::Json toJSON() const;
    bool operator==(const ReconciliationLink&) const = default;
};

// A write of the run that was sent, or is about to be, and not yet
// confirmed: the link as it stands once the written side holds it. The next
// run takes it as the link when the written side is found to hold it (a
// replacement RUMlogNG applied after its readback gave up, a PATCH sent just
// before a crash), and drops it otherwise.
struct PendingReconciliationChange {
    enum class Side { wavelog, rumlog }; // the logbook written
    Side side = Side::wavelog;
    // A RUMlog replacement's row id is absent until the row is found.
    ReconciliationLink link;

    // {"link": {...}, "side": "wavelog" | "rumlog"}
    static PendingReconciliationChange fromJSON(const json::Json& value, const std::string& path = {});
    json::Json toJSON() const;
    bool operator==(const PendingReconciliationChange&) const = default;
};

// Links held beside a state as the text a document gave them, written back
// as they stand (a run reads most links only to write them back unchanged).
class ReconciliationLinkTexts {
public:
    virtual ~ReconciliationLinkTexts() = default;
    // Each link held, with the position appendText takes; no id twice, and
    // none the state holds.
    virtual void forEachText(const std::function<void(std::int64_t id, std::size_t position)>& visit) const = 0;
    virtual void appendText(std::size_t position, std::string& out) const = 0;
    // The byte length of the text at `next` with what precedes it when it
    // stands in its file right after the text at `position` with only its
    // own key between (`,"<id>":`): the two are then one stretch of that
    // file. 0 otherwise.
    virtual std::size_t follows(std::size_t position, std::size_t next) const = 0;
    // The stretch of the file from the text at `first` to the end of that
    // at `last`, each text following the one before, handed to `write`
    // straight from where it is read.
    virtual void writeStretch(std::size_t first, std::size_t last,
                              const std::function<void(std::string_view)>& write) const = 0;
};

// The baselines of one Wavelog station, keyed by Wavelog contact id.
//
// The document: {"journalGeneration": N, "lastRunAt": "...", "links": {"<id>":
// link, ...}, "localSnapshotVersion": 4, "pendingChanges": {"<id>": change,
// ...}, "stationID": N}, keys in this (sorted) order. "journalGeneration" and
// "pendingChanges" are newer members, left out while absent or empty; a reader
// that does not know them ignores them and loses only what they add:
// - "journalGeneration": the generation of the flushed journal beside the
//   document whose entries are still to be laid over it (absent: 0). Each
//   save of the document takes the next generation, so entries a crash left
//   behind after the document that holds them was saved are passed over.
// - "pendingChanges": writes not yet confirmed, keyed like "links".
struct ReconciliationState {
    // Stored snapshots carry receiveBand, power, cqZone and ituZone; any other
    // version means they are to be baselined on the next run.
    static constexpr std::int64_t currentSnapshotVersion = 4;

    std::int64_t stationID = 0;
    std::map<std::int64_t, ReconciliationLink> links;
    std::optional<std::chrono::system_clock::time_point> lastRunAt;
    std::optional<std::int64_t> localSnapshotVersion;
    // Initialised, so that the four-field construction stays warning-free.
    std::map<std::int64_t, PendingReconciliationChange> pendingChanges = {};
    std::optional<std::int64_t> journalGeneration = {};

    // "links" is an object whose member names are the ids in decimal;
    // "lastRunAt" is an ISO 8601 UTC time.
    static ReconciliationState fromJSON(const json::Json& value, const std::string& path = {});
    json::Json toJSON() const;
    // The compact text of toJSON(), byte for byte, written directly: a state
    // of many links is never held as a JSON tree.
    std::string documentText() const;
    // The same text handed to `write` in consecutive pieces of about a
    // megabyte, all made in one buffer: a large state is written out without
    // being held whole.
    // With `texts`, their links are written among the state's own.
    void writeDocument(const std::function<void(std::string_view)>& write,
                       const ReconciliationLinkTexts* texts = nullptr) const;
    bool operator==(const ReconciliationState&) const = default;
};

enum class ReconciliationDecision { unchanged, alignBaselines, updateWavelog, updateRumlog, conflict };

// What the current snapshots of both sides need, measured against the link.
ReconciliationDecision reconciliationDecision(const ReconciliationLink& link,
                                              const QSOEditableSnapshot& local,
                                              const QSOEditableSnapshot& remote);

// One contact per id (a later repeat replaces the earlier one), sorted by id.
std::vector<WavelogQSO> deduplicatedWavelogQSOs(const std::vector<WavelogQSO>& qsos);

} // namespace tolvan
