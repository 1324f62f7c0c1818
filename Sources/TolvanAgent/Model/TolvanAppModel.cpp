/*
 * Holds the agent's state under mutex_ and hands observers copies of it as Snapshot values through
 * publish. The constructor creates a TaskQueue and posts load, so settings, token, stored states
 * and the ledger arrive on that queue's thread. Short tasks go through post on the queue and long
 * ones through spawn on jthreads kept in threads_. Both kinds count in activeWork_, which
 * waitUntilIdle waits on. The peer link reports through a shared PeerGate, which the destructor
 * disconnects before stopping workers, draining the queue, joining threads and stopping the link.
 */
#include "Model/TolvanAppModel.hpp"

#include <atomic>
#include <charconv>

#include "Model/TaskQueue.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Cancellation.hpp"
#include "Platform/FreedMemory.hpp"
#include "Rumlog/RumlogPeerTolvan.hpp"
#include "State/SyncLedger.hpp"
#include "State/TolvanFileStore.hpp"

namespace tolvan {

// A spawned thread and a flag it sets once its work returns, so spawn can find finished threads
// and join them without waiting.
struct TolvanAppModel::Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic_bool> done;
};

// Shared by the model and the peer link's handler. The destructor sets model to null under mutex,
// so a handler holding the lock sees either a live model or null.
struct TolvanAppModel::PeerGate {
    std::mutex mutex;
    TolvanAppModel* model = nullptr;
};

namespace {

// The injected keychain when there is one, else the secret-service keychain.
std::shared_ptr<keychain::Keychain> keychainOf(const TolvanAppServices& services) {
    return services.keychain ? services.keychain : keychain::Keychain::secretService();
}

} // namespace

// bootstrap_ and syncState_ start as station-0 placeholders until load reads the stored ones. The
// clock falls back to the system clock because services is not yet completed here. Loading is
// posted, so the constructor returns before any file is read.
TolvanAppModel::TolvanAppModel(TolvanAppServices services)
    : bootstrap_(BootstrapState::fresh(0, (services.clock ? services.clock : Clock::system())->now())),
      syncState_(std::make_shared<const ContinuousSyncState>(ContinuousSyncState::fresh(0))),
      keychain_(keychainOf(services)), services_(std::move(services)) {
    if (!services_.keychain)
        services_.keychain = keychainOf(services_);
    services_ = services_.completed();
    peerGate_ = std::make_shared<PeerGate>();
    peerGate_->model = this;
    tasks_ = std::make_unique<TaskQueue>();
    post([this] { load(); });
}

TolvanAppModel::~TolvanAppModel() {
    {
        std::lock_guard guard(mutex_);
        // Once shuttingDown_ is set, startPeerTolvan returns at once, so no new link starts while
        // the model is going away.
        shuttingDown_ = true;
        if (bootstrapTask_)
            bootstrapTask_->request_stop();
        if (automaticTask_)
            automaticTask_->request_stop();
    }
    {
        std::lock_guard guard(peerGate_->mutex);
        // After this, a late report from the link finds no model and posts nothing.
        peerGate_->model = nullptr;
    }
    // The actions' blocking calls (an HTTP request, a RUMlogNG event) end
    // now, through the threads' tokens, so that closing does not wait for
    // them; a cancelled import ends its action as a pause.
    {
        std::lock_guard guard(threadsMutex_);
        for (auto& worker : threads_)
            worker.thread.request_stop();
    }
    // Short tasks still queued run first: a setting changed just before the
    // end (the automatic switch, the interval) is saved, not dropped.
    tasks_->finish();
    // Threads may still be starting others (none do after shutdown began, but
    // take the list again until it stays empty).
    while (true) {
        // The list is swapped out and joined outside threadsMutex_, because spawn takes that mutex
        // and a worker being joined could otherwise block on it.
        std::list<Worker> workers;
        {
            std::lock_guard guard(threadsMutex_);
            workers.swap(threads_);
        }
        if (workers.empty())
            break;
        for (auto& worker : workers)
            worker.thread.request_stop();
        for (auto& worker : workers)
            if (worker.thread.joinable())
                worker.thread.join();
    }
    // The link is taken out under mutex_ but stopped outside it, after every worker has been
    // joined.
    std::shared_ptr<RumlogPeerTolvan> link;
    {
        std::lock_guard guard(mutex_);
        link = std::move(peerTolvan_);
    }
    if (link)
        link->stop();
}

// ---- Observing ----

TolvanAppModel::Snapshot TolvanAppModel::snapshotLocked() const {
    // The can* switches are computed from the same locked state as the copied fields, so a
    // snapshot never mixes two moments.
    Snapshot snapshot;
    snapshot.settings = settings_;
    snapshot.token = token_;
    snapshot.stations = stations_;
    snapshot.status = status_;
    snapshot.detail = detail_;
    snapshot.isBusy = isBusy_;
    snapshot.isBootstrapping = isBootstrapping_;
    snapshot.rumlogInstalled = rumlogInstalled_;
    snapshot.rumlogRunning = rumlogRunning_;
    snapshot.rumlogInstanceCount = rumlogInstanceCount_;
    snapshot.rumlogPeerConnected = rumlogPeerConnected_;
    snapshot.rumlogPeerStatus = rumlogPeerStatus_;
    snapshot.bootstrap = bootstrap_;
    snapshot.syncState = syncState_;
    snapshot.canConnect = canConnectLocked();
    snapshot.canBootstrap = canBootstrapLocked();
    snapshot.canLiveSync = canLiveSyncLocked();
    snapshot.stateFolderInUse = stateFolderInUse_;
    snapshot.revision = revision_;
    return snapshot;
}

TolvanAppModel::Snapshot TolvanAppModel::snapshot() const {
    std::lock_guard guard(mutex_);
    return snapshotLocked();
}

// When only the reconciliation summary is held in memory, the full state is read from the store
// after mutex_ is released, keeping file reads off the lock. Without a store, a fresh state for
// that station is returned.
TolvanAppModel::Internals TolvanAppModel::internals() const {
    Internals internals;
    std::shared_ptr<TolvanFileStore> store;
    {
        std::lock_guard guard(mutex_);
        internals = internalsLocked();
        store = fileStore_;
    }
    if (internals.reconciliationSummary && !internals.holdsBaselines) {
        const std::int64_t station = internals.reconciliationSummary->head.stationID;
        internals.reconciliationState =
            store ? store->loadReconciliationState(station) : TolvanFileStore::freshReconciliationState(station);
    }
    return internals;
}

TolvanAppModel::Internals TolvanAppModel::internalsLocked() const {
    Internals internals;
    internals.loaded = loaded_;
    internals.hasFileStore = fileStore_ != nullptr;
    internals.hasLedger = ledger_ != nullptr;
    internals.hasPeerTolvan = peerTolvan_ != nullptr;
    if (peerTolvan_) {
        internals.peerPort = peerTolvan_->port();
        internals.peerLogName = peerTolvan_->logName();
    }
    internals.bootstrapTaskRunning = bootstrapTask_.has_value();
    internals.automaticTaskRunning = automaticTask_.has_value();
    internals.reconciliationState = reconciliationState_;
    internals.reconciliationSummary = reconciliationSummary_;
    internals.holdsBaselines = reconciliationState_.has_value();
    internals.lastReconciliationAt = lastReconciliationAt_;
    internals.lastReconciliationAttemptAt = lastReconciliationAttemptAt_;
    internals.lastValidatedLogbookPath = lastValidatedLogbookPath_;
    internals.lastLogbookValidationAt = lastLogbookValidationAt_;
    internals.reconciliationNotBefore = reconciliationNotBefore_;
    return internals;
}

std::uint64_t TolvanAppModel::addObserver(Observer observer) {
    std::lock_guard guard(observersMutex_);
    // Ids come from a rising counter, so removing an old id never removes an observer added later.
    const std::uint64_t id = nextObserverID_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void TolvanAppModel::removeObserver(std::uint64_t id) {
    std::lock_guard guard(observersMutex_);
    observers_.erase(id);
}

// Observers are copied out and called without observersMutex_, so an observer may add or remove
// observers. Each call receives the snapshot taken before the copy.
void TolvanAppModel::publish() {
    const Snapshot current = snapshot();
    std::vector<Observer> observers;
    {
        std::lock_guard guard(observersMutex_);
        for (const auto& [id, observer] : observers_)
            observers.push_back(observer);
    }
    for (const auto& observer : observers)
        observer(current);
}

void TolvanAppModel::setStatus(std::string status) {
    update([&] { status_ = std::move(status); });
}

void TolvanAppModel::setDetail(std::string detail) {
    update([&] { detail_ = std::move(detail); });
}

void TolvanAppModel::setStatus(std::string status, std::string detail) {
    update([&] {
        status_ = std::move(status);
        detail_ = std::move(detail);
    });
}

bool TolvanAppModel::waitUntilLoaded(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // load notifies idleChanged_ after setting loaded_, also when loading fails, so this returns
    // true in both cases.
    return idleChanged_.wait_for(lock, timeout, [this] { return loaded_; });
}

bool TolvanAppModel::waitUntilIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Idle means no counted work and no pending station loads. workEnded notifies each time it
    // lowers the count.
    return idleChanged_.wait_for(lock, timeout,
                                 [this] { return activeWork_ == 0 && stationLoadsPending_ == 0; });
}

// ---- Work ----

void TolvanAppModel::workStarted() {
    std::lock_guard guard(mutex_);
    ++activeWork_;
}

void TolvanAppModel::workEnded() {
    {
        std::lock_guard guard(mutex_);
        --activeWork_;
    }
    idleChanged_.notify_all();
}

void TolvanAppModel::post(std::function<void()> task) {
    // The count is raised before queuing, so waitUntilIdle cannot see zero between post and the
    // task starting. If the queue is closed, the task is dropped and the count is lowered at once.
    workStarted();
    if (!tasks_->post([this, task = std::move(task)] {
            task();
            workEnded();
        }))
        workEnded();
}

// Each call first prunes threads whose done flag is set, then starts the new one. counts decides
// whether the thread holds activeWork_ up until it ends.
std::stop_source TolvanAppModel::spawn(std::function<void(std::stop_token)> work, bool counts) {
    if (counts)
        workStarted();
    auto done = std::make_shared<std::atomic_bool>(false);
    std::list<Worker> finished;
    std::lock_guard guard(threadsMutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
        auto next = std::next(it);
        if (it->done->load())
            finished.splice(finished.end(), threads_, it);
        it = next;
    }
    threads_.push_back(Worker{std::jthread([this, work = std::move(work), done, counts](std::stop_token stop) {
                                  // The thread's stop token becomes the cancellation scope of the
                                  // work, so its blocking calls end when a stop is requested.
                                  const cancellation::Scope scope(stop);
                                  work(stop);
                                  // done is set before workEnded, so a thread pruned by a later
                                  // spawn has only workEnded left to run when it is joined.
                                  done->store(true);
                                  if (counts)
                                      workEnded();
                              }),
                              done});
    // The returned source stops this thread only. It is read before the finished threads are
    // joined.
    std::stop_source source = threads_.back().thread.get_stop_source();
    // Joining the finished ones here is quick: they have returned already.
    for (auto& worker : finished)
        worker.thread.join();
    return source;
}

// ---- Derived switches ----

bool TolvanAppModel::canConnectLocked() const {
    if (isBusy_ || stateFolderInUse_)
        return false;
    // Connecting counts as possible exactly when a client configuration can be built from the
    // settings and token. Any WavelogClientError while building it means it cannot.
    try {
        settings_.wavelogConfiguration(token_, false);
        return true;
    } catch (const WavelogClientError&) {
        return false;
    }
}

bool TolvanAppModel::canBootstrapLocked() const {
    // Bootstrap and live sync differ only in bootstrap_.completed, so at most one of them is
    // possible at a time. Both need exactly one running logbook instance, a station id of 1 or
    // more, a non-empty logbook path and no pending station load.
    return canConnectLocked() && settings_.stationID >= 1 && rumlogInstanceCount_ == 1 &&
           settings_.rumlogLogbookPath && !settings_.rumlogLogbookPath->empty() && !bootstrap_.completed &&
           stationLoadsPending_ == 0;
}

bool TolvanAppModel::canLiveSyncLocked() const {
    return canConnectLocked() && settings_.stationID >= 1 && rumlogInstanceCount_ == 1 &&
           settings_.rumlogLogbookPath && !settings_.rumlogLogbookPath->empty() && bootstrap_.completed &&
           stationLoadsPending_ == 0;
}

bool TolvanAppModel::canConnect() const {
    std::lock_guard guard(mutex_);
    return canConnectLocked();
}

bool TolvanAppModel::canBootstrap() const {
    std::lock_guard guard(mutex_);
    return canBootstrapLocked();
}

bool TolvanAppModel::canLiveSync() const {
    std::lock_guard guard(mutex_);
    return canLiveSyncLocked();
}

// ---- Directly bound fields ----

void TolvanAppModel::setToken(std::string token) {
    update([&] { token_ = std::move(token); });
}

void TolvanAppModel::setRumlogBundleIdentifier(std::string identifier) {
    update([&] { settings_.rumlogBundleIdentifier = std::move(identifier); });
}

void TolvanAppModel::setRumlogLogbookPath(std::optional<std::string> path) {
    update([&] {
        // An empty path is stored as no path, though the switches still test for both forms.
        if (path && path->empty())
            path.reset();
        settings_.rumlogLogbookPath = std::move(path);
    });
}

void TolvanAppModel::setRumlogUDPPort(std::uint16_t port) {
    update([&] { settings_.rumlogUDPPort = port; });
}

// ---- Shared helpers ----

TolvanSettings TolvanAppModel::settingsCopy() const {
    std::lock_guard guard(mutex_);
    return settings_;
}

std::shared_ptr<TolvanFileStore> TolvanAppModel::fileStore() const {
    std::lock_guard guard(mutex_);
    return fileStore_;
}

std::shared_ptr<SyncLedger> TolvanAppModel::ledger() const {
    std::lock_guard guard(mutex_);
    return ledger_;
}

TimePoint TolvanAppModel::now() const { return services_.clock->now(); }

// Accepts an optional sign followed by decimal digits only. The plus sign is stripped by hand
// because from_chars rejects it. Examples: "+42" gives 42 and "-7" gives -7, while "+-7", "-", "4
// 2" and values beyond int64 give nullopt.
std::optional<std::int64_t> TolvanAppModel::recordRumlogRowID(const ADIFRecord& record) {
    const auto field = record.value("APP_RUMLOG_ROWID");
    if (!field || field->empty())
        return std::nullopt;
    std::string_view text = *field;
    const bool plus = text.front() == '+';
    if (plus)
        text.remove_prefix(1);
    std::string_view digits = text;
    if (!plus && digits.front() == '-')
        digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// ---- Start-up ----

void TolvanAppModel::recomputeReconciliationTimesLocked() {
    // The continuous sync state's time wins over the stored summary's last run. The attempt time
    // starts out equal to it.
    lastReconciliationAt_ = syncState_->lastReconciliationAt
                                ? syncState_->lastReconciliationAt
                                : (reconciliationSummary_ ? reconciliationSummary_->head.lastRunAt : std::nullopt);
    lastReconciliationAttemptAt_ = lastReconciliationAt_;
}

// Each loaded value is set through its own update as soon as it is read. Any exception ends
// loading with an error status but still sets loaded_, so waitUntilLoaded does not hang.
void TolvanAppModel::load() {
    try {
        // One agent per state folder: a second one would keep its own copy of
        // the ledger and checkpoints and overwrite the first one's. Taken
        // before the file store opens, which tidies the folder.
        const std::filesystem::path folder = services_.stateFolder.value_or(TolvanFileStore::defaultDirectory());
        files::createDirectories(folder);
        auto lock = InstanceLock::tryAcquire(folder / instanceLockFileName);
        // Without the lock the model still counts as loaded, but stateFolderInUse_ makes perform
        // and canConnect refuse all work.
        if (!lock) {
            update([&] {
                stateFolderInUse_ = true;
                status_ = "Another Drelmo-xTolvan is using this state folder.";
                detail_ = folder.string();
                loaded_ = true;
            });
            idleChanged_.notify_all();
            return;
        }
        // The lock is kept in instanceLock_ for as long as the model lives.
        update([&] { instanceLock_ = std::move(lock); });
        auto store = std::make_shared<TolvanFileStore>(folder, services_.clock);
        update([&] { fileStore_ = store; });
        const TolvanSettings settings = store->loadSettings();
        update([&] { settings_ = settings; });
        const auto token = keychain_.load();
        update([&] { token_ = token.value_or(""); });
        auto bootstrap = store->loadBootstrapState(settings.stationID);
        update([&] { bootstrap_ = std::move(bootstrap); });
        auto sync = std::make_shared<const ContinuousSyncState>(store->loadContinuousSyncState(settings.stationID));
        update([&] { syncState_ = std::move(sync); });
        auto reconciliation = store->loadReconciliationSummary(settings.stationID);
        const TimePoint loadTime = now();
        update([&] {
            reconciliationSummary_ = std::move(reconciliation);
            reconciliationState_.reset();
            recomputeReconciliationTimesLocked();
            // Reconciliation is held back for startupReconciliationDelaySeconds after loading. The
            // seconds, given as a double, are converted to the clock's own duration.
            reconciliationNotBefore_ =
                loadTime + std::chrono::duration_cast<TimePoint::duration>(
                               std::chrono::duration<double>(startupReconciliationDelaySeconds));
        });
        auto ledger = std::make_shared<SyncLedger>(store->ledgerURL());
        update([&] { ledger_ = std::move(ledger); });
        // Reading the documents of a large logbook passes through far more
        // memory than the model keeps.
        returnFreedMemory();
    } catch (const std::exception& error) {
        update([&] {
            status_ = "Could not load settings";
            detail_ = error.what();
            loaded_ = true;
        });
        idleChanged_.notify_all();
        return;
    }
    // These run after the try, so a logbook or peer problem never reports the settings as
    // unloadable. startPeerTolvan catches its own start error.
    refreshRumlogState();
    startPeerTolvan();
    update([&] { status_ = token_.empty() ? "Add the Wavelog API v2 token." : "Ready to test connections."; });
    scheduleAutomaticSync();
    update([&] { loaded_ = true; });
    idleChanged_.notify_all();
}

void TolvanAppModel::refreshRumlogState() {
    const std::string identifier = settingsCopy().rumlogBundleIdentifier;
    const bool installed = services_.rumlog->isInstalled(identifier);
    const int count = services_.rumlog->runningInstanceCount(identifier);
    update([&] {
        rumlogInstalled_ = installed;
        rumlogInstanceCount_ = count;
        rumlogRunning_ = count > 0;
    });
}

// Replaces any running link. The old one is stopped outside mutex_ before the new one starts with
// the current port and a log name built from the station name.
void TolvanAppModel::startPeerTolvan() {
    std::shared_ptr<RumlogPeerTolvan> old;
    std::uint16_t port = 0;
    std::string logName;
    {
        std::lock_guard guard(mutex_);
        if (shuttingDown_)
            return;
        old = peerTolvan_;
        port = settings_.rumlogUDPPort;
        logName = settings_.stationName + " via Wavelog";
    }
    if (old)
        old->stop();
    // The handler holds only the gate: a report may come after the model is gone.
    auto gate = peerGate_;
    // Reports are posted to the task queue, so peerStateChanged runs on the model's own thread.
    // The gate stays locked while posting, so the destructor cannot clear model in the middle of a
    // post.
    auto handler = [gate](bool connected, const std::string& text) {
        std::lock_guard guard(gate->mutex);
        if (TolvanAppModel* model = gate->model)
            model->post([model, connected, text] { model->peerStateChanged(connected, text); });
    };
    auto link = std::make_shared<RumlogPeerTolvan>(port, "Wavelog Tolvan", logName, handler, services_.interfaces,
                                                   services_.clock);
    try {
        link->start();
        update([&] { peerTolvan_ = link; });
    } catch (const RumlogPeerTolvanError& error) {
        // A link that fails to start leaves no link at all, shown as disconnected with the start
        // error as its status.
        link.reset();
        update([&] {
            peerTolvan_.reset();
            rumlogPeerConnected_ = false;
            rumlogPeerStatus_ = error.what();
        });
    }
}

void TolvanAppModel::peerStateChanged(bool connected, std::string text) {
    // A change on the link re-reads whether the logbook app is installed and how many instances
    // run, since it may have started or quit.
    refreshRumlogState();
    update([&] {
        rumlogPeerConnected_ = connected;
        rumlogPeerStatus_ = std::move(text);
    });
}

// ---- The action runner ----

void TolvanAppModel::beginActionLocked(const std::string& title) {
    isBusy_ = true;
    status_ = title;
    detail_.clear();
    // revision_ rises once for each action begun.
    ++revision_;
}

void TolvanAppModel::perform(const std::string& title, const std::function<void()>& operation) {
    {
        std::lock_guard guard(mutex_);
        // Its documents belong to the agent that holds the folder. One action
        // at a time: checked and marked busy in one step, as the automatic
        // tick does, so a second click or a Sync Now during a cycle does
        // nothing.
        if (stateFolderInUse_ || isBusy_)
            return;
        beginActionLocked(title);
    }
    publish();
    // The operation runs on the caller's thread, after observers have seen the busy state.
    runAction(operation);
}

void TolvanAppModel::runAction(const std::function<void()>& operation) {
    // A CancellationError ends the action as Paused. Any other std::exception is shown as Action
    // failed with its message. Both paths clear isBusy_, which lets the next action start.
    try {
        operation();
        update([&] { isBusy_ = false; });
    } catch (const CancellationError&) {
        update([&] {
            status_ = "Paused";
            isBusy_ = false;
        });
    } catch (const std::exception& error) {
        // Every error of an action ends here and is shown; nothing is retried.
        update([&] {
            status_ = "Action failed";
            detail_ = error.what();
            isBusy_ = false;
        });
    }
}

} // namespace tolvan
