// The bootstrap over the real parts: the fake Wavelog server's pages, the
// stand-in's logbook, the file store and the manual clock.

#include <atomic>

#include "Model/BootstrapSyncFixture.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Json.hpp"
#include "Rumlog/RumlogAppleEventError.hpp"

using namespace synctest;
using tolvan::TolvanAppModel;

namespace {

const std::string completionTail =
    " Wavelog records. RUMlog duplicate rules may skip collisions; no deletion propagation was performed.";

// Calls `action` (once) from the first published change that `trigger` accepts.
std::uint64_t onFirst(TolvanAppModel& model, std::function<bool(const TolvanAppModel::Snapshot&)> trigger,
                      std::function<void()> action) {
    auto fired = std::make_shared<std::atomic_bool>(false);
    return model.addObserver(
        [fired, trigger = std::move(trigger), action = std::move(action)](const auto& snapshot) {
            if (trigger(snapshot) && !fired->exchange(true))
                action();
        });
}

// With an empty Wavelog station the run asks for one page, hands nothing to RUMlogNG and still
// runs its end steps, so the one RUMlog row inserted before start becomes the single known
// fingerprint and sets lastRumlogRowID to 1.
TEST(ModelBootstrap, AnEmptyStationCompletesAtOnce) {
    SyncHarness harness;
    harness.addRumlog("DL1AB", 0);
    auto& model = harness.startModel();
    ASSERT_TRUE(model.canBootstrap());
    harness.bootstrap();

    const auto snapshot = model.snapshot();
    EXPECT_EQ(snapshot.status, "Bootstrap complete");
    EXPECT_EQ(snapshot.detail, "Processed 0" + completionTail);
    EXPECT_FALSE(snapshot.isBusy);
    EXPECT_FALSE(snapshot.isBootstrapping);
    EXPECT_FALSE(model.internals().bootstrapTaskRunning);
    EXPECT_TRUE(snapshot.bootstrap.completed);
    EXPECT_EQ(snapshot.bootstrap.nextPage, 1);
    EXPECT_FALSE(snapshot.bootstrap.lastFetchedID);
    EXPECT_TRUE(harness.watch->imports().empty());
    EXPECT_EQ(harness.exportRequests(),
              (std::vector<std::map<std::string, std::string>>{{{"page", "1"}, {"per_page", "500"}}}));
    // The end steps: the baseline of live sync.
    EXPECT_EQ(snapshot.syncState->knownFingerprints.size(), 1u);
    // The manual clock does not move during the run, so each timestamp the end steps write equals
    // the clock's current time.
    EXPECT_EQ(snapshot.syncState->lastRumlogScanAt, harness.clock->now());
    EXPECT_EQ(snapshot.syncState->lastRumlogRowID, 1);
    EXPECT_EQ(snapshot.syncState->lastSuccessAt, harness.clock->now());
    EXPECT_FALSE(snapshot.syncState->lastWavelogID);
    EXPECT_EQ(harness.storedBootstrap(), snapshot.bootstrap);
    EXPECT_EQ(harness.storedSync(), *snapshot.syncState);
    // Once completed, bootstrap is no longer offered and live sync is.
    EXPECT_FALSE(snapshot.canBootstrap);
    EXPECT_TRUE(snapshot.canLiveSync);
}

// 1234 contacts at the default page size of 500 make three pages of 500, 500 and 234. Each later
// page is asked for as page 1 with since_id set to the last id of the page before (ids[499], then
// ids[999]), not as page 2 or 3.
TEST(ModelBootstrap, PagesFollowTheSinceIDAndCheckpointBothStates) {
    SyncHarness harness;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 1234; ++i)
        ids.push_back(harness.addWavelog("K" + std::to_string(i) + "XY", i));
    auto& model = harness.startModel();
    std::mutex mutex;
    std::vector<std::string> progress;
    // Becomes false if any published snapshot has a bootstrap lastFetchedID that the sync state's
    // lastWavelogID does not match.
    bool inStep = true;
    model.addObserver([&](const TolvanAppModel::Snapshot& snapshot) {
        std::lock_guard guard(mutex);
        // A detail is recorded only when it differs from the last one kept, so each batch appears
        // once however often it is republished.
        if (snapshot.status == "Importing contacts into RUMlogNG" &&
            (progress.empty() || progress.back() != snapshot.detail))
            progress.push_back(snapshot.detail);
        // Both documents of a page are published together.
        if (snapshot.bootstrap.lastFetchedID &&
            snapshot.syncState->lastWavelogID != snapshot.bootstrap.lastFetchedID)
            inStep = false;
    });
    harness.bootstrap();

    const auto snapshot = model.snapshot();
    EXPECT_EQ(snapshot.status, "Bootstrap complete");
    EXPECT_EQ(snapshot.detail, "Processed 1234" + completionTail);
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(progress, (std::vector<std::string>{"Batch 1 · 0 of 1234 Wavelog records processed",
                                                      "Batch 2 · 500 of 1234 Wavelog records processed",
                                                      "Batch 3 · 1000 of 1234 Wavelog records processed"}));
        EXPECT_TRUE(inStep);
    }
    EXPECT_EQ(harness.exportRequests(),
              (std::vector<std::map<std::string, std::string>>{
                  {{"page", "1"}, {"per_page", "500"}},
                  {{"page", "1"}, {"per_page", "500"}, {"since_id", std::to_string(ids[499])}},
                  {{"page", "1"}, {"per_page", "500"}, {"since_id", std::to_string(ids[999])}}}));
    // One import event per page, three pages.
    EXPECT_EQ(harness.watch->imports().size(), 3u);
    const auto rumlog = harness.rumlogContacts();
    EXPECT_EQ(rumlog.size(), 1234u);
    EXPECT_TRUE(
        std::all_of(rumlog.begin(), rumlog.end(), [](const auto& entry) { return entry.second == 1; }));

    const tolvan::BootstrapState& bootstrap = snapshot.bootstrap;
    // After three pages the next page to fetch is 4.
    EXPECT_EQ(bootstrap.nextPage, 4);
    EXPECT_EQ(bootstrap.importedCount, 1234);
    EXPECT_EQ(bootstrap.totalCount, 1234);
    EXPECT_EQ(bootstrap.lastFetchedID, ids.back());
    EXPECT_TRUE(bootstrap.completed);
    EXPECT_EQ(snapshot.syncState->lastWavelogID, ids.back());
    EXPECT_EQ(snapshot.syncState->knownFingerprints.size(), 1234u);
    // RUMlog was empty at the start: the first cycle reads every row.
    EXPECT_EQ(snapshot.syncState->bootstrapRumlogRowID, 0);
    EXPECT_EQ(snapshot.syncState->lastRumlogRowID, 0);
    EXPECT_EQ(harness.storedBootstrap(), bootstrap);
    EXPECT_EQ(harness.storedSync(), *snapshot.syncState);
}

// Page size 2 over eight Wavelog contacts gives pages {1,2}, {3,4}, {5,6}, {7,8}. RUMlog already
// holds 3, 4 and 5, so page two sends no event, page three sends only DL6AB, and page four sends
// DL7AB and DL8AB: three imports over four export requests.
TEST(ModelBootstrap, ContactsRumlogHoldsAreNotSentAgain) {
    SyncHarness harness(2);
    for (int i = 1; i <= 8; ++i)
        harness.addWavelog("DL" + std::to_string(i) + "AB", i);
    // All of page 2 and half of page 3, and one contact Wavelog lacks.
    for (int i : {3, 4, 5})
        harness.addRumlog("DL" + std::to_string(i) + "AB", i);
    harness.addRumlog("OE1XYZ", 100);
    auto& model = harness.startModel();
    // Each page starts where the published checkpoint of the one before
    // stands, which equals the one on disk.
    std::atomic<int> checked{0};
    std::atomic<bool> equal{true};
    // For every progress snapshot after the first page, this reads the sync document from disk and
    // compares it with the published sync state. A difference means the state was published
    // without being saved.
    model.addObserver([&](const TolvanAppModel::Snapshot& snapshot) {
        if (snapshot.status == "Importing contacts into RUMlogNG" && snapshot.bootstrap.lastFetchedID) {
            ++checked;
            const auto path =
                harness.stateFolder / ("sync-station-" + std::to_string(harness.stationID) + ".json");
            if (*snapshot.syncState !=
                tolvan::ContinuousSyncState::fromJSON(tolvan::json::parse(tolvan::files::readAll(path))))
                equal = false;
        }
    });
    harness.bootstrap();

    const auto snapshot = model.snapshot();
    EXPECT_EQ(snapshot.detail, "Processed 8" + completionTail);
    // Pages two, three and four each publish with lastFetchedID set, which gives at least three
    // checks.
    EXPECT_GE(checked.load(), 3);
    EXPECT_TRUE(equal.load());
    // No event for the page RUMlog holds whole; the third page carries only its new contact.
    EXPECT_EQ(harness.watch->importedCalls(),
              (std::vector<std::string>{"DL1AB", "DL2AB", "DL6AB", "DL7AB", "DL8AB"}));
    EXPECT_EQ(harness.watch->imports().size(), 3u);
    EXPECT_EQ(harness.exportRequests().size(), 4u);
    const auto rumlog = harness.rumlogContacts();
    // Eight Wavelog contacts plus OE1XYZ, each held once.
    EXPECT_EQ(rumlog.size(), 9u);
    EXPECT_TRUE(
        std::all_of(rumlog.begin(), rumlog.end(), [](const auto& entry) { return entry.second == 1; }));
    EXPECT_EQ(snapshot.syncState->knownFingerprints.size(), 9u);
    // importedCount counts every Wavelog record the run processed, including the ones RUMlog
    // already held.
    EXPECT_EQ(snapshot.bootstrap.importedCount, 8);
    // The bootstrap only imports into RUMlog. OE1XYZ, which only RUMlog holds, is not uploaded to
    // Wavelog.
    EXPECT_TRUE(harness.uploadedCalls().empty());
}

// Gives the moment to call pauseBootstrap and the number of export requests expected once the
// pause has taken effect.
struct PauseCase {
    const char* name;
    std::function<bool(const TolvanAppModel::Snapshot&)> trigger;
    std::int64_t pagesBeforePause;
};

TEST(ModelBootstrap, PauseKeepsTheCheckpointAndResumeContinuesAfterIt) {
    // Five contacts at page size 2 make pages of 2, 2 and 1. A pause raised while page three's
    // batch is importing comes too late, because that page finishes the run.
    const std::vector<PauseCase> cases{
        {"before the first page", [](const auto& s) { return s.isBootstrapping; }, 0},
        {"after a page", [](const auto& s) { return s.bootstrap.nextPage == 2; }, 1},
        {"on the last page", [](const auto& s) { return s.detail.starts_with("Batch 3 "); }, 3},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        SyncHarness harness(2);
        std::vector<std::int64_t> ids;
        for (int i = 1; i <= 5; ++i)
            ids.push_back(harness.addWavelog("DL" + std::to_string(i) + "AB", i));
        auto& model = harness.startModel();
        // onFirst pauses only on the first matching snapshot, and the observer is removed before
        // the resume run so that run is not paused again.
        const auto observer = onFirst(model, testCase.trigger, [&] { model.pauseBootstrap(); });
        harness.bootstrap();
        model.removeObserver(observer);

        auto snapshot = model.snapshot();
        // For example, one page done means Resume continues at page 2.
        const std::int64_t nextPage = testCase.pagesBeforePause + 1;
        if (testCase.pagesBeforePause == 3) {
            // Wavelog reported no more pages: the checkpoint of the last page
            // completed the bootstrap with its end steps, so nothing is left
            // to resume, and a contact logged since reaches Wavelog.
            EXPECT_EQ(snapshot.status, "Bootstrap complete");
            EXPECT_EQ(snapshot.detail, "Processed 5" + completionTail);
            EXPECT_TRUE(snapshot.bootstrap.completed);
            EXPECT_FALSE(snapshot.canBootstrap);
            EXPECT_TRUE(harness.storedSync().lastRumlogScanAt);
            harness.addRumlog("OE1XYZ", 100);
            harness.sync();
            // The next Sync Now treats the new row as a live change: 0 rows checked from Wavelog,
            // 1 uploaded.
            EXPECT_EQ(model.snapshot().detail, syncDetail(0, 1));
            EXPECT_EQ(harness.uploadedCalls(), (std::vector<std::string>{"OE1XYZ"}));
            continue;
        }
        EXPECT_EQ(snapshot.status, "Bootstrap paused");
        EXPECT_EQ(snapshot.detail,
                  "Progress is saved; Resume continues at page " + std::to_string(nextPage) + ".");
        EXPECT_FALSE(snapshot.isBusy);
        EXPECT_FALSE(snapshot.isBootstrapping);
        // Each page finished before the pause cost exactly one export request.
        EXPECT_EQ(harness.exportRequests().size(), static_cast<std::size_t>(testCase.pagesBeforePause));
        EXPECT_EQ(snapshot.bootstrap.nextPage, nextPage);
        EXPECT_EQ(harness.storedBootstrap(), snapshot.bootstrap);
        // The end steps wait for a run that is not paused.
        EXPECT_FALSE(snapshot.syncState->lastRumlogScanAt);
        EXPECT_FALSE(snapshot.bootstrap.completed);
        ASSERT_TRUE(model.canBootstrap());
        harness.bootstrap();
        snapshot = model.snapshot();
        EXPECT_EQ(snapshot.status, "Bootstrap complete");
        EXPECT_EQ(snapshot.detail, "Processed 5" + completionTail);
        const auto requests = harness.exportRequests();
        // Three requests across both runs means no page was fetched twice.
        ASSERT_EQ(requests.size(), 3u);
        if (testCase.pagesBeforePause == 1) {
            // The resumed run picks up with since_id equal to ids[1], the last contact of page
            // one.
            EXPECT_EQ(requests[1],
                      (std::map<std::string, std::string>{
                          {"page", "1"}, {"per_page", "2"}, {"since_id", std::to_string(ids[1])}}));
        }
        // Every contact was handed to RUMlogNG once, across both runs.
        EXPECT_EQ(harness.watch->importedCalls(),
                  (std::vector<std::string>{"DL1AB", "DL2AB", "DL3AB", "DL4AB", "DL5AB"}));
    }
}

// Each station keeps its own bootstrap and sync documents. Switching to the second station starts
// it fresh with no fingerprints and leaves the first station's completed state on disk unchanged.
TEST(ModelBootstrap, AStationChangeKeepsEachStationsProgress) {
    SyncHarness harness;
    const std::int64_t second = harness.addPortableStation();
    harness.addWavelog("DL1AB", 1);
    const std::int64_t lastOfFirst = harness.addWavelog("DL2AB", 2);
    // Same call, time, band and mode as DL1AB on the first station.
    harness.server.addContact(second, "DL1AB", "20m", "SSB", minuteTime(1)); // the same contact
    harness.server.addContact(second, "OE1XYZ", "40m", "CW", minuteTime(10));
    auto& model = harness.startModel();
    harness.bootstrap();
    model.saveAndConnect();
    harness.finish();
    model.chooseStation(second);
    harness.finish();
    auto snapshot = model.snapshot();
    ASSERT_EQ(snapshot.bootstrap.stationID, second);
    EXPECT_FALSE(snapshot.bootstrap.completed);
    EXPECT_TRUE(snapshot.syncState->knownFingerprints.empty());
    harness.bootstrap();

    snapshot = model.snapshot();
    EXPECT_EQ(snapshot.detail, "Processed 2" + completionTail);
    // The second station's DL1AB is handed to RUMlogNG again. Deciding whether it is a duplicate
    // is left to RUMlogNG.
    EXPECT_EQ(harness.watch->importedCalls(), (std::vector<std::string>{"DL1AB", "DL2AB", "OE1XYZ"}));
    EXPECT_EQ(harness.storedBootstrap(second), snapshot.bootstrap);
    EXPECT_EQ(snapshot.syncState->knownFingerprints.size(), 3u);
    const auto first = harness.storedBootstrap();
    EXPECT_TRUE(first.completed);
    EXPECT_EQ(first.importedCount, 2);
    EXPECT_EQ(harness.storedSync().lastWavelogID, lastOfFirst);
    EXPECT_EQ(harness.storedSync().knownFingerprints.size(), 2u);
}

// A failed page leaves the previous checkpoint, on disk and published.
void expectCheckpointOfPageOne(SyncHarness& harness, const std::vector<std::int64_t>& ids) {
    const auto snapshot = harness.snapshot();
    EXPECT_EQ(snapshot.status, "Action failed");
    EXPECT_EQ(snapshot.bootstrap.nextPage, 2);
    EXPECT_EQ(snapshot.bootstrap.lastFetchedID, ids[1]);
    EXPECT_EQ(snapshot.syncState->lastWavelogID, ids[1]);
    EXPECT_EQ(harness.storedBootstrap(), snapshot.bootstrap);
    EXPECT_EQ(harness.storedSync(), *snapshot.syncState);
    EXPECT_FALSE(snapshot.isBootstrapping);
}

// The hook fails the second import, which belongs to page two, so only page one's checkpoint
// stands. The second run resumes at page two, and each contact ends up in RUMlog exactly once.
TEST(ModelBootstrap, AFailedImportKeepsTheLastCheckpoint) {
    SyncHarness harness(2);
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= 5; ++i)
        ids.push_back(harness.addWavelog("DL" + std::to_string(i) + "AB", i));
    auto& model = harness.startModel();
    harness.watch->setBeforeImport([](int number) {
        if (number == 2)
            throw tolvan::RumlogAppleEventError::eventFailed(-1712, "The event timed out.");
    });
    harness.bootstrap();
    expectCheckpointOfPageOne(harness, ids);
    // The failure's own message becomes the detail line.
    EXPECT_EQ(model.snapshot().detail,
              tolvan::RumlogAppleEventError::eventFailed(-1712, "The event timed out.").what());

    harness.watch->setBeforeImport(nullptr);
    harness.bootstrap();
    EXPECT_EQ(model.snapshot().status, "Bootstrap complete");
    const auto rumlog = harness.rumlogContacts();
    EXPECT_EQ(rumlog.size(), 5u);
    EXPECT_TRUE(
        std::all_of(rumlog.begin(), rumlog.end(), [](const auto& entry) { return entry.second == 1; }));
}

// After a pause at page two, each injected page-two reply is refused before anything is imported.
// The refused cases are: a null lastfetchedid; ids[0], which does not pass the checkpoint ids[1];
// a later id with one record where count says 2; and a later id with empty ADIF.
TEST(ModelBootstrap, APageWithoutALaterSinceIDOrShortOfItsCountEndsTheRunBeforeItsImport) {
    SyncHarness harness(2);
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= 5; ++i)
        ids.push_back(harness.addWavelog("DL" + std::to_string(i) + "AB", i));
    auto& model = harness.startModel();
    const auto observer = onFirst(
        model, [](const auto& s) { return s.bootstrap.nextPage == 2; }, [&] { model.pauseBootstrap(); });
    harness.bootstrap();
    model.removeObserver(observer);
    const std::string adif = "<CALL:5>ZZ9ZZ<QSO_DATE:8>20240301<TIME_ON:6>120000<BAND:3>20m<MODE:3>SSB<EOR>"
                             "<CALL:5>ZZ8ZZ<QSO_DATE:8>20240301<TIME_ON:6>120100<BAND:3>20m<MODE:3>SSB<EOR>";
    // The first record up to and including its five-character "<EOR>".
    const std::string oneRecord = adif.substr(0, adif.find("<EOR>") + 5);
    // An id 100 past the last real contact, so it is later than any checkpoint.
    const std::string later = std::to_string(ids.back() + 100);
    for (const auto& [lastFetched, text] : std::vector<std::pair<std::string, std::string>>{
             {"null", adif}, {std::to_string(ids[0]), adif}, {later, oneRecord}, {later, ""}}) {
        SCOPED_TRACE(lastFetched + " " + text);
        harness.server.injectReply(
            200,
            R"({"data":{"exported":2,"lastfetchedid":)" + lastFetched + R"(,"adif":")" + text +
                R"("},"meta":{"page":1,"per_page":2,"count":2,"total":5,"total_pages":3,"has_more":true}})");
        harness.bootstrap();
        expectCheckpointOfPageOne(harness, ids);
        EXPECT_EQ(model.snapshot().detail, "Wavelog returned an invalid response.");
        // Only page one's import happened, so none of the refused replies reached RUMlogNG.
        EXPECT_EQ(harness.watch->imports().size(), 1u);
    }
    // With no reply injected, the server answers normally again and the run finishes the remaining
    // pages.
    harness.bootstrap();
    EXPECT_EQ(model.snapshot().status, "Bootstrap complete");
    EXPECT_EQ(harness.watch->importedCalls(),
              (std::vector<std::string>{"DL1AB", "DL2AB", "DL3AB", "DL4AB", "DL5AB"}));
}

// Closing the agent while RUMlogNG takes its time to answer: the event call
// ends at once, as a pause, and the next start repeats the page.
TEST(ModelBootstrap, TheModelEndsPromptlyWhileRUMlogNGIsSlowToAnswer) {
    SyncHarness harness(500, {"--reply-delay-ms", "5000"});
    harness.addWavelog("DL1AB", 1);
    auto& model = harness.startModel();
    // Shared, so the observer's copy and the test read the same last status after the model is
    // gone.
    auto lastStatus = std::make_shared<std::pair<std::mutex, std::string>>();
    model.addObserver([lastStatus](const TolvanAppModel::Snapshot& snapshot) {
        std::lock_guard guard(lastStatus->first);
        lastStatus->second = snapshot.status;
    });
    model.startBootstrap();
    ASSERT_TRUE(waitFor([&] { return model.snapshot().isBusy; }));
    std::this_thread::sleep_for(200ms); // RUMlogNG has the event
    const auto start = std::chrono::steady_clock::now();
    harness.model.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    {
        std::lock_guard guard(lastStatus->first);
        // The cut-off event call ends the run as a pause, not as a failure.
        EXPECT_EQ(lastStatus->second, "Paused");
    }
    // The interrupted page was never checkpointed, so the next start fetches page 1 again.
    EXPECT_EQ(harness.storedBootstrap().nextPage, 1);
    EXPECT_FALSE(harness.storedBootstrap().completed);
}

} // namespace
