#pragma once

// The window's view of the app model: mirrors the model's snapshots on the
// GUI thread as properties the QML binds to, and forwards every control to
// the model operation behind it.
//
// Snapshots made on the GUI thread (by a control's own call into the model)
// are shown at once, so a field being typed into never sees its own text
// come back late; those from the model's threads are queued to the GUI
// thread. A snapshot older than the one shown is dropped.

#include <cstdint>
#include <memory>
#include <optional>

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantList>

#include "UI/TolvanView.hpp"

namespace tolvan {

class TolvanBridge : public QObject {
    Q_OBJECT

    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString detail READ detail NOTIFY detailChanged)
    Q_PROPERTY(QColor statusColor READ statusColor NOTIFY statusColorChanged)

    Q_PROPERTY(QString wavelogBaseURL READ wavelogBaseURL NOTIFY wavelogBaseURLChanged)
    Q_PROPERTY(QString token READ token NOTIFY tokenChanged)
    Q_PROPERTY(bool connectionEnabled READ connectionEnabled NOTIFY connectionEnabledChanged)
    Q_PROPERTY(bool canConnect READ canConnect NOTIFY canConnectChanged)
    Q_PROPERTY(bool showStationPicker READ showStationPicker NOTIFY showStationPickerChanged)
    Q_PROPERTY(QString stationText READ stationText NOTIFY stationTextChanged)
    Q_PROPERTY(QVariantList stationRows READ stationRows NOTIFY stationRowsChanged)
    Q_PROPERTY(int stationIndex READ stationIndex NOTIFY stationIndexChanged)

    Q_PROPERTY(QString rumlogBundleIdentifier READ rumlogBundleIdentifier NOTIFY rumlogBundleIdentifierChanged)
    Q_PROPERTY(QString rumlogLogbookPath READ rumlogLogbookPath NOTIFY rumlogLogbookPathChanged)
    Q_PROPERTY(QString rumlogPortText READ rumlogPortText NOTIFY rumlogPortTextChanged)
    Q_PROPERTY(QString installedText READ installedText NOTIFY installedChanged)
    Q_PROPERTY(QString installedSymbol READ installedSymbol NOTIFY installedChanged)
    Q_PROPERTY(QString instancesText READ instancesText NOTIFY instancesChanged)
    Q_PROPERTY(QString instancesSymbol READ instancesSymbol NOTIFY instancesChanged)
    Q_PROPERTY(QString peerText READ peerText NOTIFY peerChanged)
    Q_PROPERTY(QString peerSymbol READ peerSymbol NOTIFY peerChanged)
    Q_PROPERTY(QString rumlogCaption READ rumlogCaption NOTIFY rumlogCaptionChanged)
    Q_PROPERTY(bool testRumlogEnabled READ testRumlogEnabled NOTIFY testRumlogEnabledChanged)

    // The bar's filled part, from 0 to 1: one value, so that the bar never
    // clamps a new count against an old total.
    Q_PROPERTY(double bootstrapProgress READ bootstrapProgress NOTIFY bootstrapProgressChanged)
    Q_PROPERTY(QString bootstrapCounts READ bootstrapCounts NOTIFY bootstrapCountsChanged)
    // "complete", "pause" or "start".
    Q_PROPERTY(QString bootstrapControl READ bootstrapControl NOTIFY bootstrapControlChanged)
    Q_PROPERTY(QString bootstrapButtonTitle READ bootstrapButtonTitle NOTIFY bootstrapButtonTitleChanged)
    Q_PROPERTY(bool bootstrapButtonEnabled READ bootstrapButtonEnabled NOTIFY bootstrapButtonEnabledChanged)

    Q_PROPERTY(bool syncNowEnabled READ syncNowEnabled NOTIFY syncNowEnabledChanged)
    Q_PROPERTY(bool automaticSync READ automaticSync NOTIFY automaticSyncChanged)
    Q_PROPERTY(bool automaticEnabled READ automaticEnabled NOTIFY automaticEnabledChanged)
    Q_PROPERTY(int pollIntervalIndex READ pollIntervalIndex NOTIFY pollIntervalIndexChanged)
    Q_PROPERTY(QString lastSyncText READ lastSyncText NOTIFY lastSyncTextChanged)

    Q_PROPERTY(QVariantList pollIntervalRows READ pollIntervalRows CONSTANT)
    Q_PROPERTY(QString tokenPlaceholder READ tokenPlaceholder CONSTANT)
    Q_PROPERTY(QString bundleIdentifierPlaceholder READ bundleIdentifierPlaceholder CONSTANT)
    Q_PROPERTY(QColor completeColor READ completeColor CONSTANT)

public:
    // Without a model the bridge shows only the snapshots given to apply()
    // and its controls do nothing.
    explicit TolvanBridge(TolvanAppModel* model, QObject* parent = nullptr);
    ~TolvanBridge() override;
    TolvanBridge(const TolvanBridge&) = delete;
    TolvanBridge& operator=(const TolvanBridge&) = delete;

    // Shows the snapshot unless an older one than that shown; GUI thread.
    void apply(const TolvanAppModel::Snapshot& snapshot);
    const view::ViewState& state() const { return state_; }

    static QColor toneColor(view::StatusTone tone);

    QString status() const;
    QString detail() const;
    QColor statusColor() const;
    QString wavelogBaseURL() const;
    QString token() const;
    bool connectionEnabled() const { return state_.connectionEnabled; }
    bool canConnect() const { return state_.canConnect; }
    bool showStationPicker() const { return state_.showStationPicker; }
    QString stationText() const;
    QVariantList stationRows() const;
    int stationIndex() const { return state_.stationIndex; }
    QString rumlogBundleIdentifier() const;
    QString rumlogLogbookPath() const;
    QString rumlogPortText() const;
    QString installedText() const;
    QString installedSymbol() const;
    QString instancesText() const;
    QString instancesSymbol() const;
    QString peerText() const;
    QString peerSymbol() const;
    QString rumlogCaption() const;
    bool testRumlogEnabled() const { return state_.testRumlogEnabled; }
    double bootstrapProgress() const;
    QString bootstrapCounts() const;
    QString bootstrapControl() const;
    QString bootstrapButtonTitle() const;
    bool bootstrapButtonEnabled() const { return state_.bootstrapButtonEnabled; }
    bool syncNowEnabled() const { return state_.syncNowEnabled; }
    bool automaticSync() const { return state_.automaticSync; }
    bool automaticEnabled() const { return state_.automaticEnabled; }
    int pollIntervalIndex() const { return state_.pollIntervalIndex; }
    QString lastSyncText() const;
    QVariantList pollIntervalRows() const;
    QString tokenPlaceholder() const;
    QString bundleIdentifierPlaceholder() const;
    QColor completeColor() const;

    // The controls, each forwarded to the model operation of the same name.
    Q_INVOKABLE void setWavelogBaseURL(const QString& text);
    Q_INVOKABLE void setToken(const QString& token);
    Q_INVOKABLE void chooseStation(qint64 id);
    Q_INVOKABLE void saveAndConnect();
    Q_INVOKABLE void setRumlogBundleIdentifier(const QString& identifier);
    // An empty field makes the path absent; any other text is kept as typed.
    Q_INVOKABLE void setRumlogLogbookPath(const QString& text);
    Q_INVOKABLE void chooseRumlogLogbook();
    // Changes the port only when the text reads as a port number.
    Q_INVOKABLE void setRumlogUDPPort(const QString& text);
    Q_INVOKABLE void testRumlog();
    Q_INVOKABLE void startBootstrap();
    Q_INVOKABLE void pauseBootstrap();
    Q_INVOKABLE void syncNow();
    Q_INVOKABLE void setAutomaticSync(bool enabled);
    Q_INVOKABLE void setPollInterval(qint64 seconds);

    // Whether the port field's text already reads as the port shown, so that
    // the field keeps the text as typed rather than its formatted form.
    Q_INVOKABLE bool portTextMatches(const QString& text) const;

Q_SIGNALS:
    void statusChanged();
    void detailChanged();
    void statusColorChanged();
    void wavelogBaseURLChanged();
    void tokenChanged();
    void connectionEnabledChanged();
    void canConnectChanged();
    void showStationPickerChanged();
    void stationTextChanged();
    void stationRowsChanged();
    void stationIndexChanged();
    void rumlogBundleIdentifierChanged();
    void rumlogLogbookPathChanged();
    void rumlogPortTextChanged();
    void installedChanged();
    void instancesChanged();
    void peerChanged();
    void rumlogCaptionChanged();
    void testRumlogEnabledChanged();
    void bootstrapProgressChanged();
    void bootstrapCountsChanged();
    void bootstrapControlChanged();
    void bootstrapButtonTitleChanged();
    void bootstrapButtonEnabledChanged();
    void syncNowEnabledChanged();
    void automaticSyncChanged();
    void automaticEnabledChanged();
    void pollIntervalIndexChanged();
    void lastSyncTextChanged();

private:
    // What the model's observer holds: it may be called on a model thread
    // while the bridge is being destroyed.
    struct Gate;

    void show(const view::ViewState& state);

    TolvanAppModel* model_;
    std::shared_ptr<Gate> gate_;
    std::uint64_t observer_ = 0;
    std::optional<std::uint64_t> revision_;
    view::ViewState state_;
};

} // namespace tolvan
