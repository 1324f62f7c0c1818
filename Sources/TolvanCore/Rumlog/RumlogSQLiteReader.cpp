#include "Rumlog/RumlogSQLiteReader.hpp"

#include <sys/stat.h>

#include "Contact/QSOEditableSnapshot.hpp"
#include "Platform/Text.hpp"
#include "Platform/Utf8.hpp"
#include "Rumlog/SQLiteReadAheadVFS.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tolvan {
namespace {

constexpr std::string_view unknownError = "unknown SQLite error";

std::string messageOf(sqlite3* db) {
    const char* message = sqlite3_errmsg(db);
    return message != nullptr ? std::string(message) : std::string(unknownError);
}

// Whole-table reads (every count, every full read) come in large pieces;
// without the layer, SQLite's own file system.
const char* vfsName() {
    const char* name = SQLiteReadAheadVFS::name();
    return *name != '\0' ? name : nullptr;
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
            sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, vfsName());
        if (rc != SQLITE_OK || db_ == nullptr) {
            std::string message = db_ != nullptr ? messageOf(db_) : std::string(unknownError);
            sqlite3_close(db_); // no destructor runs for a constructor that throws
            throw RumlogSQLiteReaderError::openFailed(message);
        }
        setBusyTimeout(busyTimeout);
        sqlite3_exec(db_, "PRAGMA query_only=ON", nullptr, nullptr, nullptr);
        // SQLite then takes the layer's kept pages where they lie instead of
        // a copy each; the layer maps nothing of the file itself.
        if (vfsName() != nullptr)
            sqlite3_exec(db_, "PRAGMA mmap_size=268435456", nullptr, nullptr, nullptr);
    }
    // Without a time-out a locked file fails at once.
    void setBusyTimeout(bool busyTimeout) const { sqlite3_busy_timeout(db_, busyTimeout ? 2000 : 0); }

    // A connection that lives for many calls keeps its statements prepared
    // (reset after each use) rather than parse the same SQL again.
    void keepStatements() { keepsStatements_ = true; }
    bool keepsStatements() const noexcept { return keepsStatements_; }
    sqlite3_stmt* keptStatement(std::string_view sql) const {
        const auto found = prepared_.find(sql);
        return found == prepared_.end() ? nullptr : found->second;
    }
    void keep(std::string_view sql, sqlite3_stmt* statement) const { prepared_.emplace(sql, statement); }
    ~Connection() {
        for (const auto& [sql, statement] : prepared_)
            sqlite3_finalize(statement);
        sqlite3_close(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const noexcept { return db_; }
    [[noreturn]] void failQuery() const {
        const int code = sqlite3_errcode(db_);
        throw RumlogSQLiteReaderError::queryFailed(messageOf(db_), code == SQLITE_BUSY || code == SQLITE_LOCKED);
    }

private:
    sqlite3* db_ = nullptr;
    bool keepsStatements_ = false;
    mutable std::map<std::string, sqlite3_stmt*, std::less<>> prepared_;
};

// Whether the text is ASCII and whether it holds a "%", eight bytes at a
// time (column texts are short: this beats two calls).
inline void scan(std::string_view text, bool& ascii, bool& percent) noexcept {
    constexpr std::uint64_t everyByte = 0x0101010101010101ull;
    constexpr std::uint64_t highBits = 0x8080808080808080ull;
    const auto percents = [](std::uint64_t word) {
        const std::uint64_t x = word ^ (everyByte * '%');
        return (x - everyByte) & ~x & highBits;
    };
    const char* p = text.data();
    const std::size_t n = text.size();
    std::uint64_t high = 0;
    std::uint64_t found = 0;
    if (n >= 8) {
        std::uint64_t word;
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            std::memcpy(&word, p + i, 8);
            high |= word;
            found |= percents(word);
        }
        std::memcpy(&word, p + n - 8, 8);
        high |= word;
        found |= percents(word);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            high |= static_cast<unsigned char>(p[i]);
            found |= p[i] == '%';
        }
    }
    ascii = (high & highBits) == 0;
    // A borrow marks bytes only above a true "%".
    percent = found != 0;
}

// Column texts are short: a loop beats the call.
inline bool isASCII(std::string_view text) noexcept {
    if (text.size() > 32)
        return text::isASCII(text);
    unsigned char bits = 0;
    for (const char c : text)
        bits |= static_cast<unsigned char>(c);
    return bits < 0x80;
}

// The fields of a record, in name order: every record is built by one of
// four lists, with or without FREQ and CLUBLOG_QSO_UPLOAD_STATUS, and its
// values are given in this order, the absent ones left out.
enum RecordField : std::size_t {
    fieldColorCode, fieldRumlogDXCC, fieldRumlogEQSL, fieldRumlogLoTWQSL, fieldRumlogPower, fieldRumlogQSL,
    fieldRowID, fieldUser1, fieldUser2, fieldUser3, fieldUser4, fieldBand, fieldReceiveBand, fieldCall,
    fieldClublogUploaded, fieldCounty, fieldComment, fieldContinent, fieldCqZone, fieldDxcc, fieldFrequency,
    fieldGridSquare, fieldIota, fieldItuZone, fieldMode, fieldName, fieldPrefix, fieldQslVia, fieldQsoDate,
    fieldQsoDateOff, fieldQth, fieldRstReceived, fieldRstSent, fieldSatelliteMode, fieldSatelliteName, fieldState,
    fieldTimeOff, fieldTimeOn, fieldTxPower, fieldCount
};

constexpr std::array<std::string_view, fieldCount> recordFieldNames = {
    "APP_RUMLOG_COLORCODE", "APP_RUMLOG_DXCC", "APP_RUMLOG_EQSL", "APP_RUMLOG_LOTWQSL", "APP_RUMLOG_POWER",
    "APP_RUMLOG_QSL", "APP_RUMLOG_ROWID", "APP_RUMLOG_USER_1", "APP_RUMLOG_USER_2", "APP_RUMLOG_USER_3",
    "APP_RUMLOG_USER_4", "BAND", "BAND_RX", "CALL", "CLUBLOG_QSO_UPLOAD_STATUS", "CNTY", "COMMENT", "CONT",
    "CQZ", "DXCC", "FREQ", "GRIDSQUARE", "IOTA", "ITUZ", "MODE", "NAME", "PFX", "QSL_VIA", "QSO_DATE",
    "QSO_DATE_OFF", "QTH", "RST_RCVD", "RST_SENT", "SAT_MODE", "SAT_NAME", "STATE", "TIME_OFF", "TIME_ON",
    "TX_PWR"};

// The list for a row with or without a frequency and the upload mark.
const ADIFFieldNames& recordLayout(bool frequency, bool clublog) {
    static const std::array<ADIFFieldNames, 4> layouts = [] {
        const auto layout = [](bool withFrequency, bool withClublog) {
            std::vector<std::string_view> names;
            for (std::size_t i = 0; i < fieldCount; ++i) {
                if ((i != fieldFrequency || withFrequency) && (i != fieldClublogUploaded || withClublog))
                    names.push_back(recordFieldNames[i]);
            }
            return ADIFFieldNames(names);
        };
        return std::array<ADIFFieldNames, 4>{layout(false, false), layout(false, true), layout(true, false),
                                             layout(true, true)};
    }();
    return layouts[(frequency ? 2 : 0) + (clublog ? 1 : 0)];
}

// Turns rows into records. A whole logbook is read at once, so a row's
// values stay views into SQLite's column texts wherever they can; what has to
// be made (repaired or decoded texts, numbers, the date and time) goes to
// scratch memory kept from row to row, and the record is built from the
// views in one allocation.
class RowReader {
public:
    ADIFRecord record(sqlite3_stmt* statement) {
        statement_ = statement;
        scratch_.clear();
        std::array<std::string_view, fieldCount> values;

        const std::string_view datetime = columnText(1);
        const auto [date, time] = dateAndTime(datetime);
        values[fieldQsoDate] = values[fieldQsoDateOff] = date;
        values[fieldTimeOn] = values[fieldTimeOff] = time;
        values[fieldRumlogPower] = values[fieldTxPower] = columnText(23);
        const auto frequency = megahertz(columnText(4));
        if (frequency)
            values[fieldFrequency] = *frequency;
        const bool clublog = columnText(29) == "X";
        if (clublog)
            values[fieldClublogUploaded] = "Y";

        values[fieldColorCode] = "0";
        values[fieldRumlogDXCC] = columnText(11);
        values[fieldRumlogEQSL] = columnText(10);
        values[fieldRumlogLoTWQSL] = columnText(9);
        values[fieldRumlogQSL] = columnText(8);
        values[fieldRowID] = number(sqlite3_column_int64(statement, 0));
        values[fieldUser1] = decodedText(30);
        values[fieldUser2] = decodedText(31);
        values[fieldUser3] = decodedText(32);
        values[fieldUser4] = decodedText(33);
        values[fieldBand] = columnText(3);
        values[fieldReceiveBand] = columnText(22);
        values[fieldCall] = decodedText(2);
        values[fieldCounty] = decodedText(28);
        values[fieldComment] = decodedText(16);
        values[fieldContinent] = uppercased(columnText(14));
        values[fieldCqZone] = columnText(12);
        values[fieldDxcc] = number(sqlite3_column_int(statement, 24));
        values[fieldGridSquare] = columnText(17);
        values[fieldIota] = columnText(19);
        values[fieldItuZone] = columnText(13);
        values[fieldMode] = columnText(5);
        values[fieldName] = decodedText(25);
        values[fieldPrefix] = columnText(27);
        values[fieldQslVia] = decodedText(18);
        values[fieldQth] = decodedText(26);
        values[fieldRstReceived] = columnText(7);
        values[fieldRstSent] = columnText(6);
        values[fieldSatelliteMode] = columnText(21);
        values[fieldSatelliteName] = columnText(20);
        values[fieldState] = decodedText(15);

        // The absent fields closed up: the values follow their list.
        std::size_t count = 0;
        for (std::size_t i = 0; i < fieldCount; ++i) {
            if ((i != fieldFrequency || frequency) && (i != fieldClublogUploaded || clublog))
                values[count++] = values[i];
        }
        ADIFRecord record;
        record.fields.assign(recordLayout(frequency.has_value(), clublog),
                             std::span<const std::string_view>(values.data(), count));
        return record;
    }

private:
    // Bytes made for one row; what is written there stays where it is until
    // the next row.
    class Scratch {
    public:
        void clear() noexcept {
            used_ = 0;
            larger_.clear();
        }
        char* allocate(std::size_t size) {
            if (size <= sizeof first_ - used_) {
                char* bytes = first_ + used_;
                used_ += size;
                return bytes;
            }
            larger_.push_back(std::make_unique_for_overwrite<char[]>(size));
            return larger_.back().get();
        }
        std::string_view copy(std::string_view bytes) {
            char* to = allocate(bytes.size());
            for (std::size_t i = 0; i < bytes.size(); ++i) // short texts: no call
                to[i] = bytes[i];
            return {to, bytes.size()};
        }

    private:
        char first_[2048];
        std::size_t used_ = 0;
        std::vector<std::unique_ptr<char[]>> larger_;
    };

    template <typename Number> std::string_view number(Number value) {
        char digits[24];
        const auto written = std::to_chars(digits, digits + sizeof digits, value);
        return scratch_.copy(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
    }

    // UTF-8 text of a column; NULL is "", ill-formed bytes become U+FFFD.
    // `percent`, when given, tells whether the text holds a "%".
    [[gnu::always_inline]] std::string_view columnText(int column, bool* percent = nullptr) {
        // One lookup of the column for its text and its length: the
        // connection is used by one thread at a time, so its value may be
        // read directly. A text that failed to convert takes the statement's
        // own path, which records the failure as before.
        sqlite3_value* const value = sqlite3_column_value(statement_, column);
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
        std::size_t size = 0;
        if (bytes != nullptr) {
            size = static_cast<std::size_t>(sqlite3_value_bytes(value));
        } else if (sqlite3_value_type(value) != SQLITE_NULL) {
            bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
            size = bytes ? static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)) : 0;
        }
        if (bytes == nullptr) {
            if (percent)
                *percent = false;
            return "";
        }
        const std::string_view raw(bytes, size);
        bool ascii = false;
        bool anyPercent = false;
        scan(raw, ascii, anyPercent);
        if (percent)
            *percent = anyPercent; // repairing adds no "%" and takes none away
        if (ascii || utf8::isValid(raw))
            return raw;
        return scratch_.copy(utf8::repaired(raw));
    }

    // %XX escapes read as UTF-8 bytes; the text stays as read when an escape
    // is malformed or the bytes are not UTF-8 ("50% off" is not an escape).
    [[gnu::always_inline]] std::string_view decodedText(int column) {
        bool percent = true;
        const std::string_view source = columnText(column, &percent);
        if (!percent)
            return source;
        return decoded(source);
    }

    std::string_view decoded(std::string_view source) {
        std::size_t at = source.find('%');
        if (at == std::string_view::npos)
            return source;
        char* const out = scratch_.allocate(source.size()); // decoding never lengthens
        std::size_t length = at;
        std::copy(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(at), out);
        while (at < source.size()) {
            const char c = source[at];
            if (c != '%') {
                out[length++] = c;
                ++at;
                continue;
            }
            if (at + 2 >= source.size())
                return source;
            const int high = text::hexDigitValue(source[at + 1]);
            const int low = text::hexDigitValue(source[at + 2]);
            if (high < 0 || low < 0)
                return source;
            out[length++] = static_cast<char>(high * 16 + low);
            at += 3;
        }
        const std::string_view decoded(out, length);
        return utf8::isValid(decoded) ? decoded : source;
    }

    std::string_view uppercased(std::string_view source) {
        if (!isASCII(source))
            return scratch_.copy(text::uppercased(source));
        if (std::none_of(source.begin(), source.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
            return source;
        char* const out = scratch_.allocate(source.size());
        std::transform(source.begin(), source.end(), out,
                       [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
        return {out, source.size()};
    }

    // The text less every `removed` character.
    std::string_view without(std::string_view source, char removed) {
        char* const out = scratch_.allocate(source.size());
        char* const end = std::remove_copy(source.begin(), source.end(), out, removed);
        return {out, static_cast<std::size_t>(end - out)};
    }

    // The date and time pieces of "YYYY-MM-DD HH:MM:SS": split at the first
    // blank after the first piece (leading blanks skipped); anything but
    // exactly two non-empty pieces gives two empty texts.
    std::pair<std::string_view, std::string_view> dateAndTime(std::string_view datetime) {
        const std::size_t start = datetime.find_first_not_of(' ');
        if (start == std::string_view::npos)
            return {"", ""};
        const std::size_t blank = datetime.find(' ', start);
        if (blank == std::string_view::npos || blank + 1 == datetime.size())
            return {"", ""};
        return {without(datetime.substr(start, blank - start), '-'), without(datetime.substr(blank + 1), ':')};
    }

    // kHz text (with "," or "." as decimal mark) as MHz "%.6f"; absent unless
    // the whole text is one finite decimal number.
    std::optional<std::string_view> megahertz(std::string_view given) {
        // Logbooks write kHz with at most three decimals: the quotient by
        // 1000 then has at most six, and its double lies so close to it (the
        // value is far below 2^53 millionths) that six printed decimals give
        // those digits back; they are written from the text directly.
        if (const auto micro = plainMicroMegahertz(given)) {
            char text[32];
            const auto whole = std::to_chars(text, text + sizeof text, *micro / 1'000'000);
            char* end = whole.ptr;
            *end++ = '.';
            std::uint64_t fraction = *micro % 1'000'000;
            for (int i = 5; i >= 0; --i) {
                end[i] = static_cast<char>('0' + fraction % 10);
                fraction /= 10;
            }
            end += 6;
            return scratch_.copy(std::string_view(text, static_cast<std::size_t>(end - text)));
        }
        char copy[64];
        std::string longer;
        char* kilohertz = copy;
        if (given.size() > sizeof copy) {
            longer.resize(given.size());
            kilohertz = longer.data();
        }
        for (std::size_t i = 0; i < given.size(); ++i)
            kilohertz[i] = given[i] == ',' ? '.' : given[i];
        std::string_view digits(kilohertz, given.size());
        if (!digits.empty() && digits.front() == '+')
            digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '+')
            return std::nullopt;
        double value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value))
            return std::nullopt;
        // The literal "inf"/"nan" forms are rejected by isfinite; hexadecimal
        // is not accepted by from_chars' general format.
        char buffer[512];
        const auto written =
            std::to_chars(buffer, buffer + sizeof buffer, value / 1000.0, std::chars_format::fixed, 6);
        if (written.ec != std::errc())
            return std::nullopt;
        return scratch_.copy(std::string_view(buffer, static_cast<std::size_t>(written.ptr - buffer)));
    }

    // "14074", "14074.5", "3573,125": up to twelve digits and up to three
    // decimals, as millionths of the MHz.
    static std::optional<std::uint64_t> plainMicroMegahertz(std::string_view kilohertz) {
        std::uint64_t micro = 0;
        std::size_t i = 0;
        for (; i < kilohertz.size() && kilohertz[i] >= '0' && kilohertz[i] <= '9'; ++i)
            micro = micro * 10 + static_cast<std::uint64_t>(kilohertz[i] - '0');
        if (i == 0 || i > 12)
            return std::nullopt;
        int decimals = 0;
        if (i < kilohertz.size()) {
            if (kilohertz[i] != '.' && kilohertz[i] != ',')
                return std::nullopt;
            for (++i; i < kilohertz.size() && kilohertz[i] >= '0' && kilohertz[i] <= '9'; ++i, ++decimals)
                micro = micro * 10 + static_cast<std::uint64_t>(kilohertz[i] - '0');
            if (i < kilohertz.size() || decimals == 0 || decimals > 3)
                return std::nullopt;
        }
        for (; decimals < 3; ++decimals)
            micro *= 10;
        return micro;
    }

    sqlite3_stmt* statement_ = nullptr;
    Scratch scratch_;
};

// A prepared statement, finalised before its connection closes.
class Statement {
public:
    Statement(const Connection& connection, std::string_view sql)
        : connection_(connection), kept_(connection.keepsStatements()) {
        if (kept_ && (statement_ = connection.keptStatement(sql)))
            return;
        const int rc = sqlite3_prepare_v2(connection.get(), sql.data(), static_cast<int>(sql.size()),
                                          &statement_, nullptr);
        if (rc != SQLITE_OK || statement_ == nullptr) {
            sqlite3_finalize(statement_);
            connection.failQuery();
        }
        if (kept_)
            connection.keep(sql, statement_);
    }
    ~Statement() {
        if (kept_) {
            sqlite3_reset(statement_);
            sqlite3_clear_bindings(statement_);
        } else {
            sqlite3_finalize(statement_);
        }
    }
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
        RowReader reader;
        while (sqlite3_step(statement_) == SQLITE_ROW)
            result.push_back(reader.record(statement_));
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
    bool kept_ = false;
};

std::string recordQuery(std::string_view tail) {
    std::string sql(RumlogSQLiteReader::columns);
    sql += " FROM logbook";
    sql += tail;
    return sql;
}

} // namespace

ADIFRecord RumlogSQLiteReader::recordFromRow(sqlite3_stmt* statement) {
    return RowReader().record(statement);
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

class RumlogSQLiteReader::Held {
public:
    std::unique_ptr<Connection> connection;
    // The last count and the data version it was read under: while no other
    // connection commits, the version stays and so does the count.
    struct Count {
        std::int64_t dataVersion = 0;
        std::int64_t rows = 0;
    };
    std::optional<Count> lastCount;
    // The file the connection opened: a path that names another file now
    // (removed, or replaced by a rename) must not be read through it.
    dev_t device = 0;
    ino_t inode = 0;
};

// The connection of one call: the holding reader's, else one of its own.
class RumlogSQLiteReader::Use {
public:
    Use(const RumlogSQLiteReader& reader, bool busyTimeout) {
        if (!reader.held_) {
            owned_.emplace(reader.fileURL, busyTimeout);
            connection_ = &*owned_;
            return;
        }
        Held& held = *reader.held_;
        struct stat now {};
        if (::stat(reader.fileURL.c_str(), &now) != 0) {
            // As a connection of its own would find it.
            held.connection.reset();
            held.lastCount.reset();
            throw RumlogSQLiteReaderError::missingFile(reader.fileURL.string());
        }
        if (held.connection && (now.st_dev != held.device || now.st_ino != held.inode)) {
            held.connection.reset();
            held.lastCount.reset();
        }
        if (!held.connection) {
            held.connection = std::make_unique<Connection>(reader.fileURL, busyTimeout);
            held.connection->keepStatements();
            held.device = now.st_dev;
            held.inode = now.st_ino;
        } else {
            reader.held_->connection->setBusyTimeout(busyTimeout);
        }
        connection_ = reader.held_->connection.get();
    }
    operator const Connection&() const noexcept { return *connection_; }

private:
    std::optional<Connection> owned_;
    const Connection* connection_ = nullptr;
};

RumlogSQLiteReader RumlogSQLiteReader::holdingConnection(std::filesystem::path file) {
    RumlogSQLiteReader reader(std::move(file));
    reader.held_ = std::make_shared<Held>();
    return reader;
}

std::vector<ADIFRecord> RumlogSQLiteReader::records() const {
    const Use connection(*this, true);
    Statement statement(connection, recordQuery(" ORDER BY id"));
    return statement.rows(70000);
}

std::vector<ADIFRecord> RumlogSQLiteReader::records(std::int64_t afterRowID) const {
    const Use connection(*this, true);
    Statement statement(connection, recordQuery(" WHERE id > ? ORDER BY id"));
    sqlite3_bind_int64(statement.get(), 1, afterRowID);
    return statement.rows(256);
}

std::optional<std::int64_t> RumlogSQLiteReader::maximumRowID() const {
    const Use connection(*this, true);
    Statement statement(connection, "SELECT MAX(id) FROM logbook");
    statement.stepToRow();
    if (sqlite3_column_type(statement.get(), 0) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(statement.get(), 0);
}

std::int64_t RumlogSQLiteReader::count() const {
    const Use connection(*this, false);
    std::optional<std::int64_t> dataVersion;
    if (held_) {
        // Read before the count, so that a commit between the two makes the
        // next call count again rather than trust a count of older data.
        Statement version(connection, "PRAGMA data_version");
        version.stepToRow();
        dataVersion = sqlite3_column_int64(version.get(), 0);
        if (held_->lastCount && held_->lastCount->dataVersion == *dataVersion)
            return held_->lastCount->rows;
    }
    Statement statement(connection, "SELECT COUNT(*) FROM logbook");
    statement.stepToRow();
    const std::int64_t rows = sqlite3_column_int64(statement.get(), 0);
    if (dataVersion)
        held_->lastCount = Held::Count{*dataVersion, rows};
    return rows;
}

std::optional<ADIFRecord> RumlogSQLiteReader::record(std::int64_t id) const {
    const Use connection(*this, true);
    Statement statement(connection, recordQuery(" WHERE id = ? LIMIT 1"));
    sqlite3_bind_int64(statement.get(), 1, id);
    return statement.singleRow();
}

std::optional<ADIFRecord> RumlogSQLiteReader::latestRecord() const {
    const Use connection(*this, true);
    Statement statement(connection, recordQuery(" ORDER BY datetime DESC, id DESC LIMIT 1"));
    return statement.singleRow();
}

std::vector<ADIFRecord> RumlogSQLiteReader::records(const QSOEditableSnapshot& matching) const {
    const Use connection(*this, true);
    Statement statement(connection, recordQuery("\nWHERE upper(callsign) = upper(?) AND datetime = ?\n"
                                                "  AND lower(band) = lower(?) AND upper(mode) = upper(?)"));
    statement.bindText(1, matching.call);
    statement.bindText(2, sqlTimestamp(matching.qsoDate, matching.timeOn));
    statement.bindText(3, matching.band);
    statement.bindText(4, matching.mode);
    return statement.rows(0);
}

} // namespace tolvan
