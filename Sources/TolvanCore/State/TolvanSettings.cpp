#include "State/TolvanSettings.hpp"

#include <algorithm>
#include <cctype>

#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"
#include "Platform/Text.hpp"
#include "Platform/Url.hpp"

namespace tolvan {
namespace {

using json::Json;
using json::ObjectReader;

SortedStringSet stringSet(const Json& array, const std::string& path) {
    std::vector<std::string> result;
    result.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i)
        result.push_back(json::asString(array[i], path + "[" + std::to_string(i) + "]"));
    return SortedStringSet(result);
}

Json stringArray(const SortedStringSet& strings) {
    Json array = Json::array();
    for (const std::string_view text : strings)
        array.push_back(std::string(text));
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

// What a quoted string holds as itself when read.
bool allReadable(std::string_view text) { return text::isPrintableASCIIWithout<'"', '\\'>(text); }

// Text the writer puts between quotes unchanged; anything else takes the
// general escaping ("/" included, which the writer escapes).
bool isPlainText(std::string_view text) { return text::isPrintableASCIIWithout<'"', '\\', '/'>(text); }

void appendString(std::string& out, std::string_view text) {
    if (isPlainText(text)) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += json::writeCompact(Json(std::string(text)));
    }
}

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

// Reads only the exact layout of documentText(); every reader gives up
// (nullopt) on the first byte that differs, and the caller falls back to the
// general decoder.
class WriterLayout {
public:
    explicit WriterLayout(std::string_view text) : text_(text) {}

    bool take(std::string_view expected) {
        if (text_.substr(position_).starts_with(expected)) {
            position_ += expected.size();
            return true;
        }
        return false;
    }

    bool atEnd() const { return position_ == text_.size(); }
    char peek() const { return position_ < text_.size() ? text_[position_] : '\0'; }

    // A quoted string of printable ASCII without escapes.
    std::optional<std::string_view> plainString() {
        if (!take("\""))
            return std::nullopt;
        const std::size_t start = position_;
        const std::size_t end = text_.find('"', start);
        if (end == std::string_view::npos)
            return std::nullopt;
        if (!allReadable(text_.substr(start, end - start)))
            return std::nullopt;
        position_ = end + 1;
        return text_.substr(start, end - start);
    }

    std::optional<SortedStringSet> strings() {
        SortedStringSet result;
        if (take("[]"))
            return result;
        if (!take("[\n"))
            return std::nullopt;
        do {
            if (!take("    "))
                return std::nullopt;
            const auto text = plainString();
            if (!text)
                return std::nullopt;
            // The writer's order is the set's order, so each lands at the end.
            result.append(*text);
        } while (take(",\n"));
        if (!take("\n  ]"))
            return std::nullopt;
        return result;
    }

    // A number, true, false, null or plain string, as the general parser reads it.
    std::optional<Json> scalar() {
        if (peek() == '"') {
            const auto text = plainString();
            return text ? std::optional<Json>(Json(std::string(*text))) : std::nullopt;
        }
        const std::size_t start = position_;
        while (position_ < text_.size() && text_[position_] != ',' && text_[position_] != '\n') {
            const char c = text_[position_];
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.'))
                return std::nullopt;
            ++position_;
        }
        if (position_ == start)
            return std::nullopt;
        try {
            return json::parse(text_.substr(start, position_ - start));
        } catch (const json::DecodingError&) {
            // Not valid here: the general decoder reports it for the whole document.
            return std::nullopt;
        }
    }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

constexpr std::string_view knownKey = "knownFingerprints";
constexpr std::string_view pendingKey = "pendingInboundFingerprints";

bool isSyncStateKey(std::string_view key) {
    for (std::string_view name : {std::string_view("bootstrapRumlogRowID"), knownKey,
                                  std::string_view("lastReconciliationAt"),
                                  std::string_view("lastRumlogRowID"), std::string_view("lastRumlogScanAt"),
                                  std::string_view("lastSuccessAt"), std::string_view("lastWavelogID"),
                                  pendingKey, std::string_view("stationID")})
        if (key == name)
            return true;
    return false;
}

// The writer's layout read with the sets outside the tree: the scalars go
// through fromJSON as they are, so its results and errors hold. Keys must come
// in strictly rising order, which also leaves repeated keys to the general
// decoder.
std::optional<ContinuousSyncState> readSyncStateLayout(std::string_view text) {
    WriterLayout in(text);
    if (!in.take("{\n"))
        return std::nullopt;
    Json object = Json::object();
    std::optional<SortedStringSet> known;
    std::optional<SortedStringSet> pending;
    std::string_view previous;
    while (true) {
        if (!in.take("  "))
            return std::nullopt;
        const auto key = in.plainString();
        if (!key || *key <= previous || !isSyncStateKey(*key) || !in.take(" : "))
            return std::nullopt;
        previous = *key;
        const bool isSet = *key == knownKey || *key == pendingKey;
        if (isSet && in.peek() == '[') {
            auto strings = in.strings();
            if (!strings)
                return std::nullopt;
            (*key == knownKey ? known : pending) = std::move(*strings);
            object[std::string(*key)] = Json::array();
        } else {
            auto value = in.scalar();
            if (!value)
                return std::nullopt;
            object[std::string(*key)] = std::move(*value);
        }
        if (in.take("\n}"))
            break;
        if (!in.take(",\n"))
            return std::nullopt;
    }
    if (!in.atEnd())
        return std::nullopt;
    ContinuousSyncState state = ContinuousSyncState::fromJSON(object);
    if (known)
        state.knownFingerprints = std::move(*known);
    if (pending)
        state.pendingInboundFingerprints = std::move(*pending);
    return state;
}

} // namespace

std::int64_t TolvanSettings::clampedPollInterval(std::int64_t seconds) noexcept {
    return std::clamp(seconds, minimumPollIntervalSeconds, maximumPollIntervalSeconds);
}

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
    state.bootstrapRumlogRowID = reader.optionalInt64("bootstrapRumlogRowID");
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
    putOptional(object, "bootstrapRumlogRowID", bootstrapRumlogRowID);
    putOptional(object, "lastWavelogID", lastWavelogID);
    putTime(object, "lastRumlogScanAt", lastRumlogScanAt);
    putOptional(object, "lastRumlogRowID", lastRumlogRowID);
    putTime(object, "lastSuccessAt", lastSuccessAt);
    putTime(object, "lastReconciliationAt", lastReconciliationAt);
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
    out.reserve(512 + count * 72);
    // Members in the sorted order of the tree's keys.
    bool first = true;
    const auto member = [&](std::string_view key) {
        out += first ? "{\n  \"" : ",\n  \"";
        first = false;
        out += key;
        out += "\" : ";
    };
    const auto time = [&](std::string_view key, const std::optional<TimePoint>& value) {
        if (value) {
            member(key);
            out += json::writeCompact(Json(isodate::format(*value)));
        }
    };
    const auto integer = [&](std::string_view key, const std::optional<std::int64_t>& value) {
        if (value) {
            member(key);
            out += std::to_string(*value);
        }
    };
    integer("bootstrapRumlogRowID", bootstrapRumlogRowID);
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
    out += "\n}";
}

ContinuousSyncState ContinuousSyncState::fromDocumentText(std::string_view text) {
    if (auto state = readSyncStateLayout(text))
        return std::move(*state);
    return fromJSON(json::parse(text));
}

} // namespace tolvan
