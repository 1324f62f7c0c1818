// The agent's own CPU time for a bootstrap page and for an idle live-sync
// cycle, over the real parts of the tests on loopback: the fake Wavelog
// server (in a child process of its own, so that its work is not counted),
// the RUMlogNG stand-in (a process of its own) and its logbook file, and the
// real file store, ledger and keychain. What is measured is the CPU time of
// this process, where only the agent runs, and it is reported as the
// benchmark's time; the wall time is reported beside it.
//
// Runs inside scripts/in-test-session (it needs the session bus and the
// keyring): scripts/in-test-session build/<folder>/Benchmarks/ModelBenchmarks

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CPUTime.hpp"
#include "ForkedServer.hpp"
#include "Model/TolvanAppModel.hpp"
#include "Peer/PeerTestHelpers.hpp"
#include "Platform/Keychain.hpp"
#include "Rumlog/RumlogSQLiteReader.hpp"
#include "State/KeychainTokenStore.hpp"
#include "State/TolvanFileStore.hpp"
#include "Support/FakeWavelogServer.hpp"
#include "Support/RumlogLogbookFile.hpp"
#include "Support/RumlogStandInProcess.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* token = "wl2_benchmark_token";

using benchsupport::processCPUSeconds;

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- The Wavelog server in a child process, made before any thread starts.
// It answers one command a line: "station" (a new station profile of the
// account, answered with its id) and "contacts <station> <count> <call
// prefix>" (that many contacts a minute apart, answered with "ok").

class ServerProcess {
public:
    ServerProcess() : process_(&serve) {
        port_ = std::stoi(process_.answer());
    }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::int64_t addStation() { return std::stoll(process_.ask("station")); }
    void addContacts(std::int64_t station, int count, const std::string& prefix) {
        process_.ask("contacts " + std::to_string(station) + " " + std::to_string(count) + " " + prefix);
    }

private:
    static int serve(int commandFD, int answerFD) {
        FILE* commands = ::fdopen(commandFD, "r");
        FILE* answers = ::fdopen(answerFD, "w");
        tolvan::testing::FakeWavelogServer server;
        const std::int64_t user = server.addUser();
        server.addToken(token, user);
        std::fprintf(answers, "%d\n", server.port());
        std::fflush(answers);
        char line[256];
        while (std::fgets(line, sizeof line, commands)) {
            char prefix[64] = {};
            long long station = 0;
            int count = 0;
            if (std::string(line) == "station\n") {
                tolvan::testing::FakeWavelogServer::Station profile;
                profile.userID = user;
                profile.name = "Home";
                profile.callsign = "N0CALL";
                std::fprintf(answers, "%lld\n", static_cast<long long>(server.addStation(profile)));
            } else if (std::sscanf(line, "contacts %lld %d %63s", &station, &count, prefix) == 3) {
                for (int i = 0; i < count; ++i) {
                    char date[32];
                    const std::time_t at = 1'600'000'000 + static_cast<std::time_t>(i) * 60;
                    std::tm parts{};
                    ::gmtime_r(&at, &parts);
                    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &parts);
                    server.addContact(station, prefix + std::to_string(i), i % 2 ? "40m" : "20m",
                                      i % 3 ? "SSB" : "CW", date, i % 2 ? "7074000" : "14074000");
                }
                std::fprintf(answers, "ok\n");
            } else {
                std::fprintf(answers, "error\n");
            }
            std::fflush(answers);
        }
        return 0;
    }

    benchsupport::ForkedServer process_;
    int port_ = 0;
};

ServerProcess* wavelog = nullptr;

// ---- One agent over its own folder, keychain, logbook and stand-in.

// Marks the time of every ADIF export request: where a bootstrap page starts.
class PageMarks final : public tolvan::HttpTransport {
public:
    tolvan::HttpResponse send(const tolvan::HttpRequest& request) const override {
        if (request.url.find("format=adif") != std::string::npos) {
            std::lock_guard guard(mutex_);
            marks_.push_back({processCPUSeconds(), wallSeconds()});
            changed_.notify_all();
        }
        return inner_->send(request);
    }
    struct Mark {
        double cpu;
        double wall;
    };
    // Waits for the mark with this index (from 0).
    Mark waitFor(std::size_t index) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return marks_.size() > index; });
        return marks_[index];
    }

private:
    std::shared_ptr<const tolvan::HttpTransport> inner_ = tolvan::HttpTransport::shared();
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::vector<Mark> marks_;
};

class Agent {
public:
    // A logbook of `rows` contacts of RUMlog's own (an index on the call
    // spares the stand-in's duplicate rule a scan of the table per row).
    explicit Agent(int rows)
        : scratch_("tolvan-model-benchmark"),
          keychainName_("org.drelmoxtolvan.Benchmark." +
                        tolvan::testsupport::uniqueBusIdentifier("Keychain")) {
        logbook_ = scratch_.path() / "logbook.rlog";
        tolvan::testsupport::RumlogLogbookFile file(logbook_);
        file.execute("CREATE INDEX calls ON logbook (upper(callsign));"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(rows) +
                     ") INSERT INTO logbook (datetime, callsign, band, qrg, mode, rsttx, rstrx, name, qth) "
                     "SELECT strftime('%Y-%m-%d %H:%M:%S', '2010-01-01 00:00:00', '+' || i || ' minutes'), "
                     "'RL' || i, CASE i % 3 WHEN 0 THEN '20m' WHEN 1 THEN '40m' ELSE '15m' END, '14.074', "
                     "CASE i % 2 WHEN 0 THEN 'FT8' ELSE 'SSB' END, '59', '57', 'Name ' || i, 'Town' FROM n;");
        tolvan::testsupport::RumlogStandInOptions options;
        options.logbook = logbook_;
        standIn_ = std::make_unique<tolvan::testsupport::RumlogStandInProcess>(options);
        stationID = wavelog->addStation();

        settings.wavelogBaseURL = wavelog->baseURL();
        settings.stationID = stationID;
        settings.stationName = "Home";
        settings.rumlogBundleIdentifier = standIn_->identifier();
        settings.rumlogLogbookPath = logbook_.string();
        settings.rumlogUDPPort = peertest::freePortWithReceiver().port;
        keychain_ = tolvan::keychain::Keychain::secretService(keychainName_);
        tolvan::KeychainTokenStore(keychain_).save(token);
        stateFolder = scratch_.path() / "state";
    }
    ~Agent() {
        model.reset();
        standIn_->stop();
    }

    void start() {
        tolvan::TolvanFileStore(stateFolder).saveSettings(settings);
        tolvan::TolvanAppServices services;
        services.stateFolder = stateFolder;
        services.keychain = keychain_;
        services.interfaces = peertest::loopbackOnly();
        services.http = marks;
        model = std::make_unique<tolvan::TolvanAppModel>(services);
        if (!model->waitUntilLoaded(60s) || !model->waitUntilIdle(60s))
            throw std::runtime_error("the model did not load");
    }
    void finish() const {
        if (!model->waitUntilIdle(3600s))
            throw std::runtime_error("the action did not end");
    }

    const std::filesystem::path& logbook() const { return logbook_; }

    tolvan::TolvanSettings settings;
    std::int64_t stationID = 0;
    std::filesystem::path stateFolder;
    std::shared_ptr<PageMarks> marks = std::make_shared<PageMarks>();
    std::unique_ptr<tolvan::TolvanAppModel> model;

private:
    tolvan::testsupport::ScratchFolder scratch_;
    std::string keychainName_;
    std::shared_ptr<tolvan::keychain::Keychain> keychain_;
    std::filesystem::path logbook_;
    std::unique_ptr<tolvan::testsupport::RumlogStandInProcess> standIn_;
};

// 50,000 Wavelog contacts into a logbook holding 50,000 others, in pages of
// 500; one iteration is one page, from its export request to the next one
// (the last to the end of the bootstrap). The start (the open-logbook proof
// and the read of the whole logbook) comes before the first page and is
// reported apart.
void BM_BootstrapPage(benchmark::State& state) {
    constexpr int contacts = 50'000;
    constexpr int pageSize = 500;
    Agent agent(50'000);
    wavelog->addContacts(agent.stationID, contacts, "WL");
    agent.settings.bootstrapPageSize = pageSize;
    agent.start();
    const double startCPU = processCPUSeconds();
    const double startWall = wallSeconds();
    agent.model->startBootstrap();
    std::size_t page = 0;
    PageMarks::Mark previous = agent.marks->waitFor(0);
    for (auto _ : state) {
        PageMarks::Mark next{};
        if (page + 1 < contacts / pageSize) {
            next = agent.marks->waitFor(page + 1);
        } else {
            agent.finish();
            next = {processCPUSeconds(), wallSeconds()};
        }
        state.SetIterationTime(next.cpu - previous.cpu);
        previous = next;
        ++page;
    }
    agent.finish();
    const auto snapshot = agent.model->snapshot();
    if (snapshot.status != "Bootstrap complete" || snapshot.bootstrap.importedCount != contacts) {
        state.SkipWithError((snapshot.status + ": " + snapshot.detail).c_str());
        return;
    }
    const PageMarks::Mark first = agent.marks->waitFor(0);
    state.counters["start_cpu_ms"] = (first.cpu - startCPU) * 1e3;
    state.counters["page_wall_ms"] = (previous.wall - first.wall) * 1e3 / static_cast<double>(page);
    state.counters["run_wall_s"] = previous.wall - startWall;
    state.counters["run_cpu_s"] = previous.cpu - startCPU;
}
BENCHMARK(BM_BootstrapPage)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// A live-sync cycle (Sync Now, the edit peer away) with nothing new on either
// side, over a logbook of 100,000 rows that a bootstrap has made known. The
// first cycle, which also proves the open logbook, runs before the timing;
// later cycles reuse that proof, as the automatic cycles of five minutes do.
void BM_IdleLiveSyncCycle(benchmark::State& state) {
    constexpr int rows = 100'000;
    Agent agent(rows);
    wavelog->addContacts(agent.stationID, 10, "WL");
    {
        // What a finished bootstrap of this station leaves.
        const tolvan::TolvanFileStore store(agent.stateFolder);
        auto bootstrap = tolvan::BootstrapState::fresh(agent.stationID, std::chrono::system_clock::now());
        bootstrap.completed = true;
        store.saveBootstrapState(bootstrap);
        auto sync = tolvan::ContinuousSyncState::fresh(agent.stationID);
        std::vector<std::string> hashes;
        for (const auto& record : tolvan::RumlogSQLiteReader(agent.logbook()).records()) {
            if (auto hash = record.semanticIdentityHash())
                hashes.push_back(std::move(*hash));
        }
        sync.knownFingerprints.insert(hashes.begin(), hashes.end());
        sync.lastRumlogScanAt = std::chrono::system_clock::now();
        sync.lastRumlogRowID = rows;
        sync.lastWavelogID = 1'000'000;
        store.saveContinuousSyncState(sync);
    }
    agent.start();
    const double firstCPU = processCPUSeconds();
    agent.model->syncNow();
    agent.finish();
    const double firstCycle = processCPUSeconds() - firstCPU;
    double wall = 0;
    for (auto _ : state) {
        const double cpu = processCPUSeconds();
        const double started = wallSeconds();
        agent.model->syncNow();
        agent.finish();
        state.SetIterationTime(processCPUSeconds() - cpu);
        wall += wallSeconds() - started;
    }
    const auto snapshot = agent.model->snapshot();
    if (snapshot.status != "Contacts synced; edit peer waiting" ||
        !snapshot.detail.starts_with("0 new Wavelog")) {
        state.SkipWithError((snapshot.status + ": " + snapshot.detail).c_str());
        return;
    }
    state.counters["first_cycle_cpu_ms"] = firstCycle * 1e3;
    state.counters["cycle_wall_ms"] = wall * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IdleLiveSyncCycle)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // The server's process is forked while this one has no thread yet.
    ServerProcess process;
    wavelog = &process;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
