/*
 * Tests the settings and station state documents. It covers the Wavelog configuration's checks and
 * messages, required keys and value ranges in decoding, defaults, and round trips through pretty
 * text. It also checks that an absent pending set stays apart from an empty one, and that the sync
 * document's direct text path matches the tree path, including the exact error texts. Each
 * decoding failure is turned into its message text so the tests can look for the key or compare
 * texts.
 */
#include <gtest/gtest.h>

#include <variant>

#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"
#include "Platform/Sha256.hpp"
#include "State/TolvanSettings.hpp"

namespace tolvan {
namespace {

using json::Json;

// Returns an empty string when the configuration is accepted, else the WavelogClientError text;
// any other exception escapes.
std::string configurationError(const TolvanSettings& settings, const std::string& token,
                               bool requiresStation) {
    try {
        settings.wavelogConfiguration(token, requiresStation);
        return "";
    } catch (const WavelogClientError& error) {
        return error.what();
    }
}

TolvanSettings withURL(std::string url, std::int64_t stationID) {
    TolvanSettings settings;
    settings.wavelogBaseURL = std::move(url);
    settings.stationID = stationID;
    return settings;
}

// Blank text, empty text and a URL with an inner space all get the first message; no scheme is
// invalid; plain HTTP to a non-loopback host is refused. The HTTP case has station 0 and requires
// one, yet reports HTTPS, so URL checks run before the station check. A token with a leading space
// is refused rather than trimmed. Station 0 fails only when a station is required.
TEST(TolvanSettings, WavelogConfigurationChecksURLThenEndpointThenStation) {
    struct Case {
        const char* url;
        std::int64_t station;
        const char* token;
        bool requiresStation;
        const char* expected;
    };
    const Case cases[] = {
        {" \n\t ", 7, "wl2_test_token", true, "Enter your Wavelog server URL."},
        {"", 7, "wl2_test_token", false, "Enter your Wavelog server URL."},
        {"https://log example.org", 7, "wl2_test_token", true, "Enter your Wavelog server URL."},
        {"log.example.org", 7, "wl2_test_token", true, "Enter a valid Wavelog server URL."},
        {"http://wavelog.lan", 0, "wl2_test_token", true,
         "Use HTTPS for Wavelog, except for loopback development URLs."},
        {"https://log.example.org", 7, " wl2_test_token", true,
         "A Wavelog API v2 token must start with wl2_."},
        {"https://log.example.org", 0, "wl2_test_token", true,
         "Select a Wavelog station profile before synchronizing contacts."},
        {"https://log.example.org", 0, "wl2_test_token", false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(configurationError(withURL(c.url, c.station), c.token, c.requiresStation), c.expected)
            << c.url;

    // Spaces, an em space and a newline around the URL are trimmed, so trimming covers Unicode
    // whitespace; the station is kept as 42.
    const auto trimmed =
        withURL(" \u2003https://log.example.org/\n", 42).wavelogConfiguration("wl2_test_token", true);
    EXPECT_EQ(trimmed.baseURL().text(), "https://log.example.org/");
    EXPECT_EQ(trimmed.stationID(), 42);
    // When no station is required the configuration carries 0, even though the settings hold 42.
    EXPECT_EQ(
        withURL("https://log.example.org", 42).wavelogConfiguration("wl2_test_token", false).stationID(), 0);
}

// Holds every key except rumlogLogbookPath, plus an unknown futureKey that decoding must ignore.
// The URL's spaces are kept verbatim by decoding.
Json settingsDocument() {
    return json::parse(
        R"({"wavelogBaseURL": " https://log.example.org ", "stationID": 3, "stationName": "Home",
        "rumlogBundleIdentifier": "org.example.Other", "rumlogUDPPort": 12061, "pollIntervalSeconds": 30,
        "bootstrapPageSize": 100, "automaticSync": true, "futureKey": [1]})");
}

// Empty when decoding succeeds, else the DecodingError text.
std::string decodingError(const std::function<void()>& decode) {
    try {
        decode();
        return "";
    } catch (const json::DecodingError& error) {
        return error.what();
    }
}

// An absent or null logbook path decodes as nullopt, and encoding omits the key instead of writing
// null.
TEST(TolvanSettings, DecodingRequiresEveryKeyButTheLogbookPath) {
    const TolvanSettings loaded = TolvanSettings::fromJSON(settingsDocument());
    EXPECT_EQ(loaded.wavelogBaseURL, " https://log.example.org ");
    EXPECT_EQ(loaded.rumlogUDPPort, 12061);
    EXPECT_EQ(loaded.rumlogLogbookPath, std::nullopt);
    EXPECT_TRUE(loaded.automaticSync);
    EXPECT_FALSE(loaded.toJSON().contains("rumlogLogbookPath"));

    Json withNullPath = settingsDocument();
    withNullPath["rumlogLogbookPath"] = nullptr;
    EXPECT_EQ(TolvanSettings::fromJSON(withNullPath).rumlogLogbookPath, std::nullopt);

    struct Case {
        const char* key;
        // A null value means the key is erased, so those cases test a missing key, not a null one.
        Json value; // null removes the key
    };
    // Each failure must name its key: missing automaticSync or wavelogBaseURL, ports of 70000 and
    // -1, a string station, the number 1 for a boolean, and 1.5 for an integer.
    const Case failing[] = {
        {"automaticSync", nullptr},   {"wavelogBaseURL", nullptr}, {"rumlogUDPPort", 70000},
        {"rumlogUDPPort", -1},        {"stationID", "3"},          {"automaticSync", 1},
        {"pollIntervalSeconds", 1.5},
    };
    for (const auto& c : failing) {
        Json document = settingsDocument();
        if (c.value.is_null())
            document.erase(c.key);
        else
            document[c.key] = c.value;
        const std::string error = decodingError([&] { TolvanSettings::fromJSON(document); });
        EXPECT_NE(error.find(c.key), std::string::npos) << c.key << " " << c.value.dump() << ": " << error;
    }
}

// Defaults are checked one by one. A path with quotes survives pretty text, and the defaults, with
// their empty URL, round-trip too.
TEST(TolvanSettings, DefaultsAndRoundTrip) {
    const TolvanSettings defaults;
    EXPECT_EQ(defaults.wavelogBaseURL, "");
    EXPECT_EQ(defaults.stationID, 0);
    EXPECT_EQ(defaults.rumlogBundleIdentifier, "org.drelmoxtolvan.RumlogNG");
    EXPECT_EQ(defaults.rumlogUDPPort, 12060);
    EXPECT_EQ(defaults.pollIntervalSeconds, 60);
    EXPECT_EQ(defaults.bootstrapPageSize, 500);
    EXPECT_FALSE(defaults.automaticSync);

    TolvanSettings settings = TolvanSettings::fromJSON(settingsDocument());
    settings.rumlogLogbookPath = "/home/op/Logbook \"main\".rlog";
    EXPECT_EQ(TolvanSettings::fromJSON(json::parse(json::writePretty(settings.toJSON()))), settings);
    EXPECT_EQ(TolvanSettings::fromJSON(defaults.toJSON()), defaults);
}

// Duplicates collapse and order is sorted, so ["b","a","b"] gives {"a","b"} and is written back
// sorted. An absent pending set stays nullopt and is omitted, while an empty array stays an
// engaged empty set written as []. A fresh state equals a document with only the station and an
// empty known set.
TEST(ContinuousSyncState, PendingSetKeepsAbsentApartFromEmpty) {
    const Json minimal = json::parse(R"({"stationID": 4, "knownFingerprints": ["b", "a", "b"]})");
    const ContinuousSyncState state = ContinuousSyncState::fromJSON(minimal);
    EXPECT_EQ(state.knownFingerprints, (SortedStringSet{"a", "b"}));
    EXPECT_EQ(state.pendingInboundFingerprints, std::nullopt);
    EXPECT_EQ(state.toJSON(), json::parse(R"({"stationID": 4, "knownFingerprints": ["a", "b"]})"));

    const ContinuousSyncState empty =
        ContinuousSyncState::fromJSON(json::parse(R"({"stationID": 4, "knownFingerprints": [],
            "pendingInboundFingerprints": []})"));
    ASSERT_TRUE(empty.pendingInboundFingerprints);
    EXPECT_TRUE(empty.pendingInboundFingerprints->empty());
    EXPECT_EQ(empty.toJSON()["pendingInboundFingerprints"], Json::array());
    EXPECT_EQ(ContinuousSyncState::fresh(4),
              ContinuousSyncState::fromJSON(json::parse(R"({"stationID": 4, "knownFingerprints": []})")));

    // Each must fail: the required set missing, a number in the set, a date with a space and no
    // zone, and a string row ID.
    for (const char* bad :
         {R"({"stationID": 4})", R"({"stationID": 4, "knownFingerprints": [1]})",
          R"({"stationID": 4, "knownFingerprints": [], "lastSuccessAt": "2024-01-05 09:30:15"})",
          R"({"stationID": 4, "knownFingerprints": [], "lastRumlogRowID": "12"})"})
        EXPECT_NE(decodingError([&] { ContinuousSyncState::fromJSON(json::parse(bad)); }), "") << bad;
}

// Every member, set to distinct values, survives writing as pretty text and parsing back.
TEST(StationStates, EveryFieldSurvivesTheDocumentForm) {
    const TimePoint when = *isodate::parse("2024-01-05T09:30:15Z");
    ContinuousSyncState sync{9, 1234, when, -5, {"f1", "f2"}, when + std::chrono::hours(1), when, {{"p1"}}, 4096};
    EXPECT_EQ(ContinuousSyncState::fromJSON(json::parse(json::writePretty(sync.toJSON()))), sync);

    BootstrapState bootstrap{9, 3, 1000, 2500, 77, true, when};
    EXPECT_EQ(BootstrapState::fromJSON(json::parse(json::writePretty(bootstrap.toJSON()))), bootstrap);
    // An absent lastFetchedID is omitted rather than written as null, and updatedAt is written as
    // UTC with a Z and whole seconds.
    bootstrap.lastFetchedID.reset();
    const Json encoded = bootstrap.toJSON();
    EXPECT_FALSE(encoded.contains("lastFetchedID"));
    EXPECT_EQ(encoded["updatedAt"], "2024-01-05T09:30:15Z");

    Json missing = encoded;
    // Without "completed", decoding fails and names the key.
    missing.erase("completed");
    EXPECT_NE(decodingError([&] { BootstrapState::fromJSON(missing); }).find("completed"), std::string::npos);
}

// What a decoder gives for a document: the state, or its error text.
using SyncOutcome = std::variant<ContinuousSyncState, std::string>;

// Unlike the three-way form, there is no absent case: both decoders here always give a state or
// throw.
template <typename Decode> SyncOutcome outcomeOf(Decode decode) {
    try {
        return decode();
    } catch (const json::DecodingError& error) {
        return std::string(error.what());
    }
}

// documentText must equal writePretty of toJSON byte for byte and read back equal. The cases are
// 100000 hashed fingerprints for size, plus awkward strings: empty, quotes, backslash, slash, tab,
// an embedded NUL, control bytes, non-ASCII text and emoji. A fresh state and one with negative
// and zero values are also covered.
TEST(ContinuousSyncState, DocumentTextIsThePrettyTreeAndReadsBack) {
    const TimePoint when = *isodate::parse("2024-01-05T09:30:15Z");
    ContinuousSyncState large{-3, 99, when, 100000, {}, when, std::nullopt, SortedStringSet{}, 0};
    std::vector<std::string> hashes;
    for (int i = 0; i < 100000; ++i)
        hashes.push_back(sha256Hex(std::to_string(i)));
    large.knownFingerprints.insert(hashes.begin(), hashes.end());
    const ContinuousSyncState odd{
        9, std::nullopt, std::nullopt, std::nullopt,
        {"", "say \"hi\"", "back\\slash", "a/b", "tab\there", std::string("nul\0in", 6), "\x01\x1f\x7f",
         "Åsa 🦊", "caf\xc3\xa9\"\\/"},
        when, when + std::chrono::seconds(1), {{"line\nbreak", "plain"}}, std::nullopt};
    for (const ContinuousSyncState& state :
         {large, odd, ContinuousSyncState::fresh(0), ContinuousSyncState{1, -1, when, 0, {"x"}, {}, {}, {}, 77}}) {
        const std::string text = state.documentText();
        EXPECT_EQ(text, json::writePretty(state.toJSON()));
        EXPECT_EQ(ContinuousSyncState::fromDocumentText(text), state);
    }
}

// Each document must give the same state or the same error text through fromDocumentText as
// through parsing and fromJSON. That includes 5.0 read as an integer, a trailing newline, a
// missing closing brace, invalid UTF-8, a broken number, an array and empty text.
TEST(ContinuousSyncState, DocumentTextReaderAgreesWithTheTree) {
    const std::string fingerprint = sha256Hex("contact");
    const std::string known = "  \"knownFingerprints\" : [\n    \"" + fingerprint + "\"\n  ]";
    const std::vector<std::string> documents = {
        "{\n" + known + ",\n  \"lastWavelogID\" : 12,\n  \"stationID\" : 4\n}",
        "{\n" + known + ",\n  \"pendingInboundFingerprints\" : [],\n  \"stationID\" : 4\n}",
        "{\n" + known + ",\n  \"pendingInboundFingerprints\" : null,\n  \"stationID\" : 4\n}",
        // Unsorted fingerprints, numbers the tree reads as integers, a date.
        "{\n  \"knownFingerprints\" : [\n    \"b\",\n    \"a\",\n    \"b\"\n  ],\n"
        "  \"lastRumlogScanAt\" : \"2024-01-05T09:30:15Z\",\n  \"stationID\" : 5.0\n}",
        // Repeated keys: the later member wins.
        "{\n" + known + ",\n  \"knownFingerprints\" : [\n    \"later\"\n  ],\n  \"stationID\" : 4\n}",
        "{\n" + known + ",\n  \"stationID\" : 4,\n  \"stationID\" : 6\n}",
        // Missing and mistyped members fail with the tree's texts.
        "{\n" + known + "\n}",
        "{\n  \"stationID\" : 4\n}",
        "{\n  \"knownFingerprints\" : null,\n  \"stationID\" : 4\n}",
        "{\n  \"knownFingerprints\" : [\n    1\n  ],\n  \"stationID\" : 4\n}",
        "{\n" + known + ",\n  \"stationID\" : \"4\"\n}",
        "{\n" + known + ",\n  \"lastSuccessAt\" : \"2024-01-05 09:30:15\",\n  \"stationID\" : 4\n}",
        "{\n" + known + ",\n  \"lastRumlogRowID\" : [],\n  \"stationID\" : 4\n}",
        // Other layouts, escapes, unknown keys and broken text.
        R"({"stationID": 4, "knownFingerprints": ["a\/b", "\u00e9"], "futureKey": {"x": [1]}})",
        "{\n  \"stationID\" : 4,\n" + known + "\n}",
        "{\n" + known + ",\n  \"stationID\" : 4\n}\n",
        "{\n" + known + ",\n  \"stationID\" : 4\n",
        "{\n  \"knownFingerprints\" : [\n    \"caf\xc3\"\n  ],\n  \"stationID\" : 4\n}",
        "{\n" + known + ",\n  \"stationID\" : 4x\n}",
        "[]",
        "",
    };
    for (const std::string& document : documents) {
        const SyncOutcome tree = outcomeOf([&] { return ContinuousSyncState::fromJSON(json::parse(document)); });
        EXPECT_EQ(outcomeOf([&] { return ContinuousSyncState::fromDocumentText(document); }), tree) << document;
    }
    // The repeated set and the missing key behave as the tree says, not merely alike.
    EXPECT_EQ(ContinuousSyncState::fromDocumentText(documents[4]).knownFingerprints,
              (SortedStringSet{"later"}));
    EXPECT_EQ(std::get<std::string>(outcomeOf([&] { return ContinuousSyncState::fromDocumentText(documents[6]); })),
              "The key \"stationID\" is missing.");
}

} // namespace
} // namespace tolvan
