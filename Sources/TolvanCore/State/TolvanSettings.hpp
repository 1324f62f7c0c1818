#pragma once

// What the agent remembers between runs besides the ledger, the
// reconciliation baselines and the token: the settings, and per station the
// bootstrap checkpoint and the live-sync cursors.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/AppIdentifiers.hpp"
#include "State/SortedStringSet.hpp"
#include "Wavelog/WavelogConfiguration.hpp"

namespace tolvan {

using TimePoint = std::chrono::system_clock::time_point;

struct TolvanSettings {
    std::string wavelogBaseURL;
    std::int64_t stationID = 0;
    std::string stationName;
    std::string rumlogBundleIdentifier{identifiers::rumlogBundle};
    std::optional<std::string> rumlogLogbookPath;
    std::uint16_t rumlogUDPPort = 12060;
    // Kept within [minimumPollIntervalSeconds, maximumPollIntervalSeconds]
    // when loaded and when set, so that no later conversion overflows.
    std::int64_t pollIntervalSeconds = 60;
    std::int64_t bootstrapPageSize = 500;
    bool automaticSync = false;

    static constexpr std::int64_t minimumPollIntervalSeconds = 15;
    static constexpr std::int64_t maximumPollIntervalSeconds = 86400;
    static std::int64_t clampedPollInterval(std::int64_t seconds) noexcept;

    // The configuration for these settings and the token; throws
    // WavelogClientError. Without `requiresStation` the station id is 0.
    WavelogConfiguration wavelogConfiguration(const std::string& token, bool requiresStation) const;

    static TolvanSettings fromJSON(const nlohmann::json& value);
    nlohmann::json toJSON() const;

    bool operator==(const TolvanSettings&) const = default;
};

struct BootstrapState {
    std::int64_t stationID = 0;
    std::int64_t nextPage = 1;
    std::int64_t importedCount = 0;
    std::int64_t totalCount = 0;
    std::optional<std::int64_t> lastFetchedID;
    bool completed = false;
    TimePoint updatedAt{};

    // A checkpoint before the first page, made at `now`.
    static BootstrapState fresh(std::int64_t stationID, TimePoint now);

    static BootstrapState fromJSON(const nlohmann::json& value);
    nlohmann::json toJSON() const;

    bool operator==(const BootstrapState&) const = default;
};

struct ContinuousSyncState {
    std::int64_t stationID = 0;
    std::optional<std::int64_t> lastWavelogID;
    std::optional<TimePoint> lastRumlogScanAt;
    std::optional<std::int64_t> lastRumlogRowID;
    SortedStringSet knownFingerprints;
    std::optional<TimePoint> lastSuccessAt;
    std::optional<TimePoint> lastReconciliationAt;
    // Absent and empty differ: empty means a page whose import was started
    // held no new contacts.
    std::optional<SortedStringSet> pendingInboundFingerprints;
    // "bootstrapRumlogRowID": the largest RUMlog row id the bootstrap's first
    // whole-logbook read saw (0 for an empty logbook), saved right after that
    // read and never raised by a resume. Only rows up to it join
    // `knownFingerprints` during the bootstrap; the checkpoint that completes
    // the bootstrap makes it `lastRumlogRowID`, so the first cycle reads every
    // row logged since. Absent in older documents and before the bootstrap.
    std::optional<std::int64_t> bootstrapRumlogRowID;

    static ContinuousSyncState fresh(std::int64_t stationID);

    static ContinuousSyncState fromJSON(const nlohmann::json& value);
    nlohmann::json toJSON() const;

    // The stored document: the text json::writePretty(toJSON()) gives, written
    // without building the tree, as the fingerprint sets grow with the logbook.
    std::string documentText() const;
    // The same text in `out`, whose room is reused (its old text is dropped).
    void writeDocumentText(std::string& out) const;
    // Reads document text as fromJSON(json::parse(text)) does, with the same
    // results and errors; the writer's own layout is read without the tree.
    static ContinuousSyncState fromDocumentText(std::string_view text);

    bool operator==(const ContinuousSyncState&) const = default;
};

} // namespace tolvan
