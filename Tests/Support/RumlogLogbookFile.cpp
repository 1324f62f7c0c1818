/*
 * Creates logbook database files for tests through the SQLite C API. A small connection holder
 * opens the file for each operation, turns failures into exceptions carrying SQLite's message, and
 * closes the handle when it goes out of scope. The constructor deletes any old file and runs the
 * schema. insert builds a parameterized INSERT from the given column list and binds each cell by
 * its type.
 */
#include "RumlogLogbookFile.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace tolvan::testsupport {
namespace {

class Writer {
public:
    // The create flag lets the constructor's first execute make a fresh file after the old one was
    // removed; the busy timeout then makes a locked database wait up to 5000 ms instead of failing
    // at once.
    explicit Writer(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK) {
            fail("open");
        }
        // The agent may be reading the logbook as a test writes to it.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Writer() { sqlite3_close(db_); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    sqlite3* get() const { return db_; }
    // Uses the connection's last SQLite error text, or "out of memory" when no handle was
    // allocated.
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(what + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
    }

private:
    sqlite3* db_ = nullptr;
};

} // namespace

// Every column but id and dxccadif is text defaulting to empty text, so rows inserted with few
// columns read back as empty strings rather than NULL.
const char* const rumlogLogbookSchema = R"(CREATE TABLE logbook (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  datetime TEXT DEFAULT '',
  callsign TEXT DEFAULT '', band TEXT DEFAULT '', qrg TEXT DEFAULT '', mode TEXT DEFAULT '',
  rsttx TEXT DEFAULT '', rstrx TEXT DEFAULT '', qsl TEXT DEFAULT '', lotwqsl TEXT DEFAULT '',
  eqsl TEXT DEFAULT '', dxcc TEXT DEFAULT '', cq TEXT DEFAULT '', itu TEXT DEFAULT '', cnt TEXT DEFAULT '',
  state TEXT DEFAULT '', note TEXT DEFAULT '', locator TEXT DEFAULT '', manager TEXT DEFAULT '',
  iota TEXT DEFAULT '', satname TEXT DEFAULT '', satmode TEXT DEFAULT '', satrxband TEXT DEFAULT '',
  power TEXT DEFAULT '', dxccadif INTEGER DEFAULT 0, name TEXT DEFAULT '', qth TEXT DEFAULT '',
  prefix TEXT DEFAULT '', county TEXT DEFAULT '', clublog TEXT DEFAULT '',
  user_1 TEXT DEFAULT '', user_2 TEXT DEFAULT '', user_3 TEXT DEFAULT '', user_4 TEXT DEFAULT '');)";

RumlogLogbookFile::RumlogLogbookFile(std::filesystem::path path, const std::string& schema)
    : path_(std::move(path)) {
    std::error_code ignored;
    // A missing file is not an error; the error code is discarded so that the create below decides
    // success.
    std::filesystem::remove(path_, ignored);
    execute(schema);
}

void RumlogLogbookFile::execute(const std::string& sql) const {
    Writer writer(path_);
    char* message = nullptr;
    // sqlite3_exec runs every statement in the text in order and stops at the first failure; its
    // message is copied before being freed.
    if (sqlite3_exec(writer.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message != nullptr ? message : "unknown error";
        sqlite3_free(message);
        throw std::runtime_error(text);
    }
}

std::int64_t RumlogLogbookFile::insert(const LogbookRowValues& values) const {
    Writer writer(path_);
    std::string sql = "INSERT INTO logbook (";
    std::string placeholders;
    for (std::size_t i = 0; i < values.size(); ++i) {
        sql += (i ? ", " : "") + values[i].first;
        placeholders += i ? ", ?" : "?";
    }
    // For example callsign "K1" and dxccadif 5 give "INSERT INTO logbook (callsign, dxccadif)
    // VALUES (?, ?)"; an empty list inserts a row of defaults.
    sql = values.empty() ? "INSERT INTO logbook DEFAULT VALUES" : sql + ") VALUES (" + placeholders + ")";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(writer.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        writer.fail("prepare");
    // SQLite parameter indexes start at 1 and follow the same order as the column names.
    int index = 1;
    for (const auto& [column, cell] : values) {
        if (const auto* number = std::get_if<std::int64_t>(&cell)) {
            sqlite3_bind_int64(statement, index, *number);
        } else if (const auto* text = std::get_if<std::string>(&cell)) {
            // SQLITE_TRANSIENT makes SQLite copy the text, and the explicit byte length keeps
            // embedded zero bytes.
            sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()),
                              SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(statement, index);
        }
        ++index;
    }
    const int rc = sqlite3_step(statement);
    // Finalized before the result check, so a failed insert does not leak the statement.
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE)
        writer.fail("insert");
    // Read from the same connection that ran the insert, before it closes.
    return sqlite3_last_insert_rowid(writer.get());
}

} // namespace tolvan::testsupport
