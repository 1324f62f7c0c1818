#pragma once

// The agent's folder and every JSON document in it but the ledger's
// contents. Each operation reads or writes the disk (nothing is cached) and
// runs to its end under the store's lock, so the store may be shared by
// threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "Contact/QSOReconciliation.hpp"
#include "Platform/Clock.hpp"
#include "State/ReconciliationDocumentReader.hpp"
#include "State/TolvanSettings.hpp"

namespace tolvan {

class TolvanFileStore {
public:
    static constexpr std::string_view folderName = "Rumlog-Wavelog-Tolvan";

    // Creates the folder (with any missing parents) and removes the leftover
    // temporary files of the store's documents from it. Without a folder the
    // store uses "Rumlog-Wavelog-Tolvan" in the user's data folder
    // ($XDG_DATA_HOME, else ~/.local/share). Throws files::FileError.
    explicit TolvanFileStore(std::optional<std::filesystem::path> directoryURL = std::nullopt,
                             std::shared_ptr<const Clock> clock = Clock::system());

    // The user's data folder with "Rumlog-Wavelog-Tolvan"; throws
    // files::FileError when the user has no home folder.
    static std::filesystem::path defaultDirectory();

    const std::filesystem::path& directoryURL() const noexcept { return directoryURL_; }
    const std::filesystem::path& settingsURL() const noexcept { return settingsURL_; }
    // The documents of the older single-station layout, only ever read.
    const std::filesystem::path& bootstrapURL() const noexcept { return bootstrapURL_; }
    const std::filesystem::path& syncURL() const noexcept { return syncURL_; }
    const std::filesystem::path& reconciliationURL() const noexcept { return reconciliationURL_; }

    // The defaults when no settings document exists.
    TolvanSettings loadSettings() const;
    void saveSettings(const TolvanSettings& settings) const;

    // Each load returns the station's own document, else the older
    // single-station document when it belongs to the station (copied to the
    // station's name on the way), else the fresh value.
    BootstrapState loadBootstrapState(std::int64_t stationID) const;
    void saveBootstrapState(const BootstrapState& state) const;
    ContinuousSyncState loadContinuousSyncState(std::int64_t stationID) const;
    void saveContinuousSyncState(const ContinuousSyncState& state) const;
    // Written compact, on one line: this document grows with the logbook.
    ReconciliationState loadReconciliationState(std::int64_t stationID) const;
    // What loadReconciliationState gives, without the links: the same
    // document rules and errors, at a fraction of the memory.
    ReconciliationSummary loadReconciliationSummary(std::int64_t stationID) const;
    // The same as a run reads it: links in the writer's form are kept as
    // their texts (see ReconciliationStoredLinks).
    StoredReconciliation loadStoredReconciliation(std::int64_t stationID) const;
    // With `texts`, their links are saved as they stand among the state's.
    void saveReconciliationState(const ReconciliationState& state,
                                 const ReconciliationLinkTexts* texts = nullptr) const;
    // No links, no run yet, the current snapshot version.
    static ReconciliationState freshReconciliationState(std::int64_t stationID);

    // The ledger's document; creates and tests nothing.
    std::filesystem::path ledgerURL() const;

private:
    std::filesystem::path stationStateURL(std::string_view prefix, std::int64_t stationID) const;
    template <typename Result, typename ReadFile, typename ReadText, typename StationOf>
    Result loadReconciliation(std::int64_t stationID, ReadFile readFile, ReadText readText, StationOf stationOf,
                              Result fresh) const;
    template <typename State, typename Fresh>
    State loadStationState(std::string_view prefix, const std::filesystem::path& olderURL,
                           std::int64_t stationID, Fresh fresh) const;

    std::filesystem::path directoryURL_;
    std::filesystem::path settingsURL_;
    std::filesystem::path bootstrapURL_;
    std::filesystem::path syncURL_;
    std::filesystem::path reconciliationURL_;
    std::shared_ptr<const Clock> clock_;
    mutable std::mutex mutex_;
    // Room for the sync document's text, reused under the mutex.
    mutable std::string syncText_;
};

} // namespace tolvan
