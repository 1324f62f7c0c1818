#pragma once

// The wire forms of the fake Wavelog server, apart from the server so that
// benchmarks can write a page exactly as the server does.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvan::testing::wavelog_wire {

using OJson = nlohmann::ordered_json;

enum class ColumnKind { text, dateTime, hertz, decimal, integer };

struct Column {
    const char* key;
    const char* adif; // empty for the date-time columns, which take two ADIF fields
    ColumnKind kind;
};

// The contact columns in the order Wavelog writes them; keys the agent does
// not read ("time_off", "country", "dxcc", ...) are here too, as on the real server.
constexpr Column columns[] = {
    {"call", "CALL", ColumnKind::text},
    {"band", "BAND", ColumnKind::text},
    {"mode", "MODE", ColumnKind::text},
    {"submode", "SUBMODE", ColumnKind::text},
    {"freq", "FREQ", ColumnKind::hertz},
    {"freq_rx", "FREQ_RX", ColumnKind::hertz},
    {"band_rx", "BAND_RX", ColumnKind::text},
    {"qso_date", "", ColumnKind::dateTime},
    {"time_off", "", ColumnKind::dateTime},
    {"rst_sent", "RST_SENT", ColumnKind::text},
    {"rst_rcvd", "RST_RCVD", ColumnKind::text},
    {"gridsquare", "GRIDSQUARE", ColumnKind::text},
    {"name", "NAME", ColumnKind::text},
    {"comment", "COMMENT", ColumnKind::text},
    {"notes", "NOTES", ColumnKind::text},
    {"qth", "QTH", ColumnKind::text},
    {"state", "STATE", ColumnKind::text},
    {"cnty", "CNTY", ColumnKind::text},
    {"iota", "IOTA", ColumnKind::text},
    {"qsl_via", "QSL_VIA", ColumnKind::text},
    {"tx_pwr", "TX_PWR", ColumnKind::decimal},
    {"cqz", "CQZ", ColumnKind::integer},
    {"ituz", "ITUZ", ColumnKind::integer},
    {"prop_mode", "PROP_MODE", ColumnKind::text},
    {"sat_name", "SAT_NAME", ColumnKind::text},
    {"sat_mode", "SAT_MODE", ColumnKind::text},
    {"sota_ref", "SOTA_REF", ColumnKind::text},
    {"pota_ref", "POTA_REF", ColumnKind::text},
    {"wwff_ref", "WWFF_REF", ColumnKind::text},
    {"country", "COUNTRY", ColumnKind::text},
    {"dxcc", "DXCC", ColumnKind::integer},
    {"cont", "CONT", ColumnKind::text},
    {"email", "EMAIL", ColumnKind::text},
    {"station_callsign", "STATION_CALLSIGN", ColumnKind::text},
    {"my_gridsquare", "MY_GRIDSQUARE", ColumnKind::text},
    {"qsl_sent", "QSL_SENT", ColumnKind::text},
    {"qsl_rcvd", "QSL_RCVD", ColumnKind::text},
    {"lotw_qsl_sent", "LOTW_QSL_SENT", ColumnKind::text},
    {"lotw_qsl_rcvd", "LOTW_QSL_RCVD", ColumnKind::text},
    {"qslsdate", "QSLSDATE", ColumnKind::text},
    {"qslrdate", "QSLRDATE", ColumnKind::text},
    {"eqsl_qsl_sent", "EQSL_QSL_SENT", ColumnKind::text},
    {"eqsl_qsl_rcvd", "EQSL_QSL_RCVD", ColumnKind::text},
    {"lotw_qslsdate", "LOTW_QSLSDATE", ColumnKind::text},
    {"lotw_qslrdate", "LOTW_QSLRDATE", ColumnKind::text},
    {"clublog_qso_upload_status", "CLUBLOG_QSO_UPLOAD_STATUS", ColumnKind::text},
    {"qrzcom_qso_upload_status", "QRZCOM_QSO_UPLOAD_STATUS", ColumnKind::text},
    {"operator", "OPERATOR", ColumnKind::text},
    {"my_city", "MY_CITY", ColumnKind::text},
    {"my_country", "MY_COUNTRY", ColumnKind::text},
    {"my_dxcc", "MY_DXCC", ColumnKind::integer},
    {"my_cq_zone", "MY_CQ_ZONE", ColumnKind::integer},
    {"my_itu_zone", "MY_ITU_ZONE", ColumnKind::integer},
    {"ant_path", "ANT_PATH", ColumnKind::text},
    {"contest_id", "CONTEST_ID", ColumnKind::text},
    {"srx", "SRX", ColumnKind::integer},
    {"stx", "STX", ColumnKind::integer},
    {"age", "AGE", ColumnKind::integer},
    {"darc_dok", "DARC_DOK", ColumnKind::text},
    {"region", "REGION", ColumnKind::text},
};

inline const Column* columnNamed(std::string_view key) {
    for (const auto& column : columns) {
        if (key == column.key) {
            return &column;
        }
    }
    return nullptr;
}

inline bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

inline std::optional<std::int64_t> parseInteger(std::string_view text) {
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    bool negative = text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    if (!allDigits(digits)) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

inline OJson columnJSON(const Column& column, const std::string* value) {
    if (value == nullptr) {
        return nullptr;
    }
    switch (column.kind) {
    case ColumnKind::decimal: {
        char* end = nullptr;
        const double number = std::strtod(value->c_str(), &end);
        return end != value->c_str() && *end == '\0' ? OJson(number) : OJson(nullptr);
    }
    case ColumnKind::integer: {
        const auto number = parseInteger(*value);
        return number ? OJson(*number) : OJson(nullptr);
    }
    default:
        return *value;
    }
}

// One contact object as the server writes it.
inline OJson contactJSON(std::int64_t id, std::int64_t stationID,
                         const std::map<std::string, std::string>& values) {
    OJson object = OJson::object();
    // Every key is written once, so the members are appended as they are:
    // the object's own insert searches its keys one by one.
    auto& members = object.get_ref<OJson::object_t&>();
    members.reserve(std::size(columns) + 5);
    const auto append = [&members](const char* key, OJson value) {
        members.OJson::object_t::Container::emplace_back(key, std::move(value));
    };
    append("id", id);
    append("station_id", stationID);
    for (const auto& column : columns) {
        const auto found = values.find(column.key);
        append(column.key, columnJSON(column, found == values.end() ? nullptr : &found->second));
    }
    // More of what Wavelog sends and the agent ignores.
    append("lat", nullptr);
    append("lon", nullptr);
    append("distance", nullptr);
    return object;
}

// JSON text as PHP's json_encode writes it: "/" as "\/", non-ASCII as \uXXXX.
inline std::string phpJSON(const nlohmann::ordered_json& value) {
    std::string text = value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    // "/" occurs only inside strings in JSON text.
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '/') {
            out += "\\/";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace tolvan::testing::wavelog_wire
