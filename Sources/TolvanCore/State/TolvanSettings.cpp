#include "State/TolvanSettings.hpp"

#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"
#include "Platform/Text.hpp"
#include "Platform/Url.hpp"

namespace tolvan {
namespace {

using json::Json;
using json::ObjectReader;

std::set<std::string> stringSet(const Json& array, const std::string& path) {
    std::set<std::string> result;
    for (std::size_t i = 0; i < array.size(); ++i)
        result.insert(json::asString(array[i], path + "[" + std::to_string(i) + "]"));
    return result;
}

Json stringArray(const std::set<std::string>& strings) {
    Json array = Json::array();
    for (const auto& text : strings)
        array.push_back(text);
    return array;
}

std::optional<TimePoint> optionalTime(const ObjectReader& reader, const char* key) {
    if (!reader.has(key))
        return std::nullopt;
    return isodate::fromJSON(*reader.find(key), reader.pathOf(key));
}

TimePoint requiredTime(const ObjectReader& reader, const char* key) {
    return isodate::fromJSON(reader.require(key), reader.pathOf(key));
}

void putTime(Json& object, const char* key, const std::optional<TimePoint>& time) {
    if (time)
        object[key] = isodate::format(*time);
}

template <typename T> void putOptional(Json& object, const char* key, const std::optional<T>& value) {
    if (value)
        object[key] = *value;
}

} // namespace

WavelogConfiguration TolvanSettings::wavelogConfiguration(const std::string& token,
                                                          bool requiresStation) const {
    const std::string_view trimmedURL = text::trimmed(wavelogBaseURL);
    std::optional<Url> url;
    if (!trimmedURL.empty())
        url = Url::parse(trimmedURL);
    if (!url)
        throw WavelogClientError::invalidConfiguration("Enter your Wavelog server URL.");
    WavelogConfiguration::validateEndpoint(*url, token);
    if (requiresStation)
        return WavelogConfiguration(std::move(*url), token, stationID);
    return WavelogConfiguration(std::move(*url), token);
}

TolvanSettings TolvanSettings::fromJSON(const Json& value) {
    const ObjectReader reader(value);
    TolvanSettings settings;
    settings.wavelogBaseURL = reader.string("wavelogBaseURL");
    settings.stationID = reader.int64("stationID");
    settings.stationName = reader.string("stationName");
    settings.rumlogBundleIdentifier = reader.string("rumlogBundleIdentifier");
    settings.rumlogLogbookPath = reader.optionalString("rumlogLogbookPath");
    const std::int64_t port = reader.int64("rumlogUDPPort");
    if (port < 0 || port > 65535)
        reader.fail("rumlogUDPPort",
                    "Expected a port from 0 to 65535 but found " + std::to_string(port) + ".");
    settings.rumlogUDPPort = static_cast<std::uint16_t>(port);
    settings.pollIntervalSeconds = reader.int64("pollIntervalSeconds");
    settings.bootstrapPageSize = reader.int64("bootstrapPageSize");
    settings.automaticSync = reader.boolean("automaticSync");
    return settings;
}

Json TolvanSettings::toJSON() const {
    Json object = {{"wavelogBaseURL", wavelogBaseURL},
                   {"stationID", stationID},
                   {"stationName", stationName},
                   {"rumlogBundleIdentifier", rumlogBundleIdentifier},
                   {"rumlogUDPPort", rumlogUDPPort},
                   {"pollIntervalSeconds", pollIntervalSeconds},
                   {"bootstrapPageSize", bootstrapPageSize},
                   {"automaticSync", automaticSync}};
    putOptional(object, "rumlogLogbookPath", rumlogLogbookPath);
    return object;
}

BootstrapState BootstrapState::fresh(std::int64_t stationID, TimePoint now) {
    BootstrapState state;
    state.stationID = stationID;
    state.updatedAt = now;
    return state;
}

BootstrapState BootstrapState::fromJSON(const Json& value) {
    const ObjectReader reader(value);
    BootstrapState state;
    state.stationID = reader.int64("stationID");
    state.nextPage = reader.int64("nextPage");
    state.importedCount = reader.int64("importedCount");
    state.totalCount = reader.int64("totalCount");
    state.lastFetchedID = reader.optionalInt64("lastFetchedID");
    state.completed = reader.boolean("completed");
    state.updatedAt = requiredTime(reader, "updatedAt");
    return state;
}

Json BootstrapState::toJSON() const {
    Json object = {{"stationID", stationID},         {"nextPage", nextPage},
                   {"importedCount", importedCount}, {"totalCount", totalCount},
                   {"completed", completed},         {"updatedAt", isodate::format(updatedAt)}};
    putOptional(object, "lastFetchedID", lastFetchedID);
    return object;
}

ContinuousSyncState ContinuousSyncState::fresh(std::int64_t stationID) {
    ContinuousSyncState state;
    state.stationID = stationID;
    return state;
}

ContinuousSyncState ContinuousSyncState::fromJSON(const Json& value) {
    const ObjectReader reader(value);
    ContinuousSyncState state;
    state.stationID = reader.int64("stationID");
    state.lastWavelogID = reader.optionalInt64("lastWavelogID");
    state.lastRumlogScanAt = optionalTime(reader, "lastRumlogScanAt");
    state.lastRumlogRowID = reader.optionalInt64("lastRumlogRowID");
    state.knownFingerprints =
        stringSet(reader.array("knownFingerprints"), reader.pathOf("knownFingerprints"));
    state.lastSuccessAt = optionalTime(reader, "lastSuccessAt");
    state.lastReconciliationAt = optionalTime(reader, "lastReconciliationAt");
    if (reader.has("pendingInboundFingerprints"))
        state.pendingInboundFingerprints = stringSet(reader.array("pendingInboundFingerprints"),
                                                     reader.pathOf("pendingInboundFingerprints"));
    return state;
}

Json ContinuousSyncState::toJSON() const {
    Json object = {{"stationID", stationID}, {"knownFingerprints", stringArray(knownFingerprints)}};
    putOptional(object, "lastWavelogID", lastWavelogID);
    putTime(object, "lastRumlogScanAt", lastRumlogScanAt);
    putOptional(object, "lastRumlogRowID", lastRumlogRowID);
    putTime(object, "lastSuccessAt", lastSuccessAt);
    putTime(object, "lastReconciliationAt", lastReconciliationAt);
    if (pendingInboundFingerprints)
        object["pendingInboundFingerprints"] = stringArray(*pendingInboundFingerprints);
    return object;
}

} // namespace tolvan
