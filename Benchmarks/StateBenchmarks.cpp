// Saving and loading the live-sync document of a grown logbook: its
// fingerprint set holds one SHA-256 text per contact. Save and Load go through
// the store and its disk flush; Encode and Decode are the text alone, and the
// *Tree runs code the same document through the JSON tree for comparison.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <stdlib.h>

#include "Platform/IsoDate.hpp"
#include "ScratchFolder.hpp"
#include "Platform/Json.hpp"
#include "Platform/Sha256.hpp"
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

} // namespace

BENCHMARK_MAIN();
