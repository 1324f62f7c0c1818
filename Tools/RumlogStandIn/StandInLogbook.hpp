#pragma once

// The stand-in's logbook: a SQLite ".rlog" file with RUMlog's "logbook"
// table, written only by the stand-in. Safe to use from several threads.

#include "Contact/ADIF.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace standin {

// One row in the logbook's own forms: datetime "YYYY-MM-DD HH:MM:SS", qrg in
// kilohertz, some texts percent-encoded.
struct LogbookRow {
    std::string datetime, callsign, band, qrg, mode, rsttx, rstrx, qsl, lotwqsl, eqsl, dxcc, cq, itu, cnt,
        state, note, locator, manager, iota, satname, satmode, satrxband, power;
    std::int64_t dxccadif = 0;
    std::string name, qth, prefix, county, clublog, user1, user2, user3, user4;

    // The row for an ADIF record; nullopt without a call or an eight-digit date.
    static std::optional<LogbookRow> fromRecord(const tolvan::ADIFRecord& record);
};

class StandInLogbook {
public:
    // Opens the file for writing, creating it and its table when missing.
    // Throws std::runtime_error.
    explicit StandInLogbook(const std::filesystem::path& file);
    ~StandInLogbook();
    StandInLogbook(const StandInLogbook&) = delete;
    StandInLogbook& operator=(const StandInLogbook&) = delete;

    // The SQL that makes an empty logbook.
    static const char* const schema;

    // Inserts the row as a new contact unless one with the same call, date and
    // time to the minute, band and mode exists (or `evenIfPresent`); the new
    // row id, or nullopt.
    std::optional<std::int64_t> insert(const LogbookRow& row, bool evenIfPresent = false);
    // Deletes a row; false when there was none.
    bool remove(std::int64_t id);
    // The id of the first row whose call, datetime, band and mode match
    // (case ignored), or nullopt.
    std::optional<std::int64_t> find(std::string_view callsign, std::string_view datetime,
                                     std::string_view band, std::string_view mode);

    // Inserts every record of the ADIF text; the number of new rows.
    std::size_t importADIF(std::string_view adif);
    // The ADIF text (header and records in the reader's field forms) of every
    // row at or after `since` ("YYYY-MM-DD HH:MM:SS").
    std::string exportADIF(std::string_view since);

private:
    std::optional<std::int64_t> insertLocked(const LogbookRow& row, bool evenIfPresent = false);
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

} // namespace standin
