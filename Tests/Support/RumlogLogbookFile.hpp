#pragma once

// Builds RUMlog logbook files for tests: RUMlog's "logbook" table (or any
// other schema) and rows given column by column. Every call opens and closes
// its own connection, so no connection is left open behind a test's back.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tolvan::testsupport {

// NULL, an integer or a text (bound as given, so ill-formed UTF-8 is kept).
using LogbookCell = std::variant<std::nullptr_t, std::int64_t, std::string>;
using LogbookRowValues = std::vector<std::pair<std::string, LogbookCell>>;

// The "logbook" table with RUMlog's columns.
extern const char* const rumlogLogbookSchema;

class RumlogLogbookFile {
public:
    // Creates the file with the schema; an existing file is replaced.
    explicit RumlogLogbookFile(std::filesystem::path path, const std::string& schema = rumlogLogbookSchema);

    const std::filesystem::path& path() const noexcept { return path_; }

    // Inserts a row into "logbook"; columns not named get their defaults.
    // Returns the row id.
    std::int64_t insert(const LogbookRowValues& values) const;
    // Runs SQL statements (throws std::runtime_error with SQLite's message).
    void execute(const std::string& sql) const;

private:
    std::filesystem::path path_;
};

} // namespace tolvan::testsupport
