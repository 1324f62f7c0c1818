#pragma once

// What live sync has sent and linked, in one document "ledger.json" for all
// stations: an outbox of operations with their delivery state, and contact
// links. Every change is on disk before the call that made it returns; each
// operation runs to its end under the ledger's lock.
//
// Between rewrites of the document, each change is appended to a journal
// beside it ("ledger.journal") and flushed, so that a change costs the same
// at any ledger size. Opening reads the document, then replays the journal.
// A journal line is "<CRC-32 of the JSON, 8 hex digits> <JSON>\n", the JSON
// being {"link":{...}} for a stored link or {"outbox":N,"operation":{...}}
// for outbox entry N, appended (N = the outbox's size) or replaced, with a
// member "ledgerID" naming the document's own "ledgerID", so that a journal
// of another ledger is refused rather than merged. Each line carries the
// whole new value of what it changes, so replaying lines that the document
// already holds changes nothing. The document is rewritten, then the
// journal emptied, when the journal has grown past the document's size,
// when the ledger is opened with a journal that holds anything (if the
// folder can be written), and by the first change when no document, or no
// document with an id, exists yet.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "Platform/Uuid.hpp"

namespace tolvan {

using TimePoint = std::chrono::system_clock::time_point;

enum class SyncDirection { rumlogToWavelog, wavelogToRumlog };
// `delete_` stands for the operation "delete".
enum class SyncOperationKind { create, update, delete_, confirmation };
enum class DeliveryState { pending, deliveryUnknown, delivered, deadLetter };

std::string_view toString(SyncDirection direction) noexcept;
std::string_view toString(SyncOperationKind kind) noexcept;
std::string_view toString(DeliveryState state) noexcept;
// The case of an exact JSON text, or nothing.
std::optional<SyncDirection> syncDirectionFromString(std::string_view text) noexcept;
std::optional<SyncOperationKind> syncOperationKindFromString(std::string_view text) noexcept;
std::optional<DeliveryState> deliveryStateFromString(std::string_view text) noexcept;

struct ContactLink {
    // The link's key in the ledger.
    std::string rumlogID;
    std::optional<std::int64_t> wavelogID;
    std::string semanticIdentityHash;
    std::optional<std::string> rumlogContentHash;
    std::optional<std::string> wavelogContentHash;
    std::optional<TimePoint> lastSeenInRumlog;
    std::optional<TimePoint> lastSeenInWavelog;

    static ContactLink fromJSON(const nlohmann::json& value, const std::string& path = {});
    nlohmann::json toJSON() const;

    bool operator==(const ContactLink&) const = default;
};

struct PendingOperation {
    Uuid id;
    SyncDirection direction = SyncDirection::rumlogToWavelog;
    SyncOperationKind kind = SyncOperationKind::create;
    std::optional<std::string> rumlogID;
    std::optional<std::int64_t> wavelogID;
    // With direction and kind, what makes a repeat of the same operation.
    std::string payloadHash;
    TimePoint createdAt{};
    DeliveryState state = DeliveryState::pending;
    std::int64_t attempts = 0;
    std::optional<std::string> lastError;
    // The Wavelog station the operation is for ("stationID", left out when
    // absent). Entries of different stations are never repeats of each
    // other; an entry without one (older documents) matches any station.
    std::optional<std::int64_t> stationID;

    static PendingOperation fromJSON(const nlohmann::json& value, const std::string& path = {});
    nlohmann::json toJSON() const;

    bool operator==(const PendingOperation&) const = default;
};

class SyncLedger {
public:
    // Removes leftover temporary files of the document, reads the document
    // and replays the journal when the document exists (throws
    // files::FileError or json::DecodingError), then tries to fold the
    // journal into the document; a fold that cannot be written leaves both
    // files as they were. Without a document it starts empty and writes
    // nothing yet. A torn last journal line, from a crash while it was
    // appended, is dropped; a journal of another ledger is refused.
    explicit SyncLedger(std::filesystem::path fileURL);

    const std::filesystem::path& fileURL() const noexcept { return fileURL_; }
    // The journal beside the document: its name with the extension ".journal".
    const std::filesystem::path& journalURL() const noexcept { return journal_.path(); }

    std::optional<ContactLink> contactLink(const std::string& rumlogID) const;
    // Some link holding that Wavelog id; links without one never match.
    std::optional<ContactLink> contactLink(std::int64_t wavelogID) const;
    // Inserts or replaces whole the link stored under its rumlogID.
    void upsert(const ContactLink& link);
    // The id under which the operation is held: the first earlier entry of
    // the same direction, kind, payload hash and station (or without a
    // station) that is not a dead letter, else the operation itself, appended.
    Uuid enqueue(const PendingOperation& operation);
    // The pending and delivery-unknown entries, in outbox order.
    std::vector<PendingOperation> pendingOperations() const;
    // Sets state and error of the first entry with the id; an unknown id
    // changes and writes nothing.
    void mark(const Uuid& operationID, DeliveryState state, std::optional<std::string> error,
              bool incrementAttempts);

    // A failed write keeps the change in memory; the next write carries it.

private:
    void decodeDocument(std::string_view text);
    void replayJournal(std::string_view text);
    void clear();
    void appendToOutbox(PendingOperation operation);
    // Sets outbox entry `index` (the outbox's size appends); false when the
    // entry there is another operation.
    bool putOutboxEntry(std::size_t index, PendingOperation operation);
    // Makes the change of the journal line durable.
    void persist(std::string line);
    void rewriteDocument();
    std::string documentText() const;

    std::filesystem::path fileURL_;
    files::AppendFile journal_;
    std::int64_t schemaVersion_ = 1;
    std::map<std::string, ContactLink> links_;
    std::vector<PendingOperation> outbox_;
    // Lookups that keep each upload's work independent of the ledger's size.
    std::unordered_map<Uuid, std::size_t, UuidHash> firstEntryByID_;
    struct RepeatChain {
        std::size_t first;
        std::size_t last;
    };
    std::unordered_map<std::uint64_t, RepeatChain> repeats_;
    // For each outbox entry, the next one in its chain.
    std::vector<std::size_t> nextRepeat_;

    // Named by the document and by each journal line; a document of an
    // older agent has none until it is rewritten.
    Uuid ledgerID_ = Uuid::random();
    bool documentHasID_ = false;
    bool documentExists_ = false;
    std::uint64_t documentSize_ = 0;
    // The journal's bytes that hold whole lines; anything after them (a torn
    // line, a failed append) is cut before the next append.
    std::uint64_t journalSize_ = 0;
    bool journalHasTail_ = false;
    // Lines of changes not yet flushed to the journal (a failed append).
    std::string unwritten_;
    mutable std::mutex mutex_;
};

} // namespace tolvan
