#include "State/SyncStateDocumentReader.hpp"

#include <string>

#include "Platform/Json.hpp"
#include "Platform/OnDemandJson.hpp"

namespace tolvan {
namespace {

using namespace ondemand;
using json::Json;

constexpr std::string_view knownKey = "knownFingerprints";
constexpr std::string_view pendingKey = "pendingInboundFingerprints";

// A set's texts in any order, repeats allowed; in the writer's order each
// lands at the end.
SortedStringSet stringsOf(od::value& value) {
    SortedStringSet result;
    for (auto element : take(value.get_array())) {
        od::value item = take(std::move(element));
        if (take(item.type()) != od::json_type::string) {
            throw GiveUp{};
        }
        result.append(stringOf(item));
    }
    return result;
}

// A scalar as the general decoder reads it: numbers through it, so that one
// beyond a double keeps its text as there.
Json scalarOf(od::value& value) {
    switch (take(value.type())) {
    case od::json_type::string:
        return Json(std::string(stringOf(value)));
    case od::json_type::number:
        return json::parse(numberOf(value));
    case od::json_type::boolean:
        return Json(take(value.get_bool()));
    case od::json_type::null:
        if (!take(value.is_null())) {
            throw GiveUp{};
        }
        return Json(nullptr);
    default:
        // An array or object where fromJSON wants a scalar: its error, from
        // the general path.
        throw GiveUp{};
    }
}

bool isMemberKey(std::string_view key) {
    for (const std::string_view name :
         {std::string_view("bootstrapRumlogRowID"), std::string_view("lastReconciliationAt"),
          std::string_view("lastRumlogRowID"), std::string_view("lastRumlogScanAt"), std::string_view("lastSuccessAt"),
          std::string_view("lastWavelogID"), std::string_view("stationID")})
        if (key == name)
            return true;
    return false;
}

} // namespace

std::optional<ContinuousSyncState> SyncStateDocumentReader::read(std::string_view text) {
    // The scalars go through fromJSON as they are, so that its results and
    // errors hold; the sets are read outside the tree. Of repeated keys the
    // later wins, as in the general decoder. The whole text is read before
    // fromJSON sees any of it, so a malformed text is never reported as a
    // wrong member.
    Json object = Json::object();
    std::optional<SortedStringSet> known;
    std::optional<SortedStringSet> pending;
    try {
        PaddedDocument padded(text);
        for (auto member : take(padded.document().get_object())) {
            od::field field = take(std::move(member));
            const std::string_view key = keyOf(field);
            od::value& value = field.value();
            if (key == knownKey || key == pendingKey) {
                // null, or any other kind: the general path's reading.
                if (take(value.type()) != od::json_type::array) {
                    throw GiveUp{};
                }
                (key == knownKey ? known : pending) = stringsOf(value);
                object[std::string(key)] = Json::array();
            } else if (isMemberKey(key)) {
                object[std::string(key)] = scalarOf(value);
            } else {
                checkValue(value, 1);
            }
        }
        if (!padded.atEnd()) {
            return std::nullopt;
        }
    } catch (const GiveUp&) {
        return std::nullopt;
    } catch (const json::DecodingError&) {
        // A number token the general decoder refuses.
        return std::nullopt;
    }
    ContinuousSyncState state = ContinuousSyncState::fromJSON(object);
    if (known)
        state.knownFingerprints = std::move(*known);
    if (pending)
        state.pendingInboundFingerprints = std::move(*pending);
    return state;
}

} // namespace tolvan
