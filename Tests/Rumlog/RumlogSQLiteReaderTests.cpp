// The logbook reader against small logbook files built here: the row-to-record
// mapping, each operation, the failures and that the file is never written.

#include "Contact/QSOEditableSnapshot.hpp"
#include "Rumlog/RumlogSQLiteReader.hpp"
#include "State/StateTestSupport.hpp"
#include "Support/RumlogLogbookFile.hpp"
#include "Support/RumlogStandInProcess.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tolvan {
namespace {

using testsupport::LogbookCell;
using testsupport::RumlogLogbookFile;
using testsupport::ScratchFolder;

std::string fieldOf(const ADIFRecord& record, std::string_view name) {
    return std::string(record.fields.find(name).value_or("<absent>"));
}

// SQL that adds `n` contacts with the calls DL0, DL1, ... in one statement.
std::string contacts(int n) {
    return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(n - 1) +
           ") INSERT INTO logbook (datetime, callsign, band, mode, qrg, note)"
           " SELECT '2024-03-05 14:30:00', 'DL' || i, '20m', 'CW', '14025,' || i, 'Caf%C3%A9 ' || i FROM n;";
}

class RumlogSQLiteReaderTest : public ::testing::Test {
protected:
    ScratchFolder scratch{"rumlog-reader"};
    std::filesystem::path path = scratch.path() / "logbook.rlog";

    void expectLockedBehaviour(const RumlogSQLiteReader& reader);
};

TEST_F(RumlogSQLiteReaderTest, MapsEveryColumnOfARowToItsField) {
    RumlogLogbookFile logbook(path);
    logbook.insert({{"id", std::int64_t(7)},
                    {"datetime", "2024-03-05 14:30:00"},
                    {"callsign", "EA8%2FDL1ABC"},
                    {"band", "20m"},
                    {"qrg", "14074,5"},
                    {"mode", "FT8"},
                    {"rsttx", "-10"},
                    {"rstrx", "-12"},
                    {"qsl", "R"},
                    {"lotwqsl", "Y"},
                    {"eqsl", "N"},
                    {"dxcc", "EA8"},
                    {"cq", "33"},
                    {"itu", "36"},
                    {"cnt", "af"},
                    {"state", "TF"},
                    {"note", "Caf%C3%A9 run, 50% QSB"},
                    {"locator", "IL18"},
                    {"manager", "M0%4FXO"},
                    {"iota", "AF-%30%30%34"},
                    {"satname", "QO-100"},
                    {"satmode", "SX"},
                    {"satrxband", "3cm"},
                    {"power", "100"},
                    {"dxccadif", std::int64_t(29)},
                    {"name", "J%C3%BCrgen"},
                    {"qth", "Puerto de la Cruz"},
                    {"prefix", "EA8"},
                    {"county", "Tenerife"},
                    {"clublog", "X"},
                    {"user_1", "a%20b"},
                    {"user_2", "two"},
                    {"user_3", ""},
                    {"user_4", nullptr}});

    const auto records = RumlogSQLiteReader(path).records();
    ASSERT_EQ(records.size(), 1u);
    const ADIFRecord expected({{"APP_RUMLOG_ROWID", "7"},
                               {"QSO_DATE", "20240305"},
                               {"QSO_DATE_OFF", "20240305"},
                               {"TIME_ON", "143000"},
                               {"TIME_OFF", "143000"},
                               {"CALL", "EA8/DL1ABC"},
                               {"BAND", "20m"},
                               {"MODE", "FT8"},
                               {"RST_SENT", "-10"},
                               {"RST_RCVD", "-12"},
                               {"APP_RUMLOG_QSL", "R"},
                               {"APP_RUMLOG_LOTWQSL", "Y"},
                               {"APP_RUMLOG_EQSL", "N"},
                               {"APP_RUMLOG_DXCC", "EA8"},
                               {"CQZ", "33"},
                               {"ITUZ", "36"},
                               {"CONT", "AF"},
                               {"STATE", "TF"},
                               // "50% " is no escape, so the whole text stays as stored
                               {"COMMENT", "Caf%C3%A9 run, 50% QSB"},
                               {"GRIDSQUARE", "IL18"},
                               {"QSL_VIA", "M0OXO"},
                               // not one of the decoded columns
                               {"IOTA", "AF-%30%30%34"},
                               {"SAT_NAME", "QO-100"},
                               {"SAT_MODE", "SX"},
                               {"BAND_RX", "3cm"},
                               {"TX_PWR", "100"},
                               {"APP_RUMLOG_POWER", "100"},
                               {"DXCC", "29"},
                               {"NAME", "Jürgen"},
                               {"QTH", "Puerto de la Cruz"},
                               {"PFX", "EA8"},
                               {"CNTY", "Tenerife"},
                               {"APP_RUMLOG_USER_1", "a b"},
                               {"APP_RUMLOG_USER_2", "two"},
                               {"APP_RUMLOG_USER_3", ""},
                               {"APP_RUMLOG_USER_4", ""},
                               {"APP_RUMLOG_COLORCODE", "0"},
                               {"FREQ", "14.074500"},
                               {"CLUBLOG_QSO_UPLOAD_STATUS", "Y"}});
    EXPECT_EQ(records[0], expected);
}

struct ColumnCase {
    const char* column;
    LogbookCell stored;
    const char* field;
    const char* expected; // "<absent>" for a field that must not be there
};

TEST_F(RumlogSQLiteReaderTest, ConvertsColumnValues) {
    const std::vector<ColumnCase> cases = {
        {"datetime", "2024-03-05 14:30:00", "QSO_DATE", "20240305"},
        {"datetime", "2024-03-05 14:30:00", "TIME_OFF", "143000"},
        {"datetime", "2024-03-05", "QSO_DATE", ""},
        {"datetime", "2024-03-05", "TIME_ON", ""},
        {"datetime", "2024-03-05 ", "QSO_DATE_OFF", ""},
        {"datetime", "  2024-03-05  14:30:00", "QSO_DATE", "20240305"},
        {"datetime", "  2024-03-05  14:30:00", "TIME_ON", " 143000"},
        {"datetime", "2024-03-05 14:30:00 Z", "TIME_ON", "143000 Z"},
        {"datetime", nullptr, "QSO_DATE", ""},
        {"qrg", "14074,5", "FREQ", "14.074500"},
        {"qrg", "7000", "FREQ", "7.000000"},
        {"qrg", "144300.1234567", "FREQ", "144.300123"},
        {"qrg", "1e3", "FREQ", "1.000000"},
        {"qrg", "0840,125", "FREQ", "0.840125"},
        {"qrg", "14074.", "FREQ", "14.074000"},
        {"qrg", "-7074", "FREQ", "-7.074000"},
        {"qrg", "999999999999.999", "FREQ", "999999999.999999"},
        {"qrg", "1000000000000", "FREQ", "1000000000.000000"},
        {"qrg", "", "FREQ", "<absent>"},
        {"qrg", nullptr, "FREQ", "<absent>"},
        {"qrg", "14074 kHz", "FREQ", "<absent>"},
        {"qrg", " 14074", "FREQ", "<absent>"},
        {"qrg", "nan", "FREQ", "<absent>"},
        {"qrg", "inf", "FREQ", "<absent>"},
        {"note", "50% off", "COMMENT", "50% off"},
        {"note", "Caf%C3%A9", "COMMENT", "Café"},
        {"note", "caf%c3%a9", "COMMENT", "café"},
        {"note", "100%25", "COMMENT", "100%"},
        {"note", "ends in %4", "COMMENT", "ends in %4"},
        {"note", "%FF is no UTF-8", "COMMENT", "%FF is no UTF-8"},
        {"callsign",
         "DL\xFF"
         "1ABC",
         "CALL",
         "DL\xEF\xBF\xBD"
         "1ABC"},
        {"name", "Jo\xC3", "NAME", "Jo\xEF\xBF\xBD"},
        {"band", "%32%30m", "BAND", "%32%30m"},
        {"cnt", "eu", "CONT", "EU"},
        {"clublog", "X", "CLUBLOG_QSO_UPLOAD_STATUS", "Y"},
        {"clublog", "x", "CLUBLOG_QSO_UPLOAD_STATUS", "<absent>"},
        {"clublog", "Y", "CLUBLOG_QSO_UPLOAD_STATUS", "<absent>"},
        {"dxccadif", nullptr, "DXCC", "0"},
        {"dxccadif", std::int64_t(291), "DXCC", "291"},
        {"dxccadif", "abc", "DXCC", "0"},
        {"id", std::int64_t(3000000000), "APP_RUMLOG_ROWID", "3000000000"},
        {"id", std::int64_t(9223372036854775807), "APP_RUMLOG_ROWID", "9223372036854775807"},
    };
    RumlogLogbookFile logbook(path);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case in its own row, in case order; explicit ids keep the order
        // where a case sets the id itself.
        if (std::string_view(cases[i].column) == "id") {
            logbook.insert({{"id", cases[i].stored}});
        } else {
            logbook.insert({{"id", std::int64_t(i + 1)}, {cases[i].column, cases[i].stored}});
        }
    }
    const auto records = RumlogSQLiteReader(path).records();
    ASSERT_EQ(records.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(fieldOf(records[i], cases[i].field), cases[i].expected)
            << "column " << cases[i].column << ", case " << i;
    }
}

TEST_F(RumlogSQLiteReaderTest, ReadsRowsByIdAndTime) {
    RumlogLogbookFile logbook(path);
    // Inserted out of id order; the newest contact is not the highest id.
    logbook.insert({{"id", std::int64_t(30)}, {"datetime", "2024-01-02 10:00:00"}, {"callsign", "C30"}});
    logbook.insert({{"id", std::int64_t(10)}, {"datetime", "2024-01-03 09:00:00"}, {"callsign", "C10"}});
    logbook.insert({{"id", std::int64_t(5)}, {"datetime", "2024-01-03 09:00:00"}, {"callsign", "C5"}});
    logbook.insert({{"id", std::int64_t(20)}, {"datetime", "2023-12-31 23:59:59"}, {"callsign", "C20"}});
    const RumlogSQLiteReader reader(path);

    const auto calls = [](const std::vector<ADIFRecord>& records) {
        std::vector<std::string> out;
        for (const auto& record : records)
            out.push_back(fieldOf(record, "CALL"));
        return out;
    };
    EXPECT_EQ(calls(reader.records()), (std::vector<std::string>{"C5", "C10", "C20", "C30"}));
    EXPECT_EQ(calls(reader.records(std::int64_t(10))), (std::vector<std::string>{"C20", "C30"}));
    EXPECT_TRUE(reader.records(std::int64_t(30)).empty());
    EXPECT_EQ(reader.maximumRowID(), 30);
    EXPECT_EQ(reader.count(), 4);
    ASSERT_TRUE(reader.record(20).has_value());
    EXPECT_EQ(fieldOf(*reader.record(20), "CALL"), "C20");
    EXPECT_FALSE(reader.record(21).has_value());
    // Equal times: the higher id is the newer contact.
    ASSERT_TRUE(reader.latestRecord().has_value());
    EXPECT_EQ(fieldOf(*reader.latestRecord(), "CALL"), "C10");
}

TEST_F(RumlogSQLiteReaderTest, FindsRowsByIdentityIgnoringCaseButNotTheStoredTime) {
    RumlogLogbookFile logbook(path);
    const auto row = [&](const char* call, const char* datetime, const char* band, const char* mode) {
        return logbook.insert({{"callsign", call}, {"datetime", datetime}, {"band", band}, {"mode", mode}});
    };
    const auto lowerCase = row("dl1abc", "2024-03-05 14:30:00", "20M", "ft8");
    row("DL1ABC", "2024-03-05 14:30", "20m", "FT8");
    row("DL1ABC", "2024-03-05 14:30:01", "20m", "FT8");
    row("DL1ABC", "2024-03-05 14:30:00", "40m", "FT8");
    row("DL1ABC", "2024-03-05 14:30:00", "20m", "FT4");
    row("DL1ABD", "2024-03-05 14:30:00", "20m", "FT8");
    const auto exact = row("DL1ABC", "2024-03-05 14:30:00", "20m", "FT8");
    row("", "2024-03-05 14:30:00", "20m", "FT8");

    QSOEditableSnapshot snapshot;
    snapshot.call = "DL1ABC";
    snapshot.qsoDate = "20240305";
    snapshot.timeOn = "143000";
    snapshot.band = "20m";
    snapshot.mode = "FT8";
    std::vector<std::string> ids;
    for (const auto& record : RumlogSQLiteReader(path).records(snapshot))
        ids.push_back(fieldOf(record, "APP_RUMLOG_ROWID"));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{std::to_string(lowerCase), std::to_string(exact)}));

    // An empty call is bound as a text, not as NULL.
    snapshot.call = "";
    EXPECT_EQ(RumlogSQLiteReader(path).records(snapshot).size(), 1u);
}

TEST_F(RumlogSQLiteReaderTest, EmptyLogbookHasNothing) {
    RumlogLogbookFile logbook(path);
    const RumlogSQLiteReader reader(path);
    EXPECT_TRUE(reader.records().empty());
    EXPECT_TRUE(reader.records(std::int64_t(0)).empty());
    EXPECT_EQ(reader.maximumRowID(), std::nullopt);
    EXPECT_EQ(reader.count(), 0);
    EXPECT_EQ(reader.record(1), std::nullopt);
    EXPECT_EQ(reader.latestRecord(), std::nullopt);
}

// Every operation of the reader, for the failure and read-only checks.
std::vector<std::pair<const char*, std::function<void(const RumlogSQLiteReader&)>>> everyOperation() {
    return {
        {"records()", [](const RumlogSQLiteReader& r) { r.records(); }},
        {"records(afterRowID:)", [](const RumlogSQLiteReader& r) { r.records(std::int64_t(1)); }},
        {"maximumRowID()", [](const RumlogSQLiteReader& r) { r.maximumRowID(); }},
        {"count()", [](const RumlogSQLiteReader& r) { r.count(); }},
        {"record(id:)", [](const RumlogSQLiteReader& r) { r.record(1); }},
        {"latestRecord()", [](const RumlogSQLiteReader& r) { r.latestRecord(); }},
        {"records(matching:)", [](const RumlogSQLiteReader& r) { r.records(QSOEditableSnapshot{}); }},
    };
}

void expectFailure(const std::function<void()>& operation, RumlogSQLiteReaderError::Case expectedCase,
                   const std::string& expectedText, const char* name) {
    try {
        operation();
        ADD_FAILURE() << name << " did not fail";
    } catch (const RumlogSQLiteReaderError& error) {
        EXPECT_EQ(error.errorCase(), expectedCase) << name;
        EXPECT_EQ(std::string(error.what()), expectedText) << name;
    }
}

TEST_F(RumlogSQLiteReaderTest, MissingFileFailsEveryOperationWithoutCreatingIt) {
    const RumlogSQLiteReader reader(path);
    for (const auto& [name, operation] : everyOperation()) {
        expectFailure([&, op = operation] { op(reader); }, RumlogSQLiteReaderError::Case::missingFile,
                      "RUMlog logbook not found at " + path.string() + ".", name);
    }
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

TEST_F(RumlogSQLiteReaderTest, UnreadableLogbooksFailWithSQLitesMessage) {
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"not a database",
         [&] { std::ofstream(path) << "RUMlogNG logbook, but not SQLite\n"
                                   << std::string(600, 'x'); },
         "file is not a database"},
        {"no logbook table",
         [&] { RumlogLogbookFile(path, "CREATE TABLE contacts (id INTEGER PRIMARY KEY);"); },
         "no such table: logbook"},
    };
    for (const auto& c : cases) {
        c.make();
        const RumlogSQLiteReader reader(path);
        for (const auto& [name, operation] : everyOperation()) {
            expectFailure([&, op = operation] { op(reader); }, RumlogSQLiteReaderError::Case::queryFailed,
                          std::string("Could not read the RUMlog logbook: ") + c.message,
                          (std::string(c.what) + ": " + name).c_str());
        }
        std::filesystem::remove(path);
    }

    // What is not a regular file fails to open at once: a socket, a FIFO
    // (SQLite would wait on it forever), a device (it would read without end).
    {
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        const std::filesystem::path fifo = scratch.path() / "fifo.rlog";
        const testing::FifoTrap trap(fifo);
        const std::filesystem::path zero = scratch.path() / "zero.rlog";
        std::filesystem::create_symlink("/dev/zero", zero);
        for (const auto& file : {path, fifo, zero}) {
            const RumlogSQLiteReader reader(file);
            for (const auto& [name, operation] : everyOperation()) {
                expectFailure([&, op = operation] { op(reader); }, RumlogSQLiteReaderError::Case::openFailed,
                              "Could not open the RUMlog logbook read-only: " + file.string() +
                                  " is not a regular file",
                              name);
            }
        }
        ::close(listener);
        std::filesystem::remove(path);
        std::filesystem::remove(fifo);
        std::filesystem::remove(zero);
    }
    // A directory fails to open too, and a link to a logbook is followed.
    {
        std::filesystem::create_directory(path);
        expectFailure([&] { RumlogSQLiteReader(path).count(); }, RumlogSQLiteReaderError::Case::openFailed,
                      "Could not open the RUMlog logbook read-only: " + path.string() +
                          " is not a regular file",
                      "count() of a directory");
        std::filesystem::remove(path);
        RumlogLogbookFile(scratch.path() / "real.rlog").insert({{"datetime", "2024-03-05 14:30:00"}});
        std::filesystem::create_symlink(scratch.path() / "real.rlog", path);
        EXPECT_EQ(RumlogSQLiteReader(path).count(), 1);
        std::filesystem::remove(path);
    }

    // A table without one of the columns fails every record query; the count still works.
    RumlogLogbookFile(path, "CREATE TABLE logbook (id INTEGER PRIMARY KEY, datetime TEXT, callsign TEXT);")
        .insert({{"datetime", "2024-03-05 14:30:00"}});
    const RumlogSQLiteReader reader(path);
    expectFailure([&] { reader.records(); }, RumlogSQLiteReaderError::Case::queryFailed,
                  "Could not read the RUMlog logbook: no such column: band", "records()");
    expectFailure([&] { reader.latestRecord(); }, RumlogSQLiteReaderError::Case::queryFailed,
                  "Could not read the RUMlog logbook: no such column: band", "latestRecord()");
    expectFailure([&] { reader.records(QSOEditableSnapshot{}); }, RumlogSQLiteReaderError::Case::queryFailed,
                  "Could not read the RUMlog logbook: no such column: band", "records(matching:)");
    EXPECT_EQ(reader.count(), 1);
    EXPECT_EQ(reader.maximumRowID(), 1);
}

// Holds an exclusive lock on the logbook from another connection, as RUMlogNG
// does while it writes, until released.
class ExclusiveLock {
public:
    explicit ExclusiveLock(const std::filesystem::path& path) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        char* error = nullptr;
        if (sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << "cannot lock: " << (error ? error : "?");
            sqlite3_free(error);
        }
    }
    ~ExclusiveLock() { release(); }
    void release() {
        if (db_ == nullptr)
            return;
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

TEST_F(RumlogSQLiteReaderTest, LockedLogbookFailsCountAtOnceAndOthersAfterWaiting) {
    RumlogLogbookFile logbook(path);
    logbook.insert({{"callsign", "DL1ABC"}});
    // A holding reader's one connection takes each call's time-out in turn.
    for (const RumlogSQLiteReader& reader : {RumlogSQLiteReader(path), RumlogSQLiteReader::holdingConnection(path)})
        expectLockedBehaviour(reader);
}

// A holding reader opens once and still reads every change RUMlogNG makes
// between its calls, as a reader of its own connection per call does.
TEST_F(RumlogSQLiteReaderTest, HoldingReaderReadsEachChangeMadeBetweenItsCalls) {
    RumlogLogbookFile logbook(path);
    logbook.insert({{"id", std::int64_t(1)}, {"callsign", "DL1ABC"}});
    const RumlogSQLiteReader reader = RumlogSQLiteReader::holdingConnection(path);
    EXPECT_EQ(reader.count(), 1);
    EXPECT_EQ(reader.count(), 1);
    logbook.insert({{"id", std::int64_t(2)}, {"callsign", "DL2XYZ"}});
    EXPECT_EQ(reader.count(), 2);
    // A change that keeps the number of rows is read too.
    logbook.execute("DELETE FROM logbook WHERE id = 1; INSERT INTO logbook (id, callsign) VALUES (3, 'DL4ADD')");
    EXPECT_EQ(reader.count(), 2);
    logbook.execute("INSERT INTO logbook (id, callsign) VALUES (1, 'DL1ABC')");
    EXPECT_EQ(reader.count(), 3);
    logbook.execute("DELETE FROM logbook WHERE id IN (1, 3)");
    ASSERT_TRUE(reader.record(2).has_value());
    logbook.execute("UPDATE logbook SET callsign = 'DL3NEW' WHERE id = 2");
    EXPECT_EQ(fieldOf(*reader.record(2), "CALL"), "DL3NEW");
    logbook.execute("DELETE FROM logbook WHERE id = 1");
    const RumlogSQLiteReader copy = reader;
    EXPECT_EQ(copy.records().size(), 1u);
    EXPECT_EQ(reader.maximumRowID(), 2);
}

// What SQLite's own file system reads: the newest row (looked up by id, the
// first read after a change), the count or the error text, and every row's
// call and note in row order (the note decoded as the reader decodes the
// notes of `contacts`).
struct DirectRead {
    std::string newest;
    std::string count;
    std::vector<std::string> rows;
    bool operator==(const DirectRead&) const = default;
    friend void PrintTo(const DirectRead& read, std::ostream* out) {
        *out << read.newest.substr(0, 40) << ", " << read.count << ", " << read.rows.size() << " rows";
    }
};

DirectRead readDirectly(const std::filesystem::path& path) {
    DirectRead read;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    // By length: a page cut short reads as zero bytes.
    const auto text = [&](int column) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    };
    const char* const row = "SELECT callsign, replace(note, '%C3%A9', 'é') FROM logbook";
    if (sqlite3_prepare_v2(db, (std::string(row) + " WHERE id = (SELECT MAX(id) FROM logbook)").c_str(), -1,
                           &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        read.newest = text(0) + " " + text(1);
    sqlite3_finalize(statement);
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM logbook", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        read.count = std::to_string(sqlite3_column_int64(statement, 0));
    else
        read.count = "Could not read the RUMlog logbook: " + std::string(sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    if (sqlite3_prepare_v2(db, (std::string(row) + " ORDER BY id").c_str(), -1, &statement, nullptr) == SQLITE_OK)
        while (sqlite3_step(statement) == SQLITE_ROW)
            read.rows.push_back(text(0) + " " + text(1));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return read;
}

DirectRead readThrough(const RumlogSQLiteReader& reader) {
    DirectRead read;
    const auto callAndNote = [](const ADIFRecord& record) {
        return fieldOf(record, "CALL") + " " + fieldOf(record, "COMMENT");
    };
    try {
        if (const std::optional<std::int64_t> newest = reader.maximumRowID())
            if (const std::optional<ADIFRecord> record = reader.record(*newest))
                read.newest = callAndNote(*record);
    } catch (const RumlogSQLiteReaderError&) {
        // The count shows the error.
    }
    try {
        read.count = std::to_string(reader.count());
        for (const ADIFRecord& record : reader.records())
            read.rows.push_back(callAndNote(record));
    } catch (const RumlogSQLiteReaderError& error) {
        if (read.count.empty())
            read.count = error.what();
    }
    return read;
}

// The reader reads a table that spans many pages in large pieces; after
// every change another connection makes between its calls, in either journal
// mode, it must read what SQLite's own file system reads, never a piece it
// read before the change.
TEST_F(RumlogSQLiteReaderTest, ReadsLargeLogbooksAsSQLiteItselfDoesAfterEveryChange) {
    for (const char* mode : {"DELETE", "WAL"}) {
        SCOPED_TRACE(mode);
        std::filesystem::remove(path);
        std::filesystem::remove(path.string() + "-wal");
        std::filesystem::remove(path.string() + "-shm");
        RumlogLogbookFile logbook(path);
        logbook.execute(std::string("PRAGMA journal_mode=") + mode);
        logbook.execute(contacts(6000));
        const RumlogSQLiteReader reader = RumlogSQLiteReader::holdingConnection(path);
        // Each change lands in another part of the file: a row grown past its
        // page in the middle, rows gone from the front, rows added at the end,
        // one long note that takes overflow pages, and a change that keeps the
        // row count.
        const std::vector<std::string> changes = {
            "",
            "UPDATE logbook SET note = printf('%.3000c', 'm') WHERE id = 3000",
            "DELETE FROM logbook WHERE id <= 500",
            contacts(700),
            "UPDATE logbook SET note = printf('%.20000c', 'o') WHERE id = 5999",
            "DELETE FROM logbook WHERE id = 4000; INSERT INTO logbook (callsign, note) VALUES ('DL9NEW', 'n')",
            "UPDATE logbook SET callsign = 'DL' || (id * 7) WHERE id % 3 = 0",
        };
        for (const std::string& change : changes) {
            SCOPED_TRACE(change.substr(0, 60));
            if (!change.empty())
                logbook.execute(change);
            const DirectRead expected = readDirectly(path);
            ASSERT_GT(expected.rows.size(), 5000u);
            EXPECT_EQ(readThrough(reader), expected);
            EXPECT_EQ(readThrough(RumlogSQLiteReader(path)), expected);
        }
    }
}

// A held reader keeps the pages of an index's scattered leaves from one read
// to the next in WAL mode; every checkpoint that copies changed pages back
// into the file and every restart of the log must leave it reading what
// SQLite's own file system reads.
TEST_F(RumlogSQLiteReaderTest, KeptPagesNeverOutliveACheckpoint) {
    RumlogLogbookFile logbook(path);
    // One connection that stays open, as RUMlogNG's does: its commits go on
    // one log, copied back into the file only when the test says.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closing(writer, sqlite3_close);
    const auto write = [writer](const std::string& sql) {
        ASSERT_EQ(sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(writer);
    };
    // The index comes first, so that its leaves lie scattered between the
    // table's pages and a count reads them one at a time.
    write("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE INDEX calls ON logbook (upper(callsign))");
    write(contacts(6000));
    const RumlogSQLiteReader reader = RumlogSQLiteReader::holdingConnection(path);
    // A reader that holds its snapshot open: a checkpoint then copies the log
    // back only up to that snapshot and the log goes on under the same salts.
    sqlite3* pinning = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &pinning, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closingPin(pinning, sqlite3_close);
    const auto pin = [pinning](const char* sql) {
        ASSERT_EQ(sqlite3_exec(pinning, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(pinning);
    };
    // Changes of a few rows each, so that most pages stay as they were and
    // are kept: the checkpoints that follow copy some of them back into the
    // file changed.
    const std::vector<std::string> steps = {
        "PRAGMA wal_checkpoint(TRUNCATE)",
        "DELETE FROM logbook WHERE id IN (11, 2222, 4444)",
        "DELETE FROM logbook WHERE id IN (12, 2223, 4445); UPDATE logbook SET callsign = 'EA9X' WHERE id = 3000",
        "PRAGMA wal_checkpoint(PASSIVE)",
        "DELETE FROM logbook WHERE id IN (13, 2224, 4446)", // the log restarts, under new salts
        "DELETE FROM logbook WHERE id IN (14, 2225, 4447)",
        "PRAGMA wal_checkpoint(TRUNCATE)",
        "UPDATE logbook SET callsign = 'OH' || id WHERE id IN (100, 3100, 5100)",
        "PRAGMA wal_checkpoint(TRUNCATE)",
        "DELETE FROM logbook WHERE id IN (18, 2229, 4451)",
        "pin",
        "DELETE FROM logbook WHERE id IN (15, 2226, 4448)",
        // Copied back up to the pinned snapshot: the salts stay.
        "PRAGMA wal_checkpoint(PASSIVE)",
        "DELETE FROM logbook WHERE id IN (16, 2227, 4449)",
        "unpin",
        "pin",
        "DELETE FROM logbook WHERE id IN (17, 2228, 4450)",
        "PRAGMA wal_checkpoint(PASSIVE)",
        "unpin",
        "PRAGMA wal_checkpoint(RESTART)",
        contacts(400),
        "PRAGMA wal_checkpoint(PASSIVE)",
    };
    for (const std::string& step : steps) {
        SCOPED_TRACE(step.substr(0, 60));
        if (step == "pin")
            pin("BEGIN; SELECT COUNT(*) FROM logbook");
        else if (step == "unpin")
            pin("COMMIT");
        else
            write(step);
        const DirectRead expected = readDirectly(path);
        ASSERT_GT(expected.rows.size(), 3000u);
        EXPECT_EQ(readThrough(reader), expected);
    }
    // Nothing but a checkpoint writes the file while it is in WAL mode: SQLite
    // leaves WAL mode only with no other connection open.
    EXPECT_NE(sqlite3_exec(writer, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
}

// A logbook cut short in the middle of a page (a copy that stopped) reads
// with the same result or error as through SQLite's own file system.
TEST_F(RumlogSQLiteReaderTest, ALogbookCutShortReadsAsSQLiteItselfReadsIt) {
    RumlogLogbookFile logbook(path);
    logbook.execute(contacts(3000));
    const auto size = std::filesystem::file_size(path);
    for (const auto cut : {size - 1, size - 4096 - 100, size / 2 + 1234, std::uintmax_t{4096 * 3 + 7}}) {
        SCOPED_TRACE(cut);
        const std::filesystem::path copy = scratch.path() / "cut.rlog";
        std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(copy, cut);
        EXPECT_EQ(readThrough(RumlogSQLiteReader(copy)), readDirectly(copy));
    }
}

void RumlogSQLiteReaderTest::expectLockedBehaviour(const RumlogSQLiteReader& reader) {
    using Clock = std::chrono::steady_clock;
    {
        ExclusiveLock lock(path);
        auto start = Clock::now();
        expectFailure([&] { reader.count(); }, RumlogSQLiteReaderError::Case::queryFailed,
                      "Could not read the RUMlog logbook: database is locked", "count()");
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
        try {
            reader.count();
        } catch (const RumlogSQLiteReaderError& error) {
            EXPECT_TRUE(error.locked()); // the readback takes it as one failed attempt
        }

        start = Clock::now();
        expectFailure([&] { reader.maximumRowID(); }, RumlogSQLiteReaderError::Case::queryFailed,
                      "Could not read the RUMlog logbook: database is locked", "maximumRowID()");
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
    }
    {
        // A lock released within the busy time-out is waited out.
        ExclusiveLock lock(path);
        auto release = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            lock.release();
        });
        EXPECT_EQ(reader.records().size(), 1u);
        release.get();
    }
}

struct FileState {
    std::string bytes;
    std::filesystem::file_time_type modified;
    std::vector<std::string> folderEntries;
    bool operator==(const FileState&) const = default;
};

FileState stateOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    FileState state{
        std::string(std::istreambuf_iterator<char>(in), {}), std::filesystem::last_write_time(path), {}};
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
        state.folderEntries.push_back(entry.path().filename().string());
    }
    std::sort(state.folderEntries.begin(), state.folderEntries.end());
    return state;
}

TEST_F(RumlogSQLiteReaderTest, NeverWritesTheLogbook) {
    RumlogLogbookFile logbook(path);
    logbook.execute(contacts(50));
    // An old modification time, so that any write would show.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(24));
    const FileState before = stateOf(path);
    ASSERT_EQ(before.folderEntries, std::vector<std::string>{"logbook.rlog"});

    const RumlogSQLiteReader reader(path);
    for (const auto& [name, operation] : everyOperation()) {
        operation(reader);
        EXPECT_EQ(stateOf(path), before) << name << " changed the file or left a journal";
    }
}

TEST_F(RumlogSQLiteReaderTest, CallsFromSeveralThreadsDoNotInterfere) {
    RumlogLogbookFile logbook(path);
    logbook.execute(contacts(200));
    const RumlogSQLiteReader reader(path);
    const auto expected = reader.records();
    std::vector<std::future<std::vector<ADIFRecord>>> readers;
    for (int i = 0; i < 4; ++i)
        readers.push_back(std::async(std::launch::async, [&] { return reader.records(); }));
    for (auto& result : readers)
        EXPECT_EQ(result.get(), expected);
}

TEST(RumlogSQLiteReaderTimestamp, BuildsTheLogbookDatetimeFromDateAndTime) {
    struct Case {
        const char* date;
        const char* time;
        const char* expected;
    };
    for (const auto& c : std::vector<Case>{{"20240305", "143000", "2024-03-05 14:30:00"},
                                           {"202403", "14", "2024-03-03 14::14"},
                                           {"", "", "-- ::"},
                                           {"2024030\xC3\xA9", "1430", "2024-03-0\xC3\xA9 14:30:30"},
                                           // CR LF is one character, in ASCII as in any text.
                                           {"2024\r\n03", "1430", "2024-\r\n0-03 14:30:30"}}) {
        EXPECT_EQ(RumlogSQLiteReader::sqlTimestamp(c.date, c.time), c.expected) << c.date << " " << c.time;
    }
}

TEST(RumlogSQLiteReaderErrorText, CasesReadAsShown) {
    EXPECT_STREQ(RumlogSQLiteReaderError::missingFile("/tmp/a b.rlog").what(),
                 "RUMlog logbook not found at /tmp/a b.rlog.");
    EXPECT_STREQ(RumlogSQLiteReaderError::openFailed("unable to open database file").what(),
                 "Could not open the RUMlog logbook read-only: unable to open database file");
    EXPECT_STREQ(RumlogSQLiteReaderError::queryFailed("no such table: logbook").what(),
                 "Could not read the RUMlog logbook: no such table: logbook");
}

} // namespace
} // namespace tolvan
