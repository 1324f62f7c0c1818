// RUMlog logbook setup: the RUMlog test, the proof that the chosen file is
// the logbook open in RUMlogNG with its cache, and the logbook choice.

#include <fstream>

#include "Model/ModelTestSupport.hpp"
#include "Rumlog/RumlogAppleEventError.hpp"

using namespace modeltest;
using tolvan::TolvanAppModel;
using tolvan::TolvanAppModelTestAccess;

namespace {

class RumlogSetup : public ::testing::Test {
protected:
    void SetUp() override {
        if (tolvan::testsupport::standInExecutable().empty())
            GTEST_SKIP() << "the RUMlogNG stand-in is not built";
        // The harness sends its events to this recording channel, and the tests count what it
        // records.
        harness.events = events;
    }

    // Saves the configured settings, with the logbook path replaced when one is given, and the
    // token before the model starts, so the model loads them at start.
    TolvanAppModel& start(std::optional<std::filesystem::path> path = std::nullopt) {
        auto settings = harness.configuredSettings();
        if (path)
            settings.rumlogLogbookPath = path->string();
        harness.storeSettings(settings);
        harness.storeToken();
        return harness.startModel();
    }

    // Runs the RUMlog test, waits for the model's work to finish, and returns the status line it
    // left behind.
    std::string runTest(TolvanAppModel& model) {
        model.testRumlog();
        harness.finish();
        return model.snapshot().status;
    }

    std::shared_ptr<RecordingEventChannel> events = std::make_shared<RecordingEventChannel>();
    ModelHarness harness;
};

TEST_F(RumlogSetup, TheOpenLogbookMatches) {
    harness.insertRow(logbookRow("K1ABC", "2024-03-05 14:30:00"));
    harness.insertRow(logbookRow("N0CALL", "2024-03-06 08:00:00"));
    harness.startStandIn();
    auto& model = start();
    // The port is free and is set before the test runs, so the saved settings and the restarted
    // peer link can be checked afterwards.
    const std::uint16_t newPort = peertest::freePortWithReceiver().port;
    model.setRumlogUDPPort(newPort);
    EXPECT_EQ(runTest(model), "RUMlogNG connected");
    const auto snapshot = model.snapshot();
    EXPECT_EQ(snapshot.detail, "Event interfaces are available and the selected read-only logbook contains 2 "
                               "contacts. Its latest QSO matches the logbook open in RUMlogNG.");
    EXPECT_EQ(snapshot.rumlogInstanceCount, 1);
    // One Adi2 event is sent per proof, and its text is the latest QSO's time less ten minutes:
    // 08:00 gives 07:50.
    ASSERT_EQ(events->count("Adi2"), 1u);
    EXPECT_EQ(events->calls().back().text, "2024-03-06 07:50:00");
    // The test saves the settings and restarts the peer link on the new port.
    EXPECT_EQ(tolvan::TolvanFileStore(harness.stateFolder).loadSettings().rumlogUDPPort, newPort);
    EXPECT_EQ(model.internals().peerPort, newPort);
}

TEST_F(RumlogSetup, TheSinceTextCrossesTheYearsEnd) {
    // 2024-01-01 00:05:00 less ten minutes is 2023-12-31 23:55:00, so the subtraction carries over
    // the day, month and year.
    harness.insertRow(logbookRow("K1ABC", "2024-01-01 00:05:00"));
    harness.startStandIn();
    auto& model = start();
    EXPECT_EQ(runTest(model), "RUMlogNG connected");
    EXPECT_EQ(events->calls().back().text, "2023-12-31 23:55:00");
}

TEST_F(RumlogSetup, AnotherFileIsAMismatch) {
    harness.insertRow(logbookRow("K1ABC", "2024-03-05 14:30:00"));
    harness.startStandIn();
    // other.rlog holds a different contact from the logbook that RUMlogNG has open, so the proof
    // fails.
    const std::filesystem::path other = harness.stateFolder.parent_path() / "other.rlog";
    tolvan::testsupport::RumlogLogbookFile otherFile(other);
    otherFile.insert(logbookRow("W1AW", "2024-05-01 10:00:00"));
    auto& model = start(other);
    EXPECT_EQ(runTest(model), "Action failed");
    EXPECT_EQ(model.snapshot().detail,
              "The selected logbook does not match the logbook open in RUMlogNG: " + other.string());
    // A failed proof leaves no validated path behind.
    EXPECT_FALSE(model.internals().lastValidatedLogbookPath.has_value());
}

TEST_F(RumlogSetup, AnEmptyFileMatchesOnlyAnEmptyExport) {
    harness.startStandIn();
    {
        auto& model = start();
        EXPECT_EQ(runTest(model), "RUMlogNG connected");
        // With an empty logbook the since text is 1970-01-01 00:00:00, and the proof passes only
        // because RUMlogNG exports nothing either.
        EXPECT_EQ(events->calls().back().text, "1970-01-01 00:00:00");
        EXPECT_EQ(model.snapshot().detail, "Event interfaces are available and the selected read-only logbook "
                                           "holds no contacts; the logbook open in RUMlogNG exports none either.");
        // The model is dropped so that the second start below builds a new one from the new
        // settings.
        harness.model.reset();
    }
    // The open logbook has a contact; the chosen file is empty.
    harness.insertRow(logbookRow("K1ABC", "2024-03-05 14:30:00"));
    // The empty file is now compared against an open logbook that has a contact.
    const std::filesystem::path empty = harness.stateFolder.parent_path() / "empty.rlog";
    tolvan::testsupport::RumlogLogbookFile emptyFile(empty);
    auto& model = start(empty);
    EXPECT_EQ(runTest(model), "Action failed");
    EXPECT_NE(model.snapshot().detail.find("does not match"), std::string::npos);
}

TEST_F(RumlogSetup, RumlogNGNotRunning) {
    harness.insertRow(logbookRow("K1ABC", "2024-03-05 14:30:00"));
    // Installed (a desktop entry in the session's data folder) but not running.
    harness.identifier = tolvan::testsupport::uniqueBusIdentifier("NotRunning");
    ModelHarness::installDesktopEntry(harness.identifier);
    auto& model = start();
    EXPECT_EQ(runTest(model), "Action failed");
    EXPECT_EQ(model.snapshot().detail, "RUMlogNG is not running. Open the target logbook first.");
    // The installed flag comes from the desktop entry, and the running flag from the absence of a
    // process.
    EXPECT_TRUE(model.snapshot().rumlogInstalled);
    EXPECT_FALSE(model.snapshot().rumlogRunning);
}

TEST_F(RumlogSetup, TwoInstances) {
    harness.insertRow(logbookRow("K1ABC", "2024-03-05 14:30:00"));
    harness.startStandIn();
    tolvan::testsupport::RumlogStandInOptions options;
    options.identifier = harness.identifier;
    options.logbook = harness.logbook;
    options.installDesktopEntry = false;
    tolvan::testsupport::RumlogStandInProcess second(options);
    ASSERT_TRUE(second.queued());
    auto& model = start();
    EXPECT_EQ(runTest(model), "Action failed");
    EXPECT_EQ(model.snapshot().rumlogInstanceCount, 2);
    // With two instances running, bootstrapping is not offered.
    EXPECT_FALSE(model.snapshot().canBootstrap);
    EXPECT_NE(model.snapshot().detail.find("2 RUMlogNG instances are running"), std::string::npos);
}

TEST_F(RumlogSetup, WithoutAPathTheSettingsAreSavedFirst) {
    harness.startStandIn();
    auto settings = harness.configuredSettings();
    settings.rumlogLogbookPath.reset();
    harness.storeSettings(settings);
    auto& model = harness.startModel();
    model.setRumlogBundleIdentifier(harness.identifier + ".edited");
    // The test fails for lack of a logbook path, yet the bundle identifier edited just before it
    // is saved.
    EXPECT_EQ(runTest(model), "Action failed");
    EXPECT_EQ(model.snapshot().detail, "Choose the .rlog file currently open in RUMlogNG.");
    EXPECT_EQ(tolvan::TolvanFileStore(harness.stateFolder).loadSettings().rumlogBundleIdentifier,
              harness.identifier + ".edited");
}

TEST_F(RumlogSetup, TheValidationCacheHoldsForFiveMinutes) {
    harness.insertRow(logbookRow("K1ABC", "2024-03-05 14:30:00"));
    harness.startStandIn();
    auto& model = start();
    // Each Adi2 event marks one validation; below 300 s a cached success is reused.
    TolvanAppModelTestAccess::validateOpenLogbook(model, false);
    ASSERT_EQ(events->count("Adi2"), 1u);
    harness.clock->advance(std::chrono::seconds(299));
    TolvanAppModelTestAccess::validateOpenLogbook(model, false);
    EXPECT_EQ(events->count("Adi2"), 1u) << "reused at 299 s";
    // The forced validation restarts the window, so the 300 s that follow end 300 s after it and
    // not after the first validation.
    TolvanAppModelTestAccess::validateOpenLogbook(model, true);
    EXPECT_EQ(events->count("Adi2"), 2u) << "forced";
    harness.clock->advance(std::chrono::seconds(300));
    TolvanAppModelTestAccess::validateOpenLogbook(model, false);
    EXPECT_EQ(events->count("Adi2"), 3u) << "validated again at 300 s";
}

TEST_F(RumlogSetup, AFailedValidationEmptiesTheCache) {
    harness.insertRow(logbookRow("K1ABC", "2024-03-05 14:30:00"));
    harness.startStandIn();
    auto& model = start();
    TolvanAppModelTestAccess::validateOpenLogbook(model, false);
    ASSERT_TRUE(model.internals().lastValidatedLogbookPath.has_value());
    // RUMlogNG quits: the forced proof fails and the earlier success is gone.
    harness.standIn->stop();
    EXPECT_THROW(TolvanAppModelTestAccess::validateOpenLogbook(model, true), tolvan::RumlogAppleEventError);
    EXPECT_FALSE(model.internals().lastValidatedLogbookPath.has_value());
    // The unforced call throws too, because the emptied cache leaves nothing to reuse.
    EXPECT_THROW(TolvanAppModelTestAccess::validateOpenLogbook(model, false), tolvan::RumlogAppleEventError);
}

TEST_F(RumlogSetup, ChoosingTheLogbook) {
    harness.insertRow(logbookRow("K1ABC", "2024-03-05 14:30:00"));
    harness.startStandIn();
    auto& model = start();
    TolvanAppModelTestAccess::validateOpenLogbook(model, false);
    ASSERT_TRUE(model.internals().lastValidatedLogbookPath.has_value());

    // A cancelled dialog keeps the cached validation.
    harness.chosenLogbook.reset(); // the dialog is cancelled
    model.chooseRumlogLogbook();
    EXPECT_TRUE(model.internals().lastValidatedLogbookPath.has_value());

    // Choosing a file, even the same one, empties the cache, and the path is saved once the
    // model's work finishes.
    harness.chosenLogbook = harness.logbook; // the same file again
    model.chooseRumlogLogbook();
    EXPECT_FALSE(model.internals().lastValidatedLogbookPath.has_value());
    harness.finish();
    EXPECT_EQ(tolvan::TolvanFileStore(harness.stateFolder).loadSettings().rumlogLogbookPath, harness.logbook.string());
    // The next unforced validation proves the file again, which gives a second Adi2 event.
    TolvanAppModelTestAccess::validateOpenLogbook(model, false);
    EXPECT_EQ(events->count("Adi2"), 2u);
}

} // namespace
