#pragma once

// What live sync has sent and linked, in one document "ledger.json" for all
// stations: an outbox of operations with their delivery state, and contact
// links. Every change is on disk before the call that made it returns; each
// operation runs to its end under the ledger's lock.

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

    static PendingOperation fromJSON(const nlohmann::json& value, const std::string& path = {});
    nlohmann::json toJSON() const;

    bool operator==(const PendingOperation&) const = default;
};

class SyncLedger {
public:
    // Reads the document when it exists (throws files::FileError or
    // json::DecodingError); otherwise starts empty and writes nothing yet.
    explicit SyncLedger(std::filesystem::path fileURL);

    const std::filesystem::path& fileURL() const noexcept { return fileURL_; }

    std::optional<ContactLink> contactLink(const std::string& rumlogID) const;
    // Some link holding that Wavelog id; links without one never match.
    std::optional<ContactLink> contactLink(std::int64_t wavelogID) const;
    // Inserts or replaces whole the link stored under its rumlogID.
    void upsert(const ContactLink& link);
    // The id under which the operation is held: the first earlier entry of
    // the same direction, kind and payload hash that is not a dead letter,
    // else the operation itself, appended.
    Uuid enqueue(const PendingOperation& operation);
    // The pending and delivery-unknown entries, in outbox order.
    std::vector<PendingOperation> pendingOperations() const;
    // Sets state and error of the first entry with the id; an unknown id
    // changes and writes nothing.
    void mark(const Uuid& operationID, DeliveryState state, std::optional<std::string> error,
              bool incrementAttempts);

    // A failed write keeps the change in memory; the next write carries it.

private:
    struct LinkEntry {
        ContactLink link;
        std::string text; // the member as written in the document
    };
    struct OutboxEntry {
        PendingOperation operation;
        std::string text; // the element as written in the document
    };

    void appendToOutbox(PendingOperation operation);
    void persist();

    std::filesystem::path fileURL_;
    std::int64_t schemaVersion_ = 1;
    std::map<std::string, LinkEntry> links_;
    std::vector<OutboxEntry> outbox_;
    // Lookups that keep each upload's work independent of the ledger's size.
    std::unordered_map<Uuid, std::size_t, UuidHash> firstEntryByID_;
    std::unordered_map<std::string, std::vector<std::size_t>> entriesByRepeatKey_;
    std::vector<std::string_view> documentPieces_;
    mutable std::mutex mutex_;
};

} // namespace tolvan
