// The bootstrap: the whole Wavelog station logbook into RUMlog, page by
// page, with a checkpoint after every page.

#include "Model/TolvanAppModel.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>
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

    // Every row's hash filters the pages, so that rows an interrupted import
    // did write are not imported again. Only the rows up to the largest row
    // id of the first start count as synced: a contact logged since (while
    // paused, or before a restart) is left to the first cycle, which reads
    // every row after that id.
    std::unordered_set<std::string> rumlogHashes;
    {
        const std::vector<ADIFRecord> rows = RumlogSQLiteReader(*settings.rumlogLogbookPath).records();
        const bool firstStart = !sync.bootstrapRumlogRowID;
        if (firstStart) {
            std::int64_t largest = 0;
            for (const auto& row : rows) {
                if (const auto id = recordRumlogRowID(row); id && *id > largest)
                    largest = *id;
            }
            sync.bootstrapRumlogRowID = largest;
        }
        std::vector<std::string> knownRows;
        for (const auto& row : rows) {
            auto hash = row.semanticIdentityHash();
            if (!hash)
                continue;
            const auto id = recordRumlogRowID(row);
            if (!id || *id <= *sync.bootstrapRumlogRowID)
                knownRows.push_back(*hash);
            rumlogHashes.insert(std::move(*hash));
        }
        sync.knownFingerprints.insert(knownRows.begin(), knownRows.end());
        if (firstStart && store)
            store->saveContinuousSyncState(sync);
    }

    // The end steps belong to the checkpoint that completes the bootstrap:
    // the sync state is saved whole before the bootstrap state says
    // "completed" (as at every checkpoint), so no stop point leaves a
    // completed bootstrap without its scan time and row cursor.
    const auto completeSyncState = [&] {
        if (!sync.lastRumlogScanAt)
            sync.lastRumlogScanAt = startedAt;
        if (!sync.lastRumlogRowID)
            sync.lastRumlogRowID = sync.bootstrapRumlogRowID;
        sync.lastSuccessAt = now();
    };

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
            completeSyncState();
            if (store) {
                store->saveContinuousSyncState(sync);
                store->saveBootstrapState(bootstrap);
            }
            auto published = publishedStates.publish(sync, {});
            update([&] {
                bootstrap_ = bootstrap;
                syncState_ = std::move(published);
            });
            break;
        }
        // Once pages follow the since id, a page without a later one would
        // send the next request back to the numbered pages of the whole log.
        if (bootstrap.lastFetchedID &&
            (!page.data.lastFetchedID || *page.data.lastFetchedID <= *bootstrap.lastFetchedID))
            throw WavelogClientError::invalidResponse();
        // A page short of what it reports would move the cursor past the
        // contacts it left out.
        const std::vector<ADIFRecord> records = parser.records(page.data.adif);
        if (static_cast<std::int64_t>(records.size()) < page.data.exported)
            throw WavelogClientError::invalidResponse();

        setStatus("Importing contacts into RUMlogNG", "Batch " + std::to_string(bootstrap.nextPage) + " · " +
                                                          std::to_string(bootstrap.importedCount) + " of " +
                                                          std::to_string(bootstrap.totalCount) +
                                                          " Wavelog records processed");
        // The filter needs only the page's known hashes, not a copy of all.
        std::vector<std::string> pageHashes;
        FingerprintSet knownOfPage;
        for (const auto& record : records) {
            if (auto hash = record.semanticIdentityHash()) {
                if (sync.knownFingerprints.contains(*hash) || rumlogHashes.contains(*hash))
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
        if (bootstrap.completed)
            completeSyncState();
        // The sync state first: ahead of the bootstrap state after a stop
        // between the two, the page is requested again and its contacts,
        // all in RUMlog by then, are known and not imported again. Behind
        // it, the page's contacts would be neither known nor fetched again.
        if (store) {
            store->saveContinuousSyncState(sync);
            store->saveBootstrapState(bootstrap);
        }
        auto published = publishedStates.publish(sync, std::move(pageHashes));
        update([&] {
            bootstrap_ = bootstrap;
            syncState_ = std::move(published);
        });
        if (!page.meta.hasMore)
            break;
    }

    // A pause that came while the last page was checkpointed finds nothing
    // left to resume.
    if (!bootstrap.completed) {
        setStatus("Bootstrap paused",
                  "Progress is saved; Resume continues at page " + std::to_string(bootstrap.nextPage) + ".");
        return;
    }
    setStatus("Bootstrap complete", "Processed " + std::to_string(bootstrap.importedCount) +
                                        " Wavelog records. RUMlog duplicate rules may skip collisions; no "
                                        "deletion propagation was performed.");
}

} // namespace tolvan
