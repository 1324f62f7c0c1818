// The automatic-sync loop on the manual clock: its waits, the switch and the
// interval, cancellation, and the model's end while the loop lives.

#include <condition_variable>
#include <fstream>
#include <thread>

#include "Model/ModelTestSupport.hpp"

using namespace modeltest;
using tolvan::TolvanAppModel;

namespace {

// Each test gets its own harness; start stores settings and a token before the model starts, so
// the model picks them up during its start-up.
class Scheduler : public ::testing::Test {
protected:
    // Keeps the configured settings except the switch and the interval, which defaults to 60
    // seconds, and stores a token but no bootstrap, so the model comes up ready to test
    // connections. The returned reference stays valid only until harness.model is reset.
    TolvanAppModel& start(bool automatic, std::int64_t interval = 60) {
        auto settings = harness.configuredSettings();
        settings.automaticSync = automatic;
        settings.pollIntervalSeconds = interval;
        harness.storeSettings(settings);
        harness.storeToken();
        return harness.startModel();
    }

    // Reads the settings back through a new file store over the same folder, so a test sees what
    // the model wrote to disk rather than what it holds in memory.
    tolvan::TolvanSettings storedSettings() const { return tolvan::TolvanFileStore(harness.stateFolder).loadSettings(); }

    ModelHarness harness;
};

TEST_F(Scheduler, OffAtStartStartsNoLoop) {
    auto& model = start(false);
    EXPECT_FALSE(model.internals().automaticTaskRunning);
    // With the switch off, nothing waits on the manual clock for the loop's first five-second
    // wait.
    EXPECT_EQ(harness.clock->sleepingFor(5s), 0);
}

TEST_F(Scheduler, WaitsFiveSecondsThenTheIntervalAndSkipsTicksItCannotRun) {
    auto& model = start(true);
    ASSERT_TRUE(model.internals().automaticTaskRunning);
    // The loop's first wait is five seconds, and advancing the manual clock by exactly that
    // releases it.
    ASSERT_TRUE(harness.clock->waitForSleepingFor(5s));
    harness.clock->advance(5s);
    // The bootstrap is not complete: the tick is skipped without a word.
    ASSERT_TRUE(harness.clock->waitForSleepingFor(60s));
    // A skipped tick leaves the status from start-up and the busy flag as they were.
    EXPECT_EQ(model.snapshot().status, "Ready to test connections.");
    EXPECT_FALSE(model.snapshot().isBusy);
}

TEST_F(Scheduler, TheIntervalStaysBetweenFifteenSecondsAndOneDay) {
    auto& model = start(true);
    // Each pair is a requested interval and the sleep it should give. Values below 15 become 15
    // (10 and -5), 15 and 16 stay as they are, and 10,000,000,000 is cut to 86,400, one day.
    for (const auto& [interval, sleep] : std::vector<std::pair<std::int64_t, std::chrono::seconds>>{
             {30, 30s}, {10, 15s}, {15, 15s}, {16, 16s}, {300, 300s}, {10'000'000'000, 86400s}, {-5, 15s}}) {
        model.setPollInterval(interval);
        // Lets the model handle the change before the file is read and the clock is checked.
        harness.finish();
        // The clamped value is saved, not the requested one.
        EXPECT_EQ(storedSettings().pollIntervalSeconds, sleep.count());
        // A changed interval restarts the loop from its first wait.
        ASSERT_TRUE(harness.clock->waitForSleepingFor(5s)) << interval;
        harness.clock->advance(5s);
        EXPECT_TRUE(harness.clock->waitForSleepingFor(sleep)) << interval;
    }
}

TEST_F(Scheduler, AHandEditedHugeIntervalSleepsOneDay) {
    // The oversized interval goes straight into the stored settings, so it must be clamped when
    // loaded and not only in setPollInterval.
    start(true, 10'000'000'000);
    ASSERT_TRUE(harness.clock->waitForSleepingFor(5s));
    harness.clock->advance(5s);
    EXPECT_TRUE(harness.clock->waitForSleepingFor(86400s));
    // The snapshot shows the clamped value too.
    EXPECT_EQ(harness.model->snapshot().settings.pollIntervalSeconds, 86400);
}

TEST_F(Scheduler, SwitchingOffEndsTheLoopSilently) {
    auto& model = start(true);
    ASSERT_TRUE(harness.clock->waitForSleepingFor(5s));
    // Taken while the loop waits, to show later that switching off wrote no status or detail.
    const auto before = model.snapshot();
    model.setAutomaticSync(false);
    harness.finish();
    EXPECT_FALSE(model.internals().automaticTaskRunning);
    // Waits until no sleeper is left on the five-second wait. This proves the sleeping loop was
    // woken and ended without the clock moving.
    EXPECT_TRUE(harness.clock->waitForSleepingFor(5s, 0));
    EXPECT_FALSE(storedSettings().automaticSync);
    EXPECT_EQ(model.snapshot().status, before.status);
    EXPECT_EQ(model.snapshot().detail, before.detail);
}

TEST_F(Scheduler, QuickTogglesLeaveExactlyOneLoop) {
    auto& model = start(false);
    // Ten quick changes followed by a final switch-on must end with a single loop, not one per
    // switch-on.
    for (int i = 0; i < 5; ++i) {
        model.setAutomaticSync(true);
        model.setAutomaticSync(false);
    }
    model.setAutomaticSync(true);
    harness.finish();
    EXPECT_TRUE(storedSettings().automaticSync);
    EXPECT_TRUE(harness.clock->waitForSleepingFor(5s, 1));
    // Gives any second loop time to reach its first wait, so the count of one below is not just
    // read too early.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(harness.clock->sleepingFor(5s), 1);
    // Releasing the single first wait must leave exactly one loop on the interval wait and none
    // still on the first wait.
    harness.clock->advance(5s);
    EXPECT_TRUE(harness.clock->waitForSleepingFor(60s, 1));
    EXPECT_EQ(harness.clock->sleepingFor(5s), 0);
}

TEST_F(Scheduler, WithoutAFileStoreTheLoopStillRestarts) {
    // A file where the folder should be: the load fails before the store exists.
    std::filesystem::create_directories(harness.stateFolder.parent_path());
    std::ofstream(harness.stateFolder) << "not a folder";
    // Starts without stored settings or token; the folder cannot be created, so the load fails.
    auto& model = harness.startModel();
    ASSERT_FALSE(model.internals().hasFileStore);
    EXPECT_FALSE(model.internals().automaticTaskRunning); // a failed load schedules nothing
    // Turning the switch on must start the loop even though there is no store to save the change
    // to.
    model.setAutomaticSync(true);
    harness.finish();
    EXPECT_TRUE(model.internals().automaticTaskRunning);
    EXPECT_TRUE(harness.clock->waitForSleepingFor(5s));
}

// Holds the model's start-up in its token lookup until opened, so that
// what the window asks meanwhile waits in the model's task queue.
class GatedKeychain final : public tolvan::keychain::Keychain {
public:
    // Wraps the harness keychain. Only copyMatching is held back; every other call goes straight
    // through to the inner keychain.
    explicit GatedKeychain(std::shared_ptr<Keychain> inner) : inner_(std::move(inner)) {}
    // True once a lookup has entered. False if none enters within 20 seconds, so a broken start-up
    // fails the test instead of hanging it.
    bool waitUntilEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return entered_; });
    }
    // The flag is set under the lock so a waiting lookup cannot miss it. Once open, the gate stays
    // open for every later lookup.
    void open() {
        {
            std::lock_guard guard(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    tolvan::keychain::OSStatus copyMatching(const tolvan::keychain::Dictionary& query,
                                            std::optional<tolvan::keychain::Value>* result) override {
        {
            // Marks the entry and wakes waitUntilEntered, then blocks on the same condition
            // variable until open. The lock is released before the real lookup runs, so the lookup
            // never holds up open or waitUntilEntered.
            std::unique_lock lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        }
        return inner_->copyMatching(query, result);
    }
    tolvan::keychain::OSStatus update(const tolvan::keychain::Dictionary& query,
                                      const tolvan::keychain::Dictionary& attributes) override {
        return inner_->update(query, attributes);
    }
    tolvan::keychain::OSStatus add(const tolvan::keychain::Dictionary& attributes) override {
        return inner_->add(attributes);
    }
    tolvan::keychain::OSStatus remove(const tolvan::keychain::Dictionary& query) override {
        return inner_->remove(query);
    }

private:
    std::shared_ptr<Keychain> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both flags are guarded by mutex_ and only ever change from false to true.
    bool entered_ = false;
    bool open_ = false;
};

// The window closes right after the switch was turned on: the save that was
// still queued is made before the model ends.
TEST_F(Scheduler, ASettingChangedRightBeforeTheEndIsSaved) {
    auto settings = harness.configuredSettings();
    settings.pollIntervalSeconds = 60;
    harness.storeSettings(settings);
    auto gate = std::make_shared<GatedKeychain>(harness.keychain);
    auto services = harness.services();
    services.keychain = gate;
    // Built directly so that the gated keychain replaces the harness one. The constructor returns
    // while start-up goes on, and start-up then stops in the token lookup.
    harness.model = std::make_unique<TolvanAppModel>(services);
    ASSERT_TRUE(gate->waitUntilEntered());
    // These two calls queue behind the held start-up instead of running now.
    harness.model->setAutomaticSync(true);
    harness.model->setPollInterval(300);
    // reset runs on this thread while start-up is still held, so the gate has to be opened from
    // another thread. The delay means the model is already ending when the lookup resumes.
    std::thread opener([&] {
        std::this_thread::sleep_for(200ms); // the model is ending by then
        gate->open();
    });
    harness.model.reset();
    opener.join();
    // Read by a new store after the model is gone, so both queued changes must have reached the
    // file.
    const auto stored = storedSettings();
    EXPECT_TRUE(stored.automaticSync);
    EXPECT_EQ(stored.pollIntervalSeconds, 300);
}

TEST_F(Scheduler, TheModelEndsPromptlyWhileTheLoopSleeps) {
    start(true);
    // The loop now sleeps on its first five-second wait, which the manual clock never ends by
    // itself.
    ASSERT_TRUE(harness.clock->waitForSleepingFor(5s));
    harness.model.reset(); // must not wait for the clock
    // No sleeper is left once the model is gone.
    EXPECT_EQ(harness.clock->sleepingFor(5s), 0);
}

} // namespace
