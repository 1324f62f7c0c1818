// Nothing lost, nothing twice: the agent runs the bootstrap or a live-sync
// cycle in a child process that is killed with SIGKILL at one point of the
// run, then the agent starts again in this process on the same folder, the
// same ledger, the same RUMlog logbook and the same Wavelog server, and
// finishes. Every contact must then be once on each side, every Wavelog
// contact handed to RUMlogNG once, and no upload Wavelog confirmed sent again.

#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "Model/BootstrapSyncFixture.hpp"
#include "Model/CrashAgentRun.hpp"

using namespace synctest;

namespace {

using crashtest::crashAgent;

// Runs the agent on the harness's folder and returns its wait status; what
// it printed goes to `output`.
int runAgent(const SyncHarness& harness, const std::string& action, const std::string& kill,
             const std::filesystem::path& eventsLog, const std::filesystem::path& output) {
    return crashtest::runCrashAgent({"--state", harness.stateFolder.string(), "--keychain", harness.keychainName,
                                     "--action", action, "--kill", kill, "--events-log", eventsLog.string()},
                                    output);
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The calls of the records in the agent's events log.
std::vector<std::string> loggedCalls(const std::filesystem::path& path) {
    std::vector<std::string> calls;
    const std::string text = fileText(path);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\n----\n", start);
        if (end == std::string::npos)
            end = text.size();
        for (const auto& record :
             tolvan::ADIFParser().records(std::string_view(text).substr(start, end - start)))
            calls.emplace_back(record.value("CALL").value_or(""));
        start = end + 6;
    }
    return calls;
}

std::map<std::string, int> tally(const std::vector<std::string>& calls) {
    std::map<std::string, int> counts;
    for (const auto& call : calls)
        ++counts[call];
    return counts;
}

bool eachOnce(const std::map<std::string, int>& counts) {
    return std::all_of(counts.begin(), counts.end(), [](const auto& entry) { return entry.second == 1; });
}

struct CrashCase {
    const char* name;
    // Where the child dies (see the crash agent).
    const char* kill;
    // Checks what the child left on disk, to prove it died where meant.
    std::function<void(SyncHarness&)> left;
    // How often the first RUMlog contact reaches Wavelog's import in all:
    // twice only when the child died before it read Wavelog's reply.
    int firstUploads = 1;
};

void PrintTo(const CrashCase& crash, std::ostream* out) { *out << crash.name; }

class ModelCrash : public ::testing::TestWithParam<CrashCase> {
protected:
    void SetUp() override {
        if (crashAgent().empty())
            GTEST_SKIP() << "built without the crash agent";
        scratch = harness.stateFolder.parent_path();
    }

    // Runs the child to its death and checks where it died.
    void crashIn(const std::string& action) {
        harness.model.reset();
        const int status =
            runAgent(harness, action, GetParam().kill, scratch / "events.log", scratch / "agent.out");
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the agent was not killed at " << GetParam().kill
            << "; it said: " << fileText(scratch / "agent.out");
        if (GetParam().left)
            GetParam().left(harness);
    }

    SyncHarness harness{2};
    std::filesystem::path scratch;
};

// ---- The bootstrap: five Wavelog contacts in three pages, and one contact
// of RUMlog's own.

class ModelBootstrapCrash : public ModelCrash {
protected:
    void SetUp() override {
        ModelCrash::SetUp();
        if (IsSkipped())
            return;
        for (int i = 1; i <= 5; ++i)
            ids.push_back(harness.addWavelog("DL" + std::to_string(i) + "AB", i));
        harness.addRumlog("OE1XYZ", 100);
    }
    std::vector<std::int64_t> ids;
};

TEST_P(ModelBootstrapCrash, RestartEndsWithEveryContactOnceOnEachSide) {
    crashIn("bootstrap");
    if (HasFatalFailure())
        return;
    // Logged in RUMlog while the bootstrap is stopped: neither synced by the
    // resumed bootstrap's read nor left behind by the first cycle.
    harness.addRumlog("K9LATE", 200);
    auto& model = harness.startModel();
    if (!model.snapshot().bootstrap.completed) {
        harness.bootstrap();
        ASSERT_EQ(model.snapshot().status, "Bootstrap complete") << model.snapshot().detail;
    }
    for (int cycle = 0; cycle < 2; ++cycle) {
        harness.sync();
        ASSERT_EQ(model.snapshot().status, "Contacts synced; edit peer waiting") << model.snapshot().detail;
    }

    const auto rumlog = harness.rumlogContacts();
    EXPECT_EQ(rumlog.size(), 7u);
    EXPECT_TRUE(eachOnce(rumlog));
    const auto wavelog = harness.wavelogContacts();
    EXPECT_EQ(wavelog.size(), 6u);
    EXPECT_TRUE(eachOnce(wavelog));
    EXPECT_EQ(harness.uploadedCalls(), (std::vector<std::string>{"K9LATE"}));
    // Handed to RUMlogNG once, by the child or after the restart.
    auto handed = loggedCalls(scratch / "events.log");
    const auto again = harness.watch->importedCalls();
    handed.insert(handed.end(), again.begin(), again.end());
    EXPECT_EQ(tally(handed), (std::map<std::string, int>{
                                 {"DL1AB", 1}, {"DL2AB", 1}, {"DL3AB", 1}, {"DL4AB", 1}, {"DL5AB", 1}}));
    const auto sync = harness.storedSync();
    // The second cycle's export brought back the upload, the newest contact.
    EXPECT_EQ(sync.lastWavelogID, ids.back() + 1);
    EXPECT_EQ(sync.knownFingerprints.size(), 7u);
    EXPECT_TRUE(sync.lastRumlogScanAt);
}

INSTANTIATE_TEST_SUITE_P(
    AtEachPoint, ModelBootstrapCrash,
    ::testing::Values(CrashCase{"BeforeAPageImport", "import-before:-:2",
                                [](SyncHarness& h) {
                                    EXPECT_EQ(h.storedBootstrap().nextPage, 2);
                                    EXPECT_EQ(h.rumlogContacts().size(), 3u);
                                }},
                      CrashCase{"AfterAPageImportBeforeItsCheckpoint", "import-after:-:2",
                                [](SyncHarness& h) {
                                    EXPECT_EQ(h.storedBootstrap().nextPage, 2);
                                    EXPECT_EQ(h.rumlogContacts().size(), 5u);
                                }},
                      // Each checkpoint saves the sync document first.
                      CrashCase{"BetweenTheSyncAndTheBootstrapDocument", "write:bootstrap-station:2",
                                [](SyncHarness& h) {
                                    EXPECT_EQ(h.storedBootstrap().nextPage, 2);
                                    EXPECT_EQ(h.storedSync().knownFingerprints.size(), 5u);
                                    EXPECT_EQ(h.storedSync().bootstrapRumlogRowID, 1);
                                }},
                      // The completing checkpoint: the sync document with the
                      // end steps comes first, then the bootstrap document.
                      CrashCase{"BeforeTheCompletingCheckpoint", "write:sync-station:3",
                                [](SyncHarness& h) {
                                    EXPECT_FALSE(h.storedBootstrap().completed);
                                    EXPECT_EQ(h.storedBootstrap().nextPage, 3);
                                    EXPECT_FALSE(h.storedSync().lastRumlogScanAt);
                                }},
                      CrashCase{"BetweenTheDocumentsOfTheCompletingCheckpoint", "write:bootstrap-station:3",
                                [](SyncHarness& h) {
                                    EXPECT_FALSE(h.storedBootstrap().completed);
                                    const auto sync = h.storedSync();
                                    EXPECT_EQ(sync.knownFingerprints.size(), 6u);
                                    EXPECT_TRUE(sync.lastRumlogScanAt);
                                    EXPECT_EQ(sync.lastRumlogRowID, 1);
                                }}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- A live-sync cycle after the bootstrap: three new Wavelog contacts in
// two pages and two new RUMlog contacts. Wavelog holds the first of these
// already, under an id before the export cursor: it skips the upload, and
// no export brings the contact back, so only the agent's own records keep
// it from being sent again. The second is new to Wavelog.

class ModelLiveSyncCrash : public ModelCrash {
protected:
    void SetUp() override {
        ModelCrash::SetUp();
        if (IsSkipped())
            return;
        const std::int64_t earlyID = harness.addWavelog("K1ABC", 20);
        harness.server.removeContact(earlyID);
        for (int i = 1; i <= 3; ++i)
            harness.addWavelog("DL" + std::to_string(i) + "AB", i);
        harness.addRumlog("OE1XYZ", 100);
        harness.startModel();
        harness.bootstrap();
        ASSERT_EQ(harness.snapshot().status, "Bootstrap complete");
        tolvan::testing::FakeWavelogServer::Contact early;
        early.id = earlyID;
        early.stationID = harness.stationID;
        early.columns = {{"call", "K1ABC"}, {"band", "20m"}, {"mode", "SSB"}, {"qso_date", minuteTime(20)}};
        harness.server.addContact(early);
        for (int i = 1; i <= 3; ++i)
            harness.addWavelog("W" + std::to_string(i) + "AW", 10 + i);
        harness.addRumlog("K1ABC", 20);
        harness.addRumlog("K2ABC", 21);
        harness.server.clearRequests();
        // A ledger that has a document already records each change in its
        // journal, where the child can die between two of them.
        harness.model.reset();
        tolvan::ContactLink unrelated;
        unrelated.rumlogID = unrelated.semanticIdentityHash = "an earlier upload";
        harness.storedLedger().upsert(unrelated);
        importsBeforeCrash = harness.watch->importedCalls().size();
    }
    std::size_t importsBeforeCrash = 0;
};

TEST_P(ModelLiveSyncCrash, RestartEndsWithEveryContactOnceOnEachSide) {
    crashIn("sync");
    if (HasFatalFailure())
        return;
    auto& model = harness.startModel();
    for (int cycle = 0; cycle < 2; ++cycle) {
        harness.sync();
        ASSERT_EQ(model.snapshot().status, "Contacts synced; edit peer waiting") << model.snapshot().detail;
    }

    const auto rumlog = harness.rumlogContacts();
    const auto wavelog = harness.wavelogContacts();
    EXPECT_EQ(rumlog.size(), 9u);
    EXPECT_TRUE(eachOnce(rumlog));
    EXPECT_EQ(wavelog.size(), 8u);
    EXPECT_TRUE(eachOnce(wavelog));
    // Sent once each, but for a reply the child never read: in particular
    // not again once Wavelog confirmed it.
    EXPECT_EQ(tally(harness.uploadedCalls()),
              (std::map<std::string, int>{{"K1ABC", GetParam().firstUploads}, {"K2ABC", 1}}));
    auto handed = loggedCalls(scratch / "events.log");
    const auto calls = harness.watch->importedCalls();
    handed.insert(handed.end(), calls.begin() + static_cast<std::ptrdiff_t>(importsBeforeCrash), calls.end());
    EXPECT_EQ(tally(handed), (std::map<std::string, int>{{"W1AW", 1}, {"W2AW", 1}, {"W3AW", 1}}));
    EXPECT_FALSE(harness.storedSync().pendingInboundFingerprints);

    harness.model.reset();
    auto ledger = harness.storedLedger();
    EXPECT_TRUE(ledger.pendingOperations().empty());
    for (const auto& record : tolvan::RumlogSQLiteReader(harness.logbook).records()) {
        const auto call = record.value("CALL").value_or("");
        if (call == "K1ABC" || call == "K2ABC") {
            EXPECT_TRUE(ledger.contactLink(*record.semanticIdentityHash())) << call;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    AtEachPoint, ModelLiveSyncCrash,
    ::testing::Values(CrashCase{"BeforeAnInboundImport", "import-before:-:1",
                                [](SyncHarness& h) {
                                    EXPECT_TRUE(h.storedSync().pendingInboundFingerprints);
                                    EXPECT_EQ(h.rumlogContacts().size(), 6u);
                                }},
                      CrashCase{"AfterAnInboundImportBeforeItsSave", "import-after:-:1",
                                [](SyncHarness& h) {
                                    EXPECT_TRUE(h.storedSync().pendingInboundFingerprints);
                                    EXPECT_EQ(h.rumlogContacts().size(), 8u);
                                }},
                      CrashCase{"BeforeAnUploadIsSent", "http-before:POST:1",
                                [](SyncHarness& h) {
                                    const auto open = h.storedLedger().pendingOperations();
                                    ASSERT_EQ(open.size(), 1u);
                                    EXPECT_EQ(open[0].state, tolvan::DeliveryState::deliveryUnknown);
                                    EXPECT_EQ(h.wavelogContacts().size(), 7u);
                                }},
                      CrashCase{"AfterWavelogAnsweredBeforeTheAgentReadIt", "http-after:POST:1",
                                [](SyncHarness& h) {
                                    EXPECT_EQ(h.storedLedger().pendingOperations().size(), 1u);
                                    EXPECT_EQ(h.wavelogContacts().size(), 7u);
                                },
                                2},
                      CrashCase{"AfterTheDeliveredMarkAndTheLinkBeforeTheSave", "write:sync-station:5",
                                [](SyncHarness& h) {
                                    EXPECT_TRUE(h.storedLedger().pendingOperations().empty());
                                    EXPECT_EQ(h.wavelogContacts().size(), 7u);
                                    EXPECT_EQ(h.storedSync().knownFingerprints.size(), 7u);
                                }},
                      CrashCase{"AfterTheDeliveredMarkBeforeTheLink", "append:{\"link\":1",
                                [](SyncHarness& h) {
                                    auto ledger = h.storedLedger();
                                    EXPECT_TRUE(ledger.pendingOperations().empty());
                                    for (const auto& record :
                                         tolvan::RumlogSQLiteReader(h.logbook).records()) {
                                        if (record.value("CALL") == "K1ABC") {
                                            EXPECT_FALSE(ledger.contactLink(*record.semanticIdentityHash()));
                                        }
                                    }
                                    EXPECT_EQ(h.wavelogContacts().size(), 7u);
                                }},
                      CrashCase{"BeforeTheEndOfTheCycle", "write:sync-station:7",
                                [](SyncHarness& h) {
                                    EXPECT_EQ(h.wavelogContacts().size(), 8u);
                                    // Still the cursor the bootstrap left.
                                    EXPECT_EQ(h.storedSync().lastRumlogRowID, 1);
                                }}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
