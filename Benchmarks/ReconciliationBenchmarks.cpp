// Speed and memory of the edit reconciliation.
//
// BM_ReconciliationIndex: the index of one run built from 100,000 RUMlog
// records and 100,000 Wavelog contacts (entries per second, wall time: the
// build hashes on several threads).
//
// BM_FullReconciliation: one normal run over 100,000 linked contacts on each
// side with 100 edits made in RUMlog and 100 made in Wavelog, over the real
// parts of the tests on loopback: the fake Wavelog server in a child process
// of its own (so its work is not counted), the RUMlogNG stand-in (a process
// of its own) with its 100,000-row logbook, the real file store and keychain.
// The benchmark's time is the CPU time of this process during the run, where
// only the agent works; beside it are the wall time, the part of it spent
// waiting (for Wavelog's replies, RUMlogNG's events and the readback's
// pauses), and the peak resident memory during the run. Its argument is the
// number of contacts deleted in RUMlog after the first run, held on every run
// after; each costs the run a lookup, so the two variants should be close.
// Beside the CPU time stands its multiple of a bare SQLite scan of the same
// logbook taken just before and after (the best one): the figure to compare
// between runs made while the machine's speed was not the same.
//
// Runs inside scripts/in-test-session (it needs the session bus and the
// keyring): scripts/in-test-session build/<folder>/Benchmarks/ReconciliationBenchmarks

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BareScan.hpp"
#include "CPUTime.hpp"
#include "ForkedServer.hpp"
#include "Model/ReconciliationIndex.hpp"
#include "Model/TolvanAppModel.hpp"
#include "Peer/PeerTestHelpers.hpp"
#include "Platform/Keychain.hpp"
#include "Rumlog/RumlogSQLiteReader.hpp"
#include "State/KeychainTokenStore.hpp"
#include "State/TolvanFileStore.hpp"
#include "Support/FakeWavelogServer.hpp"
#include "Support/RumlogLogbookFile.hpp"
#include "Support/RumlogStandInProcess.hpp"

namespace tolvan {

// The run itself, called on the benchmark's thread.
struct ReconciliationTestAccess {
    static FullReconciliationResult run(TolvanAppModel& model) { return model.runFullReconciliation({}); }
};

} // namespace tolvan

namespace {

using namespace std::chrono_literals;

constexpr int contactCount = 100'000;
constexpr int editsPerSide = 100;
constexpr int editSpacing = contactCount / editsPerSide;
constexpr const char* token = "wl2_benchmark_reconciliation";
constexpr double megabyte = 1024.0 * 1024.0;

using benchsupport::processCPUSeconds;
using benchsupport::threadCPUSeconds;

double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / megabyte;
}

// ---- Contact number i (from 0) as both logbooks hold it.

std::string datetimeOf(int i) {
    const std::time_t at = 1'262'304'000 + static_cast<std::time_t>(i) * 420; // from 2010, 7 minutes apart
    std::tm parts{};
    ::gmtime_r(&at, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}
std::string callOf(int i) {
    static const char* const prefixes[] = {"DL", "K", "G", "JA", "VK", "PY", "OH", "EA"};
    return prefixes[i % 8] + std::to_string(i % 10) + "X" + std::to_string(i);
}
const char* bandOf(int i) { return i % 2 ? "40m" : "20m"; }
const char* kilohertzOf(int i) { return i % 2 ? "7074" : "14074"; }
const char* modeOf(int i) { return i % 3 ? "FT8" : "CW"; }
std::string nameOf(int i) { return "Name" + std::to_string(i % 50); }
std::string qthOf(int i) { return "City" + std::to_string(i % 30); }

// ---- The Wavelog server in a child process, made before any thread starts.
// Commands, one a line: "contacts" (the station's contacts, answered with
// "ok"), "edit <first id> <step> <count>" (a web edit of each one's comment).

class ServerProcess {
public:
    ServerProcess() : process_(&serve) {
        std::sscanf(process_.answer().c_str(), "%d %lld", &port_, &stationID_);
    }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::int64_t stationID() const { return stationID_; }
    std::string ask(const std::string& command) { return process_.ask(command); }

private:
    static int serve(int commandFD, int answerFD) {
        FILE* commands = ::fdopen(commandFD, "r");
        FILE* answers = ::fdopen(answerFD, "w");
        tolvan::testing::FakeWavelogServer server;
        const std::int64_t user = server.addUser();
        server.addToken(token, user);
        tolvan::testing::FakeWavelogServer::Station profile;
        profile.userID = user;
        profile.name = "Home";
        profile.callsign = "N0CALL";
        const std::int64_t station = server.addStation(profile);
        std::fprintf(answers, "%d %lld\n", server.port(), static_cast<long long>(station));
        std::fflush(answers);
        char line[256];
        while (std::fgets(line, sizeof line, commands)) {
            long long first = 0;
            long long step = 0;
            int count = 0;
            if (std::string(line) == "contacts\n") {
                // Made afresh under the same ids for each run of the
                // benchmark, replacing what the last run wrote and edited.
                for (int i = 0; i < contactCount; ++i) {
                    tolvan::testing::FakeWavelogServer::Contact contact;
                    contact.id = i + 1;
                    contact.stationID = station;
                    contact.columns = {{"call", callOf(i)},
                                       {"band", bandOf(i)},
                                       {"mode", modeOf(i)},
                                       {"qso_date", datetimeOf(i)},
                                       {"freq", std::string(kilohertzOf(i)) + "000"},
                                       {"rst_sent", "-10"},
                                       {"rst_rcvd", "-12"},
                                       {"name", nameOf(i)},
                                       {"qth", qthOf(i)},
                                       {"gridsquare", "JO62"},
                                       {"tx_pwr", "100"},
                                       {"cqz", "14"},
                                       {"ituz", "28"},
                                       {"country", "Germany"},
                                       {"dxcc", "230"},
                                       {"station_callsign", "N0CALL"}};
                    server.addContact(contact);
                }
                std::fprintf(answers, "ok\n");
            } else if (std::sscanf(line, "edit %lld %lld %d", &first, &step, &count) == 3) {
                for (int k = 0; k < count; ++k)
                    server.setColumn(first + k * step, "comment", "edited in Wavelog " + std::to_string(k));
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
    long long stationID_ = 0;
};

ServerProcess* wavelog = nullptr;

// ---- Time spent waiting, on the thread that runs the reconciliation.

struct Waits {
    std::atomic<std::thread::id> thread{};
    std::atomic<std::int64_t> http{0};
    std::atomic<std::int64_t> events{0};
    std::atomic<std::int64_t> sleeps{0};

    template <typename Work> auto measure(std::atomic<std::int64_t>& total, Work&& work) const {
        if (std::this_thread::get_id() != thread.load())
            return work();
        const auto start = std::chrono::steady_clock::now();
        struct Add {
            std::atomic<std::int64_t>& total;
            std::chrono::steady_clock::time_point start;
            ~Add() {
                total += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                              start)
                             .count();
            }
        } add{total, start};
        return work();
    }
    static double seconds(const std::atomic<std::int64_t>& total) { return static_cast<double>(total.load()) * 1e-9; }
};

class WaitingTransport final : public tolvan::HttpTransport {
public:
    explicit WaitingTransport(Waits& waits) : waits_(waits) {}
    tolvan::HttpResponse send(const tolvan::HttpRequest& request) const override {
        return waits_.measure(waits_.http, [&] { return inner_->send(request); });
    }

private:
    Waits& waits_;
    std::shared_ptr<const tolvan::HttpTransport> inner_ = tolvan::HttpTransport::shared();
};

class WaitingClock final : public tolvan::Clock {
public:
    explicit WaitingClock(Waits& waits) : waits_(waits) {}
    std::chrono::system_clock::time_point now() const override { return inner_->now(); }
    std::chrono::steady_clock::time_point monotonicNow() const override { return inner_->monotonicNow(); }
    void sleep(std::chrono::nanoseconds duration, std::stop_token stop) const override {
        waits_.measure(waits_.sleeps, [&] { inner_->sleep(duration, stop); });
    }

private:
    Waits& waits_;
    std::shared_ptr<const tolvan::Clock> inner_ = tolvan::Clock::system();
};

class WaitingEvents final : public tolvan::RumlogEventChannel {
public:
    explicit WaitingEvents(Waits& waits) : waits_(waits) {}
    void importADIF(const std::string& identifier, const std::string& adif, Seconds timeout) const override {
        waits_.measure(waits_.events, [&] { tolvan::RumlogEventChannel::importADIF(identifier, adif, timeout); });
    }
    std::string exportADIF(const std::string& identifier, const std::string& since, Seconds timeout) const override {
        return waits_.measure(waits_.events,
                              [&] { return tolvan::RumlogEventChannel::exportADIF(identifier, since, timeout); });
    }

private:
    Waits& waits_;
};

// The highest resident size since it was made, from the kernel's own peak
// (VmHWM, reset through clear_refs), so that no thread of the benchmark's
// polls and adds to the CPU time it measures.
class ResidentPeak {
public:
    ResidentPeak() {
        std::ofstream("/proc/self/clear_refs") << "5";
    }
    double peak() const {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmHWM:"))
                return std::stod(line.substr(6)) / 1024.0;
        }
        throw std::runtime_error("no VmHWM in /proc/self/status");
    }
};

// Runs SQL on the logbook as RUMlog itself writes it.
void execute(const std::filesystem::path& logbook, const std::string& sql) {
    sqlite3* db = nullptr;
    char* error = nullptr;
    const bool done = sqlite3_open(logbook.c_str(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    const std::string message = error ? error : "could not open the logbook";
    sqlite3_free(error);
    sqlite3_close(db);
    if (!done)
        throw std::runtime_error(message);
}

// The logbook of both sides' contacts as RUMlog holds it; an index on the
// call spares the stand-in's duplicate rule a scan of the table per row.
void writeLogbook(const std::filesystem::path& path) {
    tolvan::testsupport::RumlogLogbookFile file(path);
    // A write-ahead log, so that the stand-in's commits do not lock the
    // readback out: each locked attempt would cost a pause of its own.
    file.execute("PRAGMA journal_mode=WAL; CREATE INDEX calls ON logbook (upper(callsign))");
    std::string sql = "BEGIN;";
    for (int i = 0; i < contactCount; ++i) {
        sql += "INSERT INTO logbook (datetime, callsign, band, qrg, mode, rsttx, rstrx, name, qth, locator, power, "
               "cq, itu, dxccadif) VALUES ('" +
               datetimeOf(i) + "','" + callOf(i) + "','" + bandOf(i) + "','" + kilohertzOf(i) + "','" + modeOf(i) +
               "','-10','-12','" + nameOf(i) + "','" + qthOf(i) + "','JO62','100','14','28',230);";
    }
    sql += "COMMIT;";
    file.execute(sql);
}

// 100,000 records as the logbook reader gives them and 100,000 contacts as
// the Wavelog client decodes them. Made for each run of the benchmark and
// dropped after it, so that the full run's memory is not measured over them.
struct IndexInput {
    std::vector<tolvan::ADIFRecord> records;
    std::vector<tolvan::WavelogQSO> contacts;
};
IndexInput indexInput() {
    IndexInput made;
    {
        tolvan::testsupport::ScratchFolder scratch("tolvan-index-benchmark");
        writeLogbook(scratch.path() / "logbook.rlog");
        made.records = tolvan::RumlogSQLiteReader(scratch.path() / "logbook.rlog").records();
        made.contacts.reserve(contactCount);
        for (int i = 0; i < contactCount; ++i) {
            tolvan::WavelogQSO qso;
            qso.id = i + 1;
            qso.stationID = 1;
            qso.call = callOf(i);
            qso.band = bandOf(i);
            qso.mode = modeOf(i);
            qso.qsoDate = datetimeOf(i);
            qso.frequency = std::string(kilohertzOf(i)) + "000";
            qso.rstSent = "-10";
            qso.rstReceived = "-12";
            qso.name = nameOf(i);
            qso.qth = qthOf(i);
            qso.gridSquare = "JO62";
            qso.power = "100";
            qso.cqZone = "14";
            qso.ituZone = "28";
            made.contacts.push_back(std::move(qso));
        }
    }
    return made;
}

void BM_ReconciliationIndex(benchmark::State& state) {
    const IndexInput input = indexInput();
    std::size_t entries = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<tolvan::ADIFRecord> records = input.records;
        std::vector<tolvan::WavelogQSO> contacts = input.contacts;
        state.ResumeTiming();
        auto index = std::make_unique<tolvan::ReconciliationIndex>(std::move(records), std::move(contacts));
        state.PauseTiming();
        entries = index->localEntries().size() + index->remoteCount();
        index.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
    state.counters["entries"] = static_cast<double>(entries);
}

void fullReconciliation(benchmark::State& state);

void BM_FullReconciliation(benchmark::State& state) {
    try {
        fullReconciliation(state);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void fullReconciliation(benchmark::State& state) {
    for (auto _ : state) {
        tolvan::testsupport::ScratchFolder scratch("tolvan-reconciliation-benchmark");
        const auto logbook = scratch.path() / "logbook.rlog";
        writeLogbook(logbook);
        if (wavelog->ask("contacts") != "ok")
            throw std::runtime_error("the server made no contacts");

        const std::uint16_t port = peertest::freePortWithReceiver().port;
        tolvan::testsupport::RumlogStandInOptions options;
        options.logbook = logbook;
        options.identifier = tolvan::testsupport::uniqueBusIdentifier();
        // Installed through the session's own data folder, which the model's
        // lookup reads.
        options.installDesktopEntry = false;
        const char* dataHome = std::getenv("XDG_DATA_HOME");
        if (!dataHome)
            throw std::runtime_error("run inside scripts/in-test-session");
        std::filesystem::create_directories(std::filesystem::path(dataHome) / "applications");
        std::ofstream(std::filesystem::path(dataHome) / "applications" / (options.identifier + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=RUMlogNG\nExec=false\n";
        options.arguments = {"--peer-port", std::to_string(port)};
        tolvan::testsupport::RumlogStandInProcess standIn(options);

        const auto folder = scratch.path() / "state";
        auto keychain = tolvan::keychain::Keychain::secretService(
            "org.drelmoxtolvan.Benchmark." + tolvan::testsupport::uniqueBusIdentifier("Keychain"));
        tolvan::KeychainTokenStore(keychain).save(token);
        tolvan::TolvanFileStore store(folder);
        tolvan::TolvanSettings settings;
        settings.wavelogBaseURL = wavelog->baseURL();
        settings.stationID = wavelog->stationID();
        settings.stationName = "Home";
        settings.rumlogBundleIdentifier = standIn.identifier();
        settings.rumlogLogbookPath = logbook.string();
        settings.rumlogUDPPort = port;
        store.saveSettings(settings);
        auto bootstrap = tolvan::BootstrapState::fresh(settings.stationID, std::chrono::system_clock::now());
        bootstrap.completed = true;
        store.saveBootstrapState(bootstrap);

        Waits waits;
        tolvan::TolvanAppServices services;
        services.stateFolder = folder;
        services.keychain = keychain;
        services.interfaces = peertest::loopbackOnly();
        services.http = std::make_shared<WaitingTransport>(waits);
        services.clock = std::make_shared<WaitingClock>(waits);
        services.rumlog = std::make_shared<WaitingEvents>(waits);
        auto model = std::make_unique<tolvan::TolvanAppModel>(services);
        model->waitUntilLoaded(60s);
        for (int i = 0; i < 6000 && !model->snapshot().rumlogPeerConnected; ++i)
            std::this_thread::sleep_for(10ms);
        if (!model->snapshot().rumlogPeerConnected)
            throw std::runtime_error("RUMlog did not join the peer link: " + model->snapshot().rumlogPeerStatus);

        // The first run baselines every contact.
        const double firstStart = processCPUSeconds();
        const tolvan::FullReconciliationResult first = tolvan::ReconciliationTestAccess::run(*model);
        const double firstCPU = processCPUSeconds() - firstStart;
        if (first.linksBaselined != contactCount)
            throw std::runtime_error("the first run made " + std::to_string(first.linksBaselined) + " links");

        // Edits on both sides, on different contacts.
        execute(logbook, "UPDATE logbook SET name = 'Edited ' || id WHERE id % " + std::to_string(editSpacing) +
                             " = 1");
        wavelog->ask("edit " + std::to_string(editSpacing / 2 + 1) + " " + std::to_string(editSpacing) + " " +
                     std::to_string(editsPerSide));
        // Deleted in RUMlog, evenly spread, none of them edited.
        const auto held = static_cast<int>(state.range(0));
        if (held > 0) {
            const int spacing = contactCount / held;
            execute(logbook, "DELETE FROM logbook WHERE id % " + std::to_string(spacing) + " = " +
                                 std::to_string(spacing / 2));
        }

        // The machine's speed around the run, on the same logbook.
        const double scanBefore = benchsupport::bareScanCPUSeconds(logbook);
        ::malloc_trim(0);
        const double residentBefore = residentMegabytes();
        waits.thread = std::this_thread::get_id();
        tolvan::FullReconciliationResult result;
        double cpu = 0;
        double wall = 0;
        double peak = 0;
        double runThreadCPU = 0;
        benchsupport::KernelUse kernel;
        {
            ResidentPeak resident;
            const auto wallStart = std::chrono::steady_clock::now();
            const double cpuStart = processCPUSeconds();
            const double threadStart = threadCPUSeconds();
            const auto kernelStart = benchsupport::KernelUse::now();
            result = tolvan::ReconciliationTestAccess::run(*model);
            cpu = processCPUSeconds() - cpuStart;
            kernel = benchsupport::KernelUse::now().since(kernelStart);
            runThreadCPU = threadCPUSeconds() - threadStart;
            wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
            peak = resident.peak();
        }
        waits.thread = std::thread::id();
        const double scan = std::min(scanBefore, benchsupport::bareScanCPUSeconds(logbook));
        if (result.appliedToRumlog != editsPerSide || result.appliedToWavelog != editsPerSide)
            throw std::runtime_error("the run carried " + std::to_string(result.appliedToRumlog) + " and " +
                                     std::to_string(result.appliedToWavelog) + " edits");
        if (result.deletionsHeld != held)
            throw std::runtime_error("the run held " + std::to_string(result.deletionsHeld) + " deletions");
        state.SetIterationTime(cpu);
        const double waited = Waits::seconds(waits.http) + Waits::seconds(waits.events) + Waits::seconds(waits.sleeps);
        state.counters["wall_s"] = wall;
        state.counters["waiting_s"] = waited;
        state.counters["wall_less_waiting_s"] = wall - waited;
        state.counters["wavelog_wait_s"] = Waits::seconds(waits.http);
        state.counters["readback_pauses_s"] = Waits::seconds(waits.sleeps);
        state.counters["bare_scan_cpu_s"] = scan;
        state.counters["cpu_vs_bare_scan"] = cpu / scan;
        state.counters["first_run_cpu_s"] = firstCPU;
        state.counters["run_thread_cpu_s"] = runThreadCPU;
        state.counters["system_cpu_s"] = kernel.systemSeconds;
        state.counters["minor_faults"] = static_cast<double>(kernel.minorFaults);
        state.counters["resident_before_MB"] = residentBefore;
        state.counters["resident_peak_MB"] = peak;
        state.counters["to_rumlog"] = static_cast<double>(result.appliedToRumlog);
        state.counters["to_wavelog"] = static_cast<double>(result.appliedToWavelog);
        model.reset();
        standIn.stop();
    }
}
BENCHMARK(BM_FullReconciliation)
    ->ArgName("held")
    ->Arg(0)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Second, so that the full run meets no memory left by it.
BENCHMARK(BM_ReconciliationIndex)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Forked before any thread exists.
    ServerProcess server;
    wavelog = &server;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
