#pragma once

// The fake Wavelog server's contact conversions: ADIF in and out, JSON
// fields in, the duplicate rule of the ADIF import, small text helpers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "FakeWavelogFormat.hpp"
#include "FakeWavelogServer.hpp"

namespace tolvan::testing::wavelog_wire {

std::string upper(std::string text);
std::string lower(std::string text);
// Now in ISO 8601, UTC, whole seconds.
std::string isoNow();

// "YYYY-MM-DD" + "HHMM[SS]" (or "HH:MM[:SS]") -> "YYYY-MM-DD HH:MM:SS".
std::optional<std::string> dateTimeFromJSON(std::string_view date, std::string time);

// One contact as an export record: one field per line, CR LF, "<EOR>" and a
// blank line; empty fields left out, FREQ in megahertz, lengths in characters.
std::string contactADIF(const FakeWavelogServer::Contact& contact);

// The records of an ADIF text as upper-case field name -> value. A length
// may count characters or bytes: the reading that lands on the next tag wins.
std::vector<std::map<std::string, std::string>> readADIF(std::string_view text);

struct ImportedRecord {
    std::optional<FakeWavelogServer::Contact> contact;
    std::string problem; // why it was not imported
};
ImportedRecord contactFromADIF(const std::map<std::string, std::string>& record);

// Why Wavelog's validation refuses the whole import of this record (a call
// with characters other than letters, digits and "/", a QSL date that is not
// a YYYYMMDD date), or empty when it passes.
std::string validationProblem(const std::map<std::string, std::string>& record);

// The import's duplicate rule: same call, minute, band (lower case) and mode.
bool sameContact(const FakeWavelogServer::Contact& a, const FakeWavelogServer::Contact& b);

// Sets one column from a JSON value; false when the value has the wrong type.
bool setColumnFromJSON(FakeWavelogServer::Contact& contact, const Column& column,
                       const nlohmann::json& value);

// An integer given as a JSON number or a numeric string.
std::optional<std::int64_t> integerValue(const nlohmann::json& value);

std::string percentDecoded(std::string_view text);

} // namespace tolvan::testing::wavelog_wire
