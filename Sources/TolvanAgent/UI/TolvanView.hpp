#pragma once

// What the window shows for one state of the app model: every text that
// depends on the state, every enabling rule and the status colour, as plain
// values. The QML only draws them, so the rules are checked here without a
// window.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Model/TolvanAppModel.hpp"

namespace tolvan::view {

enum class StatusTone { green, orange, red };

// Which of the three bootstrap controls the card shows.
enum class BootstrapControl { complete, pause, start };

struct PickerRow {
    std::string label;
    std::int64_t value = 0;
    bool operator==(const PickerRow&) const = default;
};

// A text with an icon; the icon is named by its symbol ("network", ...).
struct Indicator {
    std::string text;
    std::string symbol;
    bool operator==(const Indicator&) const = default;
};

StatusTone statusTone(bool isBusy, const std::string& status);

// Shown in place of the station picker while no stations are loaded.
std::string stationText(const TolvanSettings& settings);
std::vector<PickerRow> stationRows(const std::vector<WavelogStation>& stations);
const std::vector<PickerRow>& pollIntervalRows();
// The index of the row with this value, or -1 (the picker shows nothing).
int rowIndex(const std::vector<PickerRow>& rows, std::int64_t value);

Indicator installedIndicator(bool installed);
Indicator instanceIndicator(std::int64_t count);
Indicator peerIndicator(bool connected);

BootstrapControl bootstrapControl(const BootstrapState& bootstrap, bool isBootstrapping);
std::string bootstrapButtonTitle(const BootstrapState& bootstrap);

// A switch that is on can always be turned off.
bool automaticSwitchEnabled(bool automaticSync, bool canLiveSync);

// The peer port with the locale's integer formatting, and its reading back:
// absent unless the whole text is a number from 0 to 65535.
std::string portText(std::uint16_t port);
std::optional<std::uint16_t> parsePort(const std::string& text);

// The logbook path an edit of the field stands for: an empty field is none.
std::optional<std::string> logbookPathFromField(const std::string& text);

// Abbreviated date and standard time in the user's locale and time zone.
std::string localizedDateTime(TimePoint time);

struct ViewState {
    std::string status;
    std::string detail;
    StatusTone tone = StatusTone::green;

    std::string wavelogBaseURL;
    std::string token;
    bool connectionEnabled = true;
    bool canConnect = false;
    bool showStationPicker = false;
    std::string stationText;
    std::vector<PickerRow> stationRows;
    int stationIndex = -1;

    std::string rumlogBundleIdentifier;
    std::string rumlogLogbookPath;
    std::uint16_t rumlogUDPPort = 0;
    std::string rumlogPortText;
    Indicator installed;
    Indicator instances;
    Indicator peer;
    std::string rumlogCaption;
    bool testRumlogEnabled = true;

    double bootstrapValue = 0;
    double bootstrapMaximum = 1;
    std::string bootstrapCounts;
    BootstrapControl bootstrapControl = BootstrapControl::start;
    std::string bootstrapButtonTitle;
    bool bootstrapButtonEnabled = false;

    bool syncNowEnabled = false;
    bool automaticSync = false;
    bool automaticEnabled = false;
    int pollIntervalIndex = -1;
    // Empty while there has been no successful sync.
    std::string lastSyncText;

    bool operator==(const ViewState&) const = default;
};

ViewState viewState(const TolvanAppModel::Snapshot& snapshot);

} // namespace tolvan::view
