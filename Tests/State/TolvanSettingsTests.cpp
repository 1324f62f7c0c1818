#include <gtest/gtest.h>

#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"
#include "State/TolvanSettings.hpp"

namespace tolvan {
namespace {

using json::Json;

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

    const auto trimmed =
        withURL(" \u2003https://log.example.org/\n", 42).wavelogConfiguration("wl2_test_token", true);
    EXPECT_EQ(trimmed.baseURL().text(), "https://log.example.org/");
    EXPECT_EQ(trimmed.stationID(), 42);
    EXPECT_EQ(
        withURL("https://log.example.org", 42).wavelogConfiguration("wl2_test_token", false).stationID(), 0);
}

Json settingsDocument() {
    return json::parse(
        R"({"wavelogBaseURL": " https://log.example.org ", "stationID": 3, "stationName": "Home",
        "rumlogBundleIdentifier": "org.example.Other", "rumlogUDPPort": 12061, "pollIntervalSeconds": 30,
        "bootstrapPageSize": 100, "automaticSync": true, "futureKey": [1]})");
}

std::string decodingError(const std::function<void()>& decode) {
    try {
        decode();
        return "";
    } catch (const json::DecodingError& error) {
        return error.what();
    }
}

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
        Json value; // null removes the key
    };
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

TEST(ContinuousSyncState, PendingSetKeepsAbsentApartFromEmpty) {
    const Json minimal = json::parse(R"({"stationID": 4, "knownFingerprints": ["b", "a", "b"]})");
    const ContinuousSyncState state = ContinuousSyncState::fromJSON(minimal);
    EXPECT_EQ(state.knownFingerprints, (std::set<std::string>{"a", "b"}));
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

    for (const char* bad :
         {R"({"stationID": 4})", R"({"stationID": 4, "knownFingerprints": [1]})",
          R"({"stationID": 4, "knownFingerprints": [], "lastSuccessAt": "2024-01-05 09:30:15"})",
          R"({"stationID": 4, "knownFingerprints": [], "lastRumlogRowID": "12"})"})
        EXPECT_NE(decodingError([&] { ContinuousSyncState::fromJSON(json::parse(bad)); }), "") << bad;
}

TEST(StationStates, EveryFieldSurvivesTheDocumentForm) {
    const TimePoint when = *isodate::parse("2024-01-05T09:30:15Z");
    ContinuousSyncState sync{9, 1234, when, -5, {"f1", "f2"}, when + std::chrono::hours(1), when, {{"p1"}}};
    EXPECT_EQ(ContinuousSyncState::fromJSON(json::parse(json::writePretty(sync.toJSON()))), sync);

    BootstrapState bootstrap{9, 3, 1000, 2500, 77, true, when};
    EXPECT_EQ(BootstrapState::fromJSON(json::parse(json::writePretty(bootstrap.toJSON()))), bootstrap);
    bootstrap.lastFetchedID.reset();
    const Json encoded = bootstrap.toJSON();
    EXPECT_FALSE(encoded.contains("lastFetchedID"));
    EXPECT_EQ(encoded["updatedAt"], "2024-01-05T09:30:15Z");

    Json missing = encoded;
    missing.erase("completed");
    EXPECT_NE(decodingError([&] { BootstrapState::fromJSON(missing); }).find("completed"), std::string::npos);
}

} // namespace
} // namespace tolvan
