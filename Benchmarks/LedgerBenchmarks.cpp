// The ledger work of live sync on a grown ledger: one upload (enqueue, two
// marks, link) and opening the ledger, for ledgers of N outbox entries and
// N links. An upload's four changes are each flushed to the journal, so its
// time is mostly four disk flushes and must not grow with N.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <stdlib.h>

#include "Platform/AtomicFile.hpp"
#include "Platform/IsoDate.hpp"
#include "ScratchFolder.hpp"
#include "Platform/Json.hpp"
#include "Platform/Sha256.hpp"
#include "State/SyncLedger.hpp"

namespace {

using namespace tolvan;

const TimePoint someTime = *isodate::parse("2024-01-05T09:30:15Z");

std::string hashOf(std::size_t i) {
    return sha256Hex("contact " + std::to_string(i));
}

const std::filesystem::path& scratchFolder() { return benchsupport::scratchFolder("tolvan-ledger-bench"); }

PendingOperation uploadOperation(const std::string& hash) {
    return PendingOperation{Uuid::random(),
                            SyncDirection::rumlogToWavelog,
                            SyncOperationKind::create,
                            hash,
                            std::nullopt,
                            hash,
                            someTime,
                            DeliveryState::pending,
                            0,
                            std::nullopt,
                            std::nullopt};
}

ContactLink uploadLink(const std::string& hash) {
    return ContactLink{hash, std::nullopt, hash, std::nullopt, std::nullopt, someTime, someTime};
}

// A ledger document of `count` delivered uploads and their links, as live
// sync leaves it.
std::filesystem::path ledgerDocument(std::size_t count) {
    const std::filesystem::path path = scratchFolder() / ("ledger-" + std::to_string(count) + ".json");
    if (std::filesystem::exists(path))
        return path;
    json::Json links = json::Json::object();
    json::Json outbox = json::Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string hash = hashOf(i);
        PendingOperation operation = uploadOperation(hash);
        operation.state = DeliveryState::delivered;
        operation.attempts = 1;
        outbox.push_back(operation.toJSON());
        links[hash] = uploadLink(hash).toJSON();
    }
    const std::string text =
        json::writePretty(json::Json{{"schemaVersion", 1}, {"links", links}, {"outbox", outbox}});
    files::writeAtomically(path, text, files::Protection::standard);
    return path;
}

void BM_LedgerUpload(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::filesystem::path source = ledgerDocument(count);
    const std::filesystem::path path = scratchFolder() / "upload" / "ledger.json";
    std::filesystem::remove_all(path.parent_path());
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
    // The copy on disk first, so that its write-back does not slow the flushes timed below.
    files::writeAtomically(path, files::readAll(path), files::Protection::standard);
    SyncLedger ledger(path);
    std::size_t next = count;
    // The first change gives a document of an older agent its ledger id by
    // a rewrite, once; the figure is that of every later upload.
    ledger.upsert(uploadLink(hashOf(next++)));
    for (auto _ : state) {
        const std::string hash = hashOf(next++);
        const Uuid id = ledger.enqueue(uploadOperation(hash));
        ledger.mark(id, DeliveryState::deliveryUnknown, std::nullopt, true);
        ledger.mark(id, DeliveryState::delivered, std::nullopt, false);
        ledger.upsert(uploadLink(hash));
    }
    state.counters["document_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    state.counters["journal_kB"] = static_cast<double>(std::filesystem::file_size(ledger.journalURL())) / 1e3;
}
BENCHMARK(BM_LedgerUpload)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

void BM_LedgerLoad(benchmark::State& state) {
    const std::filesystem::path path = ledgerDocument(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        SyncLedger ledger(path);
        benchmark::DoNotOptimize(ledger);
    }
}
BENCHMARK(BM_LedgerLoad)->Arg(10000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
