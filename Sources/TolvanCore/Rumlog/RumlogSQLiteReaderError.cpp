/*
 * Builds the three logbook read errors, each pairing its case and payload (the path or SQLite's
 * message) with the text what() returns.
 */
#include "Rumlog/RumlogSQLiteReaderError.hpp"

namespace tolvan {

RumlogSQLiteReaderError::RumlogSQLiteReaderError(Case errorCase, std::string payload,
                                                 const std::string& description)
    : std::runtime_error(description), case_(errorCase), payload_(std::move(payload)) {}

RumlogSQLiteReaderError RumlogSQLiteReaderError::missingFile(const std::string& path) {
    return {Case::missingFile, path, "RUMlog logbook not found at " + path + "."};
}

RumlogSQLiteReaderError RumlogSQLiteReaderError::openFailed(const std::string& message) {
    return {Case::openFailed, message, "Could not open the RUMlog logbook read-only: " + message};
}

RumlogSQLiteReaderError RumlogSQLiteReaderError::queryFailed(const std::string& message, bool locked) {
    RumlogSQLiteReaderError error{Case::queryFailed, message, "Could not read the RUMlog logbook: " + message};
    // The private constructor takes no lock flag, so it is set here; the other two factories leave
    // it false.
    error.locked_ = locked;
    return error;
}

} // namespace tolvan
