/*
 * Keeps a SQLite table laid out like RUMlog's logbook, turning ADIF records into rows and rows
 * back into ADIF. LogbookRow::fromRecord validates a record and maps its fields to columns,
 * percent-encoding free text and turning MHz into kHz. importADIF parses the ADIF outside the
 * lock, then inserts every valid, non-duplicate row in one immediate transaction. exportADIF reads
 * rows with RumlogSQLiteReader's column list and row decoder. Each method that touches db_ holds
 * mutex_; insertLocked expects its caller to hold it already.
 */
#include "StandInLogbook.hpp"

#include "Platform/Decimal.hpp"
#include "Platform/Text.hpp"
#include "Rumlog/RumlogSQLiteReader.hpp"

#include <sqlite3.h>

#include <stdexcept>
#include <vector>

namespace standin {
namespace {

// A null handle means SQLite could not even allocate one, so no error message is available.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw std::runtime_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// RUMlog percent-encodes some texts; the stand-in does so for "%", control
// characters and everything beyond ASCII, which the reader decodes back.
std::string percentEncoded(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Each byte is encoded on its own, so a two-byte UTF-8 character becomes two escapes; "%"
    // itself becomes "%25" (0x25: high nibble 2, low nibble 5).
    for (unsigned char c : text) {
        if (c == '%' || c < 0x20 || c >= 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string field(const tolvan::ADIFRecord& record, std::string_view name) {
    // A missing field and an empty one both give "".
    return std::string(record[name].value_or(std::string_view()));
}

std::string firstNonEmpty(const tolvan::ADIFRecord& record, std::string_view first, std::string_view second) {
    std::string value = field(record, first);
    // The second field is used only when the first is missing or empty.
    return value.empty() ? field(record, second) : value;
}

// "14.0745" MHz -> "14074.5" kHz, exactly; "" when not a number.
std::string kilohertz(std::string_view megahertz) {
    const auto plain = tolvan::decimal::plainText(megahertz);
    if (!plain)
        return {};
    std::string digits = *plain;
    std::string sign;
    if (!digits.empty() && digits.front() == '-') {
        sign = "-";
        digits.erase(0, 1);
    }
    const std::size_t point = digits.find('.');
    std::string whole = digits.substr(0, point);
    std::string fraction = point == std::string::npos ? std::string() : digits.substr(point + 1);
    // Padding to three digits lets the point always move three places: "7" becomes whole "7000"
    // and an empty fraction.
    fraction.resize(std::max<std::size_t>(fraction.size(), 3), '0');
    whole += fraction.substr(0, 3);
    fraction.erase(0, 3);
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    // Leading zeros go, but at least one digit stays: "0.5" gives "0500", then "500"; "0" gives
    // "0000", then "0".
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
    // Appended piece by piece: GCC 12 at -O3 warns falsely about chained "+".
    std::string kHz = sign;
    kHz.append(whole);
    if (!fraction.empty())
        kHz.append(".").append(fraction);
    return kHz;
}

std::string datetimeOf(std::string_view date, std::string_view time) {
    std::string hhmmss(time);
    // A four-digit time gains zero seconds, "1234" becoming "12:34:00"; an empty time becomes
    // "00:00:00".
    hhmmss.resize(6, '0');
    std::string datetime;
    datetime.reserve(19);
    // The caller has already checked that the date is exactly eight digits.
    datetime.append(date.substr(0, 4))
        .append("-")
        .append(date.substr(4, 2))
        .append("-")
        .append(date.substr(6, 2));
    datetime.append(" ")
        .append(hhmmss, 0, 2)
        .append(":")
        .append(hhmmss, 2, 2)
        .append(":")
        .append(hhmmss, 4, 2);
    return datetime;
}

bool allDigits(std::string_view text) {
    // Empty text is not all digits.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Length of an ADIF value as the ADIF reader counts it (characters).
std::size_t characterCount(std::string_view value) {
    if (tolvan::text::isASCII(value))
        return value.size();
    // Non-ASCII text is counted in the steps GraphemeWalker takes, not in bytes.
    tolvan::text::GraphemeWalker walker(value);
    std::size_t count = 0;
    for (std::size_t at = 0; at < value.size(); at = walker.next(at))
        ++count;
    return count;
}

// Owns one prepared statement and finalises it on destruction; copying is deleted so it is never
// finalised twice.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
            fail(db, "prepare");
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    void text(int index, std::string_view value) {
        // An empty view may have a null data pointer, which SQLite would bind as NULL; passing ""
        // binds empty text instead. SQLITE_TRANSIENT makes SQLite copy the text, so temporaries
        // may be bound.
        sqlite3_bind_text(statement_, index, value.empty() ? "" : value.data(),
                          static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
    void integer(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }
    // Returns true for each row, false once done, and throws on any other result code.
    bool step() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            fail(db_, "step");
        return false;
    }
    sqlite3_stmt* get() const { return statement_; }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

} // namespace

// "IF NOT EXISTS" keeps an existing file's table and rows; the datetime index serves the range in
// exportADIF.
const char* const StandInLogbook::schema = R"(CREATE TABLE IF NOT EXISTS logbook (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  datetime TEXT NOT NULL DEFAULT '',
  callsign TEXT DEFAULT '', band TEXT DEFAULT '', qrg TEXT DEFAULT '', mode TEXT DEFAULT '',
  rsttx TEXT DEFAULT '', rstrx TEXT DEFAULT '', qsl TEXT DEFAULT '', lotwqsl TEXT DEFAULT '',
  eqsl TEXT DEFAULT '', dxcc TEXT DEFAULT '', cq TEXT DEFAULT '', itu TEXT DEFAULT '', cnt TEXT DEFAULT '',
  state TEXT DEFAULT '', note TEXT DEFAULT '', locator TEXT DEFAULT '', manager TEXT DEFAULT '',
  iota TEXT DEFAULT '', satname TEXT DEFAULT '', satmode TEXT DEFAULT '', satrxband TEXT DEFAULT '',
  power TEXT DEFAULT '', dxccadif INTEGER DEFAULT 0, name TEXT DEFAULT '', qth TEXT DEFAULT '',
  prefix TEXT DEFAULT '', county TEXT DEFAULT '', clublog TEXT DEFAULT '',
  user_1 TEXT DEFAULT '', user_2 TEXT DEFAULT '', user_3 TEXT DEFAULT '', user_4 TEXT DEFAULT '');
CREATE INDEX IF NOT EXISTS logbook_datetime ON logbook (datetime);)";

std::optional<LogbookRow> LogbookRow::fromRecord(const tolvan::ADIFRecord& record) {
    LogbookRow row;
    const std::string date = field(record, "QSO_DATE");
    const std::string time = field(record, "TIME_ON");
    row.callsign = percentEncoded(field(record, "CALL"));
    // A record is rejected without a callsign, without an eight-digit date, or with a time that is
    // not empty, four or six digits.
    if (row.callsign.empty() || date.size() != 8 || !allDigits(date) ||
        !(time.empty() || ((time.size() == 4 || time.size() == 6) && allDigits(time)))) {
        return std::nullopt;
    }
    row.datetime = datetimeOf(date, time);
    row.band = field(record, "BAND");
    row.qrg = kilohertz(field(record, "FREQ"));
    row.mode = firstNonEmpty(record, "SUBMODE", "MODE");
    row.rsttx = field(record, "RST_SENT");
    row.rstrx = field(record, "RST_RCVD");
    row.qsl = field(record, "APP_RUMLOG_QSL");
    row.lotwqsl = field(record, "APP_RUMLOG_LOTWQSL");
    row.eqsl = field(record, "APP_RUMLOG_EQSL");
    row.dxcc = firstNonEmpty(record, "APP_RUMLOG_DXCC", "COUNTRY");
    row.cq = field(record, "CQZ");
    row.itu = field(record, "ITUZ");
    row.cnt = field(record, "CONT");
    row.state = percentEncoded(field(record, "STATE"));
    row.note = percentEncoded(firstNonEmpty(record, "COMMENT", "NOTES"));
    row.locator = field(record, "GRIDSQUARE");
    row.manager = percentEncoded(field(record, "QSL_VIA"));
    row.iota = field(record, "IOTA");
    row.satname = field(record, "SAT_NAME");
    row.satmode = field(record, "SAT_MODE");
    row.satrxband = field(record, "BAND_RX");
    row.power = field(record, "TX_PWR");
    const std::string dxcc = field(record, "DXCC");
    // DXCC becomes a number only when it is all digits and shorter than ten, so stoll cannot
    // overflow; anything else stores 0.
    row.dxccadif = allDigits(dxcc) && dxcc.size() < 10 ? std::stoll(dxcc) : 0;
    row.name = percentEncoded(field(record, "NAME"));
    row.qth = percentEncoded(field(record, "QTH"));
    row.prefix = field(record, "PFX");
    row.county = percentEncoded(field(record, "CNTY"));
    // Any other upload status leaves clublog as it is.
    if (field(record, "CLUBLOG_QSO_UPLOAD_STATUS") == "Y")
        row.clublog = std::string(1, 'X');
    row.user1 = percentEncoded(field(record, "APP_RUMLOG_USER_1"));
    row.user2 = percentEncoded(field(record, "APP_RUMLOG_USER_2"));
    row.user3 = percentEncoded(field(record, "APP_RUMLOG_USER_3"));
    row.user4 = percentEncoded(field(record, "APP_RUMLOG_USER_4"));
    return row;
}

StandInLogbook::StandInLogbook(const std::filesystem::path& file) {
    // SQLITE_OPEN_FULLMUTEX lets SQLite serialise calls on this handle across threads; mutex_
    // additionally keeps this class's statement sequences together.
    if (sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // The message is built before closing, because sqlite3_errmsg reads from the handle; open
        // can fail yet still return a handle, which must be closed.
        std::runtime_error failure("cannot open " + file.string() + ": " +
                                   (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
        sqlite3_close(db_);
        throw failure;
    }
    // Waits up to five seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db_, 5000);
    if (sqlite3_exec(db_, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::runtime_error failure(std::string("cannot create the logbook table: ") + sqlite3_errmsg(db_));
        sqlite3_close(db_);
        throw failure;
    }
}

StandInLogbook::~StandInLogbook() {
    sqlite3_close(db_);
}

std::optional<std::int64_t> StandInLogbook::insert(const LogbookRow& row, bool evenIfPresent) {
    std::lock_guard lock(mutex_);
    return insertLocked(row, evenIfPresent);
}

std::optional<std::int64_t> StandInLogbook::insertLocked(const LogbookRow& row, bool evenIfPresent) {
    if (!evenIfPresent) {
        // The duplicate rule: call, date and time to the minute, band and mode.
        Statement duplicate(db_, "SELECT 1 FROM logbook WHERE upper(callsign) = upper(?1)"
                                 " AND substr(datetime, 1, 16) = substr(?2, 1, 16)"
                                 " AND lower(band) = lower(?3) AND upper(mode) = upper(?4) LIMIT 1");
        duplicate.text(1, row.callsign);
        duplicate.text(2, row.datetime);
        duplicate.text(3, row.band);
        duplicate.text(4, row.mode);
        if (duplicate.step())
            return std::nullopt;
    }
    Statement insert(db_,
                     "INSERT INTO logbook (datetime, callsign, band, qrg, mode, rsttx, rstrx, qsl, lotwqsl,"
                     " eqsl, dxcc, cq, itu, cnt, state, note, locator, manager, iota, satname, satmode,"
                     " satrxband, power, dxccadif, name, qth, prefix, county, clublog, user_1, user_2,"
                     " user_3, user_4) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14,"
                     " ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31,"
                     " ?32, ?33)");
    // The 23 texts fill ?1 to ?23 in column order, dxccadif fills ?24 and the last nine texts fill
    // ?25 to ?33; any new column must keep these three runs in step with the SQL.
    const std::string* texts[] = {&row.datetime, &row.callsign,  &row.band,    &row.qrg,     &row.mode,
                                  &row.rsttx,    &row.rstrx,     &row.qsl,     &row.lotwqsl, &row.eqsl,
                                  &row.dxcc,     &row.cq,        &row.itu,     &row.cnt,     &row.state,
                                  &row.note,     &row.locator,   &row.manager, &row.iota,    &row.satname,
                                  &row.satmode,  &row.satrxband, &row.power};
    int index = 1;
    for (const std::string* text : texts)
        insert.text(index++, *text);
    insert.integer(index++, row.dxccadif);
    for (const std::string* text : {&row.name, &row.qth, &row.prefix, &row.county, &row.clublog, &row.user1,
                                    &row.user2, &row.user3, &row.user4}) {
        insert.text(index++, *text);
    }
    insert.step();
    // The new row's id; duplicates returned nullopt above.
    return sqlite3_last_insert_rowid(db_);
}

bool StandInLogbook::remove(std::int64_t id) {
    std::lock_guard lock(mutex_);
    Statement remove(db_, "DELETE FROM logbook WHERE id = ?1");
    remove.integer(1, id);
    remove.step();
    // Holding mutex_ keeps this class's other methods from running a statement between the delete
    // and sqlite3_changes, so the count belongs to this delete.
    return sqlite3_changes(db_) > 0;
}

std::optional<std::int64_t> StandInLogbook::find(std::string_view callsign, std::string_view datetime,
                                                 std::string_view band, std::string_view mode) {
    std::lock_guard lock(mutex_);
    // Unlike the duplicate rule, the time must match to the second, and the lowest id wins when
    // several rows match.
    Statement find(db_, "SELECT id FROM logbook WHERE upper(callsign) = upper(?1) AND datetime = ?2"
                        " AND lower(band) = lower(?3) AND upper(mode) = upper(?4) ORDER BY id LIMIT 1");
    // The callsign is encoded the way fromRecord stored it, or non-ASCII calls would never match.
    find.text(1, percentEncoded(callsign));
    find.text(2, datetime);
    find.text(3, band);
    find.text(4, mode);
    if (!find.step())
        return std::nullopt;
    return sqlite3_column_int64(find.get(), 0);
}

std::size_t StandInLogbook::importADIF(std::string_view adif) {
    const std::vector<tolvan::ADIFRecord> records = tolvan::ADIFParser().records(adif);
    std::lock_guard lock(mutex_);
    std::size_t inserted = 0;
    // BEGIN IMMEDIATE takes the write lock up front. Rows inserted earlier in the same import are
    // visible to the duplicate check, so repeats within one file are skipped too.
    sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    try {
        for (const auto& record : records) {
            if (const auto row = LogbookRow::fromRecord(record); row && insertLocked(*row))
                ++inserted;
        }
    } catch (...) {
        // Any failure rolls back the whole import, so none of its rows stay in the table.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(db_, "commit");
    // Counts only inserted rows; rejected records and duplicates are not included.
    return inserted;
}

std::string StandInLogbook::exportADIF(std::string_view since) {
    std::string sql(tolvan::RumlogSQLiteReader::columns);
    // Comparing text with ">=" works because every datetime has the fixed 19-character form, so
    // text order is time order; rows come out in insertion order.
    sql += " FROM logbook WHERE datetime >= ?1 ORDER BY id";
    std::lock_guard lock(mutex_);
    Statement rows(db_, sql.c_str());
    rows.text(1, since);
    // The header lengths match their values: "3.1.7" has 5 characters, "rumlog-standin" 14.
    std::string adif = "RUMlogNG stand-in export\r\n<ADIF_VER:5>3.1.7 <PROGRAMID:14>rumlog-standin <EOH>\r\n";
    while (rows.step()) {
        const tolvan::ADIFRecord record = tolvan::RumlogSQLiteReader::recordFromRow(rows.get());
        for (const auto& [name, value] : record.fields) {
            // Empty fields are left out, and so is the reader's row-id field, which has no column
            // of its own.
            if (value.empty() || name == "APP_RUMLOG_ROWID")
                continue;
            adif.append("<").append(name).append(":").append(std::to_string(characterCount(value)));
            adif.append(">").append(value).append(" ");
        }
        adif += "<EOR>\r\n";
    }
    return adif;
}

} // namespace standin
