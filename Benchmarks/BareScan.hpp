#pragma once

// The RUMlog reader's floor: its query stepped over a whole logbook on a
// connection of its own, every column read as the reader reads it, and
// nothing built. Its time is also the yardstick of this machine's speed at
// the moment: a shared machine can run the same code at a third of its
// usual speed for an hour.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "CPUTime.hpp"
#include "Rumlog/RumlogSQLiteReader.hpp"

namespace benchsupport {

inline void bareScan(const std::filesystem::path& logbook) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(logbook.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(message);
    }
    const std::string sql = std::string(tolvan::RumlogSQLiteReader::columns) + " FROM logbook ORDER BY id";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(message);
    }
    std::size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int column = 0; column < 34; ++column) {
            if (column == 0 || column == 24) {
                bytes += static_cast<std::size_t>(sqlite3_column_int64(statement, column));
            } else {
                benchmark::DoNotOptimize(sqlite3_column_text(statement, column));
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
            }
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    benchmark::DoNotOptimize(bytes);
}

// The CPU seconds of the best of `passes` bare scans.
inline double bareScanCPUSeconds(const std::filesystem::path& logbook, int passes = 3) {
    double best = 0;
    for (int pass = 0; pass < passes; ++pass) {
        const double start = processCPUSeconds();
        bareScan(logbook);
        const double seconds = processCPUSeconds() - start;
        best = pass == 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

} // namespace benchsupport
