#pragma once

#include <stdexcept>
#include <string>

namespace tolvan {

// A failure to read the RUMlog logbook file; what() is the text shown to the user.
class RumlogSQLiteReaderError : public std::runtime_error {
public:
    enum class Case { missingFile, openFailed, queryFailed };

    // The file's path.
    static RumlogSQLiteReaderError missingFile(const std::string& path);
    // SQLite's message for the connection.
    static RumlogSQLiteReaderError openFailed(const std::string& message);
    // `locked`: the file was locked by its writer at that moment.
    static RumlogSQLiteReaderError queryFailed(const std::string& message, bool locked = false);

    Case errorCase() const noexcept { return case_; }
    // A query that failed only because RUMlogNG was writing the file.
    bool locked() const noexcept { return locked_; }
    // The path or SQLite's message.
    const std::string& payload() const noexcept { return payload_; }

private:
    RumlogSQLiteReaderError(Case errorCase, std::string payload, const std::string& description);
    Case case_;
    std::string payload_;
    bool locked_ = false;
};

} // namespace tolvan
