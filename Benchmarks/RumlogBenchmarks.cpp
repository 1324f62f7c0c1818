// Speed and memory of the RUMlog logbook reader on a generated logbook of
// 100,000 rows with realistic contents, a few texts percent-encoded as
// RUMlogNG stores them.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "BareScan.hpp"
#include "Reference.hpp"
#include "Rumlog/RumlogSQLiteReader.hpp"

namespace {

constexpr int logbookRows = 100'000;
constexpr double megabyte = 1024.0 * 1024.0;

// A fixed pseudo-random sequence, so every run reads the same logbook.
struct Sequence {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    template <std::size_t N> const char* pick(const char* const (&items)[N]) { return items[next() % N]; }
};

void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

// A file removed when this goes, at exit for a static one. An atexit handler
// registered while a static is being made would run after that static is
// destroyed, and find no path left to remove.
struct TemporaryFile {
    explicit TemporaryFile(std::filesystem::path file) : path(std::move(file)) {}
    TemporaryFile(TemporaryFile&& other) noexcept : path(std::exchange(other.path, {})) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        if (!path.empty()) {
            std::error_code ignored; // at exit there is no one left to tell
            std::filesystem::remove(path, ignored);
        }
    }
    std::filesystem::path path;
};

// The logbook file, made once per run in the temporary folder and removed at exit.
const std::filesystem::path& logbook() {
    static const TemporaryFile made = [] {
        auto file =
            std::filesystem::temp_directory_path() / ("rumlog-bench-" + std::to_string(::getpid()) + ".rlog");
        TemporaryFile owner(file);
        std::filesystem::remove(file);
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        exec(db, "CREATE TABLE logbook (id INTEGER PRIMARY KEY AUTOINCREMENT, datetime TEXT, callsign TEXT,"
                 " band TEXT, qrg TEXT, mode TEXT, rsttx TEXT, rstrx TEXT, qsl TEXT, lotwqsl TEXT, eqsl TEXT,"
                 " dxcc TEXT, cq TEXT, itu TEXT, cnt TEXT, state TEXT, note TEXT, locator TEXT, manager TEXT,"
                 " iota TEXT, satname TEXT, satmode TEXT, satrxband TEXT, power TEXT, dxccadif INTEGER,"
                 " name TEXT, qth TEXT, prefix TEXT, county TEXT, clublog TEXT, user_1 TEXT, user_2 TEXT,"
                 " user_3 TEXT, user_4 TEXT)");
        exec(db, "BEGIN");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(
            db,
            "INSERT INTO logbook (datetime, callsign, band, qrg, mode, rsttx, rstrx, qsl, lotwqsl,"
            " eqsl, dxcc, cq, itu, cnt, state, note, locator, manager, iota, satname, satmode,"
            " satrxband, power, dxccadif, name, qth, prefix, county, clublog, user_1, user_2, user_3,"
            " user_4) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            -1, &insert, nullptr);
        static const char* const bands[] = {"160m", "80m", "40m", "30m", "20m",
                                            "17m",  "15m", "12m", "10m", "6m"};
        static const char* const kilohertz[] = {"1840",  "3573",  "7074",  "10136", "14074",
                                                "18100", "21074", "24915", "28074", "50313"};
        static const char* const modes[] = {"FT8", "CW", "SSB", "FT4", "RTTY", "FT8", "CW", "FT8"};
        static const char* const prefixes[] = {"DL", "G",  "F",  "EA", "I",  "K",
                                               "W",  "JA", "VK", "PY", "OH", "SP"};
        static const char* const continents[] = {"eu", "EU", "NA", "AS", "OC", "SA", "AF"};
        static const char* const names[] = {"Hans",  "Peter",     "J%C3%BCrgen", "Maria", "Bob",
                                            "Akira", "Jos%C3%A9", "Anna",        "Mike",  "Olli"};
        static const char* const places[] = {"Berlin", "M%C3%BCnchen", "London", "Madrid", "Tokyo",
                                             "Sydney", "Springfield",  "Lyon",   "Turku",  "Krak%C3%B3w"};
        static const char* const notes[] = {"",
                                            "",
                                            "",
                                            "tnx QSO",
                                            "CQ WW contest",
                                            "50% QSB",
                                            "Caf%C3%A9 run",
                                            "worked via FT8 DXpedition mode, strong signal",
                                            ""};
        Sequence random;
        char text[64];
        for (int i = 0; i < logbookRows; ++i) {
            const int band = static_cast<int>(random.next() % 10);
            const long second = 1'600'000'000L + i * 600L + static_cast<long>(random.next() % 600);
            const std::time_t when = second;
            std::tm utc{};
            gmtime_r(&when, &utc);
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
            const std::string datetime = text;
            const std::string call = std::string(random.pick(prefixes)) + std::to_string(random.next() % 10) +
                                     char('A' + random.next() % 26) + char('A' + random.next() % 26) +
                                     char('A' + random.next() % 26);
            const std::string qrg = std::string(kilohertz[band]) + (random.next() % 3 == 0 ? ",5" : ".0");
            const std::string locator = std::string(1, char('A' + random.next() % 18)) +
                                        char('A' + random.next() % 18) + std::to_string(random.next() % 100);
            const std::string texts[] = {datetime,
                                         call,
                                         bands[band],
                                         qrg,
                                         random.pick(modes),
                                         "599",
                                         "579",
                                         random.next() % 4 ? "" : "Y",
                                         random.next() % 3 ? "" : "Y",
                                         "",
                                         random.pick(prefixes),
                                         std::to_string(random.next() % 40 + 1),
                                         std::to_string(random.next() % 75 + 1),
                                         random.pick(continents),
                                         "",
                                         random.pick(notes),
                                         locator,
                                         random.next() % 20 ? "" : "EA5XX",
                                         "",
                                         "",
                                         "",
                                         "",
                                         "100"};
            int index = 1;
            for (const auto& value : texts) {
                sqlite3_bind_text(insert, index++, value.c_str(), -1, SQLITE_TRANSIENT);
            }
            sqlite3_bind_int(insert, index++, static_cast<int>(random.next() % 500));
            const std::string rest[] = {random.pick(names),
                                        random.pick(places),
                                        random.pick(prefixes),
                                        "",
                                        random.next() % 2 ? "X" : "",
                                        "",
                                        "",
                                        "",
                                        ""};
            for (const auto& value : rest) {
                sqlite3_bind_text(insert, index++, value.c_str(), -1, SQLITE_TRANSIENT);
            }
            if (sqlite3_step(insert) != SQLITE_DONE)
                throw std::runtime_error(sqlite3_errmsg(db));
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        exec(db, "COMMIT");
        sqlite3_close(db);
        return owner;
    }();
    return made.path;
}

// Resident memory of this process in bytes, from /proc/self/statm.
double residentBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    return read == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) : 0;
}

// Runs first, on a fresh heap: the whole process's resident memory while it
// holds every row as a record (target: under 250 MB), the records' own share
// (target: at most 60 MB) and the time of that cold read (target: at most 0.3 s).
void BM_ReadAllRowsResident(benchmark::State& state) {
    const tolvan::RumlogSQLiteReader reader(logbook());
    double before = 0, after = 0, seconds = 0;
    std::size_t count = 0;
    for (auto _ : state) {
        before = residentBytes();
        const auto start = std::chrono::steady_clock::now();
        std::vector<tolvan::ADIFRecord> records = reader.records();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        after = residentBytes();
        count = records.size();
        benchmark::DoNotOptimize(records.data());
    }
    state.counters["rows"] = static_cast<double>(count);
    state.counters["cold_seconds"] = seconds;
    state.counters["resident_MB"] = after / megabyte;
    state.counters["records_MB"] = (after - before) / megabyte;
}
BENCHMARK(BM_ReadAllRowsResident)->Iterations(1)->Unit(benchmark::kMillisecond);

// The reader's floor.
tolvan::bench::Reference bareScan([] { benchsupport::bareScan(logbook()); });

void BM_SQLiteBareScan(benchmark::State& state) {
    bareScan.run(state);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * logbookRows));
}
BENCHMARK(BM_SQLiteBareScan)->Unit(benchmark::kMillisecond);

// Target: time_vs_bare_scan, the multiple of BM_SQLiteBareScan's time, at most 1.5.
void BM_ReadAllRows(benchmark::State& state) {
    const tolvan::RumlogSQLiteReader reader(logbook());
    std::size_t count = 0;
    const auto pass = [&] {
        std::vector<tolvan::ADIFRecord> records = reader.records();
        count = records.size();
        benchmark::DoNotOptimize(records.data());
    };
    for (auto _ : state) {
        pass();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    static double ratio = 0;
    tolvan::bench::reportTimeRatio(state, "time_vs_bare_scan", ratio, bareScan, pass);
}
BENCHMARK(BM_ReadAllRows)->Unit(benchmark::kMillisecond);

// The last 100 rows, as live sync reads them. Target: under 5 ms.
void BM_ReadRowsAfterRowID(benchmark::State& state) {
    const tolvan::RumlogSQLiteReader reader(logbook());
    const std::int64_t after = reader.maximumRowID().value() - 100;
    std::size_t count = 0;
    for (auto _ : state) {
        std::vector<tolvan::ADIFRecord> records = reader.records(after);
        count = records.size();
        benchmark::DoNotOptimize(records.data());
    }
    state.counters["rows"] = static_cast<double>(count);
}
BENCHMARK(BM_ReadRowsAfterRowID)->Unit(benchmark::kMillisecond);

// The same rows in WAL mode with an index of the calls made before them, as
// RUMlogNG's logbook grows: a count then walks the index's leaves, which lie
// scattered between the table's pages, and a held connection keeps them
// from one commit to the next.
const std::filesystem::path& walLogbook() {
    static const TemporaryFile made = [] {
        const auto file = std::filesystem::path(logbook()).replace_extension("wal.rlog");
        TemporaryFile owner(file);
        std::filesystem::remove(file);
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        const std::string copy = "ATTACH '" + logbook().string() +
                                 "' AS source;"
                                 "CREATE TABLE logbook AS SELECT * FROM source.logbook WHERE 0;"
                                 "PRAGMA journal_mode=WAL; CREATE INDEX calls ON logbook (upper(callsign));"
                                 "INSERT INTO logbook SELECT * FROM source.logbook ORDER BY id; DETACH source";
        exec(db, copy.c_str());
        sqlite3_close(db);
        return owner;
    }();
    return made.path;
}

// A count on a kept connection after another connection committed, as each
// readback after a replacement takes it: the commit drops the connection's
// page cache, so the count reads the whole table (0) or index (1) again.
void BM_CountAfterCommit(benchmark::State& state) {
    const std::filesystem::path& file = state.range(0) ? walLogbook() : logbook();
    const tolvan::RumlogSQLiteReader reader = tolvan::RumlogSQLiteReader::holdingConnection(file);
    sqlite3* writer = nullptr;
    sqlite3_open(file.c_str(), &writer);
    std::int64_t rows = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string sql = "UPDATE logbook SET note = 'round " + std::to_string(++round) + "' WHERE id = 7";
        exec(writer, sql.c_str());
        state.ResumeTiming();
        rows = reader.count();
    }
    sqlite3_close(writer);
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_CountAfterCommit)->ArgName("wal")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

// Freed heap memory is kept between iterations, so that first-touch page
// faults do not swamp the reader's own cost; the resident benchmark runs
// first and reports the cold figures.
int main(int argc, char** argv) {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    logbook();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
