// When the automatic cycle reconciles edits: not in the start-up grace
// period, then at most once per five minutes counted from the last attempt,
// failed attempts included; Sync Now reconciles whenever the peer is there.

#include "Model/ReconciliationScenario.hpp"

using namespace recontest;

namespace {

class AutomaticReconciliation : public ::testing::Test {
protected:
    void SetUp() override {
        if (tolvan::testsupport::standInExecutable().empty())
            GTEST_SKIP() << "the RUMlogNG stand-in is not built";
        scenario.add("DL1AB", 1);
        scenario.add("DL2AB", 2);
        scenario.start();
        startedAt = scenario.harness.clock->now();
    }

    TolvanAppModel& model() { return *scenario.harness.model; }
    tolvan::testsupport::ManualClock& clock() { return *scenario.harness.clock; }

    // Lets the loop's current sleep of `length` pass and waits for the cycle.
    void tick(std::chrono::seconds length) {
        ASSERT_TRUE(clock().waitForSleepingFor(length)) << length.count();
        const auto revision = model().snapshot().revision;
        clock().advance(length);
        ASSERT_TRUE(waitFor([&] {
            const auto snapshot = model().snapshot();
            return snapshot.revision != revision && !snapshot.isBusy &&
                   (snapshot.status == "Automatic sync complete" || snapshot.status == "Action failed");
        })) << model().snapshot().status;
    }

    std::size_t listRequests() {
        std::size_t n = 0;
        for (const auto& request : scenario.harness.server.requests())
            n += request.method == "GET" && request.query.find("format=adif") == std::string::npos &&
                 request.path.find("/qso") != std::string::npos;
        return n;
    }

    Scenario scenario;
    tolvan::TimePoint startedAt;
};

TEST_F(AutomaticReconciliation, WaitsForTheGracePeriodThenRunsAtMostEveryFiveMinutes) {
    model().setPollInterval(300);
    model().setAutomaticSync(true);
    scenario.harness.finish();
    scenario.harness.server.clearRequests();

    tick(5s); // 5 s after start: within the grace period
    EXPECT_EQ(model().snapshot().detail, "0 new rows checked · 0 new uploaded · 0 edits synchronized");
    EXPECT_EQ(listRequests(), 0u);
    EXPECT_FALSE(model().internals().lastReconciliationAttemptAt.has_value());

    tick(300s); // 305 s: due, and the grace period is over
    EXPECT_EQ(model().internals().lastReconciliationAttemptAt, startedAt + 305s);
    EXPECT_EQ(model().internals().lastReconciliationAt, startedAt + 305s);
    EXPECT_GT(listRequests(), 0u);
    EXPECT_EQ(scenario.storedState().links.size(), 2u);

    scenario.editRumlog(0, "name", "Bea");
    scenario.editWavelog(1, "name", "Cid");
    scenario.harness.server.clearRequests();
    model().setPollInterval(60); // restarts the loop: 5 s, then 60 s
    scenario.harness.finish();
    tick(5s); // 310 s after start, 5 s after the last attempt: not due
    EXPECT_EQ(listRequests(), 0u);
    EXPECT_EQ(scenario.rumlogField("DL2AB", "NAME"), "Ann");
    for (int i = 0; i < 4; ++i)
        tick(60s); // up to 550 s
    EXPECT_EQ(listRequests(), 0u);
    tick(60s); // 610 s: 305 s after the last attempt
    EXPECT_GT(listRequests(), 0u);
    EXPECT_EQ(model().snapshot().detail, "0 new rows checked · 0 new uploaded · 2 edits synchronized");
    EXPECT_EQ(scenario.wavelogColumn(0, "name"), "Bea");
    EXPECT_EQ(scenario.rumlogField("DL2AB", "NAME"), "Cid");
}

TEST_F(AutomaticReconciliation, AFailedRunStillCountsAsTheAttempt) {
    clock().advance(300s); // past the grace period
    std::atomic<bool> failLists{true};
    scenario.transport->setHook([&](const tolvan::HttpRequest& request) {
        if (failLists && request.method == "GET" && request.url.find("format=adif") == std::string::npos &&
            request.url.find("/qso") != std::string::npos)
            throw tolvan::HttpTransportError(tolvan::HttpTransportError::Kind::connectionFailed,
                                             "Could not connect to the Wavelog server.");
    });
    model().setAutomaticSync(true);
    scenario.harness.finish();
    tick(5s);
    const auto failedAt = startedAt + 305s;
    EXPECT_EQ(model().snapshot().status, "Action failed");
    EXPECT_EQ(model().snapshot().detail, "Could not connect to the Wavelog server.");
    EXPECT_EQ(model().internals().lastReconciliationAttemptAt, failedAt);
    EXPECT_FALSE(model().internals().lastReconciliationAt.has_value());

    failLists = false;
    scenario.harness.server.clearRequests();
    tick(60s); // 60 s after the failed attempt: not due
    EXPECT_EQ(model().snapshot().status, "Automatic sync complete");
    EXPECT_EQ(listRequests(), 0u);
}

TEST_F(AutomaticReconciliation, SyncNowReconcilesAtOnceAndLeavesTheAttemptTimeAlone) {
    const auto result = scenario.reconcile(); // seconds after start
    EXPECT_EQ(result, counts(0, 0, 0, 0, 2));
    EXPECT_FALSE(model().internals().lastReconciliationAttemptAt.has_value());
    EXPECT_EQ(model().internals().lastReconciliationAt, startedAt);
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 0, 0)); // right after another run
}

} // namespace
