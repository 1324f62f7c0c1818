// The window's rules as plain functions: the status colour, the station and
// instance texts, the picker rows, the port field, the bootstrap control,
// and the bridge's mirroring of snapshots.

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "UI/TolvanBridge.hpp"
#include "UI/TolvanView.hpp"
#include "UITestSupport.hpp"

using namespace tolvan::view;
using tolvan::TolvanAppModel;

namespace {

// Busy always gives orange; otherwise the cases map "failed" in any letter case and "Could not
// load settings" to red, "Paused", "Bootstrap paused" and the token prompt to orange, and anything
// else, the empty string included, to green.
TEST(ViewRules, StatusToneFollowsBusyThenTheFirstMatchingWord) {
    const struct {
        bool busy;
        const char* status;
        StatusTone tone;
    } cases[] = {
        {true, "Connected", StatusTone::orange},
        {true, "Action failed", StatusTone::orange},
        {false, "Action failed", StatusTone::red},
        {false, "Could not load settings", StatusTone::red},
        {false, "IMPORT FAILED", StatusTone::red},
        {false, "Add the Wavelog API v2 token.", StatusTone::orange},
        {false, "Paused", StatusTone::orange},
        {false, "Bootstrap paused", StatusTone::orange},
        // "failed" is looked for before "paused".
        {false, "Paused: resume failed", StatusTone::red},
        {false, "Connected", StatusTone::green},
        {false, "Loading settings…", StatusTone::green},
        {false, "", StatusTone::green},
    };
    // Each failure names the status and the busy flag of its case.
    for (const auto& c : cases)
        EXPECT_EQ(statusTone(c.busy, c.status), c.tone) << c.status << " busy " << c.busy;
}

// The default station id and -4 both give the prompt; only a positive id with a name gives "#id ·
// name".
TEST(ViewRules, StationTextAndPickerRows) {
    tolvan::TolvanSettings settings;
    EXPECT_EQ(stationText(settings), "Connect to load your station profiles");
    settings.stationID = -4;
    EXPECT_EQ(stationText(settings), "Connect to load your station profiles");
    settings.stationID = 42;
    settings.stationName = "Home";
    EXPECT_EQ(stationText(settings), "#42 · Home");

    // Rows drop stations whose id is 0 or negative, keep the input order (7 before 12) and begin
    // with a placeholder of value 0; rowIndex finds a row by its value, so 12 gives 2, 0 gives the
    // placeholder at 0 and 99 gives -1.
    const auto rows = stationRows({uitest::station(7, "Home", "N0CALL"), uitest::station(0, "Zero", "X"),
                                   uitest::station(-2, "Negative", "Y"), uitest::station(12, "Club", "N0CLB")});
    const std::vector<PickerRow> expected{
        {"Choose a station…", 0}, {"#7 · Home · N0CALL", 7}, {"#12 · Club · N0CLB", 12}};
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(rowIndex(rows, 12), 2);
    EXPECT_EQ(rowIndex(rows, 0), 0);
    EXPECT_EQ(rowIndex(rows, 99), -1);
    // The poll-interval rows hold 300 at index 2 and offer no 45.
    EXPECT_EQ(rowIndex(pollIntervalRows(), 300), 2);
    EXPECT_EQ(rowIndex(pollIntervalRows(), 45), -1);
}

TEST(ViewRules, IndicatorsForInstallationInstancesAndPeer) {
    EXPECT_EQ(installedIndicator(true), (Indicator{"Installed", "checkmark.circle.fill"}));
    EXPECT_EQ(installedIndicator(false), (Indicator{"Not installed", "xmark.circle"}));
    // Exactly one instance gets the checkmark; zero or more than one gets the warning icon, with
    // "instances" in the plural.
    EXPECT_EQ(instanceIndicator(1), (Indicator{"1 instance", "checkmark.circle.fill"}));
    EXPECT_EQ(instanceIndicator(0), (Indicator{"0 instances", "exclamationmark.triangle"}));
    EXPECT_EQ(instanceIndicator(2), (Indicator{"2 instances", "exclamationmark.triangle"}));
    EXPECT_EQ(instanceIndicator(12345), (Indicator{"12345 instances", "exclamationmark.triangle"}));
    EXPECT_EQ(peerIndicator(true), (Indicator{"Peer connected", "network.badge.shield.half.filled"}));
    EXPECT_EQ(peerIndicator(false), (Indicator{"Peer waiting", "network"}));
}

TEST(ViewRules, PortFieldReadsOnlyWholePortNumbersInTheLocale) {
    // Digits are grouped as in en_US, the default locale that the UI test main sets.
    EXPECT_EQ(portText(12060), "12,060");
    const struct {
        const char* text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"12060", 12060}, {"12,060", 12060}, {"0", 0},         {"65535", 65535}, {"65536", std::nullopt},
        {"-1", std::nullopt}, {"12a", std::nullopt}, {"1.5", std::nullopt}, {"", std::nullopt},
        {"port", std::nullopt},
    };
    // Only whole numbers from 0 to 65535 are accepted, with or without the grouping comma; signs,
    // decimals, trailing letters, empty text and values above 65535 give no port.
    for (const auto& c : cases)
        EXPECT_EQ(parsePort(c.text), c.port) << c.text;
    // Empty text gives no path; any other text is kept as typed, surrounding spaces included.
    EXPECT_EQ(logbookPathFromField(""), std::nullopt);
    EXPECT_EQ(logbookPathFromField(" /logs/a.rlog "), " /logs/a.rlog ");
}

TEST(ViewRules, BootstrapControlAndSwitchEnabling) {
    tolvan::BootstrapState bootstrap;
    // With the flag false the control is start, with it true it is pause, and once completed it
    // stays complete even with the flag true.
    EXPECT_EQ(bootstrapControl(bootstrap, false), BootstrapControl::start);
    EXPECT_EQ(bootstrapButtonTitle(bootstrap), "Start Bootstrap");
    EXPECT_EQ(bootstrapControl(bootstrap, true), BootstrapControl::pause);
    bootstrap.importedCount = 3;
    // Any imported records turn the title from Start to Resume.
    EXPECT_EQ(bootstrapButtonTitle(bootstrap), "Resume Bootstrap");
    bootstrap.completed = true;
    EXPECT_EQ(bootstrapControl(bootstrap, true), BootstrapControl::complete);

    // The switch is enabled when either argument is true.
    EXPECT_FALSE(automaticSwitchEnabled(false, false));
    EXPECT_TRUE(automaticSwitchEnabled(false, true));
    EXPECT_TRUE(automaticSwitchEnabled(true, false));
}

TEST(ViewRules, CountsAndLastSyncUseTheLocale) {
    auto snapshot = uitest::freshSnapshot();
    auto state = viewState(snapshot);
    // With no records the maximum is 1 rather than 0; with 34,567 records it equals the total.
    EXPECT_EQ(state.bootstrapCounts, "0 / 0 Wavelog records processed");
    EXPECT_EQ(state.bootstrapValue, 0);
    EXPECT_EQ(state.bootstrapMaximum, 1);
    EXPECT_EQ(state.lastSyncText, "");

    snapshot.bootstrap.importedCount = 12000;
    snapshot.bootstrap.totalCount = 34567;
    tolvan::ContinuousSyncState sync;
    // 2024-01-05 15:04:05 UTC.
    sync.lastSuccessAt = tolvan::TimePoint(std::chrono::seconds(1704467045));
    snapshot.syncState = std::make_shared<const tolvan::ContinuousSyncState>(sync);
    state = viewState(snapshot);
    // Counts get thousands separators from the default locale.
    EXPECT_EQ(state.bootstrapCounts, "12,000 / 34,567 Wavelog records processed");
    EXPECT_EQ(state.bootstrapMaximum, 34567);
    // ICU puts a narrow no-break space before "PM".
    EXPECT_EQ(state.lastSyncText, "Last successful sync: Jan 5, 2024, 3:04:05\u202FPM");
}

// apply ignores a snapshot whose revision is lower than the last one applied, 4 after 5 here.
TEST(Bridge, DropsOlderSnapshotsAndSignalsOnlyWhatChanged) {
    tolvan::TolvanBridge bridge(nullptr);
    auto snapshot = uitest::freshSnapshot();
    snapshot.stations = {uitest::station(7, "Home", "N0CALL")};
    snapshot.revision = 5;
    bridge.apply(snapshot);
    EXPECT_EQ(bridge.status().toStdString(), "Add the Wavelog API v2 token.");

    // The spies are attached after the first apply, so they count only the signals that follow.
    QSignalSpy status(&bridge, &tolvan::TolvanBridge::statusChanged);
    QSignalSpy detail(&bridge, &tolvan::TolvanBridge::detailChanged);
    QSignalSpy rows(&bridge, &tolvan::TolvanBridge::stationRowsChanged);

    auto older = snapshot;
    older.revision = 4;
    older.status = "Older";
    bridge.apply(older);
    EXPECT_EQ(bridge.status().toStdString(), "Add the Wavelog API v2 token.");

    // Only the detail changes: an open station picker is left alone.
    auto newer = snapshot;
    // Revision 6 differs from 5 only in its detail, so exactly one detailChanged fires and neither
    // statusChanged nor stationRowsChanged.
    newer.revision = 6;
    newer.detail = "Working";
    bridge.apply(newer);
    EXPECT_EQ(status.count(), 0);
    EXPECT_EQ(detail.count(), 1);
    EXPECT_EQ(rows.count(), 0);
    EXPECT_EQ(bridge.detail().toStdString(), "Working");
}

} // namespace
