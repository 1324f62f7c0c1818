// Wavelog connection setup: the connection test with its station handling,
// the server URL, the station choice and the client factory.

#include "Model/ModelTestSupport.hpp"

using namespace modeltest;
using tolvan::TolvanAppModel;

namespace {

class ConnectionSetup : public ::testing::Test {
protected:
    // A model over settings pointing at the fake server, with `stationID` saved.
    TolvanAppModel& start(std::int64_t stationID, const std::string& stationName = "Old name") {
        auto settings = harness.configuredSettings();
        settings.stationID = stationID;
        settings.stationName = stationName;
        harness.storeSettings(settings);
        auto& model = harness.startModel();
        model.setToken(harness.token);
        return model;
    }

    tolvan::TolvanSettings storedSettings() const { return tolvan::TolvanFileStore(harness.stateFolder).loadSettings(); }
    std::optional<std::string> storedToken() const { return tolvan::KeychainTokenStore(harness.keychain).load(); }

    ModelHarness harness;
};

TEST_F(ConnectionSetup, KeepsTheSavedStationAndReloadsItsStates) {
    harness.storeBootstrap(7);
    auto& model = start(harness.stationID);
    model.saveAndConnect();
    harness.finish();
    const auto snapshot = model.snapshot();
    EXPECT_EQ(snapshot.status, "Connected");
    EXPECT_EQ(snapshot.detail, "Wavelog API v2 accepted the token and returned 1 station profile(s).");
    EXPECT_FALSE(snapshot.isBusy);
    ASSERT_EQ(snapshot.stations.size(), 1u);
    EXPECT_EQ(snapshot.settings.stationName, "Home");
    EXPECT_EQ(snapshot.bootstrap.importedCount, 7);
    EXPECT_EQ(storedSettings().stationName, "Home");
    EXPECT_EQ(storedToken(), harness.token);
    EXPECT_TRUE(model.internals().reconciliationState.has_value());
}

TEST_F(ConnectionSetup, DropsAStationTheServerNoLongerLists) {
    for (const std::int64_t saved : {std::int64_t{999}, std::int64_t{0}}) {
        ModelHarness fresh;
        auto settings = fresh.configuredSettings();
        settings.stationID = saved;
        fresh.storeSettings(settings);
        auto& model = fresh.startModel();
        model.setToken(fresh.token);
        model.saveAndConnect();
        fresh.finish();
        const auto snapshot = model.snapshot();
        EXPECT_EQ(snapshot.status, "Connected; choose a station") << saved;
        EXPECT_EQ(snapshot.settings.stationID, 0);
        EXPECT_EQ(snapshot.settings.stationName, "");
        EXPECT_FALSE(model.internals().reconciliationState.has_value());
        EXPECT_EQ(tolvan::TolvanFileStore(fresh.stateFolder).loadSettings().stationID, 0);
    }
}

TEST_F(ConnectionSetup, CountsEveryProfileTheServerReturns) {
    tolvan::testing::FakeWavelogServer::Station second;
    second.userID = harness.userID;
    second.name = "Portable";
    second.callsign = "N0CALL/P";
    harness.server.addStation(second);
    tolvan::testing::FakeWavelogServer::Station third = second;
    third.name = "Club";
    harness.server.addStation(third);
    auto& model = start(0);
    model.saveAndConnect();
    harness.finish();
    EXPECT_EQ(model.snapshot().detail, "Wavelog API v2 accepted the token and returned 3 station profile(s).");
}

TEST_F(ConnectionSetup, AStationListFailureKeepsTokenAndSettingsSaved) {
    auto& model = start(harness.stationID);
    model.saveAndConnect();
    harness.finish();
    const auto connected = model.snapshot();
    ASSERT_EQ(connected.status, "Connected");
    ASSERT_EQ(connected.stations.size(), 1u);

    // A change in memory that only the failing connection saves.
    model.setRumlogUDPPort(12099);
    const std::string unknown = "wl2_test_unknown_token";
    model.setToken(unknown);
    model.saveAndConnect();
    harness.finish();
    const auto snapshot = model.snapshot();
    EXPECT_EQ(snapshot.status, "Action failed");
    EXPECT_EQ(snapshot.detail, "Wavelog rejected the request (HTTP 401, invalid_token): The API token is not valid.");
    // The earlier list and the selection stay.
    EXPECT_EQ(snapshot.stations, connected.stations);
    EXPECT_EQ(snapshot.settings.stationID, harness.stationID);
    EXPECT_EQ(storedToken(), unknown);
    const auto stored = storedSettings();
    EXPECT_EQ(stored.rumlogUDPPort, 12099);
    EXPECT_EQ(stored.stationID, harness.stationID);
    EXPECT_EQ(stored.wavelogBaseURL, harness.server.baseURL());
}

TEST_F(ConnectionSetup, AConfigurationErrorSavesNothing) {
    auto& model = start(harness.stationID);
    const auto before = storedSettings();
    model.setRumlogUDPPort(12099);
    model.setToken("not-a-v2-token");
    model.saveAndConnect();
    harness.finish();
    EXPECT_EQ(model.snapshot().status, "Action failed");
    EXPECT_FALSE(model.snapshot().detail.empty());
    EXPECT_EQ(storedToken(), std::nullopt);
    EXPECT_EQ(storedSettings(), before);
}

TEST_F(ConnectionSetup, ChoosingStations) {
    tolvan::testing::FakeWavelogServer::Station second;
    second.userID = harness.userID;
    second.name = "Portable";
    second.callsign = "N0CALL/P";
    const std::int64_t portable = harness.server.addStation(second);
    auto state = tolvan::BootstrapState::fresh(portable, harness.clock->now());
    state.importedCount = 3;
    state.completed = true;
    tolvan::TolvanFileStore(harness.stateFolder).saveBootstrapState(state);

    auto& model = start(0);
    model.chooseStation(harness.stationID); // no list yet: nothing
    EXPECT_EQ(model.snapshot().settings.stationID, 0);
    model.saveAndConnect();
    harness.finish();

    model.chooseStation(-5);
    model.chooseStation(12345);
    EXPECT_EQ(model.snapshot().settings.stationID, 0);

    model.chooseStation(portable);
    EXPECT_EQ(model.snapshot().settings.stationID, portable);
    harness.finish();
    auto snapshot = model.snapshot();
    EXPECT_EQ(snapshot.settings.stationName, "Portable");
    EXPECT_EQ(snapshot.bootstrap.stationID, portable);
    EXPECT_EQ(snapshot.bootstrap.importedCount, 3);
    EXPECT_EQ(storedSettings().stationID, portable);
    EXPECT_EQ(model.internals().reconciliationState->stationID, portable);

    model.chooseStation(0);
    snapshot = model.snapshot();
    EXPECT_EQ(snapshot.settings.stationID, 0);
    EXPECT_EQ(snapshot.bootstrap.stationID, 0);
    EXPECT_FALSE(model.internals().reconciliationState.has_value());
    harness.finish();
    EXPECT_EQ(storedSettings().stationID, 0);
    EXPECT_EQ(storedSettings().stationName, "");
}

TEST_F(ConnectionSetup, TheServerURLClearsTheSelectionOnlyWhenItChanges) {
    auto& model = start(harness.stationID);
    model.saveAndConnect();
    harness.finish();
    model.setWavelogBaseURL(harness.server.baseURL());
    EXPECT_EQ(model.snapshot().stations.size(), 1u);
    EXPECT_EQ(model.snapshot().settings.stationID, harness.stationID);
    model.setWavelogBaseURL(harness.server.baseURL() + "/");
    EXPECT_TRUE(model.snapshot().stations.empty());
    EXPECT_EQ(model.snapshot().settings.stationID, 0);
    harness.finish();
    EXPECT_EQ(storedSettings().stationID, harness.stationID); // nothing saved yet
}

TEST_F(ConnectionSetup, TheClientFactoryNeedsAStation) {
    auto& model = start(0);
    EXPECT_TRUE(model.canConnect());
    try {
        tolvan::TolvanAppModelTestAccess::makeWavelogClient(model);
        FAIL() << "a client without a station";
    } catch (const tolvan::WavelogClientError& error) {
        EXPECT_STREQ(error.what(), "Select a Wavelog station profile before synchronizing contacts.");
    }
}

} // namespace
