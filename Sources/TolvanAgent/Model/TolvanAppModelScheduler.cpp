// The automatic-sync loop, its cycle, Sync Now and the automatic-sync settings.

#include "Model/TolvanAppModel.hpp"

#include <algorithm>

namespace tolvan {
namespace {

// Converts fractional seconds to the clock's own duration type through duration_cast, which
// truncates toward zero, so a value such as 1.5 keeps its half second whenever the tick is finer
// than a second.
TimePoint::duration seconds(double value) {
    return std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(value));
}

// Added to the detail by both the automatic cycle and Sync Now whenever the peer is found
// disconnected at report time.
const char* const deferralSuffix = " · edit reconciliation deferred until RUMlog peer reconnects";

// The contacts Wavelog refused in the cycle, naming the first; empty when none.
std::string refusalSentence(const TolvanAppModel::LiveSyncCounts& counts) {
    // A count of zero or below adds nothing to the detail; a count of 2 gives " · Wavelog refused
    // 2 contacts; first: " followed by the first refusal.
    if (counts.refused < 1)
        return {};
    return " · Wavelog refused " + std::to_string(counts.refused) +
           (counts.refused == 1 ? " contact" : " contacts") + "; first: " + counts.firstRefusal;
}

// The first contact whose edit Wavelog refused or did not confirm, and the
// first held for another reason; empty when none.
std::string heldEditSentence(const FullReconciliationResult& result) {
    // Each half appears only when its string is non-empty, so the result may hold neither, either
    // or both.
    return (result.heldEdit.empty() ? std::string() : " · edit held back by Wavelog: " + result.heldEdit) +
           (result.heldContact.empty() ? std::string() : " · contact held: " + result.heldContact);
}

} // namespace

// Swaps the current loop's stop source out under the mutex and installs a new one only when
// automatic sync is on, the model is not shutting down and its state folder is usable. The old
// loop is stopped after the lock is released. The spawned task ignores its own token and watches
// only the token taken from automaticTask_, so a later call here is what ends it.
void TolvanAppModel::scheduleAutomaticSync() {
    std::optional<std::stop_source> old;
    std::optional<std::stop_source> loop;
    {
        std::lock_guard guard(mutex_);
        old = std::move(automaticTask_);
        automaticTask_.reset();
        if (settings_.automaticSync && !shuttingDown_ && !stateFolderInUse_) {
            loop.emplace();
            automaticTask_ = *loop;
        }
    }
    // The old loop's sleep throws CancellationError on this request, and the loop returns.
    if (old)
        old->request_stop();
    if (loop)
        spawn([this, stop = loop->get_token()](std::stop_token) { automaticLoop(stop); }, false);
}

// Waits the initial delay, then on each tick runs one cycle if every precondition holds, and
// sleeps the poll interval. A cancelled sleep ends the loop at either wait.
void TolvanAppModel::automaticLoop(std::stop_token stop) {
    if (stop.stop_requested())
        return;
    try {
        services_.clock->sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::duration<double>(automaticInitialDelaySeconds)),
                               stop);
    } catch (const CancellationError&) {
        return;
    }
    while (true) {
        bool run = false;
        {
            std::lock_guard guard(mutex_);
            bool configured = true;
            try {
                // Called only for its throw: a WavelogClientError means the connection is not
                // configured.
                settings_.wavelogConfiguration(token_, false);
            } catch (const WavelogClientError&) {
                configured = false; // the loop reports nothing; the tick is skipped
            }
            // A tick runs only with a station chosen (id 1 or more), bootstrap finished, a
            // non-empty logbook path, no station loads pending and no other action under way.
            run = !stop.stop_requested() && !isBusy_ && configured && settings_.stationID >= 1 &&
                  bootstrap_.completed && settings_.rumlogLogbookPath && !settings_.rumlogLogbookPath->empty() &&
                  stationLoadsPending_ == 0;
            // Checked and marked busy in one step, so no button can slip in.
            if (run) {
                beginActionLocked("Automatic sync…");
                // activeWork_ is raised here under the lock and lowered by workEnded once the
                // cycle returns.
                ++activeWork_;
            }
        }
        if (run) {
            // Published after the lock is released.
            publish();
            runAction([&] { automaticCycle(stop); });
            workEnded();
        }
        // Checked after a cycle, so a stop that arrives during the cycle returns without sleeping.
        if (stop.stop_requested())
            return;
        // Clamped again: a setting never makes the sleep overflow.
        const std::int64_t interval = TolvanSettings::clampedPollInterval(settingsCopy().pollIntervalSeconds);
        try {
            services_.clock->sleep(std::chrono::seconds(interval), stop);
        } catch (const CancellationError&) {
            return;
        }
    }
}

// Runs the continuous sync every time, and full reconciliation only when the peer is connected,
// the interval has passed since the later of the last attempt and the last success, and
// reconciliationNotBefore_ is reached. For example, with an attempt at t=100 s and a success at
// t=160 s, the interval counts from 160 s.
void TolvanAppModel::automaticCycle(std::stop_token stop) {
    const LiveSyncCounts counts = runContinuousSync(stop);
    const TimePoint current = now();
    bool reconcile = false;
    {
        std::lock_guard guard(mutex_);
        std::optional<TimePoint> latest = lastReconciliationAttemptAt_;
        if (lastReconciliationAt_ && (!latest || *lastReconciliationAt_ > *latest))
            latest = lastReconciliationAt_;
        const bool due = !latest || current - *latest >= seconds(reconciliationIntervalSeconds);
        reconcile = rumlogPeerConnected_ && due && current >= reconciliationNotBefore_;
        // Stamped before reconciliation runs, so a reconciliation that throws still waits a full
        // interval before it is tried again.
        if (reconcile)
            lastReconciliationAttemptAt_ = current;
    }
    FullReconciliationResult result;
    if (reconcile)
        result = runFullReconciliation(stop);
    const std::int64_t edits = result.appliedToRumlog + result.appliedToWavelog;
    update([&] {
        // Read again at report time, because the peer may have connected or dropped during the
        // cycle.
        const bool connected = rumlogPeerConnected_;
        status_ = connected ? "Automatic sync complete" : "Contacts synced; edit peer waiting";
        detail_ = std::to_string(counts.fromWavelog) + " new rows checked · " + std::to_string(counts.toWavelog) +
                  " new uploaded · " + std::to_string(edits) + " edits synchronized";
        detail_ += refusalSentence(counts);
        detail_ += heldEditSentence(result);
        if (!connected)
            detail_ += deferralSuffix;
    });
}

void TolvanAppModel::syncNow() {
    // Runs on a spawned task under perform, which shows the label while the work runs.
    spawn([this](std::stop_token stop) {
        perform("Synchronizing contacts and edits…", [&] { syncNowOperation(stop); });
    });
}

// Unlike the automatic cycle, reconciles whenever the peer is connected. It ignores the interval
// and reconciliationNotBefore_, and it does not stamp an attempt.
void TolvanAppModel::syncNowOperation(std::stop_token stop) {
    const LiveSyncCounts counts = runContinuousSync(stop);
    bool connected = false;
    {
        std::lock_guard guard(mutex_);
        connected = rumlogPeerConnected_;
    }
    FullReconciliationResult result;
    if (connected)
        result = runFullReconciliation(stop);
    update([&] {
        const bool stillConnected = rumlogPeerConnected_;
        status_ = stillConnected ? "Sync complete" : "Contacts synced; edit peer waiting";
        detail_ = std::to_string(counts.fromWavelog) + " new Wavelog rows checked · " +
                  std::to_string(counts.toWavelog) + " new contacts uploaded · " +
                  std::to_string(result.appliedToRumlog) + " edits applied to RUMlog · " +
                  std::to_string(result.appliedToWavelog) + " edits applied to Wavelog · " +
                  std::to_string(result.linksBaselined) + " links baselined · " + std::to_string(result.conflicts) +
                  " conflicts · " + std::to_string(result.deletionsHeld) + " deletions held";
        detail_ += refusalSentence(counts);
        detail_ += heldEditSentence(result);
        if (!stillConnected)
            detail_ += deferralSuffix;
    });
}

// The in-memory setting changes at once through update. Saving and rescheduling happen later on
// the posted task, and a failed save still reschedules.
void TolvanAppModel::setAutomaticSync(bool enabled) {
    update([&] { settings_.automaticSync = enabled; });
    post([this] {
        saveSettingsIgnoringErrors();
        scheduleAutomaticSync();
    });
}

void TolvanAppModel::setPollInterval(std::int64_t seconds) {
    // Clamped before it is stored, so the saved interval is always within range.
    update([&] { settings_.pollIntervalSeconds = TolvanSettings::clampedPollInterval(seconds); });
    post([this] {
        saveSettingsIgnoringErrors();
        scheduleAutomaticSync();
    });
}

} // namespace tolvan
