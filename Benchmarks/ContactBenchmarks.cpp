// Speed and memory of the ADIF reader, the known-record filter and the
// fingerprint, on a generated Wavelog-style export of 100,000 records, and of
// the reader on one record of very many fields.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <cstring>

#include <malloc.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "ADIFCorpus.hpp"
#include "Contact/ADIF.hpp"
#include "Reference.hpp"

namespace {

constexpr std::size_t corpusRecords = 100'000;

const std::string& corpus() {
    static const std::string text = tolvan::bench::wavelogADIFExport(corpusRecords);
    return text;
}

// Resident memory of this process in bytes, from /proc/self/statm.
double residentBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) {
        return 0;
    }
    unsigned long size = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    return read == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) : 0;
}

constexpr double megabyte = 1024.0 * 1024.0;

// Runs first, before other benchmarks have grown the heap: the whole
// process's resident memory while it holds the text and its parsed records
// (target: under 200 MB), and the records' own share.
void BM_ParsedRecordsResident(benchmark::State& state) {
    const std::string& text = corpus();
    tolvan::ADIFParser parser;
    double before = 0;
    double after = 0;
    double seconds = 0;
    std::size_t count = 0;
    for (auto _ : state) {
        before = residentBytes();
        const auto start = std::chrono::steady_clock::now();
        std::vector<tolvan::ADIFRecord> records = parser.records(text);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        after = residentBytes();
        count = records.size();
        benchmark::DoNotOptimize(records.data());
    }
    state.counters["records"] = static_cast<double>(count);
    state.counters["cold_bytes_per_second"] = static_cast<double>(text.size()) / seconds;
    state.counters["text_MB"] = static_cast<double>(text.size()) / megabyte;
    state.counters["resident_MB"] = after / megabyte;
    state.counters["records_MB"] = (after - before) / megabyte;
}
BENCHMARK(BM_ParsedRecordsResident)->Iterations(1)->Unit(benchmark::kMillisecond);

// The reader's floor: every "<" of the text found with memchr, nothing else.
tolvan::bench::Reference memchrScan([] {
    const std::string& text = corpus();
    const char* at = text.data();
    const char* const end = at + text.size();
    std::size_t count = 0;
    while (const void* hit = std::memchr(at, '<', static_cast<std::size_t>(end - at))) {
        at = static_cast<const char*>(hit) + 1;
        ++count;
    }
    benchmark::DoNotOptimize(count);
});

void BM_MemchrScan(benchmark::State& state) {
    memchrScan.run(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().size()));
}
BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMillisecond);

// Target: at least 500 MB/s; speed_vs_memchr is the share of BM_MemchrScan's speed.
void BM_ADIFRecordsIn(benchmark::State& state) {
    const std::string& text = corpus();
    tolvan::ADIFParser parser;
    benchmark::DoNotOptimize(parser.records(text).data()); // warms the heap; see main
    std::size_t count = 0;
    const auto pass = [&] {
        std::vector<tolvan::ADIFRecord> records = parser.records(text);
        count = records.size();
        benchmark::DoNotOptimize(records.data());
    };
    for (auto _ : state) {
        pass();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    static double ratio = 0;
    tolvan::bench::reportSpeedRatio(state, "speed_vs_memchr", ratio, memchrScan, pass);
}
BENCHMARK(BM_ADIFRecordsIn)->Unit(benchmark::kMillisecond);

// Half of the records known. Target: at least 300 MB/s.
void BM_RemovingKnownRecords(benchmark::State& state) {
    const std::string& text = corpus();
    tolvan::ADIFParser parser;
    tolvan::FingerprintSet known;
    {
        const auto records = parser.records(text);
        for (std::size_t i = 0; i < records.size(); i += 2) {
            known.insert(records[i].semanticIdentityHash().value());
        }
    }
    std::size_t kept = 0;
    for (auto _ : state) {
        tolvan::ADIFFilteredText filtered = parser.removingKnownRecords(text, known);
        kept = filtered.records.size();
        benchmark::DoNotOptimize(filtered.adif.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_RemovingKnownRecords)->Unit(benchmark::kMillisecond);

// One record of 100,000 distinct fields in shuffled order, about 1.3 MB as a
// server could send it. Target: under 50 ms.
void BM_ADIFOneWideRecord(benchmark::State& state) {
    constexpr int fields = 100'000;
    std::vector<int> names(fields);
    std::iota(names.begin(), names.end(), 0);
    std::shuffle(names.begin(), names.end(), std::mt19937(20240105));
    std::string text = "<ADIF_VER:5>3.1.7<EOH>\r\n";
    for (int name : names) {
        text += "<F" + std::to_string(name) + ":2>" + std::to_string(name % 90 + 10);
    }
    text += "<EOR>\r\n";
    tolvan::ADIFParser parser;
    std::size_t count = 0;
    for (auto _ : state) {
        std::vector<tolvan::ADIFRecord> records = parser.records(text);
        count = records.at(0).fields.size();
        benchmark::DoNotOptimize(records.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["fields"] = static_cast<double>(count);
    state.counters["text_MB"] = static_cast<double>(text.size()) / megabyte;
}
BENCHMARK(BM_ADIFOneWideRecord)->Unit(benchmark::kMillisecond);

// The fingerprint's floor: the SHA-256 digest of a 64-byte text through EVP,
// with the implementation fetched once and one context reused.
tolvan::bench::Reference sha256Of64Bytes([] {
    static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD_CTX* const context = EVP_MD_CTX_new();
    static const std::string text(64, 'K');
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestInit_ex2(context, sha256, nullptr);
    EVP_DigestUpdate(context, text.data(), text.size());
    EVP_DigestFinal_ex(context, digest, &length);
    benchmark::DoNotOptimize(digest);
});

void BM_SHA256Of64Bytes(benchmark::State& state) {
    sha256Of64Bytes.run(state);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SHA256Of64Bytes);

// Target: speed_vs_sha256, the share of BM_SHA256Of64Bytes's speed, at least 0.6.
void BM_SemanticIdentityHash(benchmark::State& state) {
    const std::vector<tolvan::ADIFRecord> records =
        tolvan::ADIFParser().records(tolvan::bench::wavelogADIFExport(10'000));
    std::size_t i = 0;
    const auto pass = [&] {
        auto hash = records[i].semanticIdentityHash();
        benchmark::DoNotOptimize(hash);
        i = i + 1 == records.size() ? 0 : i + 1;
    };
    for (auto _ : state) {
        pass();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    static double ratio = 0;
    tolvan::bench::reportSpeedRatio(state, "speed_vs_sha256", ratio, sha256Of64Bytes, pass);
}
BENCHMARK(BM_SemanticIdentityHash);

} // namespace

// First-touch page faults are slow on virtual machines (several milliseconds
// per megabyte) and would swamp the parsers' own cost: freed heap memory is
// kept between iterations. BM_ParsedRecordsResident runs first, on a fresh
// heap, and reports the cold figure.
int main(int argc, char** argv) {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
