// The window over a running app model (fake Wavelog server, RUMlogNG
// stand-in, the test's own state folder and keychain): the controls reach
// the model, and the model's changes from its own threads reach the window.

#include <gtest/gtest.h>

#include "Model/ModelTestSupport.hpp"
#include "UITestSupport.hpp"

using namespace uitest;
using modeltest::ModelHarness;

namespace {

TEST(WindowOverModel, ConnectChooseAStationAndTheLogbookThroughTheControls) {
    ModelHarness harness;
    // Not the default port: other tests may hold it.
    tolvan::TolvanSettings settings;
    settings.rumlogUDPPort = harness.peerPort;
    harness.storeSettings(settings);
    harness.chosenLogbook = harness.logbook;
    auto& model = harness.startModel();

    WindowHarness window(&model);
    window.showAllContent();
    EXPECT_EQ(window.text("statusText"), "Add the Wavelog API v2 token.");
    EXPECT_FALSE(window.enabled("saveConnectButton"));

    window.type("serverURLField", harness.server.baseURL());
    window.type("tokenField", harness.token);
    EXPECT_EQ(model.snapshot().settings.wavelogBaseURL, harness.server.baseURL());
    EXPECT_EQ(model.snapshot().token, harness.token);
    EXPECT_EQ(window.text("tokenField"), harness.token);
    ASSERT_TRUE(window.enabled("saveConnectButton"));

    window.click("saveConnectButton");
    ASSERT_TRUE(WindowHarness::waitUntil([&] { return window.text("statusText") == "Connected; choose a station"; }))
        << window.text("statusText") << ": " << window.text("detailText");
    // The status text comes before the action ends; the dot turns green when it has.
    EXPECT_TRUE(WindowHarness::waitUntil([&] {
        return window.color("statusDot") == tolvan::TolvanBridge::toneColor(tolvan::view::StatusTone::green);
    }));
    EXPECT_EQ(window.text("detailText"), "Wavelog API v2 accepted the token and returned 1 station profile(s).");
    ASSERT_TRUE(window.visible("stationPicker"));
    EXPECT_EQ(window.property("stationPicker", "count").toInt(), 2);
    EXPECT_EQ(window.property("stationPicker", "currentText").toString().toStdString(), "Choose a station…");

    window.key("stationPicker", Qt::Key_Down);
    ASSERT_TRUE(WindowHarness::waitUntil([&] { return model.snapshot().settings.stationID == harness.stationID; }));
    const std::string row = "#" + std::to_string(harness.stationID) + " · Home · N0CALL";
    EXPECT_TRUE(WindowHarness::waitUntil(
        [&] { return window.property("stationPicker", "currentText").toString().toStdString() == row; }));

    window.type("applicationIDField", "org.example.Logger");
    EXPECT_EQ(model.snapshot().settings.rumlogBundleIdentifier, "org.example.Logger");

    window.click("chooseLogbookButton");
    EXPECT_EQ(model.snapshot().settings.rumlogLogbookPath, harness.logbook.string());
    EXPECT_EQ(window.text("logbookField"), harness.logbook.string());

    // The port changes with each edit that reads as a port, and the field
    // shows the port again once editing ends.
    window.type("peerPortField", "12,345");
    EXPECT_EQ(model.snapshot().settings.rumlogUDPPort, 12345);
    window.type("peerPortField", "abc");
    EXPECT_EQ(model.snapshot().settings.rumlogUDPPort, 12345);
    EXPECT_EQ(window.text("peerPortField"), "abc");
    window.key("peerPortField", Qt::Key_Return);
    EXPECT_EQ(window.text("peerPortField"), "12,345");

    window.key("pollIntervalPicker", Qt::Key_Down);
    EXPECT_TRUE(WindowHarness::waitUntil([&] { return model.snapshot().settings.pollIntervalSeconds == 300; }));
    EXPECT_EQ(window.property("pollIntervalPicker", "currentText").toString().toStdString(), "5 min");

    ASSERT_TRUE(model.waitUntilIdle(std::chrono::seconds(60)));
    WindowHarness::settle();
    window.screenshot("connected-with-stations");
}

TEST(WindowOverModel, TestTheLogbookBootstrapAndSyncThroughTheControls) {
    ModelHarness harness;
    harness.startStandIn();
    harness.storeSettings(harness.configuredSettings());
    harness.storeToken();
    auto& model = harness.startModel();

    WindowHarness window(&model);
    window.showAllContent();
    ASSERT_TRUE(WindowHarness::waitUntil([&] { return window.enabled("bootstrapButton"); }))
        << window.text("instancesLabel") << ", " << window.text("statusText");
    EXPECT_EQ(window.text("instancesLabel"), "1 instance");
    EXPECT_EQ(window.text("installedLabel"), "Installed");
    EXPECT_EQ(window.text("logbookField"), harness.logbook.string());
    EXPECT_FALSE(window.enabled("syncNowButton"));

    window.click("testRumlogButton");
    ASSERT_TRUE(WindowHarness::waitUntil([&] { return window.text("statusText") == "RUMlogNG connected"; }))
        << window.text("statusText") << ": " << window.text("detailText");

    // Clearing the logbook field makes the path absent.
    window.type("logbookField", "");
    EXPECT_EQ(model.snapshot().settings.rumlogLogbookPath, std::nullopt);
    EXPECT_FALSE(window.enabled("bootstrapButton"));
    // Any other text is kept exactly as typed.
    window.type("logbookField", " a.rlog");
    EXPECT_EQ(model.snapshot().settings.rumlogLogbookPath, " a.rlog");
    EXPECT_TRUE(window.enabled("bootstrapButton"));
    window.type("logbookField", harness.logbook.string());

    // An empty Wavelog logbook: the bootstrap completes at once.
    window.click("bootstrapButton");
    ASSERT_TRUE(WindowHarness::waitUntil([&] { return window.visible("bootstrapComplete"); }))
        << window.text("statusText") << ": " << window.text("detailText");
    EXPECT_FALSE(window.visible("bootstrapButton"));
    ASSERT_TRUE(WindowHarness::waitUntil([&] { return window.enabled("syncNowButton"); }));
    EXPECT_TRUE(window.enabled("automaticSwitch"));

    window.click("syncNowButton");
    ASSERT_TRUE(WindowHarness::waitUntil([&] { return window.visible("lastSyncText"); }))
        << window.text("statusText") << ": " << window.text("detailText");

    // Once the sync has ended, live sync is possible again.
    ASSERT_TRUE(WindowHarness::waitUntil([&] { return window.enabled("automaticSwitch"); }));
    window.click("automaticSwitch");
    EXPECT_TRUE(WindowHarness::waitUntil([&] { return model.snapshot().settings.automaticSync; }));
    EXPECT_TRUE(window.property("automaticSwitch", "checked").toBool());
}

} // namespace
