// Speed of turning RUMlog records into editable snapshots with their content
// hash, as the reconciliation run does for every contact of a logbook.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Contact/ADIF.hpp"
#include "Contact/QSOEditableSnapshot.hpp"

namespace {

using tolvan::ADIFRecord;

// Records shaped like a Wavelog export: about 20 fields, some names and QTHs
// with non-ASCII letters.
std::vector<ADIFRecord> makeRecords(std::size_t count) {
    static const char* const names[] = {"Hans", "J\xC3\xBCrgen", "Maria", "Fran\xC3\xA7ois",
                                        "Bob",  "S\xC3\xB8ren"};
    static const char* const qths[] = {"Wien", "M\xC3\xBCnchen", "Boston", "Z\xC3\xBCrich", "Oslo", "Lyon"};
    static const char* const bands[] = {"20M", "40m", "15m", "10M", "80m"};
    static const char* const modes[] = {"FT8", "SSB", "CW", "MFSK", "RTTY"};
    std::vector<ADIFRecord> records;
    records.reserve(count);
    char buffer[32];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(buffer, sizeof buffer, "DL%zuABC", i % 10000);
        std::string call = buffer;
        std::snprintf(buffer, sizeof buffer, "2024%02zu%02zu", 1 + i % 12, 1 + i % 28);
        std::string date = buffer;
        std::snprintf(buffer, sizeof buffer, "%02zu%02zu%02zu", i % 24, i % 60, (i * 7) % 60);
        std::string time = buffer;
        std::snprintf(buffer, sizeof buffer, "14.%03zu", i % 1000);
        std::string freq = buffer;
        std::vector<std::pair<std::string, std::string>> fields = {
            {"CALL", call},           {"QSO_DATE", date},
            {"TIME_ON", time},        {"QSO_DATE_OFF", date},
            {"TIME_OFF", time},       {"BAND", bands[i % 5]},
            {"MODE", modes[i % 5]},   {"FREQ", freq},
            {"RST_SENT", "59"},       {"RST_RCVD", "-12"},
            {"GRIDSQUARE", "JN58td"}, {"NAME", names[i % 6]},
            {"QTH", qths[i % 6]},     {"COMMENT", i % 3 == 0 ? "tnx fer QSO" : ""},
            {"TX_PWR", "100"},        {"CQZ", "14"},
            {"ITUZ", "28"},           {"COUNTRY", "Austria"},
            {"DXCC", "206"},          {"STATION_CALLSIGN", "OE1XYZ"},
        };
        if (i % 5 == 3)
            fields.emplace_back("SUBMODE", "FT4");
        records.emplace_back(std::move(fields));
    }
    return records;
}

void BM_SnapshotFromADIF(benchmark::State& state) {
    const std::vector<ADIFRecord> records = makeRecords(10000);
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
