// The real window over snapshots: every text, enabling rule and colour of
// the header and the five cards, and a screenshot of each main state.

#include <algorithm>
#include <cmath>
#include <fstream>

#include <QApplication>
#include <QFileDialog>
#include <QIcon>
#include <QTimer>

#include <gtest/gtest.h>

#include "Support/RumlogStandInProcess.hpp"
#include "UITestSupport.hpp"

using namespace uitest;
using tolvan::TolvanAppModel;
using tolvan::TolvanBridge;
using tolvan::view::StatusTone;

namespace {

// The expected tones come from the same bridge mapping the window uses, so these checks compare
// like with like. They are read once, before any test runs.
const QColor green = TolvanBridge::toneColor(StatusTone::green);
const QColor orange = TolvanBridge::toneColor(StatusTone::orange);
const QColor red = TolvanBridge::toneColor(StatusTone::red);

// Set up for the bootstrap: connected, a station, one RUMlog instance.
TolvanAppModel::Snapshot readySnapshot() {
    // Two stations give the picker more than one row. Station 7 matches the saved stationID, so it
    // is the row the picker selects. The flags at the end make the connect and bootstrap controls
    // available.
    auto snapshot = freshSnapshot();
    snapshot.settings.wavelogBaseURL = "https://log.example.invalid/index.php";
    snapshot.token = "wl2_test_ui_token";
    snapshot.settings.stationID = 7;
    snapshot.settings.stationName = "Home";
    snapshot.settings.rumlogLogbookPath = "/home/ham/Logs/main.rlog";
    snapshot.stations = {station(7, "Home", "N0CALL"), station(9, "Portable", "N0CALL/P")};
    snapshot.status = "Connected";
    snapshot.detail = "Wavelog API v2 accepted the token and returned 2 station profile(s).";
    snapshot.rumlogInstalled = true;
    snapshot.rumlogRunning = true;
    snapshot.rumlogInstanceCount = 1;
    snapshot.rumlogPeerStatus = "RUMlog peer connected on UDP 12060";
    snapshot.rumlogPeerConnected = true;
    snapshot.canConnect = true;
    snapshot.canBootstrap = true;
    return snapshot;
}

// A single window at its default size, with a minimum size and no practical upper limit on
// resizing.
TEST(Window, OneWindowWithTitleAndSizes) {
    WindowHarness harness;
    QQuickWindow* window = harness.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title().toStdString(), "Drelmo-xTolvan");
    EXPECT_EQ(window->size(), QSize(860, 700));
    EXPECT_EQ(window->minimumSize(), QSize(760, 620));
    // A maximum above 100000 in both directions means the window can be resized freely.
    EXPECT_GT(window->maximumWidth(), 100000);
    EXPECT_GT(window->maximumHeight(), 100000);
    // No menu bar, so no command that opens a second window.
    EXPECT_EQ(window->property("menuBar").value<QObject*>(), nullptr);
    // Exactly one top-level window exists once the harness has built the window.
    EXPECT_EQ(QGuiApplication::topLevelWindows().size(), 1);

    // The shell shows it under its launcher entry, with its own icon.
    EXPECT_EQ(QGuiApplication::desktopFileName().toStdString(), "org.drelmoxtolvan.Agent");
    // The window icon is rendered at 128 px. A null image means the icon could not be loaded,
    // which the assertion message reports.
    const QImage icon = window->icon().pixmap(128, 128).toImage();
    ASSERT_FALSE(icon.isNull()) << "the SVG icon did not load";
    EXPECT_EQ(icon.width(), 128);
    // The screenshot folder is created first, since QImage::save does not create missing folders.
    std::filesystem::create_directories(TOLVAN_SCREENSHOT_DIR);
    EXPECT_TRUE(icon.save(QString::fromStdString(std::string(TOLVAN_SCREENSHOT_DIR) + "/window-icon.png")));
}

// The dialog's settings are checked first. The chooser is then driven twice: once accepted with a
// file, once closed without one.
TEST(Window, LogbookChooserIsAFileDialogForAnyFile) {
    const auto dialog = tolvan::ui::makeLogbookDialog();
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Choose the RUMlog logbook");
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept).toStdString(), "Choose Logbook");
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);

    tolvan::testsupport::ScratchFolder scratch("tolvan-ui");
    // The file name contains a space, so the returned path must survive spaces unchanged.
    const std::filesystem::path file = scratch.path() / "Main Log.rlog";
    std::ofstream(file) << "x";
    // chooseLogbook opens a modal dialog and blocks. A zero-delay timer runs once that dialog's
    // event loop is running, finds it as the active modal widget, selects the file and accepts.
    // The ASSERT inside the lambda only leaves the lambda.
    QTimer::singleShot(0, [&] {
        auto* shown = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(shown, nullptr);
        shown->selectFile(QString::fromStdString(file.string()));
        static_cast<QDialog*>(shown)->accept();
    });
    // An accepted dialog returns the selected file's path.
    EXPECT_EQ(tolvan::ui::chooseLogbook(nullptr), file);
    // Closing the dialog without accepting makes chooseLogbook return nullopt.
    QTimer::singleShot(0, [] {
        if (auto* shown = QApplication::activeModalWidget())
            shown->close();
    });
    EXPECT_EQ(tolvan::ui::chooseLogbook(nullptr), std::nullopt);
}

// The fresh-start state fixes every default text, placeholder and enabling rule on all five cards.
TEST(Window, FreshStart) {
    WindowHarness harness;
    harness.show(freshSnapshot());

    EXPECT_EQ(harness.text("titleText"), "Drelmo-xTolvan");
    EXPECT_EQ(harness.text("subtitleText"), "A local, restart-safe tolvan for your RUMlog logbook.");
    EXPECT_EQ(harness.text("statusText"), "Add the Wavelog API v2 token.");
    EXPECT_EQ(harness.color("statusDot"), orange);
    EXPECT_FALSE(harness.visible("detailText"));

    EXPECT_EQ(harness.property("wavelogCard", "title").toString().toStdString(), "Wavelog API v2");
    EXPECT_EQ(harness.placeholder("serverURLField"), "https://…/index.php");
    EXPECT_EQ(harness.placeholder("tokenField"), "wl2_…");
    EXPECT_EQ(harness.property("tokenField", "echoMode").toInt(), 2); // TextInput.Password
    EXPECT_TRUE(harness.visible("stationText"));
    EXPECT_FALSE(harness.visible("stationPicker"));
    EXPECT_EQ(harness.text("stationText"), "Connect to load your station profiles");
    EXPECT_EQ(harness.text("saveConnectButton"), "Save & Test Connection");
    EXPECT_FALSE(harness.enabled("saveConnectButton"));
    EXPECT_EQ(harness.text("keyringCaption"), "Token stored only in the system keyring.");

    EXPECT_EQ(harness.property("rumlogCard", "title").toString().toStdString(), "RUMlogNG");
    EXPECT_EQ(harness.placeholder("applicationIDField"), "org.drelmoxtolvan.RumlogNG");
    EXPECT_EQ(harness.text("applicationIDField"), "org.drelmoxtolvan.RumlogNG");
    EXPECT_EQ(harness.placeholder("logbookField"), "Choose the .rlog file currently open in RUMlog");
    EXPECT_EQ(harness.text("logbookField"), "");
    EXPECT_EQ(harness.text("chooseLogbookButton"), "Choose…");
    EXPECT_EQ(harness.placeholder("peerPortField"), "12060");
    // The port field shows the default port with a group separator, while its placeholder shows
    // the bare number.
    EXPECT_EQ(harness.text("peerPortField"), "12,060");
    EXPECT_EQ(harness.text("installedLabel"), "Not installed");
    EXPECT_EQ(harness.symbol("installedLabel"), "xmark.circle");
    EXPECT_EQ(harness.text("instancesLabel"), "0 instances");
    EXPECT_EQ(harness.symbol("instancesLabel"), "exclamationmark.triangle");
    EXPECT_EQ(harness.text("peerLabel"), "Peer waiting");
    EXPECT_EQ(harness.symbol("peerLabel"), "network");
    EXPECT_EQ(harness.text("testRumlogButton"), "Save & Test Open Logbook");
    EXPECT_TRUE(harness.enabled("testRumlogButton"));
    // While no peer is connected, the caption names the UDP port that RUMlog should listen on.
    EXPECT_EQ(harness.text("rumlogCaption"),
              "Waiting for RUMlog on UDP 12060. New contacts continue through the read-only logbook and event "
              "interfaces while the peer is waiting; edit reconciliation resumes after reconnect. Enable "
              "\u2018Listen to other RUMlog instances\u2019 on this port, then tick Import for Wavelog Tolvan in "
              "Window \u2192 Network.");

    EXPECT_EQ(harness.property("bootstrapCard", "title").toString().toStdString(),
              "Initial Wavelog \u2192 RUMlog bootstrap");
    // With nothing imported and a zero total, the progress bar reads 0 and the counts read 0 / 0.
    EXPECT_EQ(harness.property("bootstrapProgress", "value").toDouble(), 0);
    EXPECT_EQ(harness.text("bootstrapCounts"), "0 / 0 Wavelog records processed");
    EXPECT_TRUE(harness.visible("bootstrapButton"));
    EXPECT_EQ(harness.text("bootstrapButton"), "Start Bootstrap");
    EXPECT_FALSE(harness.enabled("bootstrapButton"));
    EXPECT_FALSE(harness.visible("pauseButton"));
    EXPECT_FALSE(harness.visible("bootstrapComplete"));
    EXPECT_EQ(harness.text("bootstrapCaption"),
              "Each processed page is checkpointed. Restarting the app resumes from the last confirmed RUMlog "
              "import. RUMlog may skip records matching its duplicate rule; deletes are blocked during bootstrap.");

    EXPECT_EQ(harness.property("liveSyncCard", "title").toString().toStdString(), "Two-way live sync");
    EXPECT_EQ(harness.text("syncNowButton"), "Sync Contacts & Changes Now");
    EXPECT_FALSE(harness.enabled("syncNowButton"));
    EXPECT_EQ(harness.text("automaticSwitch"), "Automatic");
    EXPECT_FALSE(harness.property("automaticSwitch", "checked").toBool());
    EXPECT_FALSE(harness.enabled("automaticSwitch"));
    EXPECT_TRUE(harness.enabled("pollIntervalPicker"));
    EXPECT_EQ(harness.property("pollIntervalPicker", "count").toInt(), 3);
    EXPECT_EQ(harness.property("pollIntervalPicker", "currentText").toString().toStdString(), "1 min");
    EXPECT_FALSE(harness.visible("lastSyncText"));
    EXPECT_EQ(harness.text("liveSyncCaption"),
              "New contacts synchronize on every cycle without rescanning the complete local logbook. While the "
              "RUMlog peer is connected, a complete reconciliation checks edits at least every five minutes after "
              "the startup grace period and whenever you press Sync; conflicting two-sided edits and deletions are "
              "held rather than guessed.");

    EXPECT_EQ(harness.property("providerCard", "title").toString().toStdString(), "Provider boundary");
    EXPECT_EQ(harness.text("providerText"),
              "New contacts and ordinary QSO edits synchronize in both directions. Identity changes are accepted "
              "only when they resolve to one unambiguous record. Deletes remain held on both sides, and Wavelog "
              "confirmation resources are read-only through API v2, so LoTW/eQSL/QSL confirmation changes are not "
              "reported as synchronized.");

    harness.screenshot("fresh-start");
}

// Each row pairs a status with a busy flag and the expected dot colour. Failures are red. Pauses
// and the token prompt are orange. Other statuses are green. While busy, the dot is orange
// whatever the status says, which the last two rows show.
TEST(Window, StatusDotColour) {
    WindowHarness harness;
    const struct {
        const char* status;
        bool busy;
        QColor colour;
    } cases[] = {
        {"Action failed", false, red},  {"Could not load settings", false, red},
        {"Paused", false, orange},      {"Bootstrap paused", false, orange},
        {"Add the Wavelog API v2 token.", false, orange},
        {"Connected", false, green},    {"Loading settings…", false, green},
        {"Connected", true, orange},    {"Action failed", true, orange},
    };
    // One snapshot is reused, and only status and busy change from case to case, so every other
    // field stays at its fresh value.
    auto snapshot = freshSnapshot();
    for (const auto& c : cases) {
        snapshot.status = c.status;
        snapshot.isBusy = c.busy;
        harness.show(snapshot);
        EXPECT_EQ(harness.text("statusText"), c.status);
        EXPECT_EQ(harness.color("statusDot"), c.colour) << c.status << " busy " << c.busy;
    }
}

// WCAG's contrast ratio of two opaque colours, from 1 to 21.
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& colour) {
        const auto channel = [](double value) {
            // sRGB linearization of one channel in 0–1. For example, 0.04 gives 0.04/12.92 ≈
            // 0.0031, and 1.0 gives ((1.055)/1.055)^2.4 = 1.
            return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        // Relative luminance, weighted towards green. White gives 1 and black gives 0.
        return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The 0.05 offset keeps the ratio finite. White on black gives 1.05/0.05 = 21, and any colour
    // on itself gives 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour drawn just left of the item: what it stands on.
QColor backgroundBeside(WindowHarness& harness, const std::string& name) {
    QQuickItem* item = harness.item(name);
    // The whole window is grabbed as rendered, so the sample is the colour actually drawn and not
    // a declared property.
    const QImage image = harness.window()->grabWindow();
    // The sample point is 3 units left of the item at half its height, mapped into scene
    // coordinates.
    const QPointF point = item->mapToScene(QPointF(-3, item->height() / 2));
    // The grabbed image is in device pixels, so scene coordinates are scaled by its ratio. At
    // ratio 2, scene point (10, 20) reads pixel (20, 40).
    const qreal scale = image.devicePixelRatio();
    return image.pixelColor(QPoint(int(point.x() * scale), int(point.y() * scale)));
}

TEST(Window, StatusColoursAreReadableOnWhatTheyStandOn) {
    WindowHarness harness;
    auto snapshot = readySnapshot();
    // Three statuses cover the green, red and busy-orange dot.
    for (const auto& [status, busy] : {std::pair{"Connected", false}, std::pair{"Action failed", false},
                                       std::pair{"Connecting to Wavelog…", true}}) {
        snapshot.status = status;
        snapshot.isBusy = busy;
        harness.show(snapshot);
        const QColor dot = harness.color("statusDot");
        const QColor background = backgroundBeside(harness, "statusDot");
        // 4.5 is the WCAG AA minimum for normal text. On failure, both colours are printed as hex
        // names.
        EXPECT_GE(contrast(dot, background), 4.5) << status << ": " << dot.name().toStdString() << " on "
                                                  << background.name().toStdString();
    }
    // Clearing busy and marking the bootstrap completed shows the Complete label. Its text colour
    // is then checked against the card colour sampled beside it.
    snapshot.isBusy = false;
    snapshot.bootstrap.completed = true;
    harness.show(snapshot);
    harness.showAllContent();
    const QColor complete = harness.property("bootstrapComplete", "textColor").value<QColor>();
    const QColor card = backgroundBeside(harness, "bootstrapComplete");
    EXPECT_GE(contrast(complete, card), 4.5) << complete.name().toStdString() << " on " << card.name().toStdString();
}

// This is a bootstrap in progress, with every can-flag off.
TEST(Window, WhileAnActionRunsOnlyThePauseTheLogbookFieldsAndThePickerStayEnabled) {
    WindowHarness harness;
    auto snapshot = readySnapshot();
    snapshot.isBusy = true;
    snapshot.isBootstrapping = true;
    snapshot.status = "Bootstrapping page 4";
    snapshot.detail = "1,500 of 4,200 Wavelog records imported into RUMlog.";
    snapshot.bootstrap.importedCount = 1500;
    snapshot.bootstrap.totalCount = 4200;
    snapshot.canConnect = false;
    snapshot.canBootstrap = false;
    snapshot.canLiveSync = false;
    harness.show(snapshot);

    EXPECT_EQ(harness.color("statusDot"), orange);
    // Connection, testing and sync controls are disabled while busy.
    for (const char* name : {"connectionGrid", "serverURLField", "tokenField", "stationPicker", "saveConnectButton",
                             "testRumlogButton", "syncNowButton", "automaticSwitch"})
        EXPECT_FALSE(harness.enabled(name)) << name;
    // Pause and the logbook and poll settings stay editable while busy.
    for (const char* name :
         {"pauseButton", "chooseLogbookButton", "applicationIDField", "logbookField", "peerPortField",
          "pollIntervalPicker"})
        EXPECT_TRUE(harness.enabled(name)) << name;
    EXPECT_TRUE(harness.visible("pauseButton"));
    EXPECT_EQ(harness.text("pauseButton"), "Pause");
    EXPECT_FALSE(harness.visible("bootstrapButton"));
    // Both counts use group separators.
    EXPECT_EQ(harness.text("bootstrapCounts"), "1,500 / 4,200 Wavelog records processed");
    // Progress is the imported share of the total: 1500 / 4200 ≈ 0.357.
    EXPECT_DOUBLE_EQ(harness.property("bootstrapProgress", "value").toDouble(), 1500.0 / 4200.0);
    harness.screenshot("bootstrap-running");

    // A switch that is on can be turned off while busy.
    snapshot.settings.automaticSync = true;
    harness.show(snapshot);
    // The switch stays enabled here because it is on, even though canLiveSync is false.
    EXPECT_TRUE(harness.enabled("automaticSwitch"));
    EXPECT_TRUE(harness.property("automaticSwitch", "checked").toBool());
}

// With no station list loaded, the saved station is shown as plain text, formatted as # followed
// by the id and the name.
TEST(Window, StationRowAndPicker) {
    WindowHarness harness;
    auto snapshot = freshSnapshot();
    snapshot.settings.stationID = 42;
    snapshot.settings.stationName = "Home";
    harness.show(snapshot);
    EXPECT_EQ(harness.text("stationText"), "#42 · Home");

    // Once stations are loaded, the picker replaces the text. Each row adds the callsign after the
    // id and name.
    snapshot.stations = {station(7, "Home", "N0CALL"), station(0, "Unsaved", "N0NE")};
    snapshot.settings.stationID = 7;
    harness.show(snapshot);
    EXPECT_FALSE(harness.visible("stationText"));
    EXPECT_TRUE(harness.visible("stationPicker"));
    EXPECT_EQ(harness.property("stationPicker", "count").toInt(), 2);
    EXPECT_EQ(harness.property("stationPicker", "currentText").toString().toStdString(), "#7 · Home · N0CALL");

    // A saved station the list does not hold selects no row.
    snapshot.settings.stationID = 42;
    harness.show(snapshot);
    // An index of -1 means no row is selected.
    EXPECT_EQ(harness.property("stationPicker", "currentIndex").toInt(), -1);
    // A stationID of 0 shows the picker's prompt text instead of a station.
    snapshot.settings.stationID = 0;
    harness.show(snapshot);
    EXPECT_EQ(harness.property("stationPicker", "currentText").toString().toStdString(), "Choose a station…");
}

// Only exactly one instance gets the check mark. Zero and two both show the warning symbol, and
// only one uses the singular word.
TEST(Window, InstanceCountLabel) {
    WindowHarness harness;
    auto snapshot = freshSnapshot();
    for (const auto& [count, text, symbol] :
         {std::tuple{2, "2 instances", "exclamationmark.triangle"}, std::tuple{0, "0 instances", "exclamationmark.triangle"},
          std::tuple{1, "1 instance", "checkmark.circle.fill"}}) {
        snapshot.rumlogInstanceCount = count;
        harness.show(snapshot);
        EXPECT_EQ(harness.text("instancesLabel"), text);
        EXPECT_EQ(harness.symbol("instancesLabel"), symbol);
    }
}

// A ready, unstarted bootstrap offers a highlighted Start button.
TEST(Window, BootstrapControlFollowsProgressAndCompletion) {
    WindowHarness harness;
    auto snapshot = readySnapshot();
    harness.show(snapshot);
    EXPECT_EQ(harness.text("bootstrapButton"), "Start Bootstrap");
    EXPECT_TRUE(harness.enabled("bootstrapButton"));
    EXPECT_TRUE(harness.property("bootstrapButton", "highlighted").toBool());

    // The title changes while the button is shown, at the smallest size.
    harness.window()->resize(760, 620);
    // A nonzero imported count before completion turns the title into Resume Bootstrap.
    snapshot.bootstrap.importedCount = 500;
    snapshot.bootstrap.totalCount = 1200;
    harness.show(snapshot);
    EXPECT_EQ(harness.text("bootstrapButton"), "Resume Bootstrap");
    harness.expectTidyLayout("resume-bootstrap");

    // Completion swaps both the start and pause buttons for a green Complete label.
    snapshot.bootstrap.completed = true;
    snapshot.canBootstrap = false;
    harness.show(snapshot);
    EXPECT_TRUE(harness.visible("bootstrapComplete"));
    EXPECT_EQ(harness.text("bootstrapComplete"), "Complete");
    EXPECT_EQ(harness.symbol("bootstrapComplete"), "checkmark.circle.fill");
    EXPECT_EQ(harness.property("bootstrapComplete", "textColor").value<QColor>(), green);
    EXPECT_FALSE(harness.visible("bootstrapButton"));
    EXPECT_FALSE(harness.visible("pauseButton"));
}

TEST(Window, CompleteWithLastSync) {
    WindowHarness harness;
    auto snapshot = readySnapshot();
    snapshot.status = "Live sync complete";
    snapshot.detail = "2 new from Wavelog, 1 new to Wavelog.";
    snapshot.bootstrap.importedCount = 4200;
    snapshot.bootstrap.totalCount = 4200;
    snapshot.bootstrap.completed = true;
    snapshot.canBootstrap = false;
    snapshot.canLiveSync = true;
    snapshot.settings.automaticSync = true;
    snapshot.settings.pollIntervalSeconds = 300;
    tolvan::ContinuousSyncState sync;
    // A fixed instant makes the last-sync text predictable. The expected text has a narrow
    // no-break space (U+202F) before the day-period marker.
    sync.lastSuccessAt = tolvan::TimePoint(std::chrono::seconds(1704467045));
    // The sync state is held through a shared pointer to const, so the snapshot carries it without
    // the window being able to change it.
    snapshot.syncState = std::make_shared<const tolvan::ContinuousSyncState>(sync);
    harness.show(snapshot);

    EXPECT_EQ(harness.color("statusDot"), green);
    EXPECT_TRUE(harness.visible("lastSyncText"));
    EXPECT_EQ(harness.text("lastSyncText"), "Last successful sync: Jan 5, 2024, 3:04:05\u202FPM");
    // With canLiveSync set and the bootstrap complete, both sync controls are enabled.
    EXPECT_TRUE(harness.enabled("syncNowButton"));
    EXPECT_TRUE(harness.enabled("automaticSwitch"));
    EXPECT_EQ(harness.property("pollIntervalPicker", "currentText").toString().toStdString(), "5 min");
    EXPECT_EQ(harness.text("installedLabel"), "Installed");
    EXPECT_EQ(harness.symbol("installedLabel"), "checkmark.circle.fill");
    EXPECT_EQ(harness.text("peerLabel"), "Peer connected");
    EXPECT_EQ(harness.symbol("peerLabel"), "network.badge.shield.half.filled");
    harness.screenshot("complete-with-last-sync");

    // The switch stays enabled while on, and is disabled once off without
    // live sync.
    snapshot.canLiveSync = false;
    // Turning off canLiveSync alone leaves the switch enabled, because it is still on.
    harness.show(snapshot);
    EXPECT_TRUE(harness.enabled("automaticSwitch"));
    snapshot.settings.automaticSync = false;
    harness.show(snapshot);
    EXPECT_FALSE(harness.enabled("automaticSwitch"));
}

TEST(Window, AnotherAgentHoldsTheStateFolder) {
    WindowHarness harness;
    auto snapshot = freshSnapshot();
    // The detail line carries the folder path that the other agent holds.
    snapshot.status = "Another Drelmo-xTolvan is using this state folder.";
    snapshot.detail = "/home/ham/.local/share/Rumlog-Wavelog-Tolvan";
    snapshot.rumlogPeerStatus = "Peer service is starting…";
    snapshot.stateFolderInUse = true;
    harness.show(snapshot);
    EXPECT_EQ(harness.text("statusText"), snapshot.status);
    // Not green: this agent does nothing until the other has ended.
    EXPECT_EQ(harness.color("statusDot"), orange);
    // Every control that would start work is disabled while another agent holds the folder.
    for (const char* name : {"connectionGrid", "saveConnectButton", "testRumlogButton", "bootstrapButton",
                             "syncNowButton", "automaticSwitch"})
        EXPECT_FALSE(harness.enabled(name)) << name;
    harness.screenshot("state-folder-in-use");
}

TEST(Window, ActionFailedThenTheDetailLineGoes) {
    WindowHarness harness;
    auto snapshot = readySnapshot();
    snapshot.status = "Action failed";
    snapshot.detail = "Wavelog refused the token (HTTP 401). Check the API v2 token and its write scope.";
    harness.show(snapshot);
    // A failed action shows a red dot and a visible detail line with the error.
    EXPECT_EQ(harness.color("statusDot"), red);
    EXPECT_TRUE(harness.visible("detailText"));
    EXPECT_EQ(harness.text("detailText"), snapshot.detail);
    harness.screenshot("action-failed");

    // The action runner clears the detail when the next action starts.
    snapshot.status = "Testing Wavelog";
    // An empty detail hides the detail line altogether, rather than leaving a blank line.
    snapshot.detail = "";
    snapshot.isBusy = true;
    harness.show(snapshot);
    EXPECT_FALSE(harness.visible("detailText"));
}

} // namespace
