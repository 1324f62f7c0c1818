/*
 * Converts the ledger's enumerations to and from their JSON texts, reads contact links and pending
 * operations from JSON through ObjectReader, and writes both through the ledger's document writer.
 */
#include "State/LedgerRecords.hpp"

#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"
#include "State/LedgerEntries.hpp"

namespace tolvan {
namespace {

using json::Json;
using json::ObjectReader;

// A text's position in each table is its enum's value, so the order must follow the enum's
// declaration: toString indexes by it and fromText casts the matching position back.
constexpr std::string_view directionTexts[] = {"rumlog_to_wavelog", "wavelog_to_rumlog"};
constexpr std::string_view kindTexts[] = {"create", "update", "delete", "confirmation"};
constexpr std::string_view stateTexts[] = {"pending", "delivery_unknown", "delivered", "dead_letter"};

template <typename Enum, std::size_t N>
std::optional<Enum> fromText(const std::string_view (&texts)[N], std::string_view text) noexcept {
    // An exact, case-sensitive match against each text in turn; anything else gives nothing.
    for (std::size_t i = 0; i < N; ++i) {
        if (texts[i] == text)
            return static_cast<Enum>(i);
    }
    return std::nullopt;
}

template <typename Enum, std::size_t N>
Enum readEnum(const ObjectReader& reader, const char* key, const std::string_view (&texts)[N],
              std::string_view typeName) {
    // A mismatch is reported at the key naming the type and the text: state "sent" gives "Cannot
    // initialize DeliveryState from invalid String value sent.".
    const std::string text = reader.string(key);
    if (auto value = fromText<Enum>(texts, text))
        return *value;
    reader.fail(key,
                "Cannot initialize " + std::string(typeName) + " from invalid String value " + text + ".");
}

// An absent key gives no time; a present one is parsed with its own path, so errors point at it.
std::optional<TimePoint> optionalTime(const ObjectReader& reader, const char* key) {
    if (!reader.has(key))
        return std::nullopt;
    return isodate::fromJSON(*reader.find(key), reader.pathOf(key));
}

} // namespace

std::string_view toString(SyncDirection direction) noexcept {
    return directionTexts[static_cast<int>(direction)];
}
std::string_view toString(SyncOperationKind kind) noexcept {
    return kindTexts[static_cast<int>(kind)];
}
std::string_view toString(DeliveryState state) noexcept {
    return stateTexts[static_cast<int>(state)];
}

std::optional<SyncDirection> syncDirectionFromString(std::string_view text) noexcept {
    return fromText<SyncDirection>(directionTexts, text);
}
std::optional<SyncOperationKind> syncOperationKindFromString(std::string_view text) noexcept {
    return fromText<SyncOperationKind>(kindTexts, text);
}
std::optional<DeliveryState> deliveryStateFromString(std::string_view text) noexcept {
    return fromText<DeliveryState>(stateTexts, text);
}

ContactLink ContactLink::fromJSON(const Json& value, const std::string& path) {
    const ObjectReader reader(value, path);
    ContactLink link;
    // rumlogID and semanticIdentityHash are required; every other field may be absent.
    link.rumlogID = reader.string("rumlogID");
    link.wavelogID = reader.optionalInt64("wavelogID");
    link.semanticIdentityHash = reader.string("semanticIdentityHash");
    link.rumlogContentHash = reader.optionalString("rumlogContentHash");
    link.wavelogContentHash = reader.optionalString("wavelogContentHash");
    link.lastSeenInRumlog = optionalTime(reader, "lastSeenInRumlog");
    link.lastSeenInWavelog = optionalTime(reader, "lastSeenInWavelog");
    return link;
}

Json ContactLink::toJSON() const {
    std::string text;
    // Builds the document writer's text and parses it back, so this JSON has the same form as a
    // link in the ledger document.
    ledger::appendLink(text, *this, ledger::Layout::document);
    return json::parse(text);
}

PendingOperation PendingOperation::fromJSON(const Json& value, const std::string& path) {
    const ObjectReader reader(value, path);
    PendingOperation operation;
    const std::string id = reader.string("id");
    // An id that does not parse as a UUID is reported at "id".
    const auto uuid = Uuid::parse(id);
    if (!uuid)
        reader.fail("id", "Attempted to decode UUID from invalid UUID string.");
    operation.id = *uuid;
    operation.direction = readEnum<SyncDirection>(reader, "direction", directionTexts, "SyncDirection");
    operation.kind = readEnum<SyncOperationKind>(reader, "kind", kindTexts, "SyncOperationKind");
    operation.rumlogID = reader.optionalString("rumlogID");
    operation.wavelogID = reader.optionalInt64("wavelogID");
    operation.payloadHash = reader.string("payloadHash");
    // Unlike a link's times, createdAt is required.
    operation.createdAt = isodate::fromJSON(reader.require("createdAt"), reader.pathOf("createdAt"));
    operation.state = readEnum<DeliveryState>(reader, "state", stateTexts, "DeliveryState");
    operation.attempts = reader.int64("attempts");
    operation.lastError = reader.optionalString("lastError");
    // Absent in older documents, which then read as having no station.
    operation.stationID = reader.optionalInt64("stationID");
    return operation;
}

Json PendingOperation::toJSON() const {
    std::string text;
    ledger::appendOperation(text, *this, ledger::Layout::document);
    return json::parse(text);
}

} // namespace tolvan
