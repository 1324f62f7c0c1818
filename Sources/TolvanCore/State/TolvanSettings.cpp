/*
 * Converts the agent's settings, each station's bootstrap checkpoint and its live-sync cursors to
 * and from JSON trees, checking or clamping values as they are read. Every fromJSON reads through
 * an ObjectReader, which names the path of a bad field, and every toJSON leaves unset optional
 * fields out instead of writing null, so a round trip gives back the same value. The sync state
 * also has a text form that writeDocumentText builds straight from the fingerprint sets, and
 * fromDocumentText reads it with a dedicated reader before falling back to a full parse.
 * wavelogConfiguration turns the stored URL and a token into a checked Wavelog configuration.
 */
#include "State/TolvanSettings.hpp"

#include <algorithm>

#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"
#include "Platform/Text.hpp"
#include "Platform/Url.hpp"
#include "State/SyncStateDocumentReader.hpp"

namespace tolvan {
namespace {

using json::Json;
using json::ObjectReader;

// Each element is read as a string with the path of its own index, so element 3 of
// "knownFingerprints" is reported as that path plus "[3]"; ordering and duplicates are left to
// SortedStringSet.
SortedStringSet stringSet(const Json& array, const std::string& path) {
    std::vector<std::string> result;
    result.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i)
        result.push_back(json::asString(array[i], path + "[" + std::to_string(i) + "]"));
    return SortedStringSet(result);
}

// Writes the set in its iteration order; an empty set gives an empty array, which fromJSON reads
// back as an empty set.
Json stringArray(const SortedStringSet& strings) {
    Json array = Json::array();
    for (const std::string_view text : strings)
        array.push_back(std::string(text));
    return array;
}

// An absent key gives nullopt; a present value must decode as an ISO date, with errors reported at
// the key's path.
std::optional<TimePoint> optionalTime(const ObjectReader& reader, const char* key) {
    if (!reader.has(key))
        return std::nullopt;
    return isodate::fromJSON(*reader.find(key), reader.pathOf(key));
}

// The key must be present; reader.require handles the missing case.
TimePoint requiredTime(const ObjectReader& reader, const char* key) {
    return isodate::fromJSON(reader.require(key), reader.pathOf(key));
}

// An unset time leaves the key out, which optionalTime reads back as nullopt.
void putTime(Json& object, const char* key, const std::optional<TimePoint>& time) {
    if (time)
        object[key] = isodate::format(*time);
}

template <typename T> void putOptional(Json& object, const char* key, const std::optional<T>& value) {
    if (value)
        object[key] = *value;
}

// Text the writer puts between quotes unchanged; anything else takes the
// general escaping ("/" included, which the writer escapes).
bool isPlainText(std::string_view text) { return text::isPrintableASCIIWithout<'"', '\\', '/'>(text); }

// Plain text is copied between quotes as is, which is what the general writer would produce for
// it; any other text goes through that writer so its escaping matches the tree's output.
void appendString(std::string& out, std::string_view text) {
    if (isPlainText(text)) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += json::writeCompact(Json(std::string(text)));
    }
}

// An empty set stays inline as "[]"; otherwise each string gets its own line with four spaces of
// indent and the bracket closes at two, so {"a","b"} becomes "[\n    \"a\",\n    \"b\"\n  ]".
void appendStrings(std::string& out, const SortedStringSet& strings) {
    if (strings.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    bool first = true;
    for (const std::string_view text : strings) {
        out += first ? "    " : ",\n    ";
        first = false;
        appendString(out, text);
    }
    out += "\n  ]";
}

// These must equal the keys toJSON and fromJSON use, or the text and tree forms stop matching.
constexpr std::string_view knownKey = "knownFingerprints";
constexpr std::string_view pendingKey = "pendingInboundFingerprints";

} // namespace

// For example 5 becomes 15, 100000 becomes 86400, and 60 is kept.
std::int64_t TolvanSettings::clampedPollInterval(std::int64_t seconds) noexcept {
    return std::clamp(seconds, minimumPollIntervalSeconds, maximumPollIntervalSeconds);
}

// Whitespace around the stored URL is trimmed first, and the endpoint is checked together with the
// token before any configuration is built.
WavelogConfiguration TolvanSettings::wavelogConfiguration(const std::string& token,
                                                          bool requiresStation) const {
    const std::string_view trimmedURL = text::trimmed(wavelogBaseURL);
    std::optional<Url> url;
    // Parsing runs only on non-empty text, so a blank field and an unparsable URL both end in the
    // same "Enter your Wavelog server URL." error.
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
    // The range is checked before the narrowing cast below; without it 70000 would wrap to 4464
    // instead of failing.
    if (port < 0 || port > 65535)
        reader.fail("rumlogUDPPort",
                    "Expected a port from 0 to 65535 but found " + std::to_string(port) + ".");
    settings.rumlogUDPPort = static_cast<std::uint16_t>(port);
    // An out-of-range stored interval is clamped, not rejected, so a saved 1 loads as 15.
    settings.pollIntervalSeconds = clampedPollInterval(reader.int64("pollIntervalSeconds"));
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
    // The logbook path is written only when set, mirroring optionalString on the read side.
    putOptional(object, "rumlogLogbookPath", rumlogLogbookPath);
    return object;
}

// The other fields keep their member defaults: page 1, zero counts, no last id, not completed.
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
    // updatedAt is required, unlike lastFetchedID.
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

// Every cursor starts unset, knownFingerprints empty and pendingInboundFingerprints absent rather
// than empty.
ContinuousSyncState ContinuousSyncState::fresh(std::int64_t stationID) {
    ContinuousSyncState state;
    state.stationID = stationID;
    return state;
}

ContinuousSyncState ContinuousSyncState::fromJSON(const Json& value) {
    const ObjectReader reader(value);
    ContinuousSyncState state;
    state.stationID = reader.int64("stationID");
    state.bootstrapRumlogRowID = reader.optionalInt64("bootstrapRumlogRowID");
    state.lastWavelogID = reader.optionalInt64("lastWavelogID");
    state.lastRumlogScanAt = optionalTime(reader, "lastRumlogScanAt");
    state.lastRumlogRowID = reader.optionalInt64("lastRumlogRowID");
    state.knownFingerprints =
        stringSet(reader.array("knownFingerprints"), reader.pathOf("knownFingerprints"));
    state.lastSuccessAt = optionalTime(reader, "lastSuccessAt");
    state.lastReconciliationAt = optionalTime(reader, "lastReconciliationAt");
    // Read only when the key exists, so an absent key stays nullopt while an empty array becomes
    // an engaged empty set.
    if (reader.has("pendingInboundFingerprints"))
        state.pendingInboundFingerprints = stringSet(reader.array("pendingInboundFingerprints"),
                                                     reader.pathOf("pendingInboundFingerprints"));
    return state;
}

Json ContinuousSyncState::toJSON() const {
    Json object = {{"stationID", stationID}, {"knownFingerprints", stringArray(knownFingerprints)}};
    putOptional(object, "bootstrapRumlogRowID", bootstrapRumlogRowID);
    putOptional(object, "lastWavelogID", lastWavelogID);
    putTime(object, "lastRumlogScanAt", lastRumlogScanAt);
    putOptional(object, "lastRumlogRowID", lastRumlogRowID);
    putTime(object, "lastSuccessAt", lastSuccessAt);
    putTime(object, "lastReconciliationAt", lastReconciliationAt);
    // Written whenever engaged, including empty, so an empty pending set round-trips as [] and not
    // as absent.
    if (pendingInboundFingerprints)
        object["pendingInboundFingerprints"] = stringArray(*pendingInboundFingerprints);
    return object;
}

std::string ContinuousSyncState::documentText() const {
    std::string out;
    writeDocumentText(out);
    return out;
}

void ContinuousSyncState::writeDocumentText(std::string& out) const {
    out.clear();
    // Room for SHA-256 texts; walking a large set only to size it costs as
    // much as writing it.
    const std::size_t count =
        knownFingerprints.size() + (pendingInboundFingerprints ? pendingInboundFingerprints->size() : 0);
    // A 64-character hex text takes 72 bytes here: 64 characters, two quotes, a comma, a newline
    // and four spaces of indent.
    out.reserve(512 + count * 72);
    // Members in the sorted order of the tree's keys.
    bool first = true;
    // The first member opens the object, each later one is preceded by a comma and newline; keys
    // are written raw, which holds only because every key passed is a constant ASCII name.
    const auto member = [&](std::string_view key) {
        out += first ? "{\n  \"" : ",\n  \"";
        first = false;
        out += key;
        out += "\" : ";
    };
    // Time text goes through writeCompact so its quoting matches the tree's; an unset time is left
    // out like putTime does.
    const auto time = [&](std::string_view key, const std::optional<TimePoint>& value) {
        if (value) {
            member(key);
            out += json::writeCompact(Json(isodate::format(*value)));
        }
    };
    // An unset integer is left out, matching putOptional.
    const auto integer = [&](std::string_view key, const std::optional<std::int64_t>& value) {
        if (value) {
            member(key);
            out += std::to_string(*value);
        }
    };
    // Keys sort bytewise as b, k, lastRe, lastRumlogR, lastRumlogS, lastS, lastW, p, s; moving a
    // call, or adding a member anywhere but its sorted place, makes this text differ from the
    // tree's.
    integer("bootstrapRumlogRowID", bootstrapRumlogRowID);
    // knownFingerprints is always written, even as [], because fromJSON requires it; this also
    // keeps the object from ever being empty.
    member(knownKey);
    appendStrings(out, knownFingerprints);
    time("lastReconciliationAt", lastReconciliationAt);
    integer("lastRumlogRowID", lastRumlogRowID);
    time("lastRumlogScanAt", lastRumlogScanAt);
    time("lastSuccessAt", lastSuccessAt);
    integer("lastWavelogID", lastWavelogID);
    if (pendingInboundFingerprints) {
        member(pendingKey);
        appendStrings(out, *pendingInboundFingerprints);
    }
    integer("stationID", stationID);
    // Since knownFingerprints always ran member, the opening brace has already been written when
    // the object is closed here.
    out += "\n}";
}

ContinuousSyncState ContinuousSyncState::fromDocumentText(std::string_view text) {
    // The reader gives no value for text outside the writer's layout; such text then goes through
    // the full parse and fromJSON, and their errors.
    if (auto state = SyncStateDocumentReader::read(text))
        return std::move(*state);
    return fromJSON(json::parse(text));
}

} // namespace tolvan
