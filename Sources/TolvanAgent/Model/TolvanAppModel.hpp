#pragma once

// The one application model behind the window: the settings, the token, the
// station list, the status texts, the RUMlog indicators and the per-station
// checkpoints, and the actions that set up, bootstrap, sync and reconcile.
//
// Threads: one mutex guards every field. Controls return at once; actions run
// one at a time (by the busy flag) on threads of the model, and short tasks
// (the start-up load, setting saves, station loads, peer reports) run in
// order on the model's task thread. No lock is held across a blocking call.
// Observers get a consistent snapshot after every change, called without any
// lock of the model held, so they may call back into it. Destroying the model
// stops and joins everything it started.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Contact/ADIF.hpp"
#include "Contact/QSOEditableSnapshot.hpp"
#include "Contact/QSOReconciliation.hpp"
#include "Model/FullReconciliationResult.hpp"
#include "Model/TolvanAppServices.hpp"
#include "State/ReconciliationDocumentReader.hpp"
#include "Platform/InstanceLock.hpp"
#include "State/KeychainTokenStore.hpp"
#include "State/TolvanSettings.hpp"
#include "Wavelog/WavelogClient.hpp"
#include "Wavelog/WavelogReplies.hpp"

namespace tolvan {

class TolvanFileStore;
class SyncLedger;
class RumlogPeerTolvan;
class RumlogSQLiteReader;
class TaskQueue;

class TolvanAppModel {
public:
    // The published fields, with the three derived switches.
    struct Snapshot {
        TolvanSettings settings;
        std::string token;
        std::vector<WavelogStation> stations;
        std::string status;
        std::string detail;
        bool isBusy = false;
        bool isBootstrapping = false;
        bool rumlogInstalled = false;
        bool rumlogRunning = false;
        std::int64_t rumlogInstanceCount = 0;
        bool rumlogPeerConnected = false;
        std::string rumlogPeerStatus;
        BootstrapState bootstrap;
        // Shared, not copied: the known fingerprints grow with the logbook.
        std::shared_ptr<const ContinuousSyncState> syncState;

        bool canConnect = false;
        bool canBootstrap = false;
        bool canLiveSync = false;
        // Another agent holds the state folder: this one loaded nothing and
        // runs no action.
        bool stateFolderInUse = false;
        // Rises with every change, so a mirror can drop an older snapshot
        // that arrives late from another thread.
        std::uint64_t revision = 0;

        bool operator==(const Snapshot&) const = default;
    };
    using Observer = std::function<void(const Snapshot&)>;

    // The unpublished fields, for tests and diagnostics.
    struct Internals {
        bool loaded = false;
        bool hasFileStore = false;
        bool hasLedger = false;
        bool hasPeerTolvan = false;
        std::optional<std::uint16_t> peerPort;
        std::optional<std::string> peerLogName;
        bool bootstrapTaskRunning = false;
        bool automaticTaskRunning = false;
        // The chosen station's baselines as a run would start from them:
        // read from the document when the model holds only their summary.
        std::optional<ReconciliationState> reconciliationState;
        std::optional<ReconciliationSummary> reconciliationSummary;
        // The baselines themselves are in memory (only without a file store).
        bool holdsBaselines = false;
        std::optional<TimePoint> lastReconciliationAt;
        std::optional<TimePoint> lastReconciliationAttemptAt;
        std::optional<std::string> lastValidatedLogbookPath;
        std::optional<TimePoint> lastLogbookValidationAt;
        TimePoint reconciliationNotBefore{};
    };

    // Sets the fields and starts the start-up load on the model's task
    // thread; returns at once.
    explicit TolvanAppModel(TolvanAppServices services = {});
    ~TolvanAppModel();
    TolvanAppModel(const TolvanAppModel&) = delete;
    TolvanAppModel& operator=(const TolvanAppModel&) = delete;

    Snapshot snapshot() const;
    Internals internals() const;
    // The observer is called after every change from the thread that made it.
    std::uint64_t addObserver(Observer observer);
    void removeObserver(std::uint64_t id);
    // For tests and programs: true once the start-up load has ended.
    bool waitUntilLoaded(std::chrono::milliseconds timeout) const;
    // True once no action, task or station load is running or queued (the
    // automatic loop counts only while it runs a cycle).
    bool waitUntilIdle(std::chrono::milliseconds timeout) const;

    bool canConnect() const;
    bool canBootstrap() const;
    bool canLiveSync() const;

    // Fields the window binds directly: they change memory only.
    void setToken(std::string token);
    void setRumlogBundleIdentifier(std::string identifier);
    // Absent or empty: no path.
    void setRumlogLogbookPath(std::optional<std::string> path);
    void setRumlogUDPPort(std::uint16_t port);

    // Wavelog connection setup.
    void saveAndConnect();
    void setWavelogBaseURL(const std::string& text);
    void chooseStation(std::int64_t id);

    // RUMlog logbook setup and validation.
    void testRumlog();
    void chooseRumlogLogbook();

    // Bootstrap, live sync and the automatic-sync settings.
    void startBootstrap();
    void pauseBootstrap();
    void syncNow();
    void setAutomaticSync(bool enabled);
    void setPollInterval(std::int64_t seconds);

    // The RUMlog row id the logbook reader puts into every record; absent
    // when missing, empty or not a whole decimal 64-bit number.
    static std::optional<std::int64_t> recordRumlogRowID(const ADIFRecord& record);

    struct LiveSyncCounts {
        std::int64_t fromWavelog = 0;
        std::int64_t toWavelog = 0;
        // Uploads Wavelog refused as invalid records, and the first of them
        // as "<call> <date and time>: <Wavelog's message>".
        std::int64_t refused = 0;
        std::string firstRefusal;
        bool operator==(const LiveSyncCounts&) const = default;
    };

private:
    // Tests reach the private operations through this one door.
    friend struct TolvanAppModelTestAccess;

    // ---- Fields, in declaration order ----
    TolvanSettings settings_;
    std::string token_;
    std::vector<WavelogStation> stations_;
    std::string status_ = "Loading settings…";
    std::string detail_;
    bool isBusy_ = false;
    bool isBootstrapping_ = false;
    bool rumlogInstalled_ = false;
    bool rumlogRunning_ = false;
    std::int64_t rumlogInstanceCount_ = 0;
    bool rumlogPeerConnected_ = false;
    std::string rumlogPeerStatus_ = "Peer service is starting…";
    BootstrapState bootstrap_;
    std::shared_ptr<const ContinuousSyncState> syncState_;
    std::shared_ptr<TolvanFileStore> fileStore_;
    std::shared_ptr<SyncLedger> ledger_;
    KeychainTokenStore keychain_;
    std::optional<std::stop_source> bootstrapTask_;
    std::optional<std::stop_source> automaticTask_;
    std::shared_ptr<RumlogPeerTolvan> peerTolvan_;
    // What the window, the scheduler and live sync need of the chosen
    // station's baselines; a run reads the baselines from the document and
    // drops them at its end. Only without a file store, where there is no
    // document to read them back from, are they kept in memory.
    std::optional<ReconciliationSummary> reconciliationSummary_;
    std::optional<ReconciliationState> reconciliationState_;
    std::optional<TimePoint> lastReconciliationAt_;
    std::optional<TimePoint> lastReconciliationAttemptAt_;
    std::optional<std::string> lastValidatedLogbookPath_;
    std::optional<TimePoint> lastLogbookValidationAt_;
    const double logbookValidationCacheSeconds = 300.0;
    const double reconciliationIntervalSeconds = 300.0;
    const double startupReconciliationDelaySeconds = 300.0;
    const double automaticInitialDelaySeconds = 5.0;
    const std::int64_t incrementalRecoveryRowCount = 1000;
    TimePoint reconciliationNotBefore_ = TimePoint::min();
    // Held for the model's life once the load has taken it.
    std::optional<InstanceLock> instanceLock_;
    bool stateFolderInUse_ = false;
    static constexpr const char* instanceLockFileName = "drelmo-xtolvan.lock";

    // ---- Machinery ----
    using Lock = std::unique_lock<std::mutex>;

    TolvanAppServices services_;
    mutable std::mutex mutex_;
    mutable std::condition_variable idleChanged_;
    bool loaded_ = false;
    bool shuttingDown_ = false;
    std::uint64_t revision_ = 0;
    // Running action threads and queued or running short tasks.
    int activeWork_ = 0;
    // Station loads started by chooseStation and not finished yet: no action
    // may run on the mix of the new station id and the old station's states.
    int stationLoadsPending_ = 0;

    std::mutex observersMutex_;
    std::map<std::uint64_t, Observer> observers_;
    std::uint64_t nextObserverID_ = 1;

    struct Worker;
    struct PeerGate;
    std::unique_ptr<TaskQueue> tasks_;
    std::mutex threadsMutex_;
    std::list<Worker> threads_;
    // What the peer link's state handler holds: it may report after the link,
    // and so the model, is gone.
    std::shared_ptr<PeerGate> peerGate_;

    // Runs `change` under the lock, then tells the observers.
    template <typename Change> void update(Change&& change) {
        {
            std::lock_guard guard(mutex_);
            change();
            ++revision_;
        }
        publish();
    }
    void publish();
    Snapshot snapshotLocked() const;
    Internals internalsLocked() const;
    bool canConnectLocked() const;
    bool canBootstrapLocked() const;
    bool canLiveSyncLocked() const;
    void setStatus(std::string status);
    void setDetail(std::string detail);
    void setStatus(std::string status, std::string detail);

    // Runs a short task on the task thread, in order.
    void post(std::function<void()> task);
    // Runs work on a new thread of the model; its token is stopped when the
    // model is destroyed or through the source returned. Work that `counts`
    // keeps waitUntilIdle waiting until it ends.
    std::stop_source spawn(std::function<void(std::stop_token)> work, bool counts = true);
    void workStarted();
    void workEnded();

    // Start-up (app model state).
    void load();
    void refreshRumlogState();
    void startPeerTolvan();
    void peerStateChanged(bool connected, std::string text);

    // The action runner. `beginAction` marks the model busy with the title;
    // `runAction` runs the operation and turns its end into the texts.
    void perform(const std::string& title, const std::function<void()>& operation);
    void beginActionLocked(const std::string& title);
    void runAction(const std::function<void()>& operation);

    // Wavelog connection setup.
    WavelogClient makeWavelogClient() const;
    void connectOperation();
    void clearStationSelectionLocked();
    void recomputeReconciliationTimesLocked();
    void saveSettingsIgnoringErrors();

    // RUMlog logbook setup and validation.
    void rumlogTestOperation();
    void validateOpenLogbook(bool force);

    // Bootstrap and live sync.
    void bootstrapOperation(std::stop_token stop);
    LiveSyncCounts runContinuousSync(std::stop_token stop);

    // Scheduler and Sync Now.
    void scheduleAutomaticSync();
    void automaticLoop(std::stop_token stop);
    void automaticCycle(std::stop_token stop);
    void syncNowOperation(std::stop_token stop);

    // Edit reconciliation.
    friend struct ReconciliationTestAccess;
    FullReconciliationResult runFullReconciliation(std::stop_token stop);
    // `logbook`, when given, is a holding reader the run keeps for its
    // readbacks; it is used while it reads the logbook the settings name.
    ADIFRecord verifyRumlogReplacement(const QSOEditableSnapshot& expected,
                                       std::optional<std::int64_t> originalRowID, std::int64_t expectedCount,
                                       const std::string& bundleIdentifier, std::stop_token stop,
                                       const RumlogSQLiteReader* logbook = nullptr);

    // Helpers shared by the operations.
    TolvanSettings settingsCopy() const;
    std::shared_ptr<TolvanFileStore> fileStore() const;
    std::shared_ptr<SyncLedger> ledger() const;
    TimePoint now() const;
};

} // namespace tolvan
