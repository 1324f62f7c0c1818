#pragma once

// What the bootstrap, live-sync and crash tests share: the model harness with
// a stand-in that has no peer side (so the edit peer stays away and Sync Now
// ends with "Contacts synced; edit peer waiting"), a watch on the ADIF that
// RUMlogNG is asked to import, and counts of every contact on each side.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Contact/ADIF.hpp"
#include "Model/LogbookTime.hpp"
#include "Model/ModelTestSupport.hpp"
#include "Platform/Text.hpp"
#include "Rumlog/RumlogSQLiteReader.hpp"
#include "State/SyncLedger.hpp"

namespace synctest {

using namespace modeltest;

// Forwards to RUMlogNG and keeps every ADIF text it was asked to import. A
// hook may run on the action's thread just before each import (counted from
// 1); a hook that throws fails the import as RUMlogNG would.
class ImportWatch final : public tolvan::RumlogEventChannel {
public:
    using Hook = std::function<void(int importNumber)>;

    void setBeforeImport(Hook hook) {
        std::lock_guard guard(mutex_);
        before_ = std::move(hook);
    }
    void importADIF(const std::string& identifier, const std::string& adif, Seconds timeout) const override {
        Hook hook;
        int number = 0;
        {
            std::lock_guard guard(mutex_);
            imports_.push_back(adif);
            number = static_cast<int>(imports_.size());
            hook = before_;
        }
        if (hook)
            hook(number);
        tolvan::RumlogEventChannel::importADIF(identifier, adif, timeout);
    }
    std::vector<std::string> imports() const {
        std::lock_guard guard(mutex_);
        return imports_;
    }
    // The calls of every record handed over, in order.
    std::vector<std::string> importedCalls() const {
        std::vector<std::string> calls;
        for (const auto& text : imports()) {
            for (const auto& record : tolvan::ADIFParser().records(text))
                calls.emplace_back(record.value("CALL").value_or(""));
        }
        return calls;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> imports_;
    Hook before_;
};

// "2024-03-01 00:00:00" plus `minutes`.
inline std::string minuteTime(int minutes) {
    const auto start = *tolvan::logbooktime::parse("2024-03-01 00:00:00");
    return tolvan::logbooktime::format(start + std::chrono::minutes(minutes));
}

// A contact as both logbooks' duplicate rules see it.
inline std::string contactKey(std::string_view call, std::string_view datetime, std::string_view band,
                              std::string_view mode) {
    return tolvan::text::uppercased(call) + " " + std::string(datetime.substr(0, 16)) + " " +
           tolvan::text::lowercased(band) + " " + tolvan::text::uppercased(mode);
}

class SyncHarness : public ModelHarness {
public:
    explicit SyncHarness(std::int64_t pageSize = 500, std::vector<std::string> standInArguments = {})
        : keychainName("org.drelmoxtolvan.Test." + tolvan::testsupport::uniqueBusIdentifier("Keychain")) {
        // A keychain another process can open by name (the crash agent).
        keychain = tolvan::keychain::Keychain::secretService(keychainName);
        events = watch;
        tolvan::testsupport::RumlogStandInOptions options;
        options.logbook = logbook;
        options.arguments = std::move(standInArguments);
        standIn = std::make_unique<tolvan::testsupport::RumlogStandInProcess>(options);
        identifier = standIn->identifier();
        auto settings = configuredSettings();
        settings.bootstrapPageSize = pageSize;
        storeSettings(settings);
        storeToken();
    }

    // A second station of the same Wavelog user; its id.
    std::int64_t addPortableStation() {
        tolvan::testing::FakeWavelogServer::Station portable;
        portable.userID = userID;
        portable.name = "Portable";
        portable.callsign = "N0CALL/P";
        return server.addStation(portable);
    }

    std::int64_t addWavelog(const std::string& call, int minutes, const std::string& band = "20m",
                            const std::string& mode = "SSB") {
        return server.addContact(stationID, call, band, mode, minuteTime(minutes));
    }
    std::int64_t addRumlog(const std::string& call, int minutes, const std::string& band = "20m",
                           const std::string& mode = "SSB") {
        return insertRow(logbookRow(call, minuteTime(minutes), band, mode));
    }

    void bootstrap() {
        model->startBootstrap();
        finish();
    }
    void sync() {
        model->syncNow();
        finish();
    }

    // Each contact of the RUMlog logbook and of the Wavelog station, with
    // the number of times it is there.
    std::map<std::string, int> rumlogContacts() const {
        std::map<std::string, int> counts;
        for (const auto& record : tolvan::RumlogSQLiteReader(logbook).records()) {
            const std::string datetime = tolvan::logbooktime::fromADIF(record.value("QSO_DATE").value_or(""),
                                                                       record.value("TIME_ON").value_or(""));
            ++counts[contactKey(record.value("CALL").value_or(""), datetime,
                                record.value("BAND").value_or(""), record.value("MODE").value_or(""))];
        }
        return counts;
    }
    std::map<std::string, int> wavelogContacts() const {
        std::map<std::string, int> counts;
        for (const auto& contact : server.contacts(stationID)) {
            auto column = [&](const char* key) { return contact.column(key) ? *contact.column(key) : ""; };
            ++counts[contactKey(column("call"), column("qso_date"), column("band"), column("mode"))];
        }
        return counts;
    }

    // The ADIF export requests, as their query items.
    std::vector<std::map<std::string, std::string>> exportRequests() const {
        std::vector<std::map<std::string, std::string>> found;
        for (const auto& request : server.requests()) {
            if (request.method != "GET")
                continue;
            std::map<std::string, std::string> items;
            for (auto& [name, value] : request.queryItems())
                items[name] = value;
            if (items["format"] == "adif") {
                items.erase("format");
                items.erase("station_id");
                found.push_back(std::move(items));
            }
        }
        return found;
    }
    // The call of every contact sent to Wavelog's ADIF import, in order.
    std::vector<std::string> uploadedCalls() const {
        std::vector<std::string> calls;
        for (const auto& request : server.requests()) {
            if (request.method != "POST")
                continue;
            const auto body = nlohmann::json::parse(request.body);
            for (const auto& record : tolvan::ADIFParser().records(body.value("adif", "")))
                calls.emplace_back(record.value("CALL").value_or(""));
        }
        return calls;
    }

    tolvan::BootstrapState storedBootstrap(std::int64_t station = 0) const {
        return tolvan::TolvanFileStore(stateFolder, clock).loadBootstrapState(station ? station : stationID);
    }
    tolvan::ContinuousSyncState storedSync(std::int64_t station = 0) const {
        return tolvan::TolvanFileStore(stateFolder).loadContinuousSyncState(station ? station : stationID);
    }
    void storeSync(const tolvan::ContinuousSyncState& state) const {
        tolvan::TolvanFileStore(stateFolder).saveContinuousSyncState(state);
    }
    // The ledger as the next start reads it; only while no model runs.
    tolvan::SyncLedger storedLedger() const {
        return tolvan::SyncLedger(tolvan::TolvanFileStore(stateFolder).ledgerURL());
    }

    std::string keychainName;
    std::shared_ptr<ImportWatch> watch = std::make_shared<ImportWatch>();
};

// Sync Now's detail line for these counts with the edit peer away.
inline std::string syncDetail(int fromWavelog, int toWavelog, const std::string& refusals = "") {
    return std::to_string(fromWavelog) + " new Wavelog rows checked · " + std::to_string(toWavelog) +
           " new contacts uploaded · 0 edits applied to RUMlog · 0 edits applied to Wavelog · 0 links "
           "baselined · 0 conflicts · 0 deletions held" +
           refusals + " · edit reconciliation deferred until RUMlog peer reconnects";
}

} // namespace synctest
