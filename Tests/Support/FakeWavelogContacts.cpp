/*
 * Converts contacts of the fake Wavelog server between stored columns and wire forms. Stored
 * values are strings keyed by column: dates as "YYYY-MM-DD HH:MM:SS", frequencies in whole hertz,
 * bands in lower case. contactADIF writes a contact for export. An import runs readADIF, then
 * validationProblem, then contactFromADIF, and setColumnFromJSON applies JSON edits one column at
 * a time. The converters walk the shared columns table, so the kind of each column decides how its
 * value is converted.
 */
#include "FakeWavelogContacts.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "FakeWavelogFormat.hpp"

namespace tolvan::testing::wavelog_wire {

std::string upper(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative
        // values, which it does not accept.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// "14.074" (megahertz) -> "14074000" (hertz), exact, rounded at the hertz.
std::optional<std::string> megahertzToHertz(std::string_view text) {
    // The text is split at the first '.', and a missing whole part becomes "0", so ".5" reads as
    // 0.5 MHz. Capping the whole part at 9 digits keeps whole * 1000000 within int64.
    const auto point = text.find('.');
    std::string whole(text.substr(0, point));
    std::string fraction(point == text.npos ? std::string_view{} : text.substr(point + 1));
    if (whole.empty()) {
        whole = "0";
    }
    if (!allDigits(whole) || (!fraction.empty() && !allDigits(fraction)) || whole.size() > 9) {
        return std::nullopt;
    }
    // Only the seventh fractional digit decides rounding. "14.0740005" has fraction "0740005",
    // whose seventh digit is '5', so the result is 14000000 + 74000 + 1 = 14074001. Short
    // fractions are zero-padded, so "14.074" gives "074000".
    const bool roundUp = fraction.size() > 6 && fraction[6] >= '5';
    fraction.resize(6, '0');
    std::int64_t hertz = std::stoll(whole) * 1000000 + std::stoll(fraction) + (roundUp ? 1 : 0);
    return std::to_string(hertz);
}

// "14074000" -> "14.074000".
std::string hertzToMegahertz(const std::string& hertz) {
    // Text that does not parse becomes 0, giving "0.000000". For 14074000 the remainder 74000 is
    // padded to "074000", giving "14.074000".
    const auto value = parseInteger(hertz).value_or(0);
    std::string fraction = std::to_string(value % 1000000);
    fraction.insert(0, 6 - fraction.size(), '0');
    return std::to_string(value / 1000000) + "." + fraction;
}

std::string isoNow() {
    // gmtime_r fills parts in UTC, and the 20-character result fits the 32-byte buffer.
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// "YYYYMMDD" + "HHMM[SS]" -> "YYYY-MM-DD HH:MM:SS"; nullopt when malformed.
std::optional<std::string> dateTimeFromADIF(std::string_view date, std::string_view time) {
    // Only lengths and digits are checked, not ranges: a month or hour outside the calendar still
    // passes. A 4-digit time gets ":00" seconds.
    if (date.size() != 8 || !allDigits(date) || (time.size() != 4 && time.size() != 6) || !allDigits(time)) {
        return std::nullopt;
    }
    std::string seconds = time.size() == 6 ? std::string(time.substr(4, 2)) : "00";
    return std::string(date.substr(0, 4)) + "-" + std::string(date.substr(4, 2)) + "-" +
           std::string(date.substr(6, 2)) + " " + std::string(time.substr(0, 2)) + ":" +
           std::string(time.substr(2, 2)) + ":" + seconds;
}

// "YYYY-MM-DD" + "HHMM[SS]" (or "HH:MM[:SS]") -> "YYYY-MM-DD HH:MM:SS".
std::optional<std::string> dateTimeFromJSON(std::string_view date, std::string time) {
    // Colons are removed first, so "14:07:30" and "140730" give the same result. The date's other
    // characters are checked as digits by dateTimeFromADIF.
    std::erase(time, ':');
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') {
        return std::nullopt;
    }
    std::string compact =
        std::string(date.substr(0, 4)) + std::string(date.substr(5, 2)) + std::string(date.substr(8, 2));
    return dateTimeFromADIF(compact, time);
}

std::string bandOfHertz(const std::string& hertz) {
    struct Range {
        double low, high;
        const char* band;
    };
    static const Range ranges[] = {
        {1.8, 2.0, "160m"},     {3.5, 4.0, "80m"},    {5.06, 5.45, "60m"},     {7.0, 7.3, "40m"},
        {10.1, 10.15, "30m"},   {14.0, 14.35, "20m"}, {18.068, 18.168, "17m"}, {21.0, 21.45, "15m"},
        {24.89, 24.99, "12m"},  {28.0, 29.7, "10m"},  {50.0, 54.0, "6m"},      {144.0, 148.0, "2m"},
        {420.0, 450.0, "70cm"},
    };
    // Both bounds are inclusive. For example, 14074000 Hz is 14.074 MHz, which falls in "20m".
    // Text that does not parse becomes 0 MHz, which matches no range and yields "".
    const double megahertz = static_cast<double>(parseInteger(hertz).value_or(0)) / 1e6;
    for (const auto& range : ranges) {
        if (megahertz >= range.low && megahertz <= range.high) {
            return range.band;
        }
    }
    return "";
}

std::size_t codePointCount(std::string_view text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte character
    // counts once.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Byte length of the first `count` code points from `offset`, or npos when
// the text ends first.
std::size_t bytesOfCodePoints(std::string_view text, std::size_t offset, std::size_t count) {
    std::size_t position = offset;
    // Each step takes one lead byte and then its continuation bytes. npos is returned only when
    // the text ends before count characters are found, and a count of 0 gives 0.
    for (std::size_t seen = 0; seen < count; ++seen) {
        if (position >= text.size()) {
            return std::string_view::npos;
        }
        ++position;
        while (position < text.size() && (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80) {
            ++position;
        }
    }
    return position - offset;
}

void appendField(std::string& out, const std::string& name, const std::string& value) {
    if (value.empty()) {
        return;
    }
    // The length is in characters, not bytes, so "Jo" becomes "<NAME:2>Jo\r\n". Empty values are
    // left out entirely.
    out += "<" + name + ":" + std::to_string(codePointCount(value)) + ">" + value + "\r\n";
}

std::string contactADIF(const FakeWavelogServer::Contact& contact) {
    std::string out;
    auto value = [&](const char* key) -> std::string {
        const auto* found = contact.column(key);
        return found ? *found : std::string();
    };
    // dateOf and timeOf slice the stored "YYYY-MM-DD HH:MM:SS" into "YYYYMMDD" and "HHMMSS". A
    // shorter string yields "", and appendField then omits the field.
    auto dateOf = [](const std::string& dateTime) {
        return dateTime.size() >= 10 ? dateTime.substr(0, 4) + dateTime.substr(5, 2) + dateTime.substr(8, 2)
                                     : std::string();
    };
    auto timeOf = [](const std::string& dateTime) {
        return dateTime.size() >= 19
                   ? dateTime.substr(11, 2) + dateTime.substr(14, 2) + dateTime.substr(17, 2)
                   : std::string();
    };
    appendField(out, "CALL", value("call"));
    appendField(out, "QSO_DATE", dateOf(value("qso_date")));
    appendField(out, "TIME_ON", timeOf(value("qso_date")));
    appendField(out, "QSO_DATE_OFF", dateOf(value("time_off")));
    appendField(out, "TIME_OFF", timeOf(value("time_off")));
    // The call and the date-time columns are written above, so they are skipped here to avoid
    // writing them twice. Hertz columns are written in megahertz.
    for (const auto& column : columns) {
        const std::string key = column.key;
        if (column.kind == ColumnKind::dateTime || key == "call") {
            continue;
        }
        const std::string text = value(column.key);
        appendField(out, column.adif,
                    column.kind == ColumnKind::hertz && !text.empty() ? hertzToMegahertz(text) : text);
    }
    out += "<EOR>\r\n\r\n";
    return out;
}

// The records of an ADIF text as upper-case field name -> value. A length
// may count characters or bytes: the reading that lands on the next tag wins.
std::vector<std::map<std::string, std::string>> readADIF(std::string_view text) {
    std::vector<std::map<std::string, std::string>> records;
    std::map<std::string, std::string> current;
    std::size_t position = 0;
    // Leading whitespace is skipped, and the end of the text also counts as landing on a tag.
    auto landsOnTag = [&](std::size_t at) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
        return at >= text.size() || text[at] == '<';
    };
    while (true) {
        const auto open = text.find('<', position);
        if (open == text.npos) {
            break;
        }
        const auto close = text.find('>', open);
        if (close == text.npos) {
            break;
        }
        // The name ends at the first ':'. In "<FREQ:6:N>", FREQ is the name, 6 the length, and the
        // trailing type letter is dropped.
        std::string tag(text.substr(open + 1, close - open - 1));
        position = close + 1;
        const auto colon = tag.find(':');
        const std::string name = upper(tag.substr(0, colon));
        // A tag with no length is a marker. EOR closes the record if it has fields, EOH throws
        // away header fields read so far, and any other bare tag is ignored.
        if (colon == std::string::npos) {
            if (name == "EOR") {
                if (!current.empty()) {
                    records.push_back(std::move(current));
                }
                current.clear();
            } else if (name == "EOH") {
                current.clear();
            }
            continue;
        }
        std::string lengthText = tag.substr(colon + 1);
        lengthText = lengthText.substr(0, lengthText.find(':'));
        const auto length = parseInteger(lengthText);
        // After a bad length the tag is skipped, and its value text is passed over while searching
        // for the next '<'.
        if (!length || *length < 0) {
            continue;
        }
        // The length is read as characters first, then as bytes. Take one two-byte character with
        // length 2 before "<EOR>": the character reading also swallows the '<' and lands on 'E',
        // while the byte reading lands on '<', so the byte reading wins. If neither lands and the
        // character reading ran past the end, the rest of the text is taken.
        std::size_t byteLength = bytesOfCodePoints(text, position, static_cast<std::size_t>(*length));
        if (byteLength == std::string_view::npos || !landsOnTag(position + byteLength)) {
            const auto asBytes = static_cast<std::size_t>(*length);
            if (position + asBytes <= text.size() && landsOnTag(position + asBytes)) {
                byteLength = asBytes;
            } else if (byteLength == std::string_view::npos) {
                byteLength = text.size() - position;
            }
        }
        // A repeated field name overwrites the earlier value. Fields after the last EOR are never
        // added to records.
        current[name] = std::string(text.substr(position, byteLength));
        position += byteLength;
    }
    return records;
}

// Requires CALL, a valid QSO_DATE and TIME_ON, MODE and a band, checked in that order, and reports
// the first one that fails. A TIME_OFF that does not parse is dropped without rejecting the
// record.
ImportedRecord contactFromADIF(const std::map<std::string, std::string>& record) {
    auto field = [&](const char* name) -> std::string {
        auto found = record.find(name);
        return found == record.end() ? std::string() : found->second;
    };
    FakeWavelogServer::Contact contact;
    const std::string call = field("CALL");
    if (call.empty()) {
        return {std::nullopt, "the record has no CALL"};
    }
    const auto qsoDate = dateTimeFromADIF(field("QSO_DATE"), field("TIME_ON"));
    if (!qsoDate) {
        return {std::nullopt, "the record of " + call + " has no valid QSO_DATE and TIME_ON"};
    }
    if (field("MODE").empty()) {
        return {std::nullopt, "the record of " + call + " has no MODE"};
    }
    contact.columns["qso_date"] = *qsoDate;
    const std::string timeOff = field("TIME_OFF");
    if (!timeOff.empty()) {
        // With no QSO_DATE_OFF, the end time is taken to be on the start date.
        const std::string dateOff = field("QSO_DATE_OFF").empty() ? field("QSO_DATE") : field("QSO_DATE_OFF");
        if (auto off = dateTimeFromADIF(dateOff, timeOff)) {
            contact.columns["time_off"] = *off;
        }
    }
    for (const auto& column : columns) {
        if (column.kind == ColumnKind::dateTime) {
            continue;
        }
        std::string value = field(column.adif);
        if (value.empty()) {
            continue;
        }
        // A hertz or integer value that does not convert drops only that column, not the whole
        // record.
        if (column.kind == ColumnKind::hertz) {
            auto hertz = megahertzToHertz(value);
            if (!hertz) {
                continue;
            }
            value = *hertz;
        } else if (column.kind == ColumnKind::integer && !parseInteger(value)) {
            continue;
        }
        contact.columns[column.key] = value;
    }
    // A band is derived only when BAND is absent: FREQ "14.074" becomes 14074000 Hz, which gives
    // "20m".
    if (!contact.column("band") && contact.column("freq")) {
        const std::string band = bandOfHertz(*contact.column("freq"));
        if (!band.empty()) {
            contact.columns["band"] = band;
        }
    }
    if (!contact.column("band")) {
        return {std::nullopt, "the record of " + call + " has no BAND"};
    }
    // The band is stored in lower case, so "20M" becomes "20m", matching the lower-case comparison
    // in sameContact.
    contact.columns["band"] = lower(contact.columns["band"]);
    return {std::move(contact), {}};
}

std::string validationProblem(const std::map<std::string, std::string>& record) {
    const auto call = record.find("CALL");
    // An empty call passes this check, because all_of is true on an empty range. contactFromADIF
    // reports a missing call instead.
    if (call != record.end() &&
        !std::all_of(call->second.begin(), call->second.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '/'; })) {
        return "The call " + call->second + " contains characters that are not allowed.";
    }
    for (const char* name : {"QSLSDATE", "QSLRDATE", "LOTW_QSLSDATE", "LOTW_QSLRDATE"}) {
        const auto date = record.find(name);
        if (date == record.end() || date->second.empty()) {
            continue;
        }
        const std::string& text = date->second;
        // Because both parts are two digits, string comparison checks the month is 01–12 and the
        // day 01–31. Days are not checked against each month's length.
        const bool valid = text.size() == 8 && allDigits(text) && text.substr(4, 2) >= "01" &&
                           text.substr(4, 2) <= "12" && text.substr(6, 2) >= "01" && text.substr(6, 2) <= "31";
        if (!valid) {
            return std::string(name) + " must be a date in the form YYYYMMDD.";
        }
    }
    return {};
}

bool sameContact(const FakeWavelogServer::Contact& a, const FakeWavelogServer::Contact& b) {
    auto get = [](const FakeWavelogServer::Contact& contact, const char* key) {
        const auto* value = contact.column(key);
        return value ? *value : std::string();
    };
    // The date comparison uses only the first 16 characters, so seconds are ignored: "...12:07:05"
    // and "...12:07:59" count as the same minute. Call and mode compare case-insensitively.
    return upper(get(a, "call")) == upper(get(b, "call")) &&
           get(a, "qso_date").substr(0, 16) == get(b, "qso_date").substr(0, 16) &&
           lower(get(a, "band")) == lower(get(b, "band")) && upper(get(a, "mode")) == upper(get(b, "mode"));
}

// Sets one column from a JSON value; false when the value has the wrong type.
bool setColumnFromJSON(FakeWavelogServer::Contact& contact, const Column& column,
                       const nlohmann::json& value) {
    // A JSON null removes the column. Integers become decimal text, and floats are accepted only
    // for decimal columns: 5.5 is taken for tx_pwr but refused for cqz. Booleans, arrays and
    // objects are refused.
    if (value.is_null()) {
        contact.columns.erase(column.key);
        return true;
    }
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_number_integer() || value.is_number_unsigned()) {
        text = value.dump();
    } else if (value.is_number_float() && column.kind == ColumnKind::decimal) {
        text = value.dump();
    } else {
        return false;
    }
    // Hertz and integer columns need integer text, though an empty string is accepted as given.
    if ((column.kind == ColumnKind::hertz || column.kind == ColumnKind::integer) && !text.empty() &&
        !parseInteger(text)) {
        return false;
    }
    if (std::string(column.key) == "band") {
        text = lower(text);
    }
    contact.columns[column.key] = text;
    return true;
}

std::optional<std::int64_t> integerValue(const nlohmann::json& value) {
    // A numeric string goes through parseInteger, so it is limited to 18 characters with an
    // optional leading '-'.
    if (value.is_number_integer() || value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_string()) {
        return parseInteger(value.get<std::string>());
    }
    return std::nullopt;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // '+' decodes to a space, as in form encoding. A '%' without two hex digits after it is
        // copied literally, so "%zz" stays "%zz".
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace tolvan::testing::wavelog_wire
