// The run's own stages: its preconditions in order, the reading texts, the
// first run, the snapshot migration and a run in which nothing changed.

#include <fstream>

#include "Model/LocalizedNumber.hpp"
#include "Model/ReconciliationScenario.hpp"
#include "Support/FakeWavelogFormat.hpp"
#include "Platform/IsoDate.hpp"
#include "Wavelog/WavelogClientError.hpp"

using namespace recontest;
using tolvan::ReconciliationTestAccess;

namespace {

// Returns the run's exception text, or "no failure" when it ends normally.
std::string runFailure(TolvanAppModel& model) {
    try {
        ReconciliationTestAccess::run(model);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

const std::string notConnectedText =
    "RUMlog is not connected to the Wavelog Tolvan peer. Enable \u2018Listen to other RUMlog instances\u2019 and "
    "tick Import for Wavelog Tolvan in RUMlog Network status.";

TEST(ReconciliationRun, PreconditionsInOrder) {
    {
        // No completed bootstrap and no peer link: the bootstrap comes first.
        ModelHarness harness;
        harness.storeSettings(harness.configuredSettings());
        harness.storeToken();
        // Holding the peer port makes the model's peer socket fail to bind.
        const auto holder = harness.holdPeerPort();
        auto& model = harness.startModel();
        // With both missing, the bootstrap check comes first.
        EXPECT_EQ(runFailure(model), "Complete the initial bootstrap before reconciling edits.");

        // With the bootstrap done, the failed link's own text.
        auto bootstrap = tolvan::BootstrapState::fresh(harness.stationID, harness.clock->now());
        bootstrap.completed = true;
        // A completed bootstrap state is saved and the model restarted, so the new model loads it
        // and the run reaches the link check.
        tolvan::TolvanFileStore(harness.stateFolder).saveBootstrapState(bootstrap);
        harness.model.reset();
        auto& again = harness.startModel();
        const std::string status = again.snapshot().rumlogPeerStatus;
        ASSERT_TRUE(status.starts_with("RUMlog peer socket failed: bind ")) << status;
        // The run's failure repeats the peer status behind the same prefix.
        EXPECT_EQ(runFailure(again), "RUMlog peer socket failed: " + status);
    }
    {
        // Joined by RUMlog but without a logbook path; then RUMlog leaves.
        Scenario scenario;
        scenario.add("K1AAA", 0);
        scenario.start();
        // RUMlog is connected but no path is set, so the path text is expected.
        scenario.harness.model->setRumlogLogbookPath(std::nullopt);
        EXPECT_EQ(runFailure(*scenario.harness.model), "Choose the .rlog file currently open in RUMlogNG.");
        scenario.harness.standIn->stop();
        ASSERT_TRUE(waitFor([&] { return !scenario.harness.snapshot().rumlogPeerConnected; }));
        // The path is still unset, yet the link text now wins: the connection is checked ahead of
        // the path.
        EXPECT_EQ(runFailure(*scenario.harness.model), notConnectedText);
    }
}

TEST(ReconciliationRun, ReadingTextsPageByPage) {
    Scenario scenario;
    // 12 000 contacts at 5 000 per page make three pages of 5 000, 5 000 and 2 000.
    for (int i = 0; i < 12000; ++i)
        scenario.harness.server.addContact(scenario.harness.stationID, "W" + std::to_string(i), "20m", "FT8",
                                           "2023-01-01 00:00:00");
    scenario.start();
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> texts;
    scenario.harness.model->addObserver([&](const TolvanAppModel::Snapshot& snapshot) {
        std::lock_guard guard(mutex);
        // Only changes of the status and detail pair are kept, so repeated notifications collapse
        // into one entry.
        if (texts.empty() || texts.back() != std::pair{snapshot.status, snapshot.detail})
            texts.emplace_back(snapshot.status, snapshot.detail);
    });
    scenario.harness.server.clearRequests();
    EXPECT_EQ(ReconciliationTestAccess::run(*scenario.harness.model), counts(0, 0, 0, 0, 0));

    const std::string reading = "Reading Wavelog contacts for edit reconciliation…";
    const auto page = [](int number, std::int64_t loaded) {
        return "Page " + std::to_string(number) + " · " + tolvan::localizedInteger(loaded) + " contacts loaded";
    };
    std::lock_guard guard(mutex);
    // Each page's text shows the count loaded before that page: 0, 5 000 and 10 000. The indexing
    // text keeps the last page's detail.
    const decltype(texts) expected = {{"Reading the complete RUMlog logbook…", ""},
                                      {reading, page(1, 0)},
                                      {reading, page(2, 5000)},
                                      {reading, page(3, 10000)},
                                      {"Indexing contacts for edit reconciliation…", page(3, 10000)}};
    EXPECT_EQ(texts, expected);
    std::vector<std::string> lists;
    // Only the contact list requests are compared; other traffic is ignored.
    for (const auto& request : scenario.harness.server.requests())
        if (request.method == "GET" && request.path == "/api/v2/qso")
            lists.push_back(request.query);
    const std::string station = "station_id=" + std::to_string(scenario.harness.stationID);
    EXPECT_EQ(lists, (std::vector<std::string>{station + "&page=1&per_page=5000", station + "&page=2&per_page=5000",
                                               station + "&page=3&per_page=5000"}));
}

TEST(ReconciliationRun, RepeatedPageRowsAreDroppedAndReported) {
    Scenario scenario;
    const int a = scenario.add("K1AAA", 0);
    scenario.start();
    // Two pages that both hold the contact, the later one as RUMlog holds it.
    const auto stored = *scenario.harness.server.contact(scenario.ids[a]);
    auto row = tolvan::testing::wavelog_wire::contactJSON(stored.id, stored.stationID, stored.columns);
    // The later page keeps the stored name, while the earlier one is changed to "Earlier".
    const auto later = row;
    row["name"] = "Earlier";
    auto page = [&](const nlohmann::ordered_json& contact, bool more) {
        nlohmann::ordered_json data = nlohmann::ordered_json::array();
        data.push_back(contact);
        nlohmann::ordered_json body;
        body["data"] = data;
        // has_more tells the run whether to ask for another page, so the first reply leads to a
        // second request.
        body["meta"] = {{"page", 1}, {"per_page", 5000}, {"count", data.size()}, {"total", 2},
                        {"total_pages", 2},  {"has_more", more}};
        return body.dump();
    };
    scenario.harness.server.injectReply(200, page(row, true));
    scenario.harness.server.injectReply(200, page(later, false));
    EXPECT_EQ(ReconciliationTestAccess::run(*scenario.harness.model), counts(0, 0, 0, 0, 1));
    EXPECT_EQ(scenario.harness.snapshot().detail, "1 repeated page row(s) safely ignored");
    // The baseline holds the later page's copy, not the "Earlier" row.
    EXPECT_EQ(scenario.storedLink(a).wavelogSnapshot.name, "Ann");
}

TEST(ReconciliationRun, AFirstRunLinksOnlyContactsHeldOnceOnEachSide) {
    Scenario scenario;
    const int single = scenario.add("K1AAA", 0);
    const int twiceInRumlog = scenario.add("K1BBB", 10);
    const int twiceInWavelog = scenario.add("K1CCC", 20);
    // A second K1BBB row at the same time makes that contact appear twice in RUMlog.
    scenario.harness.insertRow(logbookRow("K1BBB", "2024-03-05 14:10:00"));
    scenario.harness.server.addContact(scenario.harness.stationID, "K1CCC", "20m", "SSB", "2024-03-05 14:20:00");
    scenario.harness.insertRow(logbookRow("K2RUM", "2024-03-05 15:00:00"));
    scenario.harness.server.addContact(scenario.harness.stationID, "K2WAV", "20m", "SSB", "2024-03-05 15:10:00");
    scenario.start();
    const auto requestsBefore = scenario.harness.server.requests().size();

    // Only the contact held once on both sides is linked. The duplicates and the one-sided
    // contacts stay unlinked.
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 0, 1));
    const ReconciliationState state = scenario.storedState();
    ASSERT_EQ(state.links.size(), 1u);
    EXPECT_TRUE(state.links.contains(scenario.ids[single]));
    EXPECT_FALSE(state.links.contains(scenario.ids[twiceInRumlog]));
    EXPECT_FALSE(state.links.contains(scenario.ids[twiceInWavelog]));
    EXPECT_EQ(state.lastRunAt, scenario.harness.clock->now());
    EXPECT_EQ(state.localSnapshotVersion, ReconciliationState::currentSnapshotVersion);
    scenario.expectBaselined(single, "K1AAA");
    // Nothing was written to either logbook.
    EXPECT_EQ(scenario.rumlogRecords().size(), 5u);
    EXPECT_EQ(scenario.harness.server.contacts(scenario.harness.stationID).size(), 5u);
    // After startup every request is a GET, so the first run wrote nothing to Wavelog.
    for (std::size_t i = requestsBefore; i < scenario.harness.server.requests().size(); ++i)
        EXPECT_EQ(scenario.harness.server.requests()[i].method, "GET");
    EXPECT_EQ(scenario.events->count("Adif"), 0u);
}

TEST(ReconciliationRun, AFirstRunWithNothingToLinkStillSavesTheDocument) {
    Scenario scenario;
    scenario.start();
    // The state document is named per station id.
    const auto document = scenario.harness.stateFolder /
                          ("reconciliation-station-" + std::to_string(scenario.harness.stationID) + ".json");
    ASSERT_FALSE(std::filesystem::exists(document));
    // Even with no contacts, the run creates the document and records its time.
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 0, 0));
    EXPECT_TRUE(std::filesystem::exists(document));
    EXPECT_EQ(scenario.storedState().lastRunAt, scenario.harness.clock->now());
}

TEST(ReconciliationRun, BaselinesWithoutASnapshotVersionAreMigratedOnce) {
    Scenario scenario;
    const int a = scenario.add("K1AAA", 0);
    const int b = scenario.add("K1BBB", 10);
    scenario.start();
    scenario.baseline();
    // As an older agent stored them: no power or zones, no version, and a
    // link whose contact has gone.
    ReconciliationState old = scenario.storedState();
    // Clearing the version, emptying power and recomputing the hashes leaves links that match the
    // stripped snapshots, as an older agent would have stored them.
    old.localSnapshotVersion.reset();
    for (auto& [id, link] : old.links) {
        link.rumlogSnapshot.power.clear();
        link.wavelogSnapshot.power.clear();
        link.rumlogContentHash = link.rumlogSnapshot.contentHash();
        link.wavelogContentHash = link.wavelogSnapshot.contentHash();
    }
    ReconciliationLink gone = old.links.at(scenario.ids[a]);
    gone.wavelogID = 999;
    gone.semanticIdentityHash = "no such identity";
    // A link under id 999 whose identity matches no contact.
    old.links[999] = gone;
    tolvan::TolvanFileStore(scenario.harness.stateFolder).saveReconciliationState(old);
    scenario.harness.model.reset();
    // The new model gets the scenario's HTTP transport, so it talks to the same fake server.
    scenario.harness.model = std::make_unique<TolvanAppModel>([&] {
        auto services = scenario.harness.services();
        services.http = scenario.transport;
        return services;
    }());
    ASSERT_TRUE(scenario.harness.model->waitUntilLoaded(60s));
    ASSERT_TRUE(waitFor([&] { return scenario.harness.snapshot().rumlogPeerConnected; }));

    // An edit waits until the migration is done.
    scenario.editRumlog(b, "name", "Bert");
    // The migrating run does not carry the edit over: Wavelog and the RUMlog baseline both keep
    // "Ann". The edit is left for the next run.
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 1, 0, 2));
    const ReconciliationState migrated = scenario.storedState();
    EXPECT_EQ(migrated.localSnapshotVersion, ReconciliationState::currentSnapshotVersion);
    // The link whose contact is gone is kept unchanged by the migration.
    EXPECT_EQ(migrated.links.at(999), gone);
    // Power is refilled from the current record during the migration.
    EXPECT_EQ(migrated.links.at(scenario.ids[b]).rumlogSnapshot.power, "100");
    EXPECT_EQ(migrated.links.at(scenario.ids[b]).rumlogSnapshot.name, "Ann");
    EXPECT_EQ(scenario.wavelogColumn(b, "name"), "Ann");
    scenario.expectBaselined(a, "K1AAA");

    // The next run finds the edit against the migrated baseline and sends "Bert" to Wavelog.
    EXPECT_EQ(scenario.reconcile(), counts(0, 1, 0, 1, 0));
    EXPECT_EQ(scenario.wavelogColumn(b, "name"), "Bert");
}

TEST(ReconciliationRun, ARunWithNothingChangedWritesOnlyTheLiveSyncState) {
    Scenario scenario;
    scenario.add("K1AAA", 0);
    scenario.start();
    scenario.baseline();
    const auto firstRun = scenario.harness.clock->now();
    const auto document = scenario.harness.stateFolder /
                          ("reconciliation-station-" + std::to_string(scenario.harness.stationID) + ".json");
    const auto written = std::filesystem::last_write_time(document);
    std::ifstream in(document);
    const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // An hour later, so a rewritten timestamp would differ from the first run's.
    scenario.harness.clock->advance(std::chrono::hours(1));
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 0, 0));
    std::ifstream after(document);
    // The document's bytes and its write time stay the same, and lastRunAt keeps the first run's
    // time.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), before);
    EXPECT_EQ(std::filesystem::last_write_time(document), written);
    EXPECT_EQ(scenario.storedState().lastRunAt, firstRun);
    const auto now = scenario.harness.clock->now();
    // The time of the last reconciliation still moves forward in the model, in the stored
    // continuous sync state and in the snapshot.
    EXPECT_EQ(scenario.harness.model->internals().lastReconciliationAt, now);
    EXPECT_EQ(tolvan::TolvanFileStore(scenario.harness.stateFolder)
                  .loadContinuousSyncState(scenario.harness.stationID)
                  .lastReconciliationAt,
              now);
    EXPECT_EQ(scenario.harness.snapshot().syncState->lastReconciliationAt, now);
}

} // namespace
