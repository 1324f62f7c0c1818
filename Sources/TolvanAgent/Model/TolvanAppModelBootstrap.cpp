// The bootstrap: the whole Wavelog station logbook into RUMlog, page by
// page, with a checkpoint after every page.

#include "Model/TolvanAppModel.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "Rumlog/RumlogSQLiteReader.hpp"
#include "State/TolvanFileStore.hpp"

namespace tolvan {
namespace {

const char* const choosePathText = "Choose the .rlog file currently open in RUMlogNG.";

// The sync state published after every page, without a copy of the whole
// known set for each: a copy that nobody holds any more comes back through
// its deleter and is brought up to date with the few hashes added since.
class PublishedSyncStates {
public:
    // An immutable copy of `working`, which gained `added` since the last call.
    std::shared_ptr<const ContinuousSyncState> publish(ContinuousSyncState& working,
                                                       std::vector<std::string> added) {
        batches_.push_back(std::move(added));
        const std::size_t generation = batches_.size();
        std::vector<Returned> returned;
        {
            std::lock_guard guard(pool_->mutex);
            returned.swap(pool_->returned);
        }
        std::unique_ptr<ContinuousSyncState> copy;
        if (!returned.empty()) {
            auto newest =
                std::max_element(returned.begin(), returned.end(),
                                 [](const auto& a, const auto& b) { return a.generation < b.generation; });
            SortedStringSet known = std::move(newest->state->knownFingerprints);
            for (std::size_t batch = newest->generation; batch < generation; ++batch)
                known.insert(batches_[batch].begin(), batches_[batch].end());
            copy = std::move(newest->state);
            // Every other field from the working state, its set left behind.
            SortedStringSet workingKnown = std::move(working.knownFingerprints);
            *copy = working;
            working.knownFingerprints = std::move(workingKnown);
            copy->knownFingerprints = std::move(known);
            if (copy->knownFingerprints.size() != working.knownFingerprints.size())
                copy.reset();
        }
        if (!copy)
            copy = std::make_unique<ContinuousSyncState>(working);
        return std::shared_ptr<const ContinuousSyncState>(
            copy.release(), [pool = pool_, generation](const ContinuousSyncState* state) {
                // Made without const: it is taken back for a later page.
                std::unique_ptr<ContinuousSyncState> owned(const_cast<ContinuousSyncState*>(state));
                std::lock_guard guard(pool->mutex);
                pool->returned.push_back({std::move(owned), generation});
            });
    }

private:
    struct Returned {
        std::unique_ptr<ContinuousSyncState> state;
        // It holds the first `generation` batches.
        std::size_t generation = 0;
    };
    struct Pool {
        std::mutex mutex;
        std::vector<Returned> returned;
    };
    std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
    std::vector<std::vector<std::string>> batches_;
};

} // namespace

void TolvanAppModel::startBootstrap() {
    std::stop_source pause;
    {
        std::lock_guard guard(mutex_);
        if (bootstrapTask_ || shuttingDown_)
            return;
        bootstrapTask_ = pause;
        isBootstrapping_ = true;
        ++revision_;
    }
    publish();
    spawn([this, pause](std::stop_token) {
        perform("Preparing bootstrap…", [&] { bootstrapOperation(pause.get_token()); });
        update([&] {
            bootstrapTask_.reset();
            isBootstrapping_ = false;
        });
    });
}

void TolvanAppModel::pauseBootstrap() {
    std::lock_guard guard(mutex_);
    if (bootstrapTask_)
        bootstrapTask_->request_stop();
}

void TolvanAppModel::bootstrapOperation(std::stop_token pause) {
    const WavelogClient client = makeWavelogClient();
    const std::string bundleIdentifier = settingsCopy().rumlogBundleIdentifier;
    validateOpenLogbook(true);
    const TimePoint startedAt = now();

    const TolvanSettings settings = settingsCopy();
    const std::shared_ptr<TolvanFileStore> store = fileStore();
    BootstrapState bootstrap = store ? store->loadBootstrapState(settings.stationID)
                                     : BootstrapState::fresh(settings.stationID, now());
    ContinuousSyncState sync = store ? store->loadContinuousSyncState(settings.stationID)
                                     : ContinuousSyncState::fresh(settings.stationID);
    if (!settings.rumlogLogbookPath || settings.rumlogLogbookPath->empty())
        throw WavelogClientError::invalidConfiguration(choosePathText);

    {
        std::vector<std::string> rumlogHashes;
        for (const auto& row : RumlogSQLiteReader(*settings.rumlogLogbookPath).records()) {
            if (auto hash = row.semanticIdentityHash())
                rumlogHashes.push_back(std::move(*hash));
        }
        sync.knownFingerprints.insert(rumlogHashes.begin(), rumlogHashes.end());
    }

    const ADIFParser parser;
    PublishedSyncStates publishedStates;
    while (!pause.stop_requested()) {
        const std::int64_t perPage = settingsCopy().bootstrapPageSize;
        const WavelogADIFPage page = client.exportADIF(bootstrap.lastFetchedID ? 1 : bootstrap.nextPage,
                                                       perPage, bootstrap.lastFetchedID);
        if (bootstrap.totalCount == 0)
            bootstrap.totalCount = page.meta.total;
        if (page.data.exported < 1) {
            bootstrap.completed = true;
            bootstrap.updatedAt = now();
            if (store)
                store->saveBootstrapState(bootstrap);
            update([&] { bootstrap_ = bootstrap; });
            break;
        }
        // Once pages follow the since id, a page without a later one would
        // send the next request back to the numbered pages of the whole log.
        if (bootstrap.lastFetchedID &&
            (!page.data.lastFetchedID || *page.data.lastFetchedID <= *bootstrap.lastFetchedID))
            throw WavelogClientError::invalidResponse();

        setStatus("Importing contacts into RUMlogNG", "Batch " + std::to_string(bootstrap.nextPage) + " · " +
                                                          std::to_string(bootstrap.importedCount) + " of " +
                                                          std::to_string(bootstrap.totalCount) +
                                                          " Wavelog records processed");
        // The filter needs only the page's known hashes, not a copy of all.
        std::vector<std::string> pageHashes;
        FingerprintSet knownOfPage;
        for (const auto& record : parser.records(page.data.adif)) {
            if (auto hash = record.semanticIdentityHash()) {
                if (sync.knownFingerprints.contains(*hash))
                    knownOfPage.insert(*hash);
                pageHashes.push_back(std::move(*hash));
            }
        }
        const ADIFFilteredText filtered = parser.removingKnownRecords(page.data.adif, knownOfPage);
        if (!filtered.records.empty())
            services_.rumlog->importADIF(bundleIdentifier, filtered.adif, std::chrono::seconds(300));
        sync.knownFingerprints.insert(pageHashes.begin(), pageHashes.end());

        bootstrap.importedCount += page.data.exported;
        bootstrap.lastFetchedID = page.data.lastFetchedID;
        sync.lastWavelogID = page.data.lastFetchedID;
        bootstrap.nextPage += 1;
        bootstrap.completed = !page.meta.hasMore;
        bootstrap.updatedAt = now();
        if (store) {
            store->saveBootstrapState(bootstrap);
            store->saveContinuousSyncState(sync);
        }
        auto published = publishedStates.publish(sync, std::move(pageHashes));
        update([&] {
            bootstrap_ = bootstrap;
            syncState_ = std::move(published);
        });
        if (!page.meta.hasMore)
            break;
    }

    if (pause.stop_requested()) {
        setStatus("Bootstrap paused",
                  "Progress is saved; Resume continues at page " + std::to_string(bootstrap.nextPage) + ".");
        return;
    }
    if (!sync.lastRumlogScanAt)
        sync.lastRumlogScanAt = startedAt;
    sync.lastSuccessAt = now();
    if (store)
        store->saveContinuousSyncState(sync);
    auto published = std::make_shared<const ContinuousSyncState>(std::move(sync));
    update([&] { syncState_ = std::move(published); });
    setStatus("Bootstrap complete", "Processed " + std::to_string(bootstrap.importedCount) +
                                        " Wavelog records. RUMlog duplicate rules may skip collisions; no "
                                        "deletion propagation was performed.");
}

} // namespace tolvan
