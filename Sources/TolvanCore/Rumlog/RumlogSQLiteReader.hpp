#pragma once

// Reads the RUMlog logbook file (a SQLite ".rlog" database that RUMlogNG has
// open) strictly read-only and turns its rows into ADIF records. Every call
// opens its own connection and closes it before returning; nothing is cached,
// so calls from several threads do not interfere. A reader made by
// `holdingConnection` instead keeps one connection for all its calls.

#include "Contact/ADIF.hpp"
#include "Rumlog/RumlogSQLiteReaderError.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace tolvan {

struct QSOEditableSnapshot;

class RumlogSQLiteReader {
public:
    // The current snapshot format, as recorded by a reconciliation state.
    static constexpr int snapshotVersion = 4;

    // The 34 columns every record query reads, numbered 0 (id) to 33 (user_4).
    static constexpr std::string_view columns =
        "SELECT id, datetime, callsign, band, qrg, mode, rsttx, rstrx, qsl,\n"
        "       lotwqsl, eqsl, dxcc, cq, itu, cnt, state, note, locator,\n"
        "       manager, iota, satname, satmode, satrxband, power, dxccadif,\n"
        "       name, qth, prefix, county, clublog, user_1, user_2, user_3,\n"
        "       user_4";

    explicit RumlogSQLiteReader(std::filesystem::path file) : fileURL(std::move(file)) {}

    // A reader whose calls share one connection, opened by the first call:
    // for a quick series of queries (a readback) that would otherwise open
    // the file and read its schema for each one. Each call still reads the
    // file as it is then, in a read transaction of its own (a count is read
    // again only when another connection has committed since the last one).
    // Not for calls from several threads at once.
    static RumlogSQLiteReader holdingConnection(std::filesystem::path file);

    std::filesystem::path fileURL;

    // Every row, in row id order.
    std::vector<ADIFRecord> records() const;
    // The rows after `afterRowID`, in row id order.
    std::vector<ADIFRecord> records(std::int64_t afterRowID) const;
    // The highest row id; nullopt for an empty table.
    std::optional<std::int64_t> maximumRowID() const;
    // The number of rows. Sets no busy time-out: a locked file fails at once.
    std::int64_t count() const;
    std::optional<ADIFRecord> record(std::int64_t id) const;
    // The newest contact (the higher id on equal times).
    std::optional<ADIFRecord> latestRecord() const;
    // The rows with the snapshot's call and mode (case ignored), band (in
    // lower case) and timestamp (exactly as stored), in SQLite's order.
    std::vector<ADIFRecord> records(const QSOEditableSnapshot& matching) const;

    // The record of the current row of a statement that selects `columns`.
    static ADIFRecord recordFromRow(sqlite3_stmt* statement);
    // The logbook's "YYYY-MM-DD HH:MM:SS" form of an ADIF date and time
    // (YYYYMMDD, HHMMSS); shorter texts give shorter pieces.
    static std::string sqlTimestamp(std::string_view qsoDate, std::string_view timeOn);

private:
    class Held;
    class Use;
    // The connection of a holding reader, shared by its copies.
    std::shared_ptr<Held> held_;
};

} // namespace tolvan
