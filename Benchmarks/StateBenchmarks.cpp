// Saving and loading the live-sync document of a grown logbook: its
// fingerprint set holds one SHA-256 text per contact. Save and Load go through
// the store and its disk flush; Encode and Decode are the text alone, and the
// *Tree runs code the same document through the JSON tree for comparison.
//
// Reading the reconciliation document of N links with both snapshots: whole
// (what a run reads), as a summary (what the start-up reads) and through the
// JSON tree for comparison; the text alone, in bytes per second. And a
// run's load and save of that document through the store.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <malloc.h>
#include <stdlib.h>

#include "BenchmarkSnapshot.hpp"
#include "CPUTime.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/IsoDate.hpp"
#include "ScratchFolder.hpp"
#include "Platform/Json.hpp"
#include "Platform/Sha256.hpp"
#include "State/ReconciliationDocumentReader.hpp"
#include "State/TolvanFileStore.hpp"

namespace {

using namespace tolvan;

const std::filesystem::path& scratchFolder() { return benchsupport::scratchFolder("tolvan-state-bench"); }

ContinuousSyncState grownState(std::int64_t count) {
    const TimePoint when = *isodate::parse("2024-01-05T09:30:15Z");
    ContinuousSyncState state = ContinuousSyncState::fresh(7);
    state.lastWavelogID = 123456;
    state.lastRumlogScanAt = when;
    state.lastRumlogRowID = count;
    state.lastSuccessAt = when;
    std::vector<std::string> hashes;
    for (std::int64_t i = 0; i < count; ++i)
        hashes.push_back(sha256Hex("contact " + std::to_string(i)));
    state.knownFingerprints.insert(hashes.begin(), hashes.end());
    // Held as the agent holds it, read from its document.
    return ContinuousSyncState::fromDocumentText(state.documentText());
}

void BM_SyncStateSave(benchmark::State& state) {
    const ContinuousSyncState sync = grownState(state.range(0));
    const TolvanFileStore store(scratchFolder());
    for (auto _ : state)
        store.saveContinuousSyncState(sync);
}
BENCHMARK(BM_SyncStateSave)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SyncStateLoad(benchmark::State& state) {
    const ContinuousSyncState sync = grownState(state.range(0));
    const TolvanFileStore store(scratchFolder());
    store.saveContinuousSyncState(sync);
    for (auto _ : state)
        benchmark::DoNotOptimize(store.loadContinuousSyncState(sync.stationID));
}
BENCHMARK(BM_SyncStateLoad)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SyncStateEncode(benchmark::State& state) {
    const ContinuousSyncState sync = grownState(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(sync.documentText());
}
BENCHMARK(BM_SyncStateEncode)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SyncStateDecode(benchmark::State& state) {
    const std::string text = grownState(state.range(0)).documentText();
    for (auto _ : state)
        benchmark::DoNotOptimize(ContinuousSyncState::fromDocumentText(text));
}
BENCHMARK(BM_SyncStateDecode)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SyncStateEncodeTree(benchmark::State& state) {
    const ContinuousSyncState sync = grownState(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(json::writePretty(sync.toJSON()));
}
BENCHMARK(BM_SyncStateEncodeTree)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SyncStateDecodeTree(benchmark::State& state) {
    const std::string text = grownState(state.range(0)).documentText();
    for (auto _ : state)
        benchmark::DoNotOptimize(ContinuousSyncState::fromJSON(json::parse(text)));
}
BENCHMARK(BM_SyncStateDecodeTree)->Arg(100000)->Unit(benchmark::kMillisecond);

// The document of `count` links, in a text with room for the reader.
std::string reconciliationText(std::int64_t count) {
    ReconciliationState state = TolvanFileStore::freshReconciliationState(7);
    state.lastRunAt = *isodate::parse("2024-01-05T09:30:15Z");
    for (std::int64_t i = 0; i < count; ++i) {
        const QSOEditableSnapshot snapshot = benchsupport::benchmarkSnapshot(i, "20240105", "093015");
        state.links.emplace(i + 1, ReconciliationLink(i + 1, i + 1, snapshot, snapshot));
    }
    std::string text;
    const std::string made = state.documentText();
    text.reserve(made.size() + ReconciliationDocumentReader::padding);
    text = made;
    return text;
}

void BM_ReconciliationDocumentRead(benchmark::State& state) {
    const std::string text = reconciliationText(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(ReconciliationDocumentReader::read(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReconciliationDocumentRead)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ReconciliationDocumentSummary(benchmark::State& state) {
    const std::string text = reconciliationText(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(ReconciliationDocumentReader::summary(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReconciliationDocumentSummary)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The start-up's read: the summary of the station's document file, read a
// piece at a time (from the page cache).
void BM_ReconciliationSummaryOfFile(benchmark::State& state) {
    const std::string text = reconciliationText(state.range(0));
    const std::filesystem::path path = scratchFolder() / "reconciliation-station-7.json";
    files::writeAtomically(path, text, files::Protection::ownerOnly);
    for (auto _ : state)
        benchmark::DoNotOptimize(ReconciliationDocumentReader::summaryOfFile(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReconciliationSummaryOfFile)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A run's load and save of the station's document: read through the store
// with the links kept as their texts, 200 of them taken whole and changed
// (as a run's edits), the rest written back from the file. Freed memory is
// handed back before each round, as the agent does after a run, so the
// memory a round touches first is fresh. Time: the process's CPU.
void BM_ReconciliationKeptTextsRun(benchmark::State& state) {
    const std::filesystem::path folder = scratchFolder() / "kept";
    files::createDirectories(folder);
    const TolvanFileStore store(folder);
    store.saveReconciliationState(ReconciliationDocumentReader::read(reconciliationText(state.range(0))));
    double loadSeconds = 0;
    double saveSeconds = 0;
    benchsupport::KernelUse kernel;
    for (auto _ : state) {
        ::malloc_trim(0);
        const benchsupport::KernelUse before = benchsupport::KernelUse::now();
        const double start = benchsupport::processCPUSeconds();
        StoredReconciliation stored = store.loadStoredReconciliation(7);
        const double loaded = benchsupport::processCPUSeconds();
        for (std::size_t i = 0; i < stored.texts.size(); i += stored.texts.size() / 200 + 1) {
            ReconciliationLink link = stored.texts.link(i);
            link.wavelogSnapshot.mode = "FT4";
            stored.state.links.insert_or_assign(stored.texts.head(i).id, std::move(link));
            stored.texts.release(i);
        }
        const double changed = benchsupport::processCPUSeconds();
        store.saveReconciliationState(stored.state, &stored.texts);
        const double saved = benchsupport::processCPUSeconds();
        const benchsupport::KernelUse use = benchsupport::KernelUse::now().since(before);
        kernel.systemSeconds += use.systemSeconds;
        kernel.minorFaults += use.minorFaults;
        loadSeconds += loaded - start;
        saveSeconds += saved - changed;
        state.SetIterationTime(saved - start);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["load_cpu_s"] = loadSeconds / rounds;
    state.counters["save_cpu_s"] = saveSeconds / rounds;
    state.counters["system_cpu_s"] = kernel.systemSeconds / rounds;
    state.counters["minor_faults"] = static_cast<double>(kernel.minorFaults) / rounds;
}
BENCHMARK(BM_ReconciliationKeptTextsRun)->Arg(100000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReconciliationDocumentReadTree(benchmark::State& state) {
    const std::string text = reconciliationText(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(ReconciliationState::fromJSON(json::parse(text)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReconciliationDocumentReadTree)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
