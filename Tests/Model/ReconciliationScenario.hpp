#pragma once

// What the reconciliation tests share: contacts held on both sides as after
// a completed bootstrap, the model over the fake Wavelog server and the
// RUMlogNG stand-in joined by the peer link on loopback, edits made as a user
// makes them (a web edit in Wavelog, a change in the RUMlog logbook), a clock
// that lets the readback's pauses pass, and the five counters read back from
// the Sync Now detail line.

#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Model/ModelTestSupport.hpp"
#include "Model/ReconciliationIndex.hpp"
#include "Platform/AtomicFile.hpp"
#include "Rumlog/RumlogSQLiteReader.hpp"
#include "State/TolvanFileStore.hpp"

namespace tolvan {

// The private operations of the reconciliation, for the tests that call them.
struct ReconciliationTestAccess {
    static FullReconciliationResult run(TolvanAppModel& model, std::stop_token stop = {}) {
        return model.runFullReconciliation(stop);
    }
    static ADIFRecord verify(TolvanAppModel& model, const QSOEditableSnapshot& expected,
                             std::optional<std::int64_t> originalRowID, std::int64_t expectedCount,
                             const std::string& bundleIdentifier, std::stop_token stop = {}) {
        return model.verifyRumlogReplacement(expected, originalRowID, expectedCount, bundleIdentifier, stop);
    }
};

} // namespace tolvan

namespace recontest {

using namespace modeltest;
using tolvan::FullReconciliationResult;
using tolvan::ReconciliationLink;
using tolvan::ReconciliationState;

// One contact of both logbooks; the texts are stored alike on both sides.
struct ContactValues {
    std::string call;
    std::string datetime; // "YYYY-MM-DD HH:MM:SS"
    std::string band = "20m";
    std::string mode = "SSB";
    std::string kilohertz = "14250";
    std::string name;
    std::string note;
    std::string power;
    std::string grid;
};

// Lets the sleeps of the manual clock that are this long pass, each after a
// real pause, so that the stand-in has real time to write between attempts.
class SleepPump {
public:
    // `before` runs ahead of each sleep it lets pass, with that sleep's length.
    SleepPump(std::shared_ptr<tolvan::testsupport::ManualClock> clock,
              std::vector<std::chrono::milliseconds> lengths = {250ms, 750ms},
              std::chrono::milliseconds realPause = 60ms,
              std::function<void(std::chrono::milliseconds)> before = {})
        : thread_([clock, lengths, realPause, before](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  std::this_thread::sleep_for(realPause);
                  for (const auto length : lengths)
                      if (clock->sleepingFor(length) > 0) {
                          if (before)
                              before(length);
                          clock->advance(length);
                      }
              }
          }) {}

private:
    std::jthread thread_;
};

// Forwards to the shared transport; a hook sees every request first.
class WatchedTransport final : public tolvan::HttpTransport {
public:
    using Hook = std::function<void(const tolvan::HttpRequest&)>;
    void setHook(Hook hook) {
        std::lock_guard guard(mutex_);
        hook_ = std::move(hook);
    }
    tolvan::HttpResponse send(const tolvan::HttpRequest& request) const override {
        Hook hook;
        {
            std::lock_guard guard(mutex_);
            hook = hook_;
        }
        if (hook)
            hook(request);
        return tolvan::HttpTransport::shared()->send(request);
    }

private:
    mutable std::mutex mutex_;
    Hook hook_;
};

inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The counters a Sync Now detail line shows, with the held edit's sentence.
inline FullReconciliationResult countersOf(const std::string& detail) {
    static const std::regex counters("(\\d+) edits applied to RUMlog · (\\d+) edits applied to Wavelog · (\\d+) "
                                     "links baselined · (\\d+) conflicts · (\\d+) deletions held");
    std::smatch match;
    FullReconciliationResult result;
    if (!std::regex_search(detail, match, counters)) {
        ADD_FAILURE() << "no counters in \"" << detail << "\"";
        return result;
    }
    result.appliedToRumlog = std::stoll(match[1]);
    result.appliedToWavelog = std::stoll(match[2]);
    result.linksBaselined = std::stoll(match[3]);
    result.conflicts = std::stoll(match[4]);
    result.deletionsHeld = std::stoll(match[5]);
    const std::string held = " · edit held back by Wavelog: ";
    if (const auto at = detail.find(held); at != std::string::npos)
        result.heldEdit = detail.substr(at + held.size());
    return result;
}

// appliedToRumlog, appliedToWavelog, conflicts, deletionsHeld, linksBaselined.
inline FullReconciliationResult counts(std::int64_t rumlog, std::int64_t wavelog, std::int64_t conflicts,
                                       std::int64_t held, std::int64_t baselined, std::string heldEdit = {}) {
    return {rumlog, wavelog, conflicts, held, baselined, std::move(heldEdit)};
}

class Scenario {
public:
    Scenario() { harness.events = events; }

    // A contact on both sides; returns its number.
    int add(const ContactValues& values) {
        const std::int64_t row = harness.insertRow({{"datetime", values.datetime},
                                                    {"callsign", values.call},
                                                    {"band", values.band},
                                                    {"mode", values.mode},
                                                    {"qrg", values.kilohertz},
                                                    {"name", values.name},
                                                    {"note", values.note},
                                                    {"power", values.power},
                                                    {"locator", values.grid}});
        tolvan::testing::FakeWavelogServer::Contact contact;
        contact.stationID = harness.stationID;
        contact.columns = {{"call", values.call},
                           {"band", values.band},
                           {"mode", values.mode},
                           {"qso_date", values.datetime},
                           {"freq", values.kilohertz + "000"}};
        const std::pair<const char*, const std::string*> optional[] = {
            {"name", &values.name}, {"comment", &values.note}, {"tx_pwr", &values.power}, {"gridsquare", &values.grid}};
        for (const auto& [key, value] : optional)
            if (!value->empty())
                contact.columns[key] = *value;
        rows.push_back(row);
        ids.push_back(harness.server.addContact(contact));
        return static_cast<int>(ids.size()) - 1;
    }

    // A contact with the call and a time `minutes` after 2024-03-05 14:00.
    int add(const std::string& call, int minutes, std::string name = "Ann") {
        ContactValues values;
        values.call = call;
        char datetime[32];
        std::snprintf(datetime, sizeof datetime, "2024-03-05 %02d:%02d:00", 14 + minutes / 60, minutes % 60);
        values.datetime = datetime;
        values.name = std::move(name);
        values.power = "100";
        return add(values);
    }

    // The stand-in (peer side on), the documents of a completed bootstrap and
    // of a live sync that has seen every contact, and the model, connected.
    void start(std::vector<std::string> standInArguments = {}) {
        harness.startStandIn(std::move(standInArguments));
        harness.storeSettings(harness.configuredSettings());
        harness.storeToken();
        tolvan::TolvanFileStore store(harness.stateFolder);
        auto bootstrap = tolvan::BootstrapState::fresh(harness.stationID, harness.clock->now());
        bootstrap.completed = true;
        bootstrap.importedCount = bootstrap.totalCount = static_cast<std::int64_t>(ids.size());
        if (!ids.empty())
            bootstrap.lastFetchedID = ids.back();
        store.saveBootstrapState(bootstrap);
        // Every contact of either side is known, so live sync finds nothing new.
        auto sync = tolvan::ContinuousSyncState::fresh(harness.stationID);
        sync.lastRumlogScanAt = harness.clock->now();
        for (const auto& record : rumlogRecords()) {
            sync.lastRumlogRowID = std::max(sync.lastRumlogRowID.value_or(0),
                                            TolvanAppModel::recordRumlogRowID(record).value_or(0));
            if (auto hash = record.semanticIdentityHash())
                sync.knownFingerprints.insert(*hash);
        }
        for (const auto& contact : harness.server.contacts(harness.stationID)) {
            sync.lastWavelogID = std::max(sync.lastWavelogID.value_or(0), contact.id);
            tolvan::WavelogQSO qso;
            qso.call = *contact.column("call");
            qso.band = *contact.column("band");
            qso.mode = *contact.column("mode");
            qso.qsoDate = *contact.column("qso_date");
            if (auto snapshot = tolvan::QSOEditableSnapshot::fromWavelog(qso))
                sync.knownFingerprints.insert(snapshot->semanticIdentityHash());
        }
        store.saveContinuousSyncState(sync);

        auto services = harness.services();
        services.http = transport;
        harness.model = std::make_unique<TolvanAppModel>(services);
        ASSERT_TRUE(harness.model->waitUntilLoaded(60s));
        ASSERT_TRUE(harness.model->waitUntilIdle(60s));
        ASSERT_TRUE(waitFor([&] { return harness.snapshot().rumlogPeerConnected; }))
            << harness.snapshot().rumlogPeerStatus;
        pump.emplace(harness.clock);
    }

    // Presses Sync Now and waits for its end.
    TolvanAppModel::Snapshot syncNow() {
        harness.model->syncNow();
        harness.finish();
        return harness.snapshot();
    }

    // Sync Now, expected to end well; its five counters.
    FullReconciliationResult reconcile() {
        const auto snapshot = syncNow();
        EXPECT_EQ(snapshot.status, "Sync complete") << snapshot.detail;
        return countersOf(snapshot.detail);
    }

    // The first run, which baselines every contact.
    void baseline() {
        const FullReconciliationResult result = reconcile();
        ASSERT_EQ(result, counts(0, 0, 0, 0, static_cast<std::int64_t>(ids.size())));
        harness.server.clearRequests();
    }

    // A change made in RUMlog, in place, as RUMlog itself edits a row.
    void editRumlog(int contact, const std::string& column, const std::string& value) {
        harness.logbookFile->execute("UPDATE logbook SET " + column + " = " + quoted(value) +
                                     " WHERE id = " + std::to_string(rows.at(contact)));
    }
    void deleteRumlog(int contact) {
        harness.logbookFile->execute("DELETE FROM logbook WHERE id = " + std::to_string(rows.at(contact)));
    }
    // A change made in Wavelog's web page.
    void editWavelog(int contact, const std::string& key, std::optional<std::string> value) {
        harness.server.setColumn(ids.at(contact), key, std::move(value));
    }

    std::vector<tolvan::ADIFRecord> rumlogRecords() const {
        return tolvan::RumlogSQLiteReader(harness.logbook).records();
    }
    // The RUMlog records with this call.
    std::vector<tolvan::ADIFRecord> rumlogRecords(const std::string& call) const {
        std::vector<tolvan::ADIFRecord> found;
        for (auto& record : rumlogRecords())
            if (record.value("CALL") == call)
                found.push_back(std::move(record));
        return found;
    }
    std::string rumlogField(const std::string& call, const std::string& field) const {
        const auto records = rumlogRecords(call);
        EXPECT_EQ(records.size(), 1u) << call;
        return records.empty() ? "<none>" : std::string(records.front().value(field).value_or("<absent>"));
    }
    std::string wavelogColumn(int contact, const std::string& key) const {
        const auto stored = harness.server.contact(ids.at(contact));
        const std::string* value = stored ? stored->column(key) : nullptr;
        return value ? *value : "<null>";
    }
    std::size_t wavelogRequests(const std::string& method) const {
        std::size_t n = 0;
        for (const auto& request : harness.server.requests())
            n += request.method == method;
        return n;
    }

    ReconciliationState storedState() const {
        return tolvan::TolvanFileStore(harness.stateFolder).loadReconciliationState(harness.stationID);
    }
    // The document's bytes as saved.
    std::string storedDocument() const {
        return tolvan::files::readAll(harness.stateFolder /
                                      ("reconciliation-station-" + std::to_string(harness.stationID) + ".json"));
    }
    ReconciliationLink storedLink(int contact) const {
        const auto state = storedState();
        const auto found = state.links.find(ids.at(contact));
        EXPECT_NE(found, state.links.end()) << "no link for contact " << contact;
        return found == state.links.end() ? ReconciliationLink() : found->second;
    }

    // Both baselines hold the value and agree with the contact as it now
    // stands on each side.
    void expectBaselined(int contact, const std::string& call) const {
        const ReconciliationLink link = storedLink(contact);
        const auto records = rumlogRecords(call);
        ASSERT_EQ(records.size(), 1u) << call;
        const auto local = tolvan::QSOEditableSnapshot::fromADIF(records.front());
        ASSERT_TRUE(local);
        EXPECT_EQ(link.rumlogSnapshot, *local) << call;
        EXPECT_EQ(link.rumlogRowID, TolvanAppModel::recordRumlogRowID(records.front())) << call;
        EXPECT_EQ(link.rumlogContentHash, local->contentHash()) << call;
        EXPECT_EQ(link.semanticIdentityHash, local->semanticIdentityHash()) << call;
        tolvan::WavelogClient client = tolvan::TolvanAppModelTestAccess::makeWavelogClient(*harness.model);
        const auto remote = tolvan::QSOEditableSnapshot::fromWavelog(client.getQSO(ids.at(contact)));
        ASSERT_TRUE(remote);
        EXPECT_EQ(link.wavelogSnapshot, *remote) << call;
        EXPECT_EQ(link.wavelogContentHash, remote->contentHash()) << call;
    }

    ModelHarness harness;
    std::shared_ptr<RecordingEventChannel> events = std::make_shared<RecordingEventChannel>();
    std::shared_ptr<WatchedTransport> transport = std::make_shared<WatchedTransport>();
    std::vector<std::int64_t> rows; // RUMlog row ids as first stored
    std::vector<std::int64_t> ids;  // Wavelog ids
    std::optional<SleepPump> pump;
};

} // namespace recontest
