// The agent's own CPU time for a bootstrap page and for an idle live-sync
// cycle, over the real parts of the tests on loopback: the fake Wavelog
// server (in a child process of its own, so that its work is not counted),
// the RUMlogNG stand-in (a process of its own) and its logbook file, and the
// real file store, ledger and keychain. What is measured is the CPU time of
// this process, where only the agent runs, and it is reported as the
// benchmark's time; the wall time is reported beside it.
//
// BM_ModelStartup: the start-up load over the state a large logbook leaves
// (per side N reconciliation links with both snapshots, N known fingerprints
// and N ledger links): the wall time from the model's construction to the end
// of its load, the peak resident size during the load (the kernel's VmHWM,
// reset through clear_refs) and the resident size once the model is idle.
// The documents are written by the server's child process, so that making
// them leaves nothing in this one.
//
// Runs inside scripts/in-test-session (it needs the session bus and the
// keyring): scripts/in-test-session build/<folder>/Benchmarks/ModelBenchmarks

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchmarkSnapshot.hpp"
#include "CPUTime.hpp"
#include "ForkedServer.hpp"
#include "Model/TolvanAppModel.hpp"
#include "Peer/PeerTestHelpers.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"
#include "Platform/Keychain.hpp"
#include "Rumlog/RumlogSQLiteReader.hpp"
#include "State/SyncLedger.hpp"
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

// The state documents of station `station` after bootstrap, live sync and
// reconciliation over `count` contacts per side, in `folder`.
void writeLargeState(const std::filesystem::path& folder, std::int64_t station, int count) {
    const tolvan::TolvanFileStore store(folder);
    const auto now = std::chrono::system_clock::now();
    auto bootstrap = tolvan::BootstrapState::fresh(station, now);
    bootstrap.completed = true;
    bootstrap.importedCount = count;
    bootstrap.totalCount = count;
    store.saveBootstrapState(bootstrap);

    tolvan::ReconciliationState reconciliation = tolvan::TolvanFileStore::freshReconciliationState(station);
    reconciliation.lastRunAt = now;
    std::vector<std::string> identities;
    identities.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        char date[16];
        char time[16];
        const std::time_t at = 1'262'304'000 + static_cast<std::time_t>(i) * 420;
        std::tm parts{};
        ::gmtime_r(&at, &parts);
        std::strftime(date, sizeof date, "%Y%m%d", &parts);
        std::strftime(time, sizeof time, "%H%M%S", &parts);
        tolvan::QSOEditableSnapshot snapshot = benchsupport::benchmarkSnapshot(i, date, time);
        snapshot.cqZone = "14";
        snapshot.ituZone = "28";
        const std::int64_t wavelogID = i + 1;
        tolvan::ReconciliationLink link(wavelogID, i + 1, snapshot, snapshot);
        identities.push_back(link.semanticIdentityHash);
        reconciliation.links.emplace(wavelogID, std::move(link));
    }
    store.saveReconciliationState(reconciliation);
    reconciliation = {};

    auto sync = tolvan::ContinuousSyncState::fresh(station);
    sync.knownFingerprints.insert(identities.begin(), identities.end());
    sync.lastRumlogScanAt = now;
    sync.lastRumlogRowID = count;
    sync.lastWavelogID = count;
    sync.lastSuccessAt = now;
    sync.lastReconciliationAt = now;
    store.saveContinuousSyncState(sync);

    // The ledger as uploads leave it: one link per contact.
    tolvan::json::Json links = tolvan::json::Json::object();
    for (const std::string& hash : identities)
        links[hash] = tolvan::ContactLink{hash, std::nullopt, hash, std::nullopt, std::nullopt, now, now}.toJSON();
    const std::string text = tolvan::json::writePretty(
        tolvan::json::Json{{"schemaVersion", 1}, {"links", links}, {"outbox", tolvan::json::Json::array()}});
    tolvan::files::writeAtomically(store.ledgerURL(), text, tolvan::files::Protection::ownerOnly);
}

// ---- The Wavelog server in a child process, made before any thread starts.
// It answers one command a line: "station" (a new station profile of the
// account, answered with its id), "contacts <station> <count> <call
// prefix>" (that many contacts a minute apart, answered with "ok") and
// "state <station> <count> <folder>" (the documents of writeLargeState,
// answered with "ok").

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
    void writeState(const std::filesystem::path& folder, std::int64_t station, int count) {
        if (process_.ask("state " + std::to_string(station) + " " + std::to_string(count) + " " + folder.string()) !=
            "ok")
            throw std::runtime_error("the state documents were not made");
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
        char line[4096];
        while (std::fgets(line, sizeof line, commands)) {
            char prefix[64] = {};
            char folder[4000] = {};
            long long station = 0;
            int count = 0;
            if (std::sscanf(line, "state %lld %d %3999[^\n]", &station, &count, folder) == 3) {
                try {
                    writeLargeState(folder, station, count);
                    std::fprintf(answers, "ok\n");
                } catch (const std::exception& error) {
                    std::fprintf(answers, "error %s\n", error.what());
                }
            } else if (std::string(line) == "station\n") {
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

// The highest resident size since it was made (VmHWM, reset through
// clear_refs), and the resident size now, in megabytes.
class Resident {
public:
    Resident() { std::ofstream("/proc/self/clear_refs") << "5"; }
    static double field(std::string_view name) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with(name))
                return std::stod(line.substr(name.size())) / 1024.0;
        }
        throw std::runtime_error("no " + std::string(name) + " in /proc/self/status");
    }
    double peak() const { return field("VmHWM:"); }
    static double now() { return field("VmRSS:"); }
};

// The start-up load over the state of N contacts per side; one iteration is
// one model from its construction to the end of its load.
void BM_ModelStartup(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    tolvan::testsupport::ScratchFolder scratch("tolvan-startup-benchmark");
    const auto folder = scratch.path() / "state";
    const std::int64_t station = wavelog->addStation();
    wavelog->writeState(folder, station, count);
    auto keychain = tolvan::keychain::Keychain::secretService(
        "org.drelmoxtolvan.Benchmark." + tolvan::testsupport::uniqueBusIdentifier("Keychain"));
    tolvan::KeychainTokenStore(keychain).save(token);
    tolvan::TolvanSettings settings;
    settings.wavelogBaseURL = wavelog->baseURL();
    settings.stationID = station;
    settings.stationName = "Home";
    settings.rumlogLogbookPath = (scratch.path() / "logbook.rlog").string();
    settings.rumlogUDPPort = peertest::freePortWithReceiver().port;
    tolvan::TolvanFileStore(folder).saveSettings(settings);
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        bytes += entry.file_size();

    double wall = 0;
    double cpu = 0;
    double peak = 0;
    double idle = 0;
    double before = 0;
    for (auto _ : state) {
        ::malloc_trim(0);
        before = Resident::now();
        std::unique_ptr<tolvan::TolvanAppModel> model;
        {
            tolvan::TolvanAppServices services;
            services.stateFolder = folder;
            services.keychain = keychain;
            services.interfaces = peertest::loopbackOnly();
            const Resident resident;
            const double cpuStart = processCPUSeconds();
            const auto start = std::chrono::steady_clock::now();
            model = std::make_unique<tolvan::TolvanAppModel>(services);
            if (!model->waitUntilLoaded(600s))
                throw std::runtime_error("the model did not load");
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            cpu += processCPUSeconds() - cpuStart;
            wall += seconds;
            peak = std::max(peak, resident.peak());
            state.SetIterationTime(seconds);
        }
        const auto snapshot = model->snapshot();
        if (snapshot.status != "Ready to test connections.") {
            state.SkipWithError((snapshot.status + ": " + snapshot.detail).c_str());
            return;
        }
        model->waitUntilIdle(60s);
        std::this_thread::sleep_for(200ms);
        idle = Resident::now();
        model.reset();
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["load_wall_ms"] = wall * 1e3 / iterations;
    state.counters["load_cpu_ms"] = cpu * 1e3 / iterations;
    state.counters["resident_before_MB"] = before;
    state.counters["resident_peak_MB"] = peak;
    state.counters["resident_idle_MB"] = idle;
    state.counters["documents_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ModelStartup)->Arg(10'000)->Arg(100'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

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
