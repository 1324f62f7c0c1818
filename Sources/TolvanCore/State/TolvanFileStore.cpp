/*
 * Keeps the agent's JSON documents in one folder: the settings, and per-station bootstrap, sync
 * and reconciliation states. Each station load tries the station's own file
 * "<kind>-station-<id>.json" first. It then falls back to the older single-station file only when
 * that file names the same station, copying its bytes to the station's name, and otherwise returns
 * a fresh value. Writes go through files::writeAtomically with owner-only protection, and each
 * public operation holds mutex_ for its whole disk access. Decoding errors are rethrown with the
 * document's file name in front.
 */
#include "State/TolvanFileStore.hpp"

#include <cstdlib>
#include <type_traits>

#include <pwd.h>
#include <unistd.h>

#include "Platform/AtomicFile.hpp"
#include "Platform/Json.hpp"
#include "State/ReconciliationDocumentReader.hpp"

namespace tolvan {
namespace {

// Decodes a document; a decoding error names the document before the key.
template <typename T> T decodeDocument(const std::filesystem::path& path, const std::string& bytes) {
    try {
        // The sync state has its own text decoder, so it skips building a general JSON tree; every
        // other type is parsed to a tree and handed to fromJSON.
        if constexpr (std::is_same_v<T, ContinuousSyncState>)
            return T::fromDocumentText(bytes);
        else
            return T::fromJSON(json::parse(bytes));
    } catch (const json::DecodingError& error) {
        // Only decoding errors get the name; file errors from reading pass through as they are.
        throw json::DecodingError("The document \"" + path.filename().string() +
                                  "\" could not be read: " + error.what());
    }
}

template <typename T> T readDocument(const std::filesystem::path& path) {
    return decodeDocument<T>(path, files::readAll(path));
}

void writeDocument(const std::filesystem::path& path, std::string_view bytes) {
    files::writeAtomically(path, bytes, files::Protection::ownerOnly);
}

// The names of the documents the store writes: "settings.json" and
// "<kind>-station-<id>.json".
bool isStoreDocument(std::string_view name) {
    if (name == "settings.json")
        return true;
    constexpr std::string_view extension = ".json";
    // A bare ".json", or a name without that ending, can be no store document.
    if (name.size() <= extension.size() || !name.ends_with(extension))
        return false;
    name.remove_suffix(extension.size());
    // For example "bootstrap-station-12.json" becomes "bootstrap-station-12", matches the first
    // prefix and leaves id "12", which is all digits, so it is accepted.
    for (std::string_view kind : {"bootstrap", "sync", "reconciliation"}) {
        const std::string prefix = std::string(kind) + "-station-";
        if (!name.starts_with(prefix))
            continue;
        std::string_view id = name.substr(prefix.size());
        // Negative station ids are written by std::to_string with a minus sign, e.g. -5 gives
        // "sync-station--5.json", so one leading '-' is allowed before the digits;
        // "sync-station-.json" leaves an empty id and is refused.
        if (id.starts_with('-'))
            id.remove_prefix(1);
        return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
    }
    return false;
}

} // namespace

std::filesystem::path TolvanFileStore::defaultDirectory() {
    // Relative values are to be ignored, as the XDG rules say.
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // Unset, empty or relative values (e.g. "data") fall through to the home folder.
    if (dataHome && *dataHome == '/')
        return std::filesystem::path(dataHome) / folderName;
    const char* home = std::getenv("HOME");
    // With HOME unset or relative, the password entry of the real user id supplies the home
    // folder.
    if (!home || *home != '/') {
        const passwd* entry = ::getpwuid(::getuid());
        home = entry ? entry->pw_dir : nullptr;
    }
    if (!home || *home != '/')
        throw files::FileError("The user's data folder could not be found.");
    return std::filesystem::path(home) / ".local" / "share" / folderName;
}

TolvanFileStore::TolvanFileStore(std::optional<std::filesystem::path> directoryURL,
                                 std::shared_ptr<const Clock> clock)
    : directoryURL_(directoryURL ? std::move(*directoryURL) : defaultDirectory()), clock_(std::move(clock)) {
    // The folder must exist before its leftovers are scanned; "ledger.json" is not matched by
    // isStoreDocument, so the ledger's temporaries are left to the ledger.
    files::createDirectories(directoryURL_);
    // A crash between writing and renaming leaves a whole copy of a document
    // behind; the ledger clears its own.
    files::removeLeftoverTemporaries(directoryURL_, isStoreDocument);
    // These three names ending in ".json" without a station are the older layout's documents;
    // per-station paths come from stationStateURL.
    settingsURL_ = directoryURL_ / "settings.json";
    bootstrapURL_ = directoryURL_ / "bootstrap.json";
    syncURL_ = directoryURL_ / "sync.json";
    reconciliationURL_ = directoryURL_ / "reconciliation.json";
}

TolvanSettings TolvanFileStore::loadSettings() const {
    std::lock_guard lock(mutex_);
    // A missing document yields defaults, but a present, malformed one throws.
    if (!files::exists(settingsURL_))
        return TolvanSettings{};
    return readDocument<TolvanSettings>(settingsURL_);
}

void TolvanFileStore::saveSettings(const TolvanSettings& settings) const {
    // Encoded before the lock is taken, so only the write itself holds it.
    const std::string bytes = json::writePretty(settings.toJSON());
    std::lock_guard lock(mutex_);
    writeDocument(settingsURL_, bytes);
}

std::filesystem::path TolvanFileStore::stationStateURL(std::string_view prefix,
                                                       std::int64_t stationID) const {
    // For example prefix "sync" and station 7 give "sync-station-7.json".
    return directoryURL_ / (std::string(prefix) + "-station-" + std::to_string(stationID) + ".json");
}

template <typename State, typename Fresh>
State TolvanFileStore::loadStationState(std::string_view prefix, const std::filesystem::path& olderURL,
                                        std::int64_t stationID, Fresh fresh) const {
    std::lock_guard lock(mutex_);
    const std::filesystem::path url = stationStateURL(prefix, stationID);
    // The station's own document wins even when an older one also exists; the older file is never
    // removed.
    if (files::exists(url))
        return readDocument<State>(url);
    if (files::exists(olderURL)) {
        const std::string bytes = files::readAll(olderURL);
        State older = decodeDocument<State>(olderURL, bytes);
        // An older document of another station is neither copied nor changed; the fresh value is
        // returned.
        if (older.stationID != stationID)
            return fresh();
        // The exact bytes are copied, so the next load finds the station's own file and reads the
        // same state; a failed copy throws after the decode has succeeded.
        writeDocument(url, bytes);
        return older;
    }
    return fresh();
}

BootstrapState TolvanFileStore::loadBootstrapState(std::int64_t stationID) const {
    // The lambda is called only when no usable document exists, so the clock is read only then.
    return loadStationState<BootstrapState>("bootstrap", bootstrapURL_, stationID,
                                            [&] { return BootstrapState::fresh(stationID, clock_->now()); });
}

void TolvanFileStore::saveBootstrapState(const BootstrapState& state) const {
    const std::string bytes = json::writePretty(state.toJSON());
    std::lock_guard lock(mutex_);
    writeDocument(stationStateURL("bootstrap", state.stationID), bytes);
}

ContinuousSyncState TolvanFileStore::loadContinuousSyncState(std::int64_t stationID) const {
    return loadStationState<ContinuousSyncState>("sync", syncURL_, stationID,
                                                 [&] { return ContinuousSyncState::fresh(stationID); });
}

void TolvanFileStore::saveContinuousSyncState(const ContinuousSyncState& state) const {
    std::lock_guard lock(mutex_);
    // The text of a large logbook runs to megabytes and is written after
    // every page: its room is kept rather than mapped afresh each time.
    state.writeDocumentText(syncText_);
    writeDocument(stationStateURL("sync", state.stationID), syncText_);
}

ReconciliationState TolvanFileStore::freshReconciliationState(std::int64_t stationID) {
    ReconciliationState state;
    state.stationID = stationID;
    state.localSnapshotVersion = ReconciliationState::currentSnapshotVersion;
    return state;
}

template <typename Result, typename ReadFile, typename ReadText, typename StationOf>
Result TolvanFileStore::loadReconciliation(std::int64_t stationID, ReadFile readFile, ReadText readText,
                                           StationOf stationOf, Result fresh) const {
    // The same name prefix as decodeDocument, but around any reader callable.
    const auto decode = [](const std::filesystem::path& path, const auto& read) {
        try {
            return read();
        } catch (const json::DecodingError& error) {
            throw json::DecodingError("The document \"" + path.filename().string() +
                                      "\" could not be read: " + error.what());
        }
    };
    std::lock_guard lock(mutex_);
    const std::filesystem::path url = stationStateURL("reconciliation", stationID);
    // The station's own document is read a piece at a time, never whole.
    if (files::exists(url))
        return decode(url, [&] { return readFile(url); });
    if (files::exists(reconciliationURL_)) {
        // Taken over byte for byte, so read whole (with room for the reader).
        const std::string bytes = files::readAll(reconciliationURL_, ReconciliationDocumentReader::padding);
        Result older = decode(reconciliationURL_, [&] { return readText(bytes); });
        // Each result type keeps its station id in its own place, so the caller supplies how to
        // get it.
        if (stationOf(older) != stationID)
            return fresh;
        // Copied only after the decode succeeded and the station matched.
        writeDocument(url, bytes);
        return older;
    }
    // Unlike loadStationState, the fresh value is built by the caller before the lock is taken,
    // whether or not it is needed.
    return fresh;
}

ReconciliationState TolvanFileStore::loadReconciliationState(std::int64_t stationID) const {
    return loadReconciliation<ReconciliationState>(
        stationID, [](const std::filesystem::path& path) { return ReconciliationDocumentReader::readFile(path); },
        [](const std::string& text) { return ReconciliationDocumentReader::read(text); },
        [](const ReconciliationState& state) { return state.stationID; }, freshReconciliationState(stationID));
}

ReconciliationSummary TolvanFileStore::loadReconciliationSummary(std::int64_t stationID) const {
    return loadReconciliation<ReconciliationSummary>(
        stationID,
        [](const std::filesystem::path& path) { return ReconciliationDocumentReader::summaryOfFile(path); },
        [](const std::string& text) { return ReconciliationDocumentReader::summary(text); },
        [](const ReconciliationSummary& summary) { return summary.head.stationID; },
        ReconciliationSummary::of(freshReconciliationState(stationID)));
}

StoredReconciliation TolvanFileStore::loadStoredReconciliation(std::int64_t stationID) const {
    return loadReconciliation<StoredReconciliation>(
        stationID,
        [](const std::filesystem::path& path) { return ReconciliationDocumentReader::readFileKeepingTexts(path); },
        [](const std::string& text) { return StoredReconciliation{ReconciliationDocumentReader::read(text), {}}; },
        [](const StoredReconciliation& stored) { return stored.state.stationID; },
        StoredReconciliation{freshReconciliationState(stationID), {}});
}

void TolvanFileStore::saveReconciliationState(const ReconciliationState& state,
                                              const ReconciliationLinkTexts* texts) const {
    // Written piece by piece as it is made: the baselines of a large
    // logbook run to a hundred megabytes, never held whole.
    std::lock_guard lock(mutex_);
    // The writer receives each piece as the state produces it; texts may be null, in which case
    // only the state's own links are written.
    files::writeAtomically(
        stationStateURL("reconciliation", state.stationID),
        [&state, texts](const std::function<void(std::string_view)>& write) { state.writeDocument(write, texts); },
        files::Protection::ownerOnly);
}

std::filesystem::path TolvanFileStore::ledgerURL() const {
    // No lock: directoryURL_ is set only by the constructor.
    return directoryURL_ / "ledger.json";
}

} // namespace tolvan
