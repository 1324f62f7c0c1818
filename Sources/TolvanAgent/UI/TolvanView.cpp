/*
 * Pure functions turning a model snapshot into the ViewState the bridge shows: texts, indicators,
 * picker rows and enable flags. viewState calls the helpers one after another. ICU supplies
 * root-locale lowercasing, port parsing in the default locale and date formatting. The only state
 * is the static list of poll-interval rows.
 */
#include "UI/TolvanView.hpp"

#include <algorithm>
#include <memory>

#include <unicode/locid.h>
#include <unicode/udat.h>
#include <unicode/unistr.h>
#include <unicode/unum.h>

#include "Model/LocalizedNumber.hpp"

namespace tolvan::view {
namespace {

std::string lowercased(const std::string& text) {
    std::string lower;
    // The root locale makes the status matching independent of the user's language.
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lower);
    return lower;
}

std::string utf8(const UChar* text, int32_t length) {
    std::string result;
    icu::UnicodeString(text, length).toUTF8String(result);
    return result;
}

} // namespace

// Busy is always orange. Otherwise the rules are tried in order and the first match wins, so a
// status holding both "could not" and "paused" is red; a status with no match is green.
StatusTone statusTone(bool isBusy, const std::string& status) {
    if (isBusy)
        return StatusTone::orange;
    const std::string lower = lowercased(status);
    const std::pair<const char*, StatusTone> rules[] = {
        {"failed", StatusTone::red},
        {"could not", StatusTone::red},
        {"add the", StatusTone::orange},
        {"paused", StatusTone::orange},
    };
    for (const auto& [needle, tone] : rules)
        if (lower.find(needle) != std::string::npos)
            return tone;
    return StatusTone::green;
}

std::string stationText(const TolvanSettings& settings) {
    // A station id of 0 or below means none has been chosen.
    if (settings.stationID < 1)
        return "Connect to load your station profiles";
    return "#" + std::to_string(settings.stationID) + " · " + settings.stationName;
}

std::vector<PickerRow> stationRows(const std::vector<WavelogStation>& stations) {
    // The placeholder row carries value 0, so an unchosen station selects index 0. Stations with
    // an id of 0 or below are skipped so they cannot share it.
    std::vector<PickerRow> rows{{"Choose a station…", 0}};
    for (const auto& station : stations)
        if (station.id > 0)
            rows.push_back({"#" + std::to_string(station.id) + " · " + station.name + " · " + station.callsign,
                            station.id});
    return rows;
}

const std::vector<PickerRow>& pollIntervalRows() {
    // Values in seconds, built once.
    static const std::vector<PickerRow> rows{{"30 sec", 30}, {"1 min", 60}, {"5 min", 300}};
    return rows;
}

int rowIndex(const std::vector<PickerRow>& rows, std::int64_t value) {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const PickerRow& row) { return row.value == value; });
    // The first matching row wins; no match gives -1, so an interval of 120 selects no row.
    return found == rows.end() ? -1 : static_cast<int>(found - rows.begin());
}

Indicator installedIndicator(bool installed) {
    return installed ? Indicator{"Installed", "checkmark.circle.fill"} : Indicator{"Not installed", "xmark.circle"};
}

Indicator instanceIndicator(std::int64_t count) {
    // Only exactly one instance gets the check mark; 0 and 2 or more both show the warning, for
    // example "0 instances".
    if (count == 1)
        return {"1 instance", "checkmark.circle.fill"};
    return {std::to_string(count) + " instances", "exclamationmark.triangle"};
}

Indicator peerIndicator(bool connected) {
    return connected ? Indicator{"Peer connected", "network.badge.shield.half.filled"}
                     : Indicator{"Peer waiting", "network"};
}

BootstrapControl bootstrapControl(const BootstrapState& bootstrap, bool isBootstrapping) {
    // Completion wins even while a bootstrap is still marked as running.
    if (bootstrap.completed)
        return BootstrapControl::complete;
    return isBootstrapping ? BootstrapControl::pause : BootstrapControl::start;
}

std::string bootstrapButtonTitle(const BootstrapState& bootstrap) {
    return bootstrap.importedCount == 0 ? "Start Bootstrap" : "Resume Bootstrap";
}

// The switch stays enabled while it is on, so it can be turned off even when live sync is not
// possible.
bool automaticSwitchEnabled(bool automaticSync, bool canLiveSync) { return automaticSync || canLiveSync; }

std::string portText(std::uint16_t port) { return localizedInteger(port); }

// Parses with the default locale's decimal format. The whole text must be consumed and the value
// must lie between 0 and 65535, so "70000" and "12ab" are both rejected.
std::optional<std::uint16_t> parsePort(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UNumberFormat, decltype(&unum_close)> format(
        unum_open(UNUM_DECIMAL, nullptr, 0, nullptr, nullptr, &status), &unum_close);
    if (U_FAILURE(status) || !format)
        return std::nullopt;
    // Integer-only parsing stops at a decimal separator, so "5.5" leaves text unconsumed and
    // fails.
    unum_setAttribute(format.get(), UNUM_PARSE_INT_ONLY, 1);
    int32_t position = 0;
    const int64_t value = unum_parseInt64(format.get(), input.getBuffer(), input.length(), &position, &status);
    if (U_FAILURE(status) || position != input.length() || value < 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> logbookPathFromField(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    return text;
}

// Formats in the default locale and time zone at medium length. If ICU fails, or the result needs
// more than the 128-unit buffer, it falls back to whole seconds since the epoch.
std::string localizedDateTime(TimePoint time) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UDateFormat, decltype(&udat_close)> format(
        udat_open(UDAT_MEDIUM, UDAT_MEDIUM, nullptr, nullptr, -1, nullptr, 0, &status), &udat_close);
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    UChar buffer[128];
    const int32_t length = U_SUCCESS(status) && format
                               ? udat_format(format.get(), static_cast<UDate>(milliseconds.count()), buffer, 128,
                                             nullptr, &status)
                               : 0;
    if (U_FAILURE(status) || length <= 0 || length > 128)
        return std::to_string(milliseconds.count() / 1000);
    return utf8(buffer, length);
}

ViewState viewState(const TolvanAppModel::Snapshot& snapshot) {
    const TolvanSettings& settings = snapshot.settings;
    ViewState state;
    state.status = snapshot.status;
    state.detail = snapshot.detail;
    // A model locked out of its folder does nothing at all: not a green dot.
    state.tone = statusTone(snapshot.isBusy || snapshot.stateFolderInUse, snapshot.status);

    state.wavelogBaseURL = settings.wavelogBaseURL;
    state.token = snapshot.token;
    // Connection controls are disabled while busy or while locked out of the state folder.
    state.connectionEnabled = !snapshot.isBusy && !snapshot.stateFolderInUse;
    state.canConnect = snapshot.canConnect;
    state.showStationPicker = !snapshot.stations.empty();
    state.stationText = stationText(settings);
    if (state.showStationPicker) {
        state.stationRows = stationRows(snapshot.stations);
        // Computed only when the picker is shown; otherwise stationIndex keeps its default.
        state.stationIndex = rowIndex(state.stationRows, settings.stationID);
    }

    state.rumlogBundleIdentifier = settings.rumlogBundleIdentifier;
    state.rumlogLogbookPath = settings.rumlogLogbookPath.value_or("");
    state.rumlogUDPPort = settings.rumlogUDPPort;
    state.rumlogPortText = portText(settings.rumlogUDPPort);
    state.installed = installedIndicator(snapshot.rumlogInstalled);
    state.instances = instanceIndicator(snapshot.rumlogInstanceCount);
    state.peer = peerIndicator(snapshot.rumlogPeerConnected);
    state.rumlogCaption =
        snapshot.rumlogPeerStatus +
        ". New contacts continue through the read-only logbook and event interfaces while the peer is waiting; "
        "edit reconciliation resumes after reconnect. Enable \u2018Listen to other RUMlog instances\u2019 on this "
        "port, then tick Import for Wavelog Tolvan in Window \u2192 Network.";
    state.testRumlogEnabled = !snapshot.isBusy && !snapshot.stateFolderInUse;

    const BootstrapState& bootstrap = snapshot.bootstrap;
    state.bootstrapValue = static_cast<double>(bootstrap.importedCount);
    // At least 1, so a total of 0 shows an empty bar instead of a division by zero.
    state.bootstrapMaximum = static_cast<double>(std::max<std::int64_t>(bootstrap.totalCount, 1));
    state.bootstrapCounts = localizedInteger(bootstrap.importedCount) + " / " +
                            localizedInteger(bootstrap.totalCount) + " Wavelog records processed";
    state.bootstrapControl = bootstrapControl(bootstrap, snapshot.isBootstrapping);
    state.bootstrapButtonTitle = bootstrapButtonTitle(bootstrap);
    state.bootstrapButtonEnabled = snapshot.canBootstrap;

    state.syncNowEnabled = snapshot.canLiveSync;
    state.automaticSync = settings.automaticSync;
    state.automaticEnabled = automaticSwitchEnabled(settings.automaticSync, snapshot.canLiveSync);
    // An interval not offered in the rows gives -1.
    state.pollIntervalIndex = rowIndex(pollIntervalRows(), settings.pollIntervalSeconds);
    // With no recorded success, lastSyncText keeps its default.
    if (snapshot.syncState && snapshot.syncState->lastSuccessAt)
        state.lastSyncText = "Last successful sync: " + localizedDateTime(*snapshot.syncState->lastSuccessAt);
    return state;
}

} // namespace tolvan::view
