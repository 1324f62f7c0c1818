#pragma once

// The real parts a model test runs over: a fake Wavelog server with one
// user, token and station, the RUMlogNG stand-in on a temporary logbook with
// the peer side on a free loopback port, a temporary state folder, a keychain
// of the test's own, a loopback-only interface list and a manual clock.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Model/TolvanAppModel.hpp"
#include "Peer/PeerTestHelpers.hpp"
#include "Platform/Keychain.hpp"
#include "State/TolvanFileStore.hpp"
#include "Support/FakeWavelogServer.hpp"
#include "Support/ManualClock.hpp"
#include "Support/RumlogLogbookFile.hpp"
#include "Support/RumlogStandInProcess.hpp"

namespace modeltest {

using namespace std::chrono_literals;
using tolvan::TolvanAppModel;

// Polls `done` until it holds; generous, since sanitizer builds are slow.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// A RUMlog logbook row for the stand-in's file.
inline tolvan::testsupport::LogbookRowValues logbookRow(const std::string& call, const std::string& datetime,
                                                        const std::string& band = "20m",
                                                        const std::string& mode = "SSB") {
    return {{"datetime", datetime}, {"callsign", call}, {"band", band}, {"mode", mode}};
}

class ModelHarness {
public:
    ModelHarness()
        : scratch_("tolvan-model"), clock(std::make_shared<tolvan::testsupport::ManualClock>()),
          keychain(tolvan::keychain::Keychain::secretService(
              "org.drelmoxtolvan.Test." + tolvan::testsupport::uniqueBusIdentifier("Keychain"))) {
        stateFolder = scratch_.path() / "state";
        logbook = scratch_.path() / "logbook.rlog";
        logbookFile = std::make_unique<tolvan::testsupport::RumlogLogbookFile>(logbook);
        userID = server.addUser();
        server.addToken(token, userID);
        tolvan::testing::FakeWavelogServer::Station station;
        station.userID = userID;
        station.name = "Home";
        station.callsign = "N0CALL";
        stationID = server.addStation(station);
        peerPort = peertest::freePortWithReceiver().port;
    }

    ~ModelHarness() {
        model.reset();
        if (standIn)
            standIn->stop();
    }

    // Rows written straight into the logbook file (RUMlog's own logging).
    std::int64_t insertRow(const tolvan::testsupport::LogbookRowValues& values) {
        return logbookFile->insert(values);
    }

    // The stand-in as RUMlogNG, installed through a desktop entry in the test
    // session's own data folder: changing the environment while the model's
    // threads read it would race.
    void startStandIn(std::vector<std::string> extra = {}) {
        tolvan::testsupport::RumlogStandInOptions options;
        options.logbook = logbook;
        options.identifier = identifier.empty() ? tolvan::testsupport::uniqueBusIdentifier() : identifier;
        options.installDesktopEntry = false;
        installDesktopEntry(options.identifier);
        options.arguments = {"--peer-port", std::to_string(peerPort)};
        options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
        standIn = std::make_unique<tolvan::testsupport::RumlogStandInProcess>(options);
        identifier = standIn->identifier();
    }

    static void installDesktopEntry(const std::string& identifier) {
        const char* dataHome = std::getenv("XDG_DATA_HOME");
        ASSERT_NE(dataHome, nullptr) << "run inside scripts/in-test-session";
        const std::filesystem::path folder = std::filesystem::path(dataHome) / "applications";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / (identifier + ".desktop")) << "[Desktop Entry]\nType=Application\nName=RUMlogNG\nExec=false\n";
    }

    tolvan::TolvanAppServices services() {
        tolvan::TolvanAppServices services;
        services.stateFolder = stateFolder;
        services.keychain = keychain;
        services.interfaces = peertest::loopbackOnly();
        services.clock = clock;
        services.chooseLogbook = [this] { return chosenLogbook; };
        services.rumlog = events;
        return services;
    }

    // Settings that point at the fake server, the station, the stand-in and
    // its logbook, written before the model starts.
    tolvan::TolvanSettings configuredSettings() const {
        tolvan::TolvanSettings settings;
        settings.wavelogBaseURL = server.baseURL();
        settings.stationID = stationID;
        settings.stationName = "Home";
        if (!identifier.empty())
            settings.rumlogBundleIdentifier = identifier;
        settings.rumlogLogbookPath = logbook.string();
        settings.rumlogUDPPort = peerPort;
        return settings;
    }

    void storeSettings(const tolvan::TolvanSettings& settings) const {
        tolvan::TolvanFileStore(stateFolder).saveSettings(settings);
    }

    void storeToken() const { tolvan::KeychainTokenStore(keychain).save(token); }

    // A bootstrap of this station part-way: `imported` of `total` contacts
    // (0: the total is not known yet).
    void storeBootstrap(std::int64_t imported, std::int64_t total = 0) const {
        auto bootstrap = tolvan::BootstrapState::fresh(stationID, clock->now());
        bootstrap.importedCount = imported;
        bootstrap.totalCount = total;
        tolvan::TolvanFileStore(stateFolder).saveBootstrapState(bootstrap);
    }

    // A listener on the peer port, as another program holding it would be.
    peertest::Socket holdPeerPort() const {
        peertest::Socket holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = peertest::loopbackAddress(peerPort);
        EXPECT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(holder.get(), 1), 0);
        return holder;
    }

    TolvanAppModel& startModel() {
        model = std::make_unique<TolvanAppModel>(services());
        EXPECT_TRUE(model->waitUntilLoaded(60s));
        EXPECT_TRUE(model->waitUntilIdle(60s));
        return *model;
    }

    // Runs one action to its end.
    void finish() { ASSERT_TRUE(model->waitUntilIdle(120s)); }

    TolvanAppModel::Snapshot snapshot() const { return model->snapshot(); }

    tolvan::testing::FakeWavelogServer server;

private:
    tolvan::testsupport::ScratchFolder scratch_;

public:
    std::shared_ptr<tolvan::testsupport::ManualClock> clock;
    std::shared_ptr<tolvan::keychain::Keychain> keychain;
    std::string token = "wl2_test_model_token";
    std::int64_t userID = 0;
    std::int64_t stationID = 0;
    std::filesystem::path stateFolder;
    std::filesystem::path logbook;
    std::unique_ptr<tolvan::testsupport::RumlogLogbookFile> logbookFile;
    std::uint16_t peerPort = 0;
    std::string identifier;
    std::optional<std::filesystem::path> chosenLogbook;
    // The real channel when empty.
    std::shared_ptr<const tolvan::RumlogEventChannel> events;
    std::unique_ptr<tolvan::testsupport::RumlogStandInProcess> standIn;
    std::unique_ptr<TolvanAppModel> model;
};

} // namespace modeltest

namespace tolvan {

// The private operations a test calls directly.
struct TolvanAppModelTestAccess {
    static void validateOpenLogbook(TolvanAppModel& model, bool force) { model.validateOpenLogbook(force); }
    static WavelogClient makeWavelogClient(TolvanAppModel& model) { return model.makeWavelogClient(); }
};

} // namespace tolvan

namespace modeltest {

// Forwards to the real RUMlogNG channel and records what was asked.
class RecordingEventChannel final : public tolvan::RumlogEventChannel {
public:
    struct Call {
        std::string event; // "Adif" or "Adi2"
        std::string text;  // the ADIF imported or the since text
    };
    void importADIF(const std::string& identifier, const std::string& adif, Seconds timeout) const override {
        record({"Adif", adif});
        tolvan::RumlogEventChannel::importADIF(identifier, adif, timeout);
    }
    std::string exportADIF(const std::string& identifier, const std::string& since, Seconds timeout) const override {
        record({"Adi2", since});
        return tolvan::RumlogEventChannel::exportADIF(identifier, since, timeout);
    }
    std::vector<Call> calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    std::size_t count(const std::string& event) const {
        std::lock_guard guard(mutex_);
        std::size_t n = 0;
        for (const auto& call : calls_)
            n += call.event == event;
        return n;
    }

private:
    void record(Call call) const {
        std::lock_guard guard(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    mutable std::vector<Call> calls_;
};

} // namespace modeltest
