// The agent unattended: with automatic sync on, new contacts travel both ways
// on the loop's own ticks, and the automatic cycle's texts.

#include "Model/BootstrapSyncFixture.hpp"

using namespace synctest;

namespace {

TEST(ModelAutomaticSync, NewContactsTravelBothWaysWithNoButtonPressed) {
    SyncHarness harness;
    harness.addWavelog("DL1AB", 1);
    harness.addRumlog("OE1XYZ", 2);
    harness.startModel();
    harness.bootstrap();
    ASSERT_EQ(harness.model->snapshot().status, "Bootstrap complete");

    harness.model->setAutomaticSync(true);
    harness.finish();
    ASSERT_TRUE(harness.clock->waitForSleepingFor(5s));
    // Logged on each side while the agent waits.
    harness.addWavelog("W1AW", 10);
    harness.addRumlog("K1ABC", 11);
    harness.clock->advance(5s);
    ASSERT_TRUE(waitFor([&] { return harness.model->snapshot().status == "Contacts synced; edit peer waiting"; }))
        << harness.model->snapshot().status << " / " << harness.model->snapshot().detail;
    EXPECT_EQ(harness.model->snapshot().detail,
              "1 new rows checked · 1 new uploaded · 0 edits synchronized · edit reconciliation deferred until "
              "RUMlog peer reconnects");
    EXPECT_EQ(harness.rumlogContacts().count(contactKey("W1AW", minuteTime(10), "20m", "SSB")), 1u);
    EXPECT_EQ(harness.wavelogContacts().count(contactKey("K1ABC", minuteTime(11), "20m", "SSB")), 1u);

    // The next tick comes a full interval after the cycle ended, and finds
    // nothing new.
    ASSERT_TRUE(harness.clock->waitForSleepingFor(60s));
    harness.addWavelog("W2AW", 20);
    harness.clock->advance(59s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(harness.rumlogContacts().count(contactKey("W2AW", minuteTime(20), "20m", "SSB")), 0u);
    harness.clock->advance(1s);
    EXPECT_TRUE(waitFor([&] {
        return harness.rumlogContacts().count(contactKey("W2AW", minuteTime(20), "20m", "SSB")) == 1u;
    }));
}

TEST(ModelAutomaticSync, TheModelEndsPromptlyWhileACycleRuns) {
    SyncHarness harness;
    harness.startModel();
    harness.bootstrap();
    harness.model->setAutomaticSync(true);
    harness.finish();
    ASSERT_TRUE(harness.clock->waitForSleepingFor(5s));
    // The cycle's first export hangs at the server far longer than a user waits.
    harness.server.injectStall(std::chrono::seconds(30));
    harness.clock->advance(5s);
    ASSERT_TRUE(waitFor([&] { return harness.model->snapshot().isBusy; }));
    ASSERT_TRUE(waitFor([&] { return !harness.server.requests().empty(); }));
    std::this_thread::sleep_for(100ms); // the request is on its way
    const auto start = std::chrono::steady_clock::now();
    harness.model.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

} // namespace
