// Speed of turning RUMlog records into editable snapshots with their content
// hash, as the reconciliation run does for every contact of a logbook.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ADIFCorpus.hpp"
#include "Contact/ADIF.hpp"
#include "Contact/QSOEditableSnapshot.hpp"

namespace {

// Target: at least 1,000,000 records/s.
void BM_SnapshotFromADIF(benchmark::State& state) {
    const std::vector<tolvan::ADIFRecord> records =
        tolvan::ADIFParser().records(tolvan::bench::wavelogADIFExport(10'000));
    std::size_t next = 0;
    for (auto _ : state) {
        auto snapshot = tolvan::QSOEditableSnapshot::fromADIF(records[next]);
        std::string hash = snapshot->contentHash();
        benchmark::DoNotOptimize(hash);
        next = next + 1 == records.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SnapshotFromADIF);

} // namespace

BENCHMARK_MAIN();
