// Wavelog connection setup: the connection test, the server URL and the
// station choice with the loading of that station's checkpoints.

#include "Model/TolvanAppModel.hpp"

#include "Platform/Text.hpp"
#include "State/TolvanFileStore.hpp"

namespace tolvan {

// The settings and token are copied under the lock so the client is built without holding it, and
// later edits do not reach a client already made.
WavelogClient TolvanAppModel::makeWavelogClient() const {
    TolvanSettings settings;
    std::string token;
    {
        std::lock_guard guard(mutex_);
        settings = settings_;
        token = token_;
    }
    return WavelogClient(settings.wavelogConfiguration(token, true), services_.http);
}

void TolvanAppModel::saveAndConnect() {
    // Returns at once; the connection runs on a new model thread through perform.
    spawn([this](std::stop_token) { perform("Connecting to Wavelog…", [this] { connectOperation(); }); });
}

void TolvanAppModel::connectOperation() {
    TolvanSettings settings;
    std::string token;
    {
        std::lock_guard guard(mutex_);
        settings = settings_;
        token = token_;
    }
    const WavelogConfiguration config = settings.wavelogConfiguration(token, false);
    // The token and settings are saved before the station list is requested, so they persist even
    // when the request throws.
    keychain_.save(token);
    if (auto store = fileStore())
        store->saveSettings(settingsCopy());
    const WavelogClient client(config, services_.http);
    const std::vector<WavelogStation> list = client.listStations();
    std::optional<WavelogStation> match;
    // The station list is published, and the current station id is looked up in it, under one
    // lock.
    update([&] {
        stations_ = list;
        for (const auto& station : list) {
            // An id of 0 means no station, so it never matches even if the server lists it.
            if (station.id == settings_.stationID && station.id > 0) {
                match = station;
                break;
            }
        }
    });
    // For the kept station, the bootstrap, sync and reconciliation checkpoints are loaded and
    // published one by one, with no fallback. A load that throws leaves the earlier ones published
    // and skips the later ones.
    if (match) {
        const std::int64_t id = match->id;
        update([&] {
            settings_.stationID = id;
            settings_.stationName = match->name;
        });
        if (auto store = fileStore())
            store->saveSettings(settingsCopy());
        BootstrapState bootstrap = BootstrapState::fresh(id, now());
        if (auto store = fileStore())
            bootstrap = store->loadBootstrapState(id);
        update([&] { bootstrap_ = std::move(bootstrap); });
        auto sync = std::make_shared<const ContinuousSyncState>(ContinuousSyncState::fresh(id));
        if (auto store = fileStore())
            sync = std::make_shared<const ContinuousSyncState>(store->loadContinuousSyncState(id));
        update([&] { syncState_ = std::move(sync); });
        ReconciliationSummary reconciliation = ReconciliationSummary::of(TolvanFileStore::freshReconciliationState(id));
        if (auto store = fileStore())
            reconciliation = store->loadReconciliationSummary(id);
        update([&] {
            reconciliationSummary_ = std::move(reconciliation);
            // Only the summary is held. A run reads the baselines from the document, so any
            // baselines left from before are dropped.
            reconciliationState_.reset();
            recomputeReconciliationTimesLocked();
        });
    } else {
        // The chosen station is no longer listed, so the selection falls back to station 0 with
        // fresh states, and that is saved.
        update([&] { clearStationSelectionLocked(); });
        if (auto store = fileStore())
            store->saveSettings(settingsCopy());
    }
    update([&] {
        // The text reads the station id as it stands now: 1 or above counts as chosen.
        status_ = settings_.stationID >= 1 ? "Connected" : "Connected; choose a station";
        detail_ = "Wavelog API v2 accepted the token and returned " + std::to_string(list.size()) +
                  " station profile(s).";
    });
}

// The caller holds the mutex. Resets every per-station field to station 0, but the logbook
// validation cache is kept.
void TolvanAppModel::clearStationSelectionLocked() {
    settings_.stationID = 0;
    settings_.stationName.clear();
    bootstrap_ = BootstrapState::fresh(0, now());
    syncState_ = std::make_shared<const ContinuousSyncState>(ContinuousSyncState::fresh(0));
    reconciliationSummary_.reset();
    reconciliationState_.reset();
    lastReconciliationAt_.reset();
    lastReconciliationAttemptAt_.reset();
}

void TolvanAppModel::setWavelogBaseURL(const std::string& text) {
    update([&] {
        // Text equal to the current URL under canonicallyEqual changes nothing, so the stations
        // and selection survive. Any other change drops them because they belong to the old
        // server. Nothing is saved here.
        if (text::canonicallyEqual(text, settings_.wavelogBaseURL))
            return;
        settings_.wavelogBaseURL = text;
        stations_.clear();
        clearStationSelectionLocked();
    });
}

void TolvanAppModel::saveSettingsIgnoringErrors() {
    if (auto store = fileStore()) {
        try {
            store->saveSettings(settingsCopy());
        } catch (const std::exception&) {
            // Setters report nothing: the value stays in memory and the next
            // save that succeeds writes it.
        }
    }
}

void TolvanAppModel::chooseStation(std::int64_t id) {
    // Negative ids are ignored. Id 0 clears the selection and saves on the task thread.
    if (id < 0)
        return;
    if (id == 0) {
        update([&] { clearStationSelectionLocked(); });
        post([this] { saveSettingsIgnoringErrors(); });
        return;
    }
    bool chosen = false;
    update([&] {
        // Only an id present in the loaded list is taken. An unknown id leaves everything as it
        // was and posts nothing.
        for (const auto& station : stations_) {
            if (station.id == id) {
                settings_.stationID = id;
                settings_.stationName = station.name;
                // Raised under the same lock that sets the new id, so no action can start on the
                // new id with the old station's states until the decrement below.
                ++stationLoadsPending_;
                chosen = true;
                break;
            }
        }
    });
    if (!chosen)
        return;
    // Runs in order on the task thread, so two quick choices save and load one after the other.
    post([this, id] {
        saveSettingsIgnoringErrors();
        const auto store = fileStore();
        // A load that fails falls back to the fresh state; its document stays
        // on disk and is read again at the next start.
        BootstrapState bootstrap = BootstrapState::fresh(id, now());
        if (store) {
            try {
                bootstrap = store->loadBootstrapState(id);
            } catch (const std::exception&) {
            }
        }
        update([&] { bootstrap_ = std::move(bootstrap); });
        ContinuousSyncState sync = ContinuousSyncState::fresh(id);
        if (store) {
            try {
                sync = store->loadContinuousSyncState(id);
            } catch (const std::exception&) {
            }
        }
        update([&] { syncState_ = std::make_shared<const ContinuousSyncState>(std::move(sync)); });
        ReconciliationSummary reconciliation = ReconciliationSummary::of(TolvanFileStore::freshReconciliationState(id));
        if (store) {
            try {
                reconciliation = store->loadReconciliationSummary(id);
            } catch (const std::exception&) {
            }
        }
        update([&] {
            reconciliationSummary_ = std::move(reconciliation);
            reconciliationState_.reset();
            recomputeReconciliationTimesLocked();
            // Lowered in the same update that publishes the last loaded state.
            --stationLoadsPending_;
        });
        // Wakes waitUntilIdle, which waits for the pending count to reach zero.
        idleChanged_.notify_all();
    });
}

} // namespace tolvan
