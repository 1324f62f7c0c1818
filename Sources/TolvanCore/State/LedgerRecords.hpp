#pragma once

// The ledger's value records, contact links and outbox operations, with
// their enumerations and their JSON forms.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
    // The Wavelog station the operation is for ("stationID", left out when
    // absent). Entries of different stations are never repeats of each
    // other; an entry without one (older documents) matches any station.
    std::optional<std::int64_t> stationID;

    static PendingOperation fromJSON(const nlohmann::json& value, const std::string& path = {});
    nlohmann::json toJSON() const;

    bool operator==(const PendingOperation&) const = default;
};

} // namespace tolvan
