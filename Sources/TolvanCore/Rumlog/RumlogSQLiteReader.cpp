#include "Rumlog/RumlogSQLiteReader.hpp"

#include "Contact/QSOEditableSnapshot.hpp"
#include "Platform/Text.hpp"
#include "Platform/Utf8.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>

namespace tolvan {
namespace {

constexpr std::string_view unknownError = "unknown SQLite error";

std::string messageOf(sqlite3* db) {
    const char* message = sqlite3_errmsg(db);
    return message != nullptr ? std::string(message) : std::string(unknownError);
}

// One read-only connection, closed when it goes out of scope.
class Connection {
public:
    Connection(const std::filesystem::path& file, bool busyTimeout) {
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(file, error);
        if (!std::filesystem::exists(status))
            throw RumlogSQLiteReaderError::missingFile(file.string());
        // SQLite would wait forever on a FIFO and read a device without end.
        if (!std::filesystem::is_regular_file(status))
            throw RumlogSQLiteReaderError::openFailed(file.string() + " is not a regular file");
        const int rc =
            sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK || db_ == nullptr) {
            std::string message = db_ != nullptr ? messageOf(db_) : std::string(unknownError);
            sqlite3_close(db_); // no destructor runs for a constructor that throws
            throw RumlogSQLiteReaderError::openFailed(message);
        }
        if (busyTimeout)
            sqlite3_busy_timeout(db_, 2000);
        sqlite3_exec(db_, "PRAGMA query_only=ON", nullptr, nullptr, nullptr);
    }
    ~Connection() { sqlite3_close(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const noexcept { return db_; }
    [[noreturn]] void failQuery() const { throw RumlogSQLiteReaderError::queryFailed(messageOf(db_)); }

private:
    sqlite3* db_ = nullptr;
};

// A prepared statement, finalised before its connection closes.
class Statement {
public:
    Statement(const Connection& connection, std::string_view sql) : connection_(connection) {
        const int rc = sqlite3_prepare_v2(connection.get(), sql.data(), static_cast<int>(sql.size()),
                                          &statement_, nullptr);
        if (rc != SQLITE_OK || statement_ == nullptr)
            connection.failQuery();
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const noexcept { return statement_; }
    void bindText(int index, std::string_view text) {
        // A null pointer would bind NULL; an empty text must stay a text.
        const char* bytes = text.empty() ? "" : text.data();
        if (sqlite3_bind_text(statement_, index, bytes, static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK) {
            connection_.failQuery();
        }
    }

    std::vector<ADIFRecord> rows(std::size_t reserved) {
        std::vector<ADIFRecord> result;
        result.reserve(reserved);
        while (sqlite3_step(statement_) == SQLITE_ROW)
            result.push_back(RumlogSQLiteReader::recordFromRow(statement_));
        const int code = sqlite3_errcode(connection_.get());
        if (code != SQLITE_OK && code != SQLITE_DONE)
            connection_.failQuery();
        return result;
    }

    std::optional<ADIFRecord> singleRow() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_DONE)
            return std::nullopt;
        if (rc != SQLITE_ROW)
            connection_.failQuery();
        return RumlogSQLiteReader::recordFromRow(statement_);
    }

    void stepToRow() {
        if (sqlite3_step(statement_) != SQLITE_ROW)
            connection_.failQuery();
    }

private:
    const Connection& connection_;
    sqlite3_stmt* statement_ = nullptr;
};

std::string recordQuery(std::string_view tail) {
    std::string sql(RumlogSQLiteReader::columns);
    sql += " FROM logbook";
    sql += tail;
    return sql;
}

// UTF-8 text of a column; NULL is "", ill-formed bytes become U+FFFD.
std::string textColumn(sqlite3_stmt* statement, int column) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (bytes == nullptr)
        return {};
    const std::string_view text(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    if (text::isASCII(text))
        return std::string(text);
    return utf8::repaired(text);
}

// %XX escapes read as UTF-8 bytes; the text stays as read when an escape is
// malformed or the bytes are not UTF-8 ("50% off" is not an escape).
std::string decoded(std::string text) {
    std::size_t at = text.find('%');
    if (at == std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size());
    out.append(text, 0, at);
    while (at < text.size()) {
        const char c = text[at];
        if (c != '%') {
            out += c;
            ++at;
            continue;
        }
        if (at + 2 >= text.size())
            return text;
        const int high = text::hexDigitValue(text[at + 1]);
        const int low = text::hexDigitValue(text[at + 2]);
        if (high < 0 || low < 0)
            return text;
        out += static_cast<char>(high * 16 + low);
        at += 3;
    }
    return utf8::isValid(out) ? out : text;
}

std::string withoutCharacter(std::string_view text, char removed) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != removed)
            out += c;
    }
    return out;
}

// The date and time pieces of "YYYY-MM-DD HH:MM:SS": split at the first blank
// after the first piece (leading blanks skipped); anything but exactly two
// non-empty pieces gives two empty texts.
std::pair<std::string, std::string> dateAndTime(std::string_view datetime) {
    const std::size_t start = datetime.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return {};
    const std::size_t blank = datetime.find(' ', start);
    if (blank == std::string_view::npos || blank + 1 == datetime.size())
        return {};
    return {withoutCharacter(datetime.substr(start, blank - start), '-'),
            withoutCharacter(datetime.substr(blank + 1), ':')};
}

// kHz text (with "," or "." as decimal mark) as MHz "%.6f"; nullopt unless the
// whole text is one finite decimal number.
std::optional<std::string> megahertz(std::string kilohertz) {
    for (char& c : kilohertz) {
        if (c == ',')
            c = '.';
    }
    std::string_view digits = kilohertz;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+')
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value))
        return std::nullopt;
    // The literal "inf"/"nan" forms are rejected by isfinite; hexadecimal is not
    // accepted by from_chars' general format.
    char buffer[512];
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value / 1000.0, std::chars_format::fixed, 6);
    if (written.ec != std::errc())
        return std::nullopt;
    return std::string(buffer, written.ptr);
}

} // namespace

ADIFRecord RumlogSQLiteReader::recordFromRow(sqlite3_stmt* statement) {
    const auto text = [statement](int column) { return textColumn(statement, column); };
    const auto decodedText = [statement](int column) { return decoded(textColumn(statement, column)); };

    auto [date, time] = dateAndTime(text(1));
    std::string power = text(23);
    std::optional<std::string> frequency = megahertz(text(4));
    const bool clublogUploaded = text(29) == "X";

    std::vector<std::pair<std::string, std::string>> fields;
    // Exactly: a whole logbook is held at once, and spare room adds up.
    fields.reserve(38 + (frequency ? 1 : 0) + (clublogUploaded ? 1 : 0));
    // In name order, which spares the record most of its sorting.
    fields.emplace_back("APP_RUMLOG_COLORCODE", "0");
    fields.emplace_back("APP_RUMLOG_DXCC", text(11));
    fields.emplace_back("APP_RUMLOG_EQSL", text(10));
    fields.emplace_back("APP_RUMLOG_LOTWQSL", text(9));
    fields.emplace_back("APP_RUMLOG_POWER", power);
    fields.emplace_back("APP_RUMLOG_QSL", text(8));
    fields.emplace_back("APP_RUMLOG_ROWID", std::to_string(sqlite3_column_int64(statement, 0)));
    fields.emplace_back("APP_RUMLOG_USER_1", decodedText(30));
    fields.emplace_back("APP_RUMLOG_USER_2", decodedText(31));
    fields.emplace_back("APP_RUMLOG_USER_3", decodedText(32));
    fields.emplace_back("APP_RUMLOG_USER_4", decodedText(33));
    fields.emplace_back("BAND", text(3));
    fields.emplace_back("BAND_RX", text(22));
    fields.emplace_back("CALL", decodedText(2));
    if (clublogUploaded)
        fields.emplace_back("CLUBLOG_QSO_UPLOAD_STATUS", "Y");
    fields.emplace_back("CNTY", decodedText(28));
    fields.emplace_back("COMMENT", decodedText(16));
    fields.emplace_back("CONT", text::uppercased(text(14)));
    fields.emplace_back("CQZ", text(12));
    fields.emplace_back("DXCC", std::to_string(sqlite3_column_int(statement, 24)));
    if (frequency)
        fields.emplace_back("FREQ", std::move(*frequency));
    fields.emplace_back("GRIDSQUARE", text(17));
    fields.emplace_back("IOTA", text(19));
    fields.emplace_back("ITUZ", text(13));
    fields.emplace_back("MODE", text(5));
    fields.emplace_back("NAME", decodedText(25));
    fields.emplace_back("PFX", text(27));
    fields.emplace_back("QSL_VIA", decodedText(18));
    fields.emplace_back("QSO_DATE", date);
    fields.emplace_back("QSO_DATE_OFF", std::move(date));
    fields.emplace_back("QTH", decodedText(26));
    fields.emplace_back("RST_RCVD", text(7));
    fields.emplace_back("RST_SENT", text(6));
    fields.emplace_back("SAT_MODE", text(21));
    fields.emplace_back("SAT_NAME", text(20));
    fields.emplace_back("STATE", decodedText(15));
    fields.emplace_back("TIME_OFF", time);
    fields.emplace_back("TIME_ON", std::move(time));
    fields.emplace_back("TX_PWR", std::move(power));
    return ADIFRecord(std::move(fields));
}

std::string RumlogSQLiteReader::sqlTimestamp(std::string_view qsoDate, std::string_view timeOn) {
    // Characters, not bytes: a non-ASCII text must not be cut inside a character.
    const auto characters = [](std::string_view s) {
        std::vector<std::string_view> out;
        if (text::isOneBytePerCharacter(s)) {
            for (std::size_t i = 0; i < s.size(); ++i)
                out.push_back(s.substr(i, 1));
            return out;
        }
        text::GraphemeWalker walker(s);
        for (std::size_t at = 0; at < s.size();) {
            const std::size_t next = walker.next(at);
            out.push_back(s.substr(at, next - at));
            at = next;
        }
        return out;
    };
    // prefix(n), dropFirst(from).prefix(n) and suffix(n) over characters.
    const auto piece = [](const std::vector<std::string_view>& cs, std::size_t from, std::size_t n) {
        std::string out;
        for (std::size_t i = from; i < cs.size() && i < from + n; ++i)
            out += cs[i];
        return out;
    };
    const auto suffix = [&](const std::vector<std::string_view>& cs, std::size_t n) {
        return piece(cs, cs.size() > n ? cs.size() - n : 0, n);
    };
    const auto date = characters(qsoDate);
    const auto time = characters(timeOn);
    return piece(date, 0, 4) + "-" + piece(date, 4, 2) + "-" + suffix(date, 2) + " " + piece(time, 0, 2) +
           ":" + piece(time, 2, 2) + ":" + suffix(time, 2);
}

std::vector<ADIFRecord> RumlogSQLiteReader::records() const {
    Connection connection(fileURL, true);
    Statement statement(connection, recordQuery(" ORDER BY id"));
    return statement.rows(70000);
}

std::vector<ADIFRecord> RumlogSQLiteReader::records(std::int64_t afterRowID) const {
    Connection connection(fileURL, true);
    Statement statement(connection, recordQuery(" WHERE id > ? ORDER BY id"));
    sqlite3_bind_int64(statement.get(), 1, afterRowID);
    return statement.rows(256);
}

std::optional<std::int64_t> RumlogSQLiteReader::maximumRowID() const {
    Connection connection(fileURL, true);
    Statement statement(connection, "SELECT MAX(id) FROM logbook");
    statement.stepToRow();
    if (sqlite3_column_type(statement.get(), 0) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(statement.get(), 0);
}

std::int64_t RumlogSQLiteReader::count() const {
    Connection connection(fileURL, false);
    Statement statement(connection, "SELECT COUNT(*) FROM logbook");
    statement.stepToRow();
    return sqlite3_column_int64(statement.get(), 0);
}

std::optional<ADIFRecord> RumlogSQLiteReader::record(std::int64_t id) const {
    Connection connection(fileURL, true);
    Statement statement(connection, recordQuery(" WHERE id = ? LIMIT 1"));
    sqlite3_bind_int64(statement.get(), 1, id);
    return statement.singleRow();
}

std::optional<ADIFRecord> RumlogSQLiteReader::latestRecord() const {
    Connection connection(fileURL, true);
    Statement statement(connection, recordQuery(" ORDER BY datetime DESC, id DESC LIMIT 1"));
    return statement.singleRow();
}

std::vector<ADIFRecord> RumlogSQLiteReader::records(const QSOEditableSnapshot& matching) const {
    Connection connection(fileURL, true);
    Statement statement(connection, recordQuery("\nWHERE upper(callsign) = upper(?) AND datetime = ?\n"
                                                "  AND lower(band) = lower(?) AND upper(mode) = upper(?)"));
    statement.bindText(1, matching.call);
    statement.bindText(2, sqlTimestamp(matching.qsoDate, matching.timeOn));
    statement.bindText(3, matching.band);
    statement.bindText(4, matching.mode);
    return statement.rows(0);
}

} // namespace tolvan
