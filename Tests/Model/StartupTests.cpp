// Start-up of the app model over the real parts: first start, the load
// failures, the peer link, the derived switches and the row id reading.

#include <fstream>

#include "Model/ModelTestSupport.hpp"
#include "Rumlog/RumlogPeerTolvan.hpp"

using namespace modeltest;
using tolvan::TolvanAppModel;

namespace {

// A fresh harness whose settings file only moves the peer port; no token and no station are
// stored.
TEST(ModelStartup, FirstStartWithNothingStored) {
    ModelHarness harness;
    // Nothing else may hold the default peer port in the test session.
    tolvan::TolvanSettings settings;
    settings.rumlogUDPPort = harness.peerPort;
    harness.storeSettings(settings);
    auto& model = harness.startModel();
    const auto snapshot = model.snapshot();
    // Without a token, the status asks for one and the detail stays empty.
    EXPECT_EQ(snapshot.status, "Add the Wavelog API v2 token.");
    EXPECT_EQ(snapshot.detail, "");
    EXPECT_EQ(snapshot.token, "");
    EXPECT_EQ(snapshot.settings.stationID, 0);
    EXPECT_EQ(snapshot.bootstrap.stationID, 0);
    EXPECT_FALSE(snapshot.bootstrap.completed);
    // The sync state exists but knows no fingerprints and has no pending inbound set.
    EXPECT_TRUE(snapshot.syncState->knownFingerprints.empty());
    EXPECT_FALSE(snapshot.syncState->pendingInboundFingerprints.has_value());
    const auto internals = model.internals();
    EXPECT_TRUE(internals.hasFileStore);
    EXPECT_TRUE(internals.hasLedger);
    ASSERT_TRUE(internals.hasPeerTolvan);
    // With no station name stored, the peer log name is only the suffix, with its leading space.
    EXPECT_EQ(internals.peerLogName, " via Wavelog");
    EXPECT_FALSE(internals.automaticTaskRunning);
    EXPECT_TRUE(internals.reconciliationState.has_value());
    // The first reconciliation is held off until 300 seconds after start-up, measured on the
    // manual clock.
    EXPECT_EQ(internals.reconciliationNotBefore, harness.clock->now() + std::chrono::seconds(300));
    EXPECT_FALSE(snapshot.canConnect);
    EXPECT_FALSE(snapshot.rumlogInstalled);
    EXPECT_EQ(snapshot.rumlogInstanceCount, 0);
}

TEST(ModelStartup, DefaultSettingsUseThePort12060) {
    ModelHarness harness;
    auto& model = harness.startModel();
    const auto internals = model.internals();
    // Default-constructed settings use port 12060.
    EXPECT_EQ(model.snapshot().settings.rumlogUDPPort, 12060);
    // Either the link runs on 12060 or another test holds that port, and
    // then the peer status says so.
    if (internals.hasPeerTolvan)
        EXPECT_EQ(internals.peerPort, 12060);
    else {
        // The text must begin with the bind failure and carry the port between colons.
        const std::string text = model.snapshot().rumlogPeerStatus;
        EXPECT_TRUE(text.starts_with("RUMlog peer socket failed: bind ") &&
                    text.find(":12060: ") != std::string::npos)
            << text;
    }
}

// With configured settings and a stored token the model is ready, and the peer log name starts
// with the station's name.
TEST(ModelStartup, StoredTokenAndStation) {
    ModelHarness harness;
    harness.storeSettings(harness.configuredSettings());
    harness.storeToken();
    auto& model = harness.startModel();
    const auto snapshot = model.snapshot();
    EXPECT_EQ(snapshot.status, "Ready to test connections.");
    EXPECT_EQ(snapshot.token, harness.token);
    EXPECT_EQ(snapshot.settings.stationID, harness.stationID);
    EXPECT_EQ(snapshot.bootstrap.stationID, harness.stationID);
    EXPECT_EQ(model.internals().peerLogName, "Home via Wavelog");
    EXPECT_TRUE(snapshot.canConnect);
    EXPECT_FALSE(snapshot.canBootstrap); // no RUMlogNG running
}

// An empty stored token counts as none, while a single space counts as a token, so the two give
// different statuses.
TEST(ModelStartup, TokenTexts) {
    for (const auto& [stored, status] : std::vector<std::pair<std::string, std::string>>{
             {"", "Add the Wavelog API v2 token."}, {" ", "Ready to test connections."}}) {
        // A new harness per case keeps one case's keychain and folder from reaching the next.
        ModelHarness harness;
        auto settings = harness.configuredSettings();
        harness.storeSettings(settings);
        // Saved straight through the token store, so even the empty text is written.
        tolvan::KeychainTokenStore(harness.keychain).save(stored);
        auto& model = harness.startModel();
        EXPECT_EQ(model.snapshot().status, status) << "token \"" << stored << "\"";
    }
}

// Creates the parent folders first. The stream is a temporary, so the text is flushed and the file
// closed before the function returns.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(ModelStartup, SettingsThatDoNotDecodeStopTheLoad) {
    ModelHarness harness;
    // The settings file holds a single field, which is not enough to decode, so the load stops
    // after the store has opened.
    writeFile(harness.stateFolder / "settings.json", R"({"wavelogBaseURL": "x"})");
    auto& model = harness.startModel();
    const auto snapshot = model.snapshot();
    EXPECT_EQ(snapshot.status, "Could not load settings");
    EXPECT_FALSE(snapshot.detail.empty());
    // The settings stay at their defaults, and neither the peer link nor the ledger is started
    // after the failure.
    EXPECT_EQ(snapshot.settings, tolvan::TolvanSettings());
    EXPECT_EQ(snapshot.rumlogPeerStatus, "Peer service is starting…");
    const auto internals = model.internals();
    EXPECT_TRUE(internals.hasFileStore);
    EXPECT_FALSE(internals.hasPeerTolvan);
    EXPECT_FALSE(internals.hasLedger);
}

TEST(ModelStartup, AFolderThatCannotBeMadeLeavesNoStore) {
    ModelHarness harness;
    // A regular file takes the state folder's path, so the store is never made.
    writeFile(harness.stateFolder, "a file where the folder should be");
    auto& model = harness.startModel();
    EXPECT_EQ(model.snapshot().status, "Could not load settings");
    EXPECT_FALSE(model.internals().hasFileStore);
}

TEST(ModelStartup, AnUnreadableLedgerKeepsWhatWasLoaded) {
    ModelHarness harness;
    // Settings, token and bootstrap load before the ledger, so they are kept when the ledger text
    // fails to parse.
    harness.storeSettings(harness.configuredSettings());
    harness.storeToken();
    harness.storeBootstrap(42, 100);
    writeFile(harness.stateFolder / "ledger.json", "{not json");
    auto& model = harness.startModel();
    const auto snapshot = model.snapshot();
    EXPECT_EQ(snapshot.status, "Could not load settings");
    EXPECT_EQ(snapshot.token, harness.token);
    EXPECT_EQ(snapshot.bootstrap.importedCount, 42);
    const auto internals = model.internals();
    EXPECT_FALSE(internals.hasLedger);
    // The reconciliation hold is still set even though the ledger is missing.
    EXPECT_EQ(internals.reconciliationNotBefore, harness.clock->now() + std::chrono::seconds(300));
}

TEST(ModelStartup, AStationDocumentThatDoesNotDecode) {
    ModelHarness harness;
    harness.storeSettings(harness.configuredSettings());
    // The station document holds an empty array instead of an object, so it fails to decode. Its
    // name is built from the station ID in the stored settings.
    writeFile(harness.stateFolder / ("sync-station-" + std::to_string(harness.stationID) + ".json"), "[]");
    auto& model = harness.startModel();
    const auto snapshot = model.snapshot();
    EXPECT_EQ(snapshot.status, "Could not load settings");
    EXPECT_EQ(snapshot.bootstrap.stationID, harness.stationID); // loaded before the failing one
    EXPECT_FALSE(model.internals().hasLedger);
}

// A keychain whose lookups fail the way a locked keyring does.
class LockedKeychain final : public tolvan::keychain::Keychain {
public:
    // Every operation returns the same interaction-not-allowed status, so reading, saving and
    // removing the token all fail.
    tolvan::keychain::OSStatus copyMatching(const tolvan::keychain::Dictionary&,
                                            std::optional<tolvan::keychain::Value>*) override {
        return tolvan::keychain::errSecInteractionNotAllowed;
    }
    tolvan::keychain::OSStatus update(const tolvan::keychain::Dictionary&,
                                      const tolvan::keychain::Dictionary&) override {
        return tolvan::keychain::errSecInteractionNotAllowed;
    }
    tolvan::keychain::OSStatus add(const tolvan::keychain::Dictionary&) override {
        return tolvan::keychain::errSecInteractionNotAllowed;
    }
    tolvan::keychain::OSStatus remove(const tolvan::keychain::Dictionary&) override {
        return tolvan::keychain::errSecInteractionNotAllowed;
    }
};

TEST(ModelStartup, ALockedKeyringFailsTheLoadInsteadOfAskingForANewToken) {
    ModelHarness harness;
    harness.storeSettings(harness.configuredSettings());
    harness.keychain = std::make_shared<LockedKeychain>();
    // The failed lookup must not be taken for a missing token. The load fails instead, and the
    // settings read before it stay.
    auto& model = harness.startModel();
    const auto snapshot = model.snapshot();
    EXPECT_EQ(snapshot.status, "Could not load settings");
    // The status the lookup returned appears in the detail as a number.
    EXPECT_NE(snapshot.detail.find("-25308"), std::string::npos) << snapshot.detail;
    EXPECT_EQ(snapshot.settings.stationID, harness.stationID);
    EXPECT_EQ(snapshot.token, "");
}

TEST(ModelStartup, APeerPortAlreadyTaken) {
    ModelHarness harness;
    auto settings = harness.configuredSettings();
    harness.storeSettings(settings);
    harness.storeToken();
    // Hold the port the way another program would.
    const auto holder = harness.holdPeerPort();
    auto& model = harness.startModel();
    const auto snapshot = model.snapshot();
    EXPECT_EQ(snapshot.status, "Ready to test connections.");
    EXPECT_FALSE(model.internals().hasPeerTolvan);
    EXPECT_FALSE(snapshot.rumlogPeerConnected);
    EXPECT_NE(snapshot.rumlogPeerStatus.find("RUMlog peer socket failed"), std::string::npos)
        << snapshot.rumlogPeerStatus;
}

TEST(ModelStartup, ReconciliationTimesComeFromTheSyncStateFirst) {
    ModelHarness harness;
    harness.storeSettings(harness.configuredSettings());
    tolvan::TolvanFileStore store(harness.stateFolder);
    // The sync state's time is an hour older than the reconciliation run, so the second start
    // shows which source wins.
    const auto synced = harness.clock->now() - std::chrono::hours(2);
    const auto ran = harness.clock->now() - std::chrono::hours(1);
    auto reconciliation = tolvan::TolvanFileStore::freshReconciliationState(harness.stationID);
    reconciliation.lastRunAt = ran;
    // Link 7 has row 70 and link 8 has none, which gives two links but only row 70 among the
    // linked row IDs.
    reconciliation.links.emplace(7, tolvan::ReconciliationLink(7, 70, {}, {}));
    reconciliation.links.emplace(8, tolvan::ReconciliationLink(8, std::nullopt, {}, {}));
    store.saveReconciliationState(reconciliation);
    {
        auto& model = harness.startModel();
        const auto internals = model.internals();
        // With no sync state saved, both times come from lastRunAt.
        EXPECT_EQ(internals.lastReconciliationAt, ran);
        EXPECT_EQ(internals.lastReconciliationAttemptAt, ran);
        // Only what the scheduler and live sync need is held; the baselines
        // stay in the document.
        EXPECT_FALSE(internals.holdsBaselines);
        ASSERT_TRUE(internals.reconciliationSummary.has_value());
        EXPECT_EQ(internals.reconciliationSummary->linkCount, 2u);
        EXPECT_EQ(internals.reconciliationSummary->linkedRowIDs, std::vector<std::int64_t>{70});
        // The state the model holds still compares equal to what was saved.
        EXPECT_EQ(internals.reconciliationState, reconciliation);
        // The first model must end here, which frees the state folder, before the second model
        // starts over the same folder.
        harness.model.reset();
    }
    auto sync = tolvan::ContinuousSyncState::fresh(harness.stationID);
    sync.lastReconciliationAt = synced;
    // Now a sync state exists, and its time is used even though it is older than the run.
    store.saveContinuousSyncState(sync);
    auto& model = harness.startModel();
    EXPECT_EQ(model.internals().lastReconciliationAt, synced);
    EXPECT_EQ(model.internals().lastReconciliationAttemptAt, synced);
}

TEST(ModelStartup, SwitchesFollowTheRunningInstances) {
    ModelHarness harness;
    harness.startStandIn();
    auto settings = harness.configuredSettings();
    harness.storeSettings(settings);
    harness.storeToken();
    auto& model = harness.startModel();
    auto snapshot = model.snapshot();
    EXPECT_TRUE(snapshot.rumlogInstalled);
    EXPECT_EQ(snapshot.rumlogInstanceCount, 1);
    EXPECT_TRUE(snapshot.rumlogRunning);
    EXPECT_TRUE(snapshot.canBootstrap);
    // Live sync stays off even though bootstrap is possible.
    EXPECT_FALSE(snapshot.canLiveSync);
    // An empty path clears the option rather than storing empty text, and bootstrap is then off.
    model.setRumlogLogbookPath(std::string());
    snapshot = model.snapshot();
    EXPECT_FALSE(snapshot.settings.rumlogLogbookPath.has_value());
    EXPECT_FALSE(snapshot.canBootstrap);
    // A token not in the v2 form turns connecting off as soon as it is set.
    model.setToken("not-a-v2-token");
    EXPECT_FALSE(model.canConnect());
}

TEST(ModelStartup, RecordRowIDs) {
    // A sign is allowed only once and only before the digits. Spaces, a decimal point, an empty
    // field or a missing field give no ID. A value past INT64_MAX, such as the 20-digit one, also
    // gives none, while INT64_MAX itself is read.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::int64_t>>> cases{
        {std::string("42"), 42},
        {std::string("+42"), 42},
        {std::string("-7"), -7},
        {std::string(" 42"), std::nullopt},
        {std::string("4.2"), std::nullopt},
        {std::string("99999999999999999999"), std::nullopt},
        {std::string("9223372036854775807"), INT64_MAX},
        {std::string("+"), std::nullopt},
        {std::string("-"), std::nullopt},
        {std::string("+-1"), std::nullopt},
        {std::string(""), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [field, expected] : cases) {
        // Each record has a CALL field; the row ID field is set only when the case has one.
        tolvan::ADIFRecord record{{"CALL", "N0CALL"}};
        if (field)
            record.fields.set("APP_RUMLOG_ROWID", *field);
        EXPECT_EQ(TolvanAppModel::recordRumlogRowID(record), expected) << field.value_or("(none)");
    }
}

TEST(ModelStartup, AnObserverMayCallBackIntoTheModel) {
    ModelHarness harness;
    // The observer is added before the load ends, and it calls into the model from inside its own
    // callback, which must not deadlock.
    harness.model = std::make_unique<TolvanAppModel>(harness.services());
    // Atomic because the callback may run on a thread other than the test's.
    std::atomic<int> calls{0};
    harness.model->addObserver([&](const TolvanAppModel::Snapshot& snapshot) {
        // Reading and even changing the model from inside the callback.
        (void)harness.model->canConnect();
        // Only the first call sets the token. That causes at least one more notification without
        // starting an endless loop.
        if (calls++ == 0)
            harness.model->setToken(snapshot.token);
    });
    // Both waits have a limit, so a deadlock fails the test instead of hanging it.
    ASSERT_TRUE(harness.model->waitUntilLoaded(60s));
    ASSERT_TRUE(harness.model->waitUntilIdle(60s));
    // More than one call shows that the change made inside the callback was applied and reported.
    EXPECT_GT(calls.load(), 1);
}

} // namespace
