// The automatic-sync loop on the manual clock: its waits, the switch and the
// interval, cancellation, and the model's end while the loop lives.

#include <fstream>

#include "Model/ModelTestSupport.hpp"

using namespace modeltest;
using tolvan::TolvanAppModel;

namespace {

class Scheduler : public ::testing::Test {
protected:
    TolvanAppModel& start(bool automatic, std::int64_t interval = 60) {
        auto settings = harness.configuredSettings();
        settings.automaticSync = automatic;
        settings.pollIntervalSeconds = interval;
        harness.storeSettings(settings);
        harness.storeToken();
        return harness.startModel();
    }

    tolvan::TolvanSettings storedSettings() const { return tolvan::TolvanFileStore(harness.stateFolder).loadSettings(); }

    ModelHarness harness;
};

TEST_F(Scheduler, OffAtStartStartsNoLoop) {
    auto& model = start(false);
    EXPECT_FALSE(model.internals().automaticTaskRunning);
    EXPECT_EQ(harness.clock->sleepingFor(5s), 0);
}

TEST_F(Scheduler, WaitsFiveSecondsThenTheIntervalAndSkipsTicksItCannotRun) {
    auto& model = start(true);
    ASSERT_TRUE(model.internals().automaticTaskRunning);
    ASSERT_TRUE(harness.clock->waitForSleepingFor(5s));
    harness.clock->advance(5s);
    // The bootstrap is not complete: the tick is skipped without a word.
    ASSERT_TRUE(harness.clock->waitForSleepingFor(60s));
    EXPECT_EQ(model.snapshot().status, "Ready to test connections.");
    EXPECT_FALSE(model.snapshot().isBusy);
}

TEST_F(Scheduler, TheIntervalStaysBetweenFifteenSecondsAndOneDay) {
    auto& model = start(true);
    for (const auto& [interval, sleep] : std::vector<std::pair<std::int64_t, std::chrono::seconds>>{
             {30, 30s}, {10, 15s}, {15, 15s}, {16, 16s}, {300, 300s}, {10'000'000'000, 86400s}, {-5, 15s}}) {
        model.setPollInterval(interval);
        harness.finish();
        EXPECT_EQ(storedSettings().pollIntervalSeconds, sleep.count());
        // A changed interval restarts the loop from its first wait.
        ASSERT_TRUE(harness.clock->waitForSleepingFor(5s)) << interval;
        harness.clock->advance(5s);
        EXPECT_TRUE(harness.clock->waitForSleepingFor(sleep)) << interval;
    }
}

TEST_F(Scheduler, AHandEditedHugeIntervalSleepsOneDay) {
    start(true, 10'000'000'000);
    ASSERT_TRUE(harness.clock->waitForSleepingFor(5s));
    harness.clock->advance(5s);
    EXPECT_TRUE(harness.clock->waitForSleepingFor(86400s));
    EXPECT_EQ(harness.model->snapshot().settings.pollIntervalSeconds, 86400);
}

TEST_F(Scheduler, SwitchingOffEndsTheLoopSilently) {
    auto& model = start(true);
    ASSERT_TRUE(harness.clock->waitForSleepingFor(5s));
    const auto before = model.snapshot();
    model.setAutomaticSync(false);
    harness.finish();
    EXPECT_FALSE(model.internals().automaticTaskRunning);
    EXPECT_TRUE(harness.clock->waitForSleepingFor(5s, 0));
    EXPECT_FALSE(storedSettings().automaticSync);
    EXPECT_EQ(model.snapshot().status, before.status);
    EXPECT_EQ(model.snapshot().detail, before.detail);
}

TEST_F(Scheduler, QuickTogglesLeaveExactlyOneLoop) {
    auto& model = start(false);
    for (int i = 0; i < 5; ++i) {
        model.setAutomaticSync(true);
        model.setAutomaticSync(false);
    }
    model.setAutomaticSync(true);
    harness.finish();
    EXPECT_TRUE(storedSettings().automaticSync);
    EXPECT_TRUE(harness.clock->waitForSleepingFor(5s, 1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(harness.clock->sleepingFor(5s), 1);
    harness.clock->advance(5s);
    EXPECT_TRUE(harness.clock->waitForSleepingFor(60s, 1));
    EXPECT_EQ(harness.clock->sleepingFor(5s), 0);
}

TEST_F(Scheduler, WithoutAFileStoreTheLoopStillRestarts) {
    // A file where the folder should be: the load fails before the store exists.
    std::filesystem::create_directories(harness.stateFolder.parent_path());
    std::ofstream(harness.stateFolder) << "not a folder";
    auto& model = harness.startModel();
    ASSERT_FALSE(model.internals().hasFileStore);
    EXPECT_FALSE(model.internals().automaticTaskRunning); // a failed load schedules nothing
    model.setAutomaticSync(true);
    harness.finish();
    EXPECT_TRUE(model.internals().automaticTaskRunning);
    EXPECT_TRUE(harness.clock->waitForSleepingFor(5s));
}

TEST_F(Scheduler, TheModelEndsPromptlyWhileTheLoopSleeps) {
    start(true);
    ASSERT_TRUE(harness.clock->waitForSleepingFor(5s));
    harness.model.reset(); // must not wait for the clock
    EXPECT_EQ(harness.clock->sleepingFor(5s), 0);
}

} // namespace
