// The bootstrap: the whole Wavelog station logbook into RUMlog, page by
// page, with a checkpoint after every page.

#include "Model/TolvanAppModel.hpp"

#include "Rumlog/RumlogSQLiteReader.hpp"
#include "State/TolvanFileStore.hpp"

namespace tolvan {
namespace {

const char* const choosePathText = "Choose the .rlog file currently open in RUMlogNG.";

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

    for (const auto& row : RumlogSQLiteReader(*settings.rumlogLogbookPath).records()) {
        if (auto hash = row.semanticIdentityHash())
            sync.knownFingerprints.insert(std::move(*hash));
    }

    const ADIFParser parser;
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
        for (auto& hash : pageHashes)
            sync.knownFingerprints.insert(std::move(hash));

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
        auto published = std::make_shared<const ContinuousSyncState>(sync);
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
