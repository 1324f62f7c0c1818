/*
 * Mirrors TolvanAppModel snapshots as Qt properties for the window and forwards each control to
 * the model. The constructor registers an observer that holds a shared Gate, so a snapshot
 * arriving after destruction finds a null bridge and is dropped. Snapshots on the bridge's thread
 * are applied at once and others are queued. apply drops older revisions and converts through
 * view::viewState, and show emits a signal only for fields that differ. The getters convert the
 * stored ViewState into Qt types.
 */
#include "UI/TolvanBridge.hpp"

#include <algorithm>
#include <mutex>

#include <QMetaObject>
#include <QThread>
#include <QVariantMap>

#include "Platform/AppIdentifiers.hpp"
#include "Wavelog/WavelogConfiguration.hpp"

namespace tolvan {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Each row becomes a map keyed "label" and "value", with the value as qint64, and the rows keep
// their order.
QVariantList rowsList(const std::vector<view::PickerRow>& rows) {
    QVariantList list;
    for (const auto& row : rows)
        list.append(QVariantMap{{"label", qt(row.label)}, {"value", QVariant::fromValue<qint64>(row.value)}});
    return list;
}

} // namespace

// The mutex guards bridge: the destructor nulls it under the lock, and the observer reads it under
// the same lock.
struct TolvanBridge::Gate {
    std::mutex mutex;
    TolvanBridge* bridge = nullptr;
};

TolvanBridge::TolvanBridge(TolvanAppModel* model, QObject* parent)
    : QObject(parent), model_(model), gate_(std::make_shared<Gate>()),
      state_(view::viewState(TolvanAppModel::Snapshot{})) {
    gate_->bridge = this;
    if (!model_)
        return;
    // Observe first, then read: a change in between arrives with a newer
    // revision and is not lost.
    observer_ = model_->addObserver([gate = gate_](const TolvanAppModel::Snapshot& snapshot) {
        std::unique_lock lock(gate->mutex);
        TolvanBridge* bridge = gate->bridge;
        if (!bridge)
            return;
        if (QThread::currentThread() == bridge->thread()) {
            // The bridge lives and dies on this thread: it cannot go away
            // while we are here, and a control applied from it may call back
            // into the model, which calls this observer again.
            lock.unlock();
            bridge->apply(snapshot);
            return;
        }
        // Queued while the lock is held, so the bridge is alive when queued. The snapshot is
        // copied into the lambda, and with the bridge as context Qt drops the call if the bridge
        // is deleted first.
        QMetaObject::invokeMethod(bridge, [bridge, snapshot] { bridge->apply(snapshot); }, Qt::QueuedConnection);
    });
    // Read only after the observer is registered, so any later change reaches the bridge either
    // here or through the observer.
    apply(model_->snapshot());
}

TolvanBridge::~TolvanBridge() {
    {
        std::lock_guard guard(gate_->mutex);
        // Nulled before unregistering, so an observer running on another thread either finishes
        // queuing first or sees null and returns.
        gate_->bridge = nullptr;
    }
    if (model_)
        model_->removeObserver(observer_);
}

void TolvanBridge::apply(const TolvanAppModel::Snapshot& snapshot) {
    // Only strictly older revisions are dropped, and the first snapshot is always taken. If
    // revision 7 is shown, 6 is dropped and 7 is applied again without emitting any signals.
    if (revision_ && snapshot.revision < *revision_)
        return;
    revision_ = snapshot.revision;
    show(view::viewState(snapshot));
}

void TolvanBridge::show(const view::ViewState& state) {
    // The previous state is kept so that each field can be compared against it.
    const view::ViewState old = std::exchange(state_, state);
#define TOLVAN_NOTIFY(field, signal)                                                                                 \
    if (old.field != state_.field)                                                                                   \
        Q_EMIT signal();
    TOLVAN_NOTIFY(status, statusChanged)
    TOLVAN_NOTIFY(detail, detailChanged)
    TOLVAN_NOTIFY(tone, statusColorChanged)
    TOLVAN_NOTIFY(wavelogBaseURL, wavelogBaseURLChanged)
    TOLVAN_NOTIFY(token, tokenChanged)
    TOLVAN_NOTIFY(connectionEnabled, connectionEnabledChanged)
    TOLVAN_NOTIFY(canConnect, canConnectChanged)
    TOLVAN_NOTIFY(showStationPicker, showStationPickerChanged)
    TOLVAN_NOTIFY(stationText, stationTextChanged)
    TOLVAN_NOTIFY(stationRows, stationRowsChanged)
    TOLVAN_NOTIFY(stationIndex, stationIndexChanged)
    TOLVAN_NOTIFY(rumlogBundleIdentifier, rumlogBundleIdentifierChanged)
    TOLVAN_NOTIFY(rumlogLogbookPath, rumlogLogbookPathChanged)
    TOLVAN_NOTIFY(rumlogPortText, rumlogPortTextChanged)
    TOLVAN_NOTIFY(installed, installedChanged)
    TOLVAN_NOTIFY(instances, instancesChanged)
    TOLVAN_NOTIFY(peer, peerChanged)
    TOLVAN_NOTIFY(rumlogCaption, rumlogCaptionChanged)
    TOLVAN_NOTIFY(testRumlogEnabled, testRumlogEnabledChanged)
    if (old.bootstrapValue != state_.bootstrapValue || old.bootstrapMaximum != state_.bootstrapMaximum)
        Q_EMIT bootstrapProgressChanged();
    // The progress property is a ratio, so a change in either the count or the maximum must signal
    // it.
    TOLVAN_NOTIFY(bootstrapCounts, bootstrapCountsChanged)
    TOLVAN_NOTIFY(bootstrapControl, bootstrapControlChanged)
    TOLVAN_NOTIFY(bootstrapButtonTitle, bootstrapButtonTitleChanged)
    TOLVAN_NOTIFY(bootstrapButtonEnabled, bootstrapButtonEnabledChanged)
    TOLVAN_NOTIFY(syncNowEnabled, syncNowEnabledChanged)
    TOLVAN_NOTIFY(automaticSync, automaticSyncChanged)
    TOLVAN_NOTIFY(automaticEnabled, automaticEnabledChanged)
    TOLVAN_NOTIFY(pollIntervalIndex, pollIntervalIndexChanged)
    TOLVAN_NOTIFY(lastSyncText, lastSyncTextChanged)
#undef TOLVAN_NOTIFY
}

QColor TolvanBridge::toneColor(view::StatusTone tone) {
    // The system green, orange and red with their hues kept, darkened until
    // they stand out 4.5:1 from the window's and the cards' light grey.
    switch (tone) {
    case view::StatusTone::green:
        return QColor(0x18, 0x79, 0x26);
    case view::StatusTone::orange:
        return QColor(0x99, 0x59, 0x00);
    case view::StatusTone::red:
        return QColor(0xd4, 0x0b, 0x00);
    }
    // Reached only for a value outside the three tones; it gives an invalid QColor.
    return {};
}

QString TolvanBridge::status() const { return qt(state_.status); }
QString TolvanBridge::detail() const { return qt(state_.detail); }
double TolvanBridge::bootstrapProgress() const {
    // viewState keeps the maximum at 1 or more, so the division is defined; 150 of 100 clamps to
    // 1.0.
    return std::clamp(state_.bootstrapValue / state_.bootstrapMaximum, 0.0, 1.0);
}

QColor TolvanBridge::statusColor() const { return toneColor(state_.tone); }
QString TolvanBridge::wavelogBaseURL() const { return qt(state_.wavelogBaseURL); }
QString TolvanBridge::token() const { return qt(state_.token); }
QString TolvanBridge::stationText() const { return qt(state_.stationText); }
QVariantList TolvanBridge::stationRows() const { return rowsList(state_.stationRows); }
QString TolvanBridge::rumlogBundleIdentifier() const { return qt(state_.rumlogBundleIdentifier); }
QString TolvanBridge::rumlogLogbookPath() const { return qt(state_.rumlogLogbookPath); }
QString TolvanBridge::rumlogPortText() const { return qt(state_.rumlogPortText); }
QString TolvanBridge::installedText() const { return qt(state_.installed.text); }
QString TolvanBridge::installedSymbol() const { return qt(state_.installed.symbol); }
QString TolvanBridge::instancesText() const { return qt(state_.instances.text); }
QString TolvanBridge::instancesSymbol() const { return qt(state_.instances.symbol); }
QString TolvanBridge::peerText() const { return qt(state_.peer.text); }
QString TolvanBridge::peerSymbol() const { return qt(state_.peer.symbol); }
QString TolvanBridge::rumlogCaption() const { return qt(state_.rumlogCaption); }
QString TolvanBridge::bootstrapCounts() const { return qt(state_.bootstrapCounts); }
QString TolvanBridge::bootstrapButtonTitle() const { return qt(state_.bootstrapButtonTitle); }
QString TolvanBridge::lastSyncText() const { return qt(state_.lastSyncText); }
QVariantList TolvanBridge::pollIntervalRows() const { return rowsList(view::pollIntervalRows()); }
QColor TolvanBridge::completeColor() const { return toneColor(view::StatusTone::green); }

// These strings are the values QML compares against; an unknown value gives an empty string.
QString TolvanBridge::bootstrapControl() const {
    switch (state_.bootstrapControl) {
    case view::BootstrapControl::complete:
        return QStringLiteral("complete");
    case view::BootstrapControl::pause:
        return QStringLiteral("pause");
    case view::BootstrapControl::start:
        return QStringLiteral("start");
    }
    return {};
}

QString TolvanBridge::tokenPlaceholder() const {
    return qt(std::string(WavelogConfiguration::tokenPrefix) + "…");
}

QString TolvanBridge::bundleIdentifierPlaceholder() const { return qt(std::string(identifiers::rumlogBundle)); }

void TolvanBridge::setWavelogBaseURL(const QString& text) {
    // Without a model, this and every other control does nothing.
    if (model_)
        model_->setWavelogBaseURL(text.toStdString());
}

void TolvanBridge::setToken(const QString& token) {
    if (model_)
        model_->setToken(token.toStdString());
}

void TolvanBridge::chooseStation(qint64 id) {
    if (model_)
        model_->chooseStation(id);
}

void TolvanBridge::saveAndConnect() {
    if (model_)
        model_->saveAndConnect();
}

void TolvanBridge::setRumlogBundleIdentifier(const QString& identifier) {
    if (model_)
        model_->setRumlogBundleIdentifier(identifier.toStdString());
}

void TolvanBridge::setRumlogLogbookPath(const QString& text) {
    // Empty text becomes an absent path.
    if (model_)
        model_->setRumlogLogbookPath(view::logbookPathFromField(text.toStdString()));
}

void TolvanBridge::chooseRumlogLogbook() {
    if (model_)
        model_->chooseRumlogLogbook();
}

void TolvanBridge::setRumlogUDPPort(const QString& text) {
    const auto port = view::parsePort(text.toStdString());
    // Text that does not parse leaves the port unchanged.
    if (model_ && port)
        model_->setRumlogUDPPort(*port);
}

void TolvanBridge::testRumlog() {
    if (model_)
        model_->testRumlog();
}

void TolvanBridge::startBootstrap() {
    if (model_)
        model_->startBootstrap();
}

void TolvanBridge::pauseBootstrap() {
    if (model_)
        model_->pauseBootstrap();
}

void TolvanBridge::syncNow() {
    if (model_)
        model_->syncNow();
}

void TolvanBridge::setAutomaticSync(bool enabled) {
    if (model_)
        model_->setAutomaticSync(enabled);
}

void TolvanBridge::setPollInterval(qint64 seconds) {
    if (model_)
        model_->setPollInterval(seconds);
}

bool TolvanBridge::portTextMatches(const QString& text) const {
    // Text that does not parse never matches, since an empty optional never equals a port.
    return view::parsePort(text.toStdString()) == state_.rumlogUDPPort;
}

} // namespace tolvan
